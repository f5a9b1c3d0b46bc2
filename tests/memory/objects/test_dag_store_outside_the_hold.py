"""A MemoryDAG whose store is slow, wrapped, subclassed or logging keeps no other writer on the same
root waiting: nothing of the caller's runs while the refs folder is locked, and no commit of any
writer is lost when another one moves the head meanwhile."""
import fcntl
import json
import os

import pytest

from isolated import run_python, verdict
from parallel_writers import barrier_folder, run_side_by_side
from test_dag_concurrent_writers import COMMITTER

OBJECT_METHODS = ("store_blob", "store_tree", "store_commit", "get_blob", "get_tree", "get_commit")
REF_METHODS = ("get_agent_head", "set_agent_head", "get_branch", "set_branch", "create_tag")


def refs_locked(root):
    """Whether some holder has the advisory lock on the store's refs folder right now."""
    fd = os.open(os.path.join(root, "refs"), os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)  # lets go of the lock when this probe took it
    return False


def probed_store(bv, kind, root, seen, monkeypatch):
    """A store on `root` whose methods of the caller's record (method, refs folder locked) in `seen`."""
    def probe(name, call):
        def run(*args):
            seen.append((name, refs_locked(root)))
            return call(*args)
        return run

    def subclass(names):
        methods = {n: (lambda n: lambda self, *a: probe(n, getattr(bv.BlobVault, n))(self, *a))(n) for n in names}
        return type("Probed", (bv.BlobVault,), methods)(root)

    if kind == "subclass of the object methods":
        return subclass(OBJECT_METHODS)
    if kind == "subclass of every method":
        return subclass(OBJECT_METHODS + REF_METHODS)
    if kind == "wrapper":
        real = bv.BlobVault(root)

        class Wrapper:
            refs_path = real.refs_path

            def __getattr__(self, name):
                return probe(name, getattr(real, name))
        return Wrapper()
    if kind == "methods replaced on the instance":
        store = bv.BlobVault(root)
        for name in OBJECT_METHODS + REF_METHODS:
            setattr(store, name, probe(name, getattr(store, name)))
        return store
    if kind == "ref methods replaced on the class":
        for name in REF_METHODS:
            monkeypatch.setattr(bv.BlobVault, name, (lambda f, n: lambda self, *a: probe(n, f)(self, *a))(
                getattr(bv.BlobVault, name), name))
        return bv.BlobVault(root)
    assert kind == "__getattribute__ of a subclass"

    class Looked(bv.BlobVault):
        def __getattribute__(self, name):
            seen.append((name, refs_locked(root)))
            return super().__getattribute__(name)
    return Looked(root)


@pytest.mark.parametrize("kind", ["subclass of the object methods", "subclass of every method", "wrapper",
                                  "methods replaced on the instance", "ref methods replaced on the class",
                                  "__getattribute__ of a subclass"])
def test_no_store_call_of_the_callers_runs_while_the_refs_are_locked(bv, tmp_path, monkeypatch, kind):
    root = str(tmp_path / "store")
    seen = []
    dag = bv.MemoryDAG(root)
    dag.store = probed_store(bv, kind, root, seen, monkeypatch)
    dag.add("one")
    dag.add("two")
    c1 = dag.commit("first")
    dag.add("three")
    c2 = dag.commit("second")
    assert dag.branch("dev") == c2 and dag.tag("v1", c1) == c1
    assert dag.checkout(c1)["checked_out"] == c1 and dag.store.get_agent_head("default") == c1
    assert dag.checkout_branch("dev") == {"checked_out": c2, "message": "second", "entries": 3,
                                          "timestamp": dag.show(c2)["timestamp"]}
    assert dag.tag("v2") == c2 and dag.branch("old", c1) == c1
    assert dag.checkout_branch("gone") == {"error": "Branch 'gone' not found"}
    assert [r["sha"] for r in dag.log()] == [c2, c1] and dag.show(c2)["parents"] == [c1]
    assert dag.list_branches() == {"dev": c2, "old": c1} and dag.list_tags() == {"v1": c1, "v2": c2}
    assert seen and [name for name, locked in seen if locked] == []


