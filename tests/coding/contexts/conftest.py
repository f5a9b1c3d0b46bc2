import pytest


@pytest.fixture(scope="session")
def ctxcache():
    from tollmark_mcp.cairn_coding import ctxcache

    return ctxcache


@pytest.fixture
def root(tmp_path):
    return tmp_path / "root"


@pytest.fixture
def store(ctxcache, root, tmp_path, monkeypatch):
    """A store on a fresh root; the working folder is tmp_path so relative sources land there."""
    monkeypatch.chdir(tmp_path)
    return ctxcache.CodingContextStore(root_path=str(root))
