"""The object store under stress: concurrent stores, special files, cyclic history, reference
cycles through the records, and host code that changes what a native loop walks."""
import gc
import random
import threading
import weakref

import pytest

from isolated import blocks_kept, run_python, verdict

SHA_A = "a" * 64
SHA_B = "b" * 64


# ---- first reads while another store on the root creates the file ----------------------------

def _blob(bv, i):
    return bv.MemoryBlob(f"memory {i}", created_at="2024-01-01T00:00:00")


@pytest.mark.parametrize("kind", ["agent head", "branch", "object"])
def test_first_read_racing_another_stores_first_write_reads_none_or_the_value(bv, tmp_path, kind):
    root = str(tmp_path / "store")
    writer, reader = bv.BlobVault(root), bv.BlobVault(root)
    n = 2000
    if kind == "agent head":
        names = [f"agent-{i}" for i in range(n)]
        write = lambda i: writer.set_agent_head(names[i], SHA_A)
        read = lambda i: reader.get_agent_head(names[i])
        expected = SHA_A
    elif kind == "branch":
        names = [f"b{i}" for i in range(n)]
        write = lambda i: writer.set_branch(names[i], SHA_B)
        read = lambda i: reader.get_branch(names[i])
        expected = SHA_B
    else:
        blobs = [_blob(bv, i) for i in range(n)]
        ids = [b.sha for b in blobs]
        write = lambda i: writer.store_blob(blobs[i])
        read = lambda i: (lambda b: None if b is None else b.sha)(reader.get_blob(ids[i]))
        expected = None  # the blob's own id, checked below

    progress = [0]
    stop = threading.Event()
    failures, answers = [], []

    def write_all():
        try:
            for i in range(n):
                progress[0] = i
                write(i)
                if stop.is_set():
                    break
        finally:
            stop.set()

    def read_ahead():
        rng = random.Random(7)
        while not stop.is_set():
            i = min(n - 1, progress[0] + rng.randrange(2))
            try:
                answers.append((i, read(i)))
            except Exception as e:  # noqa: BLE001 - every failure is the fault
                failures.append(repr(e))

    threads = [threading.Thread(target=write_all), threading.Thread(target=read_ahead)]
    for t in threads:
        t.start()
    threads[0].join(2.0)
    stop.set()
    for t in threads:
        t.join(5.0)
    assert failures == []
    assert answers
    for i, got in answers:
        assert got is None or got == (ids[i] if kind == "object" else expected)


# ---- special files in place of stored files ---------------------------------------------------

SPECIAL_FILE_SCRIPT = """
import errno, os
from tollmark_mcp.cairn import blobvault as bv
root, place, what = {root!r}, {place!r}, {what!r}
store = bv.BlobVault(root)
blob = bv.MemoryBlob("x", created_at="t")
sha = store.store_blob(blob)
store.set_agent_head("ag", sha)
target = {{"HEAD": os.path.join(root, "HEAD"),
           "ref": os.path.join(store.agents_path, "ag"),
           "listed ref": os.path.join(store.agents_path, "ag"),
           "object": store._object_path(sha)}}[place]
os.remove(target)
if what == "fifo":
    os.mkfifo(target)
else:
    os.symlink("/dev/zero", target)
call = {{"HEAD": store.get_head,
         "ref": lambda: store.get_agent_head("ag"),
         "listed ref": store.list_agent_refs,
         "object": lambda: store.get_blob(sha)}}[place]
try:
    call()
except OSError as e:
    print("OSError", e.errno == errno.EINVAL, os.path.basename(e.filename) == os.path.basename(target))
except BaseException as e:
    print("other", type(e).__name__)
else:
    print("no error")
"""


@pytest.mark.parametrize("what", ["fifo", "zero"])
@pytest.mark.parametrize("place", ["HEAD", "ref", "listed ref", "object"])
def test_special_file_in_place_of_a_stored_file_raises_oserror(tmp_path, place, what):
    code = SPECIAL_FILE_SCRIPT.format(root=str(tmp_path / "store"), place=place, what=what)
    assert verdict(run_python(code, cwd="/", memory_mb=1024, timeout=10)) == "OSError True True"


# ---- history that runs in a circle ------------------------------------------------------------

def _edited_cycle(dag, parents_of):
    """Commit files written under made-up ids, each naming the given parents."""
    for sha, parents in parents_of.items():
        dag.store.write_object({"type": "commit", "tree": "", "parents": parents, "author": "a",
                                "agent_id": "default", "message": sha[:1], "timestamp": "t", "stats": {}}, sha)
    dag.store.set_agent_head("default", next(iter(parents_of)))


