"""Record classes copy, deep-copy and pickle as plain classes of the host do: a copy shares the
field values, a deep copy has nested lists and dicts of its own, a pickle (every protocol) gives an
equal record with the same object id, a Python subclass stays its class, and records come back
from a process pool's workers."""
import copy
import pickle

import pytest

from isolated import run_python, verdict
from tollmark_mcp.cairn import blobvault as bv
from tollmark_mcp.cairn import embedding as emb
from tollmark_mcp.cairn_coding import codeoutline as co

STAMP = "2024-05-01T09:30:00"
SHA = "ab" * 32


def flow_node(cls):
    node = cls("processing", "total = sum(xs)", 7, ["xs", "total"])
    node.add_child(co.FlowNode("end", "return total", 8, ["total"]))
    return node


# name: (class, maker, the containers a record holds, its object id)
CASES = {
    "MemoryBlob": (
        bv.MemoryBlob,
        lambda cls: cls("likes tea", "semantic", 0.75, tags=["pref"], keywords=["tea"], persons=["ann"],
                        metadata={"source": ["chat", {"turn": 3}]}, created_at=STAMP),
        lambda r: [r.tags, r.keywords, r.persons, r.metadata, r.metadata["source"], r.metadata["source"][1]],
        lambda r: r.sha),
    "TreeEntry": (
        bv.TreeEntry,
        lambda cls: cls("semantic", SHA, "semantic/" + SHA, "likes tea"),
        lambda r: [],
        lambda r: r.sha),
    "CognitiveTree": (
        bv.CognitiveTree,
        lambda cls: cls([bv.TreeEntry("semantic", SHA, "semantic/" + SHA, "likes tea"),
                         bv.TreeEntry("episodic", "cd" * 32, "episodic/" + "cd" * 32, "met ann")]),
        lambda r: [r.entries],
        lambda r: r.sha),
    "MemoryCommit": (
        bv.MemoryCommit,
        lambda cls: cls(SHA, "two memories", "ann", "agent-1", parents=["ef" * 32], timestamp=STAMP,
                        stats={"added": 2, "kinds": ["semantic", "episodic"]}),
        lambda r: [r.parents, r.stats, r.stats["kinds"]],
        lambda r: r.sha),
    "FlowNode": (
        co.FlowNode,
        flow_node,
        lambda r: [r.children, r.scope_variables, r.children[0].scope_variables],
        lambda r: r.id),
    "PlainVector": (
        emb.PlainVector,
        lambda cls: cls([0.5, -1.25, 3]),
        lambda r: [r.data],
        lambda r: None),
}

# A subclass of each made in Python, found by pickle under this module's name.
SUBCLASSES = {}
for _name, (_base, *_) in CASES.items():
    SUBCLASSES[_name] = type("My" + _name, (_base,), {"__module__": __name__})
    globals()["My" + _name] = SUBCLASSES[_name]


def view(record):
    """What two equal records share: class, fields (and children), instance attributes."""
    fields = (record.to_dict() if hasattr(record, "to_dict") else record.data)
    return type(record), fields, record.__dict__


def make(name, subclass):
    cls = SUBCLASSES[name] if subclass else CASES[name][0]
    record = CASES[name][1](cls)
    record.note = {"seen": [1, 2]}  # an instance attribute, as a plain class's instance may have
    return record


def assert_equal_record(got, want, name):
    assert view(got) == view(want)
    if CASES[name][0].__eq__ is not object.__eq__:
        assert got == want
    assert CASES[name][3](got) == CASES[name][3](want)
    assert repr(got) == repr(want) or type(got).__repr__ is object.__repr__


@pytest.fixture(params=[False, True], ids=["class", "subclass"])
def subclass(request):
    return request.param


@pytest.mark.parametrize("name", CASES)
def test_a_copy_shares_the_field_values(name, subclass):
    record = make(name, subclass)
    clone = copy.copy(record)
    assert clone is not record
    assert_equal_record(clone, record, name)
    assert all(a is b for a, b in zip(CASES[name][2](clone), CASES[name][2](record), strict=True))
    assert clone.note is record.note and clone.__dict__ is not record.__dict__
    clone.note = "changed"
    assert record.note == {"seen": [1, 2]}


