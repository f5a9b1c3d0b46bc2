"""The per-folder cached map: handed out as the very object, checked against its file."""
import json
import os

import pytest


def test_cached_map_is_the_very_object(vault):
    stored = vault.add_vector("agent", "h1", "def f(): pass")
    m = vault._load_vectors("agent")
    assert m is vault._load_vectors("agent")
    assert m["h1"] is stored
    assert vault._vector_cache["agent"] is m
    assert vault.get_vectors_batch("agent", ["h1"])["h1"] is stored


def test_map_stays_cached_across_quick_rewrites(vault, vectors_file):
    # Each add appends to the text of the last write; right after a write the file is checked by
    # its bytes, which must be recognised as the vault's own.
    vault.add_vector_raw("agent", "k0", [0.5] * 40)
    m = vault._load_vectors("agent")
    for i in range(1, 30):
        vault.add_vector_raw("agent", f"k{i}", [i / 7] * (i % 5))
        assert vault._load_vectors("agent") is m
    vault.add_vector_raw("other", "x", [1.0])  # another file in between
    vault.add_vector_raw("agent", "k3", [2.0])  # a member in the middle changes
    vault.add_vector_raw("agent", "last", [3.0])
    assert vault._load_vectors("agent") is m
    assert vectors_file().read_text() == json.dumps(m)


def test_missing_file_is_not_cached(vault, vectors_file):
    first = vault._load_vectors("agent")
    assert first == {} and first is not vault._load_vectors("agent")
    assert "agent" not in vault._vector_cache
    assert vault.get_stats("agent") == {"agent_id": "agent", "vector_count": 0, "dimension": 0}
    assert not vectors_file().parent.exists()


def test_null_file_reads_as_a_cached_empty_map(vault, vectors_file):
    vectors_file().parent.mkdir(parents=True)
    vectors_file().write_text("null")
    m = vault._load_vectors("agent")
    assert m == {} and vault._load_vectors("agent") is m
    vault.add_vector_raw("agent", "k", [1.0])
    assert vectors_file().read_text() == '{"k": [1.0]}'


def test_agent_ids_sharing_a_folder_share_one_map(vault, vectors_file):
    vault.add_vector_raw("a.b", "first", [1.0])
    vault.add_vector_raw("a_b", "second", [2.0])
    vault.add_vector_raw("a.b", "third", [3.0])
    assert vectors_file("a_b").read_text() == '{"first": [1.0], "second": [2.0], "third": [3.0]}'
    assert vault._load_vectors("a.b") is vault._load_vectors("a_b")


def test_empty_agent_id_lives_in_the_agents_folder(vault, root):
    vault.add_vector_raw("", "k", [1.0])
    assert (root / "agents" / "vectors.json").read_text() == '{"k": [1.0]}'
    assert str(vault._get_agent_path("")) == str(root / "agents")


def test_file_removed_by_the_store_is_not_brought_back(vault, root, vectors_file):
    from tollmark_mcp.cairn_coding import ctxcache

    store = ctxcache.CodingContextStore(root_path=str(root))
    vault.add_vector_raw("agent", "old", [1.0])
    assert store.delete_agent_data("agent")
    assert vault._load_vectors("agent") == {}
    vault.add_vector_raw("agent", "new", [2.0])
    assert vectors_file().read_text() == '{"new": [2.0]}'


def test_two_vaults_on_one_root_see_each_others_additions(ctxvault, vault, root, client, vectors_file):
    other = ctxvault.CtxVault(root_path=str(root), embedding_client=client)
    vault.add_vector_raw("agent", "a", [1.0])
    other.add_vector_raw("agent", "b", [2.0])
    vault.add_vector_raw("agent", "c", [3.0])
    assert vectors_file().read_text() == '{"a": [1.0], "b": [2.0], "c": [3.0]}'
    assert list(other._load_vectors("agent")) == ["a", "b", "c"]


def test_same_size_rewrite_within_one_clock_tick_is_noticed(vault, vectors_file):
    # Rewritten in place right after the save: same inode, same size, and possibly the same
    # times; the bytes tell the change.
    vault.add_vector_raw("agent", "a", [1.0])
    cached = vault._load_vectors("agent")
    with open(vectors_file(), "r+") as f:
        f.write('{"b": [2.0]}')
    fresh = vault._load_vectors("agent")
    assert fresh is not cached and fresh == {"b": [2.0]}


@pytest.mark.parametrize(
    "content, reason",
    [
        (b"{not json", "not JSON"),
        (b"[1, 2]", "an array at the top"),
        (b'{"a": [1.0]}\xff', "not UTF-8"),
        (b'"text"', "a string at the top"),
    ],
)
def test_damaged_file_reads_empty_and_is_kept_before_the_next_write(vault, vectors_file, errors, content, reason):
    path = vectors_file()
    path.parent.mkdir(parents=True)
    path.write_bytes(content)
    for _ in range(2):  # logged on every load: nothing is cached
        assert vault._load_vectors("agent") == {}
    assert len(errors()) == 2 and all(e.startswith("[CtxVault] Failed to load vectors: ") for e in errors())
    assert vault.get_vector("agent", "a") is None
    assert vault.delete_vectors("agent", ["a"]) == 0
    assert path.read_bytes() == content

    vault.add_vector_raw("agent", "new", [1.0])
    assert path.read_text() == '{"new": [1.0]}'
    kept = [p for p in path.parent.iterdir() if p.name.startswith("vectors.json.damaged-")]
    assert len(kept) == 1 and kept[0].read_bytes() == content
    assert errors()[-1] == "[CtxVault] Kept the damaged vectors file as " + str(kept[0])


def test_clear_removes_file_and_every_alias(vault, vectors_file):
    vault.add_vector_raw("a.b", "k", [1.0])
    vault._load_vectors("a_b")
    vault.clear_vectors("a.b")
    assert not vectors_file("a_b").exists() and vectors_file("a_b").parent.is_dir()
    assert vault._vector_cache == {}
    assert vault._load_vectors("a_b") == {}
    vault.clear_vectors("never-seen")  # nothing to clear is fine