@pytest.mark.parametrize("parents_of, expected", [
    ({SHA_A: [SHA_A]}, [SHA_A]),
    ({SHA_A: [SHA_B], SHA_B: [SHA_A]}, [SHA_A, SHA_B]),
    ({SHA_A: [SHA_B], SHA_B: ["c" * 64], "c" * 64: [SHA_B]}, [SHA_A, SHA_B, "c" * 64]),
])
def test_log_stops_at_a_commit_already_listed(dag, parents_of, expected):
    _edited_cycle(dag, parents_of)
    assert [r["sha"] for r in dag.log(10)] == expected
    assert [r["sha"] for r in dag.log(2)] == expected[:2]


def test_log_over_a_cycle_with_a_huge_limit_ends(tmp_path):
    code = f"""
    from tollmark_mcp.cairn import blobvault as bv
    dag = bv.MemoryDAG({str(tmp_path / "store")!r})
    for sha, parent in (({SHA_A!r}, {SHA_B!r}), ({SHA_B!r}, {SHA_A!r})):
        dag.store.write_object({{"type": "commit", "tree": "", "parents": [parent], "message": "m"}}, sha)
    dag.store.set_agent_head("default", {SHA_A!r})
    print(len(dag.log(10 ** 12)))
    """
    assert verdict(run_python(code, cwd="/", memory_mb=1024, timeout=15)) == "2"


# ---- reference cycles through the records -----------------------------------------------------

class Marker:
    pass


def _cycles(bv, root):
    """Each builder returns (record, marker): the marker and the record reach each other."""

    def blob(m):
        b = bv.MemoryBlob("x")
        b.metadata["marker"] = m
        return b

    def entry(m):
        return bv.TreeEntry("m", "s", "p", m)

    def tree(m):
        t = bv.CognitiveTree()
        t.entries.append(m)
        return t

    def commit(m):
        return bv.MemoryCommit("t", "m", "a", "g", parents=[m])

    def dag(m):
        d = bv.MemoryDAG(root)
        d.index.append(m)
        return d

    def dag_store(m):
        d = bv.MemoryDAG(root)
        d.store = m
        return d

    class SubBlob(bv.MemoryBlob):
        pass

    def sub_blob(m):
        b = SubBlob("x")
        b.tags = [m]
        return b

    return {"MemoryBlob": blob, "TreeEntry": entry, "CognitiveTree": tree, "MemoryCommit": commit,
            "MemoryDAG.index": dag, "MemoryDAG.store": dag_store, "subclass of MemoryBlob": sub_blob}


@pytest.mark.parametrize("kind", ["MemoryBlob", "TreeEntry", "CognitiveTree", "MemoryCommit", "MemoryDAG.index",
                                  "MemoryDAG.store", "subclass of MemoryBlob"])
def test_reference_cycle_through_a_record_is_collected(bv, tmp_path, kind):
    build = _cycles(bv, str(tmp_path / "store"))[kind]
    marker = Marker()
    record = build(marker)
    marker.back = record
    gone = weakref.ref(marker)
    del record, marker
    gc.collect()
    assert gone() is None


def test_records_in_cycles_do_not_leak(bv, tmp_path):
    def cycles(_):
        b = bv.MemoryBlob("x", created_at="t")
        b.tags.append(b)
        t = bv.CognitiveTree()
        t.entries.append(t)

    assert blocks_kept(cycles, 2000) < 200


# ---- host code that changes what a native loop holds ------------------------------------------

def test_stored_entry_whose_key_comparison_replaces_a_value_keeps_the_value_it_found():
    code = """
    from tollmark_mcp.cairn import blobvault as bv

    class Old:
        pass

    element = {}

    class ShaKey:
        # Collides with "sha"; comparing it replaces the "mode" value found just before.
        def __hash__(self):
            return hash("sha")
        def __eq__(self, other):
            element["mode"] = "replaced"
            return other == "sha"

    element["mode"] = Old()
    element[ShaKey()] = "s"
    element["path"] = "p"
    element["name"] = "n"
    tree = bv.CognitiveTree.from_dict({"entries": [element]})
    print(type(tree.entries[0].mode).__name__, tree.entries[0].sha)
    """
    assert verdict(run_python(code, cwd="/", debug_malloc=True, timeout=20)) == "Old s"


def test_commit_whose_staging_list_is_replaced_while_it_is_copied(tmp_path):
    code = f"""
    from tollmark_mcp.cairn import blobvault as bv
    dag = bv.MemoryDAG({str(tmp_path / "store")!r})
    dag.add("one")

    class Staged(list):
        def __iter__(self):
            items = iter(list.copy(self))  # an iterator that does not keep this list alive
            dag.index = []
            return items

    dag.index = Staged(dag.index)
    sha = dag.commit("c")
    print(dag.show(sha)["stats"], dag.index)
    """
    assert verdict(run_python(code, cwd="/", debug_malloc=True, timeout=20)) == "{'added': 1, 'total': 1} []"
