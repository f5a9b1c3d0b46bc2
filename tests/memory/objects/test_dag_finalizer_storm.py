"""The memory DAG under a storm of the caller's finalizers acting on the same DAG.

Every operation of the DAG calls out (the store's methods, the staging list's own methods, the
host's copy module), and a finalizer may run at any allocation on the way: one that replaces the
store, the staging list or the current agent, runs __init__ again, or commits on its own must leave
the running operation with an answer or the exception a plain class would raise, never a crash."""
import pytest

import isolated
from finalizer_storm import storm

SETUP = r'''
from tollmark_mcp.cairn.blobvault import BlobVault, MemoryDAG

def make():
    dag = MemoryDAG(fresh_root())
    dag.add("first memory of the line", "semantic", 0.9, ["t"], ["k"], ["p"], {"m": 1})
    dag._first = dag.commit("one", None)
    dag.add("another memory", "fact", 0.5, [], [], [], {})
    dag._second = dag.commit("two", None)
    dag.branch("side", None)
    dag.tag("v1", None, "first")
    dag.add("second memory, staged", "episodic", 0.4, [], [], [], {})
    return dag

def committed_again(dag):
    dag.add("written by a finalizer", "fact", 0.5, [], [], [], {})
    dag.commit("from a finalizer", None)

def staged_and_dropped(dag):
    dag.add("staged by a finalizer", "fact", 0.5, [], [], [], {})
    dag.reset()

ACTIONS = {
    "store replaced": lambda dag: setattr(dag, "store", BlobVault(dag.store.root_path)),
    "index replaced": lambda dag: setattr(dag, "index", []),
    "agent replaced": lambda dag: setattr(dag, "_current_agent", "other"),
    "__init__ again": lambda dag: dag.__init__(dag.store.root_path),
    "add and commit": committed_again,
    "add and reset": staged_and_dropped,
}

OPS = {
    "add": lambda dag: dag.add("memory " * 8, "fact", 0.7, ["a", "b"], ["k"], ["p"], {"x": [1, 2]}),
    "status": lambda dag: dag.status(),
    "reset": lambda dag: dag.reset(),
    "commit": lambda dag: dag.commit("two", "someone"),
    "log": lambda dag: dag.log(10),
    "show": lambda dag: dag.show(dag._first),
    "diff": lambda dag: dag.diff(dag._first, dag._second),
    "checkout": lambda dag: dag.checkout(dag._first),
    "branch": lambda dag: dag.branch("feature", None),
    "checkout_branch": lambda dag: dag.checkout_branch("side"),
    "list_branches": lambda dag: dag.list_branches(),
    "tag": lambda dag: dag.tag("v2", dag._first, "again"),
    "list_tags": lambda dag: dag.list_tags(),
    "export_state": lambda dag: dag.export_state(None),
    "search": lambda dag: dag.search("memory", None, 10),
    "set_agent": lambda dag: dag.set_agent("agent-b"),
}
'''

OPS = ["add", "status", "reset", "commit", "log", "show", "diff", "checkout", "branch", "checkout_branch",
       "list_branches", "tag", "list_tags", "export_state", "search", "set_agent"]


@pytest.mark.parametrize("op", OPS)
def test_operation_outlives_finalizers_acting_on_its_dag(op):
    outcomes = storm(SETUP, op)
    for action, seen in outcomes.items():
        # Only what a plain class would raise: a replaced store or agent changes no kind of answer.
        assert set(seen["errors"]) <= {"ValueError"}, (action, seen)


