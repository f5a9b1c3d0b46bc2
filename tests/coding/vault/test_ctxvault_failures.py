"""A failed write is reported, leaves the file as it was and the cached map as the file holds it."""
import pytest


@pytest.fixture
def stocked(vault, vectors_file):
    vault.add_vector_raw("agent", "a", [1.0, 2.0])
    vault.add_vector_raw("agent", "b", [3.0, 4.0])
    return vectors_file().read_bytes()


def test_failed_add_answers_none_and_keeps_file_and_map(vault, vectors_file, stocked, errors, disk_full):
    with disk_full(len(stocked)):
        assert vault.add_vector("agent", "c", "def g(): pass") is None
        assert vault.add_vector("agent", "a", "def g(): pass") is None  # replacing too
    assert vectors_file().read_bytes() == stocked
    assert vault._load_vectors("agent") == {"a": [1.0, 2.0], "b": [3.0, 4.0]}
    assert [e.split(":")[0] for e in errors()] == ["[CtxVault] Failed to save vectors"] * 2
    assert not [p for p in vectors_file().parent.iterdir() if p.name.startswith(".tmp-")]


def test_failed_delete_answers_false_and_zero_and_keeps_the_order(vault, vectors_file, stocked, disk_full):
    with disk_full(0):
        assert vault.delete_vector("agent", "a") is False
        assert vault.delete_vectors("agent", ["b", "a", "zz"]) == 0
    m = vault._load_vectors("agent")
    assert list(m.items()) == [("a", [1.0, 2.0]), ("b", [3.0, 4.0])]
    assert vectors_file().read_bytes() == stocked


def test_first_store_that_fails_caches_nothing(vault, vectors_file, disk_full):
    with disk_full(0):
        vault.add_vector_raw("agent", "a", [1.0])
    assert vault.get_vector("agent", "a") is None
    assert not vectors_file().exists()


def test_unencodable_vector_is_a_failed_save(vault, vectors_file, stocked, errors):
    vault.add_vector_raw("agent", "bad", [object()])
    assert errors()[-1].startswith("[CtxVault] Failed to save vectors: Object of type object")
    assert vault.get_vector("agent", "bad") is None
    assert vectors_file().read_bytes() == stocked


def test_embedding_error_is_the_add_diagnostic(vault, client, errors):
    client.fail_with = RuntimeError("service down")
    assert vault.add_vector("agent", "h1", "text") is None
    assert vault.add_vector("agent", "h\udcff", "text") is None  # any text, even undecodable bytes
    assert errors() == ["[CtxVault] Failed to add vector for h1: service down",
                        "[CtxVault] Failed to add vector for h\udcff: service down"]
    assert vault._load_vectors("agent") == {}


def test_folder_that_cannot_be_made(vault, root, errors):
    (root / "agents").mkdir(parents=True)
    (root / "agents" / "agent").write_text("a file where the folder goes")
    assert vault.add_vector("agent", "h1", "text") is None
    assert errors()[-1].startswith("[CtxVault] Failed to add vector for h1: ")
    with pytest.raises(FileExistsError):
        vault.add_vector_raw("agent", "h1", [1.0])


def test_clear_that_cannot_delete_raises_and_keeps_the_entry(vault, vectors_file):
    vault.add_vector_raw("agent", "k", [1.0])
    vectors_file().unlink()
    vectors_file().mkdir()
    with pytest.raises(IsADirectoryError):
        vault.clear_vectors("agent")


def test_failed_write_over_a_damaged_file_leaves_it_in_place(vault, vectors_file, errors, disk_full):
    path = vectors_file()
    path.parent.mkdir(parents=True)
    path.write_bytes(b"{damaged")
    with disk_full(4):  # the damaged file is moved aside first, then the new text does not fit
        assert vault.add_vector("agent", "h1", "text") is None
    assert [p.name for p in path.parent.iterdir()] == ["vectors.json"]
    assert path.read_bytes() == b"{damaged"
    assert errors()[-1].startswith("[CtxVault] Failed to save vectors: ")
    assert not any(e.startswith("[CtxVault] Kept") for e in errors())