# Two DAGs on one root in one child: A's operation stops inside one store call (`gated`) until
# released; meanwhile B commits three times and moves branch dev and tag b-tag to its last commit.
# argv: root, store kind (a subclass of BlobVault or a wrapper object), gated method, A's operation.
TWO_WRITERS = """
import json, sys, threading
from tollmark_mcp.cairn import blobvault as bv

root, kind, gated, op = sys.argv[1:5]
entered, release, b_done = threading.Event(), threading.Event(), threading.Event()
armed = []

def gate():
    if armed:
        armed.clear()
        entered.set()
        release.wait(60)

if kind == "subclass":
    def slow(self, *args):
        gate()
        return getattr(bv.BlobVault, gated)(self, *args)
    store = type("Slow", (bv.BlobVault,), {gated: slow})(root)
else:
    class Slow:
        def __init__(self, real):
            self.real = real
        def __getattr__(self, name):
            found = getattr(self.real, name)
            if name != gated:
                return found
            def slow(*args):
                gate()
                return found(*args)
            return slow
    store = Slow(bv.BlobVault(root))

a, b = bv.MemoryDAG(root), bv.MemoryDAG(root)
a.store = store
a.add("base memory")
base = a.commit("base")
a.branch("dev")
a.add("a's memory")
calls = {"commit": lambda: a.commit("a's"), "checkout": lambda: a.checkout(base)["checked_out"],
         "checkout_branch": lambda: a.checkout_branch("dev")["checked_out"],
         "branch": lambda: a.branch("x"), "tag": lambda: a.tag("x")}
out = {"base": base, "b": []}

def run_a():
    out["a"] = calls[op]()

def run_b():
    for k in range(3):
        b.add(f"b memory {k}")
        out["b"].append(b.commit(f"b {k}"))
    b.branch("dev")
    b.tag("b-tag")
    b_done.set()

armed.append(True)
first = threading.Thread(target=run_a)
first.start()
assert entered.wait(30), "A never reached the gated store call"
second = threading.Thread(target=run_b)
second.start()
out["b_done_while_a_waited"] = b_done.wait(30)
release.set()
first.join(60)
second.join(60)
assert not first.is_alive() and not second.is_alive(), "a writer hangs"
check = bv.MemoryDAG(root)
history = check.log(100)
out["line"] = [r["sha"] for r in history]
out["totals"] = [r["stats"]["total"] for r in history]
out["refs"] = {**check.list_branches(), **check.list_tags()}
print(json.dumps(out))
"""

def expected_line(which, base, b, line):
    return {"A on B": line[:1] + b[::-1] + [base], "B": b[::-1] + [base], "base": [base]}[which]


@pytest.mark.parametrize("kind, gated, op, line_after, answer", [
    ("subclass", "store_blob", "commit", "A on B", "A"),
    ("wrapper", "store_blob", "commit", "A on B", "A"),
    ("subclass", "store_commit", "commit", "A on B", "A"),
    ("subclass", "get_commit", "checkout", "base", "base"),
    ("subclass", "get_commit", "checkout_branch", "B", "B"),  # the branch moved meanwhile
    ("wrapper", "get_tree", "checkout_branch", "B", "base"),
    ("subclass", "get_agent_head", "branch", "B", "B"),
    ("wrapper", "create_tag", "tag", "B", "base"),
])
def test_a_slow_store_keeps_no_other_writer_waiting(tmp_path, kind, gated, op, line_after, answer):
    """B's commits and ref moves finish while A's store call is still running; A's operation then
    completes on what B left (a commit on top of B's, a checkout of where the branch points now),
    and every commit and memory stays in history."""
    done = json.loads(verdict(run_python(TWO_WRITERS, argv=[tmp_path / "store", kind, gated, op], timeout=120)))
    base, b, line = done["base"], done["b"], done["line"]
    assert done["b_done_while_a_waited"] is True and len(b) == 3
    assert line == expected_line(line_after, base, b, line)
    assert done["totals"] == list(range(len(line), 0, -1))  # each commit keeps every memory before it
    assert done["a"] == {"A": line[0], "base": base, "B": b[-1]}[answer]
    refs = done["refs"]
    assert refs["b-tag"] == b[-1] and refs["dev"] == b[-1]
    assert refs.get("x", done["a"]) == done["a"]


