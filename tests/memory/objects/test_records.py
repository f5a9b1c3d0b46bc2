"""Memory objects: dictionary forms, canonical text and ids, checked against the host's json and hashlib."""
import math

import pytest
from hypothesis import given, settings, strategies as st

STAMP = "2024-05-01T09:30:00"


def test_object_type_is_a_text_enumeration(bv):
    assert [m.value for m in bv.ObjectType] == ["blob", "tree", "commit"]
    assert bv.ObjectType.BLOB == "blob" and bv.ObjectType("tree") is bv.ObjectType.TREE
    assert isinstance(bv.ObjectType.COMMIT, str)


def test_blob_canonical_text_matches_the_documented_example(bv, host, tmp_path):
    blob = bv.MemoryBlob("Paris caf\u00e9", created_at=STAMP)
    text = ('{"content": "Paris caf\\u00e9", "created_at": "2024-05-01T09:30:00", "importance": 0.5, '
            '"keywords": [], "memory_type": "episodic", "metadata": {}, "persons": [], "tags": [], "type": "blob"}')
    assert host.text(blob.to_dict()) == text
    assert blob.sha == host.id(blob.to_dict())
    store = bv.BlobVault(str(tmp_path / "s"))
    assert host.stored_text(store, store.store_blob(blob)) == text


def test_dictionary_forms_keep_their_key_order(bv):
    blob = bv.MemoryBlob("x", created_at=STAMP)
    assert list(blob.to_dict()) == ["type", "content", "memory_type", "importance", "tags", "keywords",
                                    "persons", "metadata", "created_at"]
    entry = bv.TreeEntry("episodic", "ab" * 32, "episodic/abab", "x")
    assert list(entry.to_dict()) == ["mode", "sha", "path", "name"]
    tree = bv.CognitiveTree([entry])
    assert tree.to_dict() == {"type": "tree", "entries": [entry.to_dict()]}
    commit = bv.MemoryCommit("t" * 64, "m", "a", "g", timestamp=STAMP)
    assert list(commit.to_dict()) == ["type", "tree", "parents", "author", "agent_id", "message", "timestamp", "stats"]
    assert bv.CognitiveTree().sha == bv.CognitiveTree().sha
    assert '{"entries": [], "type": "tree"}' == __import__("json").dumps(bv.CognitiveTree().to_dict(), sort_keys=True)


@pytest.mark.parametrize("content, escaped", [
    ("\u00e9", "\\u00e9"),
    ("\U0001F600", "\\ud83d\\ude00"),
    ("\x7f", "\\u007f"),
    ("\x01", "\\u0001"),
    ("\t", "\\t"),
    ("a/b", "a/b"),
])
def test_text_escapes(bv, host, content, escaped):
    blob = bv.MemoryBlob(content, created_at=STAMP)
    assert f'"content": "{escaped}"' in host.text(blob.to_dict())
    assert blob.sha == host.id(blob.to_dict())


def test_numbers_keep_their_kind_in_the_id(bv):
    one_int = bv.MemoryBlob("x", importance=1, created_at=STAMP)
    one_float = bv.MemoryBlob("x", importance=1.0, created_at=STAMP)
    assert one_int.sha != one_float.sha


def test_nested_keys_sorted_at_every_depth(bv, host, tmp_path):
    blob = bv.MemoryBlob("x", metadata={"b": 1, "a": {"d": 1, "c": 2}}, created_at=STAMP)
    store = bv.BlobVault(str(tmp_path / "s"))
    assert '"metadata": {"a": {"c": 2, "d": 1}, "b": 1}' in host.stored_text(store, store.store_blob(blob))


def test_unserialisable_value_raises_type_error(bv):
    with pytest.raises(TypeError):
        bv.MemoryBlob("x", metadata={"when": {1, 2}}).sha


@pytest.fixture(scope="module")
def shared_store(bv, tmp_path_factory):
    return bv.BlobVault(str(tmp_path_factory.mktemp("shared")))


json_values = st.recursive(
    st.none() | st.booleans() | st.integers(min_value=-(2**80), max_value=2**80)
    | st.floats(allow_nan=True, allow_infinity=True) | st.text(),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=6), inner, max_size=4),
    max_leaves=12)


@settings(max_examples=150, deadline=None)
@given(content=st.text(), metadata=st.dictionaries(st.text(max_size=8), json_values, max_size=5),
       importance=st.floats(allow_nan=False) | st.integers())
def test_ids_match_the_host_and_survive_a_store_round_trip(bv, host, shared_store, content, metadata, importance):
    blob = bv.MemoryBlob(content, importance=importance, tags=["t"], metadata=metadata, created_at=STAMP)
    assert blob.sha == host.id(blob.to_dict())
    store = shared_store
    sha = store.store_blob(blob)
    back = store.get_blob(sha)
    assert back.sha == sha  # ints stay ints, floats stay floats, big ints exact, NaN and inf survive


def test_records_compare_by_fields(bv):
    a = bv.MemoryBlob("same", created_at=STAMP)
    assert a == bv.MemoryBlob("same", created_at=STAMP) and a.sha == bv.MemoryBlob("same", created_at=STAMP).sha
    b = bv.MemoryBlob("same", created_at="2024-05-01T09:30:01")
    assert a != b and a.sha != b.sha
    assert bv.TreeEntry("m", "s", "p", "n") == bv.TreeEntry("m", "s", "p", "n")
    assert bv.TreeEntry("m", "s", "p", "n") != ("m", "s", "p", "n")