RECORDS_SETUP = r'''
import copy, pickle
from tollmark_mcp.cairn.blobvault import BlobVault, CognitiveTree, MemoryBlob, MemoryCommit, TreeEntry

class Records:
    """A store and one record of each kind, as a caller holds them."""
    def __init__(self):
        self.vault = BlobVault(fresh_root())
        self.blob = MemoryBlob("content", "fact", 0.5, ["t"], ["k"], ["p"], {"m": [1, 2]})
        entries = [TreeEntry("fact", "ab" * 32, "fact/abab", "name %d" % i) for i in range(6)]
        self.tree = CognitiveTree(entries)
        self.commit = MemoryCommit("cd" * 32, "message", "author", "agent", ["ef" * 32], "2026-01-01", {"n": 1})

def make():
    return Records()

def refilled(r):
    r.blob.tags = ["other"]
    r.blob.metadata = {"other": 1}
    r.tree.entries = [TreeEntry("x", "12" * 32, "x/1212", "n")]
    r.commit.parents = []
    r.commit.stats = {}

def made_again(r):
    r.blob.__init__("again", "fact", 0.1, [], [], [], {})
    r.tree.__init__([])
    r.commit.__init__("00" * 32, "m", "a", "g", [], "t", {})

def stored(r):
    r.vault.store_blob(MemoryBlob("from a finalizer", "fact", 0.5, [], [], [], {}))
    r.vault.set_branch("main", "ab" * 32)

ACTIONS = {"fields replaced": refilled, "__init__ again": made_again, "store written": stored}

OPS = {
    "store records": lambda r: [r.vault.store_blob(r.blob), r.vault.store_tree(r.tree), r.vault.store_commit(r.commit)],
    "read records": lambda r: [r.vault.get_blob(r.vault.store_blob(r.blob)), r.vault.get_tree(r.vault.store_tree(r.tree))],
    "dictionary forms": lambda r: [r.blob.to_dict(), r.tree.to_dict(), r.commit.to_dict(), r.tree.sha],
    "tree entries": lambda r: [r.tree.add_entry(TreeEntry("m", "s", "p", "n")), r.tree.get_entry("p")],
    "compare and show": lambda r: [r.blob == copy.copy(r.blob), repr(r.tree), repr(r.commit)],
    "copies and pickles": lambda r: [copy.deepcopy(r.blob), pickle.loads(pickle.dumps(r.tree)), r.commit.__reduce_ex__(2)],
    "refs": lambda r: [r.vault.set_branch("b", "ab" * 32), r.vault.list_branches(), r.vault.get_head()],
}
'''

RECORD_OPS = ["store records", "read records", "dictionary forms", "tree entries", "compare and show",
              "copies and pickles", "refs"]


@pytest.mark.parametrize("op", RECORD_OPS)
def test_records_and_store_outlive_finalizers_acting_on_them(op):
    outcomes = storm(RECORDS_SETUP, op)
    for action, seen in outcomes.items():
        assert seen["errors"] == [], (action, seen)


# The data a DAG holds after the storm, checked against what must hold whatever a finalizer did:
# every memory `add` acknowledged is in the tree of a stored commit or still staged (unless the
# caller's own reset dropped it), no tree lists a memory twice, every commit's stats agree with its
# tree, every ref names a stored commit, and a DAG reopened on the folder sees the same history.
# The same storm drives the yardstick, a plain class doing the documented steps one by one.
DATA_SETUP = r'''
from plain_dag import PlainDAG, dag_faults
from tollmark_mcp.cairn.blobvault import MemoryDAG

DAG = {kind}

class Case:
    """A DAG with history (two commits, a branch, a tag) and two memories staged, a peer DAG of
    another agent on the same folder, and the ledger of what `add` acknowledged and what the
    caller's resets dropped."""
    def __init__(self):
        self.dag = DAG(fresh_root())
        self.peer = DAG(str(self.dag.store.root_path))
        self.peer.set_agent("peer")
        self.acknowledged, self.dropped, self.made = [], set(), 0
        self.add("first memory")
        self.first = self.dag.commit("one")
        self.add("second memory")
        self.dag.commit("two")
        self.dag.branch("side")
        self.dag.tag("v1")
        self.add("x, staged")
        self.add("y, staged")

    def add(self, content, dag=None):
        self.made += 1
        self.acknowledged.append((dag or self.dag).add(f"{{content}} #{{self.made}}", "fact"))

    def reset(self):
        self.dropped.update(m.sha for m in self.dag.index)
        self.dag.reset()

make = Case

def add_and_commit(case):
    case.add("added by a finalizer")
    case.dag.commit("from a finalizer")

def reset_and_add(case):
    case.reset()
    case.add("added by a finalizer after its reset")

def peer_commits(case):
    case.add("added by the peer", case.peer)
    case.peer.commit("from the peer")

ACTIONS = {{
    "add": lambda case: case.add("added by a finalizer"),
    "add and commit": add_and_commit,
    "reset": lambda case: case.reset(),
    "reset and add": reset_and_add,
    "checkout": lambda case: case.dag.checkout(case.first),
    "set_agent": lambda case: case.dag.set_agent("other"),
    "the peer commits": peer_commits,
}}

def reset(case):
    case.dag.reset()
    case.dropped.update(case.acknowledged)  # whatever was staged by the time it returns

OPS = {{
    "add": lambda case: case.add("added by the caller"),
    "commit": lambda case: case.dag.commit("by the caller"),
    "reset": reset,
    "checkout": lambda case: case.dag.checkout(case.first),
    "branch": lambda case: case.dag.branch("feature"),
    "tag": lambda case: case.dag.tag("v2"),
}}

def CHECK(case):
    faults = dag_faults(case.dag, case.acknowledged, case.dropped, DAG)
    if case.peer.index:
        faults.append("the peer kept a memory staged")
    return faults
'''

