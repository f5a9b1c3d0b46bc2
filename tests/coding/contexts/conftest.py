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


@pytest.fixture
def source(tmp_path):
    """Writes a source file under tmp_path and answers its relative path."""

    def write(name="a.py", text="import os\n"):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(text, newline="")
        return name

    return write
