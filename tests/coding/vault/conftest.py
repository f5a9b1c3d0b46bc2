import pytest


LOGGER = "tollmark_mcp.cairn_coding.ctxvault"


@pytest.fixture(scope="session")
def ctxvault():
    from tollmark_mcp.cairn_coding import ctxvault

    return ctxvault


class FakeClient:
    """Stands in for the embedding client: a deterministic 32-bit vector per text, or a failure."""

    def __init__(self, create_vector, dimension=4):
        self.create_vector = create_vector
        self.dimension = dimension
        self.calls = []
        self.fail_with = None

    def embed(self, text):
        self.calls.append(text)
        if self.fail_with is not None:
            raise self.fail_with
        base = (sum(map(ord, text)) % 97) / 10.0
        return self.create_vector([base + i * 0.1 for i in range(self.dimension)])


@pytest.fixture
def client(ctxvault):
    return FakeClient(ctxvault.create_vector)


@pytest.fixture
def root(tmp_path):
    return tmp_path / "root"


@pytest.fixture
def vault(ctxvault, root, client):
    return ctxvault.CtxVault(root_path=str(root), embedding_client=client)


@pytest.fixture
def vectors_file(root):
    def path(agent_id="agent"):
        return root / "agents" / agent_id / "vectors.json"

    return path


@pytest.fixture
def errors(caplog):
    """The vault's error-level log messages."""
    caplog.set_level("ERROR", logger=LOGGER)

    def messages():
        return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == "ERROR"]

    return messages