DATA_OPS = ["add", "commit", "reset", "checkout", "branch", "tag"]


@pytest.mark.parametrize("op", DATA_OPS)
def test_no_acknowledged_memory_is_lost_or_recorded_twice(op):
    outcomes = storm(DATA_SETUP.format(kind="MemoryDAG"), op)
    for action, seen in outcomes.items():
        assert set(seen["errors"]) <= {"ValueError"}, (action, seen)  # nothing to commit, branch or tag
        assert seen["faults"] == {}, (action, seen)


# "Save this session's memories when it ends": a finalizer that adds and commits, on the same DAG
# and on a peer DAG of another agent on the same folder, fired at most three times per step of a
# loop that adds a memory and commits it, with a collection at every second allocation.
SESSION_END = r'''
import gc, sys, tempfile, weakref
from plain_dag import dag_faults
from tollmark_mcp.cairn.blobvault import MemoryDAG

kind = sys.argv[1]
root = tempfile.mkdtemp()
dag, peer = MemoryDAG(root), MemoryDAG(root)
peer.set_agent("peer")
acknowledged, budget, armed = [], [0], [True]

def session_end():
    if budget[0] > 0:
        budget[0] -= 1
        acknowledged.append(dag.add(f"session end {len(acknowledged)}"))
        dag.commit("session end")
        acknowledged.append(peer.add(f"peer session end {len(acknowledged)}"))
        peer.commit("peer session end")
    if armed[0]:
        arm()

class Session:
    def __init__(self):
        self.me = self

    def __del__(self):
        if kind == "__del__":
            session_end()

def arm():
    session = Session()
    if kind == "weakref.finalize":
        weakref.finalize(session, session_end)

arm()
gc.set_threshold(1, 1, 1)
for step in range(40):
    budget[0] = 3
    acknowledged.append(dag.add(f"main {step}"))
    try:
        dag.commit(f"main {step}")
    except ValueError:  # a finalizer's commit took it first
        pass
budget[0], armed[0] = 0, False  # nor at exit, where weakref.finalize runs what is pending
gc.set_threshold(700, 10, 10)
gc.collect()
print(dag_faults(dag, acknowledged, set(), MemoryDAG) + (["the peer kept a memory staged"] if peer.index else []))
'''


@pytest.mark.parametrize("kind", ["__del__", "weakref.finalize"])
def test_memories_a_finalizer_saves_while_the_caller_adds_and_commits_are_kept_once(kind):
    done = isolated.run_python(SESSION_END, argv=[kind], debug_malloc=not isolated.UNDER_SANITIZER, timeout=120)
    assert isolated.verdict(done) == "[]"


# The yardstick under the same storm, for the bar the DAG is held to: the plain class doubles
# nothing and loses a memory only in a commit, whose closing reset drops what a finalizer staged
# after the commit read the staging list (its stats then miscount as well). The DAG loses nothing.
@pytest.mark.parametrize("op", DATA_OPS)
def test_the_yardstick_under_the_same_storm(op):
    outcomes = storm(DATA_SETUP.format(kind="PlainDAG"), op)
    allowed = set()
    if op == "commit":
        allowed = {"an acknowledged memory is in no commit and not staged",
                   "a commit's tree is not its parent's tree and what it added"}
    for action, seen in outcomes.items():
        assert set(seen["errors"]) <= {"ValueError"}, (action, seen)
        assert set(seen["faults"]) <= allowed, (action, seen)