@pytest.mark.parametrize("name", CASES)
def test_a_deep_copy_has_nested_values_of_its_own(name, subclass):
    record = make(name, subclass)
    before = copy.deepcopy(view(record))
    clone = copy.deepcopy(record)
    assert_equal_record(clone, record, name)
    for mine, theirs in zip(CASES[name][2](clone), CASES[name][2](record), strict=True):
        assert mine is not theirs
        mine.clear()
    clone.note["seen"].append(3)
    assert clone.note is not record.note
    assert view(record) == before


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", CASES)
def test_a_pickle_gives_an_equal_record(name, subclass, protocol):
    record = make(name, subclass)
    back = pickle.loads(pickle.dumps(record, protocol))
    assert type(back) is type(record)
    assert_equal_record(back, record, name)


def test_copies_keep_records_reached_from_their_own_fields():
    node = co.FlowNode("iteration", "for x in xs:", 2)
    node.add_child(node)
    tree = bv.CognitiveTree()
    tree.entries.append(tree)
    for record, inner in ((node, lambda r: r.children[0]), (tree, lambda r: r.entries[0])):
        clone = copy.deepcopy(record)
        assert inner(clone) is clone and clone is not record
        back = pickle.loads(pickle.dumps(record))
        assert inner(back) is back


def test_set_state_on_a_live_record_replaces_its_fields():
    blob = make("MemoryBlob", False)
    other = bv.MemoryBlob("other", created_at=STAMP)
    other.extra = 1
    blob.__setstate__(other.__getstate__())
    assert blob == other and blob.sha == other.sha and blob.extra == 1 and blob.note == {"seen": [1, 2]}


@pytest.mark.parametrize("state", [None, (), ((1, 2), None), ((1,) * 8, []), [(1,) * 8, None], ((1,) * 9, None)])
def test_set_state_refuses_another_shape_and_changes_nothing(state):
    blob = make("MemoryBlob", False)
    before = repr(blob)
    with pytest.raises(TypeError, match=r"takes the state __getstate__\(\) gives: \(8 field values"):
        blob.__setstate__(state)
    assert repr(blob) == before
    fresh = bv.MemoryBlob.__new__(bv.MemoryBlob)
    with pytest.raises(TypeError):
        fresh.__setstate__(state)
    with pytest.raises(TypeError, match="not initialised"):
        fresh.__getstate__()


def test_records_come_back_from_process_pool_workers():
    # Workers build records with the classes themselves and copy records sent to them; every
    # record travels by pickle both ways. Spawned workers share nothing with the parent.
    done = run_python("""
        import concurrent.futures, copy, multiprocessing
        from tollmark_mcp.cairn import blobvault as bv, embedding as emb
        from tollmark_mcp.cairn_coding import codeoutline as co

        entry = bv.TreeEntry("semantic", "ab" * 32, "semantic/" + "ab" * 32, "likes tea")
        node = co.FlowNode("start", "def f():", 1, ["a"])
        node.add_child(co.FlowNode("end", "return", 2))
        calls = [
            (bv.MemoryBlob, ("likes tea", "semantic", 0.75, ["pref"], ["tea"], ["ann"], {"k": [1]}, "2024-05-01")),
            (bv.TreeEntry, ("semantic", "ab" * 32, "semantic/" + "ab" * 32, "likes tea")),
            (bv.CognitiveTree, ([entry, entry],)),
            (bv.MemoryCommit, ("ab" * 32, "m", "ann", "agent-1", ["cd" * 32], "2024-05-01", {"added": 1})),
            (emb.PlainVector, ([0.5, -1.25, 3],)),
        ]
        sent = [node, bv.MemoryBlob("x", created_at="2024-05-01")]
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
            built = [pool.submit(cls, *args) for cls, args in calls]
            copied = [pool.submit(copy.copy, record) for record in sent]
            built = [f.result(timeout=60) for f in built]
            copied = [f.result(timeout=60) for f in copied]
        for (cls, args), record in zip(calls, built):
            assert type(record) is cls
            local = cls(*args)
            if cls is emb.PlainVector:
                assert record.data == local.data
            else:
                assert record == local and record.sha == local.sha
        got_node, got_blob = copied
        assert got_node is not node and got_node.to_dict() == node.to_dict() and got_node.id == node.id
        assert got_blob == sent[1] and got_blob.sha == sent[1].sha
        print("ok")
    """, timeout=120)
    assert verdict(done) == "ok"
