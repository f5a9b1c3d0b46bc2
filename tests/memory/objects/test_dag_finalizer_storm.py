"""The memory DAG under a storm of the caller's finalizers acting on the same DAG.

Every operation of the DAG calls out (the store's methods, the staging list's own methods, the
host's copy module), and a finalizer may run at any allocation on the way: one that replaces the
store, the staging list or the current agent, runs __init__ again, or commits on its own must leave
the running operation with an answer or the exception a plain class would raise, never a crash."""
import pytest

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
