import contextlib
import hashlib
import resource
import signal

import pytest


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


def text_vector(text, dimension=8):
    """A deterministic vector for a text, with signs, so similarities spread over [-1, 1]."""
    digest = hashlib.sha256(text.encode()).digest()
    return [(b - 128) / 64.0 for b in digest[:dimension]]


class FakeClient:
    """An embedding client of our own: embed answers create_vector of a text's fixed vector."""

    def __init__(self, emb, dimension=8):
        self.emb = emb
        self.dimension = dimension
        self._cache = {}
        self.calls = []
        self.fail = None

    def embed(self, text):
        if not isinstance(text, str):
            raise TypeError("Argument 'text' has incorrect type")
        self.calls.append(text)
        if self.fail is not None:
            raise self.fail
        return self.emb.create_vector(text_vector(text, self.dimension))

    def cosine_similarity(self, vec1, vec2):
        n1, n2 = self.emb.vector_norm(vec1), self.emb.vector_norm(vec2)
        if n1 == 0 or n2 == 0:
            return 0.0
        return float(self.emb.vector_dot(vec1, vec2) / (n1 * n2))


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


@pytest.fixture
def disk_full():
    @contextlib.contextmanager
    def limit(size):
        old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        old = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, old[1]))
        try:
            yield
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, old)
            signal.signal(signal.SIGXFSZ, old_handler)

    return limit