# A's store logs its calls (the subclass: each stored blob; the wrapper: every call); the handler
# records each event by committing through another DAG on the same root, for an audit agent, in a
# worker thread it waits for (as a queue-backed audit trail would). argv: root, store kind. Prints
# the ids of the commits made and the two agents' lines.
LOGGING = """
import json, logging, sys, threading
from tollmark_mcp.cairn import blobvault as bv

root, kind = sys.argv[1:3]
audit = bv.MemoryDAG(root)
audit.set_agent("audit")
made, events, stuck = [], [], []

class CommitEvents(logging.Handler):
    def emit(self, record):
        def commit():
            audit.add(record.getMessage(), "event", 0.5, [], [], [], {})
            events.append(audit.commit("event", None))
        worker = threading.Thread(target=commit)
        worker.start()
        worker.join(30)
        if worker.is_alive():
            stuck.append(record.getMessage())

log = logging.getLogger("store-audit")
log.addHandler(CommitEvents())
log.setLevel(logging.INFO)
log.propagate = False

if kind == "subclass":
    class Logged(bv.BlobVault):
        def store_blob(self, blob):
            log.info("storing %s", blob.content)
            return super().store_blob(blob)
    store = Logged(root)
else:
    class Logged:
        def __init__(self, real):
            self.real = real
        def __getattr__(self, name):
            found = getattr(self.real, name)
            if not callable(found):
                return found
            def call(*args):
                log.info("%s %s", name, args[0] if args else "")
                return found(*args)
            return call
    store = Logged(bv.BlobVault(root))

dag = bv.MemoryDAG(root)
dag.store = store
for k in range(3):
    dag.add(f"memory {k}", "semantic", 0.5, [], [], [], {})
    dag.add(f"memory {k}b", "semantic", 0.5, [], [], [], {})
    made.append(dag.commit(f"commit {k}", None))
    dag.branch(f"after-{k}", None)
line = [r["sha"] for r in dag.log(1000)]
audit_line = [r["sha"] for r in audit.log(1000)]
print(json.dumps({"made": made, "line": line, "events": events, "audit_line": audit_line, "stuck": stuck}))
"""


@pytest.mark.parametrize("kind", ["subclass", "wrapper"])
def test_a_logging_handler_that_commits_through_another_dag_does_not_deadlock(tmp_path, kind):
    done = json.loads(verdict(run_python(LOGGING, argv=[tmp_path / "store", kind], timeout=120)))
    assert done["stuck"] == []
    assert done["line"] == done["made"][::-1]
    assert done["audit_line"] == done["events"][::-1] and len(done["events"]) >= 12


# One committer whose store is a subclass of BlobVault with store_blob of its own: the ref read and
# move stay the package's own, under the lock. argv: root, barrier folder, name, peers, commits.
SUBCLASS_COMMITTER = COMMITTER.replace("dag = blobvault.MemoryDAG(root)\n", """\
class Mirrored(blobvault.BlobVault):
    def store_blob(self, blob):
        return super().store_blob(blob)
dag = blobvault.MemoryDAG(root)
dag.store = Mirrored(root)
""")


def test_processes_with_subclassed_stores_keep_every_commit(bv, tmp_path):
    root = tmp_path / "store"
    bv.MemoryDAG(str(root))
    answers = run_side_by_side(SUBCLASS_COMMITTER, [[root, barrier_folder(tmp_path), name, 2, 80] for name in "ab"])
    made = [sha for line in answers for sha in json.loads(line)]
    history = bv.MemoryDAG(str(root)).log(1000)
    assert len(history) == len(made) == 160 and {h["sha"] for h in history} == set(made)
    for newer, older in zip(history, history[1:]):
        assert newer["parents"] == [older["sha"]] and newer["stats"]["total"] == older["stats"]["total"] + 1
