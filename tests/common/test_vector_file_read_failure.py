"""A vectors.json that cannot be read for a reason that says nothing about its content (something
other than a regular file stands there, no read access) is no damaged file, in both vaults: loads
report a failed load (the diagnostic, an empty map, nothing cached), a save or an add fails as a
failed write does, and nothing is moved aside or written over. Only text read whole that is no
vector map is damaged (tests/coding/vault/test_ctxvault_cache.py,
tests/memory/vectors/test_embedvault_storage.py); memory short to read or decode the text is
tests/common/test_vector_file_huge.py."""
import errno
import logging
import os

import pytest


class Client:
    dimension = 2
    _cache = {}

    def embed(self, text):
        return [0.5, 0.25]


@pytest.fixture(params=["ctxvault", "embedvault"])
def vault(request, tmp_path, caplog, capsys):
    """(vault, kind, said): said() answers the vault's diagnostics since the last call."""
    if request.param == "ctxvault":
        from tollmark_mcp.cairn_coding.ctxvault import CtxVault as Vault
        logger = "tollmark_mcp.cairn_coding.ctxvault"
        caplog.set_level(logging.ERROR, logger=logger)

        def said():
            lines = [r.getMessage() for r in caplog.records if r.name == logger]
            caplog.clear()
            return lines
    else:
        from tollmark_mcp.cairn.embedvault import LocalEmbedVault as Vault

        def said():
            return [line for line in capsys.readouterr().err.splitlines() if line.startswith("[EmbedVault]")]
    return Vault(str(tmp_path / "root"), embedding_client=Client()), request.param, said


def put_obstacle(path, obstacle):
    """Puts something unreadable at `path`; answers the errno a read of it meets."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if obstacle == "fifo":
        os.mkfifo(path)
        return errno.EINVAL  # no regular file
    if obstacle == "folder":
        path.mkdir()
        return errno.EISDIR
    path.write_text('{"k0": [1.0, 2.0]}')
    path.chmod(0)
    if os.access(path, os.R_OK):
        pytest.skip("this user reads a file without read permission")
    return errno.EACCES


def entries(folder):
    return sorted(p.name for p in folder.iterdir())


@pytest.mark.parametrize("obstacle", ["fifo", "folder", "no access"])
def test_a_file_that_cannot_be_read_now_is_no_damaged_file(vault, obstacle):
    vault, kind, said = vault
    prefix = "[CtxVault]" if kind == "ctxvault" else "[EmbedVault]"
    path = vault._get_vectors_path("a")
    code = put_obstacle(path, obstacle)
    folder = path.parent
    before = entries(folder)
    message = f"[Errno {code}] {os.strerror(code)}: '{path}'"

    assert vault._load_vectors("a") == {}
    assert vault.get_vector("a", "k0") is None
    assert said() == [f"{prefix} Failed to load vectors: {message}"] * 2
    assert "a" not in vault._vector_cache

    assert vault.add_vector("a", "new", "x") is None
    assert said() == [f"{prefix} Failed to load vectors: {message}", f"{prefix} Failed to save vectors: {message}"]
    vault._save_vectors("a", {"new": [0.5, 0.25]})
    assert said() == [f"{prefix} Failed to save vectors: {message}"]
    assert entries(folder) == before  # nothing kept aside, no new file
    assert "a" not in vault._vector_cache

    if obstacle == "no access":  # once it may be read, every vector is there
        path.chmod(0o600)
        assert path.read_text() == '{"k0": [1.0, 2.0]}'
        assert list(vault._load_vectors("a")) == ["k0"]
        assert vault.add_vector("a", "new", "x") == [0.5, 0.25]
        assert list(vault._load_vectors("a")) == ["k0", "new"]
        assert not [n for n in entries(folder) if ".damaged-" in n]
