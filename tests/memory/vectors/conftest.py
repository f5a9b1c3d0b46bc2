import pytest

from embedvault_support import FakeClient, text_vector


@pytest.fixture
def ev():
    """The module, with no module-wide vault before or after the test."""
    from tollmark_mcp.cairn import embedvault

    embedvault.reset_embedvault()
    yield embedvault
    embedvault.reset_embedvault()


@pytest.fixture
def emb():
    from tollmark_mcp.cairn import embedding

    return embedding


@pytest.fixture
def client(emb):
    return FakeClient(emb)


@pytest.fixture
def real_client(emb, capsys):
    """The package's own client class (its similarity is the one the vault may compute itself),
    with embed answering fixed vectors instead of asking a service."""
    c = emb.RemoteEmbeddingClient(api_url="https://127.0.0.1:9/embed", timeout=1, cache_embeddings=False)
    c.embed = lambda text: emb.create_vector(text_vector(text))
    capsys.readouterr()
    return c


@pytest.fixture
def root(tmp_path):
    return tmp_path / "data"


@pytest.fixture
def vault(ev, root, client):
    return ev.LocalEmbedVault(root_path=str(root), embedding_client=client)


@pytest.fixture
def vectors_file(root):
    def path(agent_id="agent"):
        return root / "agents" / agent_id / "vectors.json"

    return path