def test_container_defaults_are_new_per_record(bv):
    a, b = bv.MemoryBlob("x"), bv.MemoryBlob("x")
    a.tags.append("t")
    assert b.tags == [] and a.metadata is not b.metadata
    assert bv.CognitiveTree().entries is not bv.CognitiveTree().entries
    assert bv.MemoryBlob("x", tags=None).tags is None  # the constructor checks no kinds


def test_tree_id_follows_entry_order_and_add_entry(bv):
    e1 = bv.TreeEntry("episodic", "1" * 64, "episodic/111", "one")
    e2 = bv.TreeEntry("episodic", "2" * 64, "episodic/222", "two")
    t12, t21 = bv.CognitiveTree([e1, e2]), bv.CognitiveTree([e2, e1])
    assert t12.sha != t21.sha
    before = t12.sha
    assert t12.add_entry(e1) is None
    assert t12.sha != before and len(t12.entries) == 3


def test_get_entry(bv):
    first = bv.TreeEntry("a", "1", "dup", "first")
    tree = bv.CognitiveTree([first, bv.TreeEntry("b", "2", "dup", "second")])
    assert tree.get_entry("dup") is first
    assert tree.get_entry("Dup") is None
    with pytest.raises(TypeError, match="Argument 'path' has incorrect type"):
        tree.get_entry(1)


def test_blob_from_dict(bv):
    stored = bv.MemoryBlob("x", tags=["a"], created_at=STAMP).to_dict()
    assert bv.MemoryBlob.from_dict(stored).sha == bv.MemoryBlob("x", tags=["a"], created_at=STAMP).sha
    del stored["created_at"]
    assert bv.MemoryBlob.from_dict(stored).created_at != STAMP
    with pytest.raises(KeyError, match="content"):
        bv.MemoryBlob.from_dict({"type": "blob"})
    with pytest.raises(TypeError, match="Argument 'data' has incorrect type"):
        bv.MemoryBlob.from_dict([("content", "x")])


def test_commit_from_dict(bv):
    c = bv.MemoryCommit.from_dict({"type": "ignored", "tree": "t", "message": "m"})
    assert (c.tree_sha, c.message, c.author, c.agent_id, c.parents, c.stats) == ("t", "m", "system", "system", [], {})
    with pytest.raises(KeyError, match="message"):
        bv.MemoryCommit.from_dict({"tree": "t"})
    with pytest.raises(KeyError, match="tree"):
        bv.MemoryCommit.from_dict({})


@pytest.mark.parametrize("element, error", [
    ({"mode": "m", "sha": "s", "path": "p", "name": "n", "extra": 1}, TypeError),
    ({"mode": "m", "sha": "s", "path": "p"}, TypeError),
    (None, TypeError),
    ("abc", ValueError),
])
def test_tree_from_dict_refuses_bad_entries(bv, element, error):
    with pytest.raises(error):
        bv.CognitiveTree.from_dict({"entries": [element]})


def test_tree_from_dict(bv):
    assert bv.CognitiveTree.from_dict({}).entries == []
    pairs = [("mode", "m"), ("sha", "s"), ("path", "p"), ("name", "n")]
    tree = bv.CognitiveTree.from_dict({"entries": [dict(pairs), pairs]})
    assert [e.name for e in tree.entries] == ["n", "n"]
    assert tree.entries[0] == bv.TreeEntry("m", "s", "p", "n")


def test_non_finite_floats_are_written_as_the_host_writes_them(bv, host):
    blob = bv.MemoryBlob("x", importance=math.inf, metadata={"n": math.nan, "m": -math.inf}, created_at=STAMP)
    text = host.text(blob.to_dict())
    assert "Infinity" in text and "NaN" in text and blob.sha == host.id(blob.to_dict())


entry_texts = st.text(max_size=12) | st.sampled_from(["episodic", "a/b", 'q"uote', "back\\slash", "\x7f", "\u00e9"])


@settings(max_examples=100, deadline=None)
@given(fields=st.lists(st.tuples(entry_texts, entry_texts, entry_texts, entry_texts), max_size=6))
def test_tree_ids_match_the_host(bv, host, fields):
    tree = bv.CognitiveTree([bv.TreeEntry(*f) for f in fields])
    assert tree.sha == host.id(tree.to_dict())


def test_tree_ids_with_entries_of_other_kinds(bv, host):
    class Foreign:
        def to_dict(self):
            return {"z": 1, "a": [1.5, None]}

    cases = [
        [bv.TreeEntry("m", 1, 2.0, None), bv.TreeEntry("m", "s", "p", "n")],   # fields that are not texts
        [bv.TreeEntry("m", "s", "p", "n"), Foreign()],                         # an entry with its own form
    ]
    for entries in cases:
        tree = bv.CognitiveTree(entries)
        assert tree.sha == host.id(tree.to_dict())
    as_tuple = bv.CognitiveTree((bv.TreeEntry("m", "s", "p", "n"),))
    assert as_tuple.sha == bv.CognitiveTree([bv.TreeEntry("m", "s", "p", "n")]).sha
