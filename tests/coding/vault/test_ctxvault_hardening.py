"""The chunk vector vault under clearing, files holding members that are no vectors, host code in
its loops and the garbage collector."""
import gc
import weakref

import pytest

from isolated import blocks_kept


def test_clear_lets_go_of_everything_kept_for_the_file(vault):
    def fill_and_clear(agent):
        for i in range(6):
            vault.add_vector_raw(agent, f"h{i}", [(i + j) / 512 for j in range(384)])
        vault.clear_vectors(agent)

    # Kept texts would hold 60 lists of 384 floats with their element tuples (over 20,000 blocks).
    assert blocks_kept(lambda n: fill_and_clear(f"agent{n}"), 10) < 2000
    assert vault._vector_cache == {}


def test_failed_clear_keeps_the_cached_map(vault, vectors_file):
    vault.add_vector_raw("agent", "k", [1.0])
    stored = vault.get_vector("agent", "k")
    cached = vault._load_vectors("agent")
    vectors_file().unlink()
    vectors_file().mkdir()  # a folder in the file's place cannot be removed as a file
    with pytest.raises(IsADirectoryError):
        vault.clear_vectors("agent")
    assert vault.get_vector("agent", "k") is stored
    assert vault._load_vectors("agent") is cached
    assert vault._vector_cache["agent"] is cached


@pytest.mark.parametrize(
    "content",
    [
        b'{"a": -1, "b": [0.5]}',
        b'{"b": [0.5], "a": null}',
        b'{"a": {"x": [1.0]}}',
        b'{"a": "0.5"}',
    ],
    ids=["number first", "null later", "object", "text"],
)
def test_member_that_is_no_list_reads_as_a_damaged_file(vault, vectors_file, errors, content):
    path = vectors_file()
    path.parent.mkdir(parents=True)
    path.write_bytes(content)
    assert vault.get_stats("agent") == {"agent_id": "agent", "vector_count": 0, "dimension": 0}
    assert vault._load_vectors("agent") == {}
    assert vault.get_vector("agent", "b") is None
    assert vault.delete_vectors("agent", ["a", "b"]) == 0
    assert errors() and all(e.startswith("[CtxVault] Failed to load vectors: Expected list, got ") for e in errors())
    assert path.read_bytes() == content

    vault.add_vector_raw("agent", "new", [1.0])
    assert path.read_text() == '{"new": [1.0]}'
    kept = [p for p in path.parent.iterdir() if p.name.startswith("vectors.json.damaged-")]
    assert len(kept) == 1 and kept[0].read_bytes() == content
    assert vault.get_stats("agent") == {"agent_id": "agent", "vector_count": 1, "dimension": 1}


def test_vault_in_a_reference_cycle_is_collected(ctxvault, root, client):
    # A stored vector (a list of its own kind) that knows the vault: the cached map leads back to it.
    class Vector(list):
        pass

    vault = ctxvault.CtxVault(root_path=str(root), embedding_client=client)
    vector = Vector([0.5, 0.25])
    vector.owner = vault
    vault._save_vectors("agent", {"k": vector})
    assert vault.get_vector("agent", "k") is vector
    gone = weakref.ref(vault)
    del vault, vector
    gc.collect()
    assert gone() is None
