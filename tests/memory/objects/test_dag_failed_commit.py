"""What a commit that fails leaves staged, and what the DAG's data operations leave when any of
their allocations fails.

A commit takes the staging object out of staging as it starts, before it reads its length or items
(its own `__len__` and `__iter__`, when it is the caller's, run after that); when the commit fails
before the head moves, staging is as it was (the same object, the same memories), with what was
staged meanwhile after them."""
import pytest

import isolated
from plain_dag import PlainDAG, dag_faults


class Failing(Exception):
    pass


def wrapped(dag, fail_message):
    """dag.store behind a wrapper whose store_commit raises for the commit with `fail_message`."""
    real = dag.store

    class Wrapper:
        def __getattr__(self, name):
            return getattr(real, name)

        def store_commit(self, commit):
            if commit.message == fail_message:
                raise Failing("disk full")
            return real.store_commit(commit)

    dag.store = Wrapper()
    return real


class Staging(list):
    """A staging object of the caller's. `act(dag)` runs at its first `__len__`; its iteration
    raises from the second pass on when `iterations` is 1."""

    def __init__(self, dag, act=None, iterations=None):
        super().__init__()
        self.dag, self.act, self.iterations, self.passes = dag, act, iterations, 0

    def __len__(self):
        act, self.act = self.act, None
        if act is not None:
            act(self.dag)
        return super().__len__()

    def __iter__(self):
        self.passes += 1
        if self.iterations is not None and self.passes > self.iterations:
            raise Failing("iterated again")
        return super().__iter__()


def commit_if_any(dag):
    try:
        dag.commit("from __len__")
    except ValueError:  # nothing staged
        pass


def add_and_commit(dag):
    dag.add("z, added by __len__", "fact")
    dag.commit("from __len__")


def tally(dag):
    """How many times each memory is committed (in the head's tree) and staged: {content: (c, s)}."""
    store = dag.store
    head = store.get_agent_head(dag.current_agent)
    tree = store.get_tree(store.get_commit(head).tree_sha)
    committed = [store.get_blob(e.sha).content for e in tree.entries]
    staged = [m.content for m in dag.index]
    return {c: (committed.count(c), staged.count(c)) for c in set(committed) | set(staged)}


# The staging object's behaviour, and for each whether the outer commit fails: every memory ends up
# committed once or staged once (never both, never twice), as the plain class leaves it; and a
# failed commit puts the very staging object back with its memories.
@pytest.mark.parametrize("act, iterations", [
    (None, 1),  # its iteration raises on a second pass
    (commit_if_any, None),  # __len__ commits on the same DAG
    (add_and_commit, None),  # __len__ adds and commits
], ids=["iteration fails on a second pass", "__len__ commits", "__len__ adds and commits"])
@pytest.mark.parametrize("outer_fails", [False, True], ids=["outer succeeds", "outer fails"])
@pytest.mark.parametrize("kind", ["plain", "dag"])
def test_a_staging_object_of_the_callers_is_committed_once_or_kept(bv, tmp_path, kind, act, iterations, outer_fails):
    dag = (bv.MemoryDAG if kind == "dag" else PlainDAG)(str(tmp_path / "store"))
    acknowledged = [dag.add("base", "fact")]
    dag.commit("base")
    staging = Staging(dag, act, iterations)
    dag.index = staging
    acknowledged += [dag.add("x", "fact"), dag.add("y", "fact")]
    real = wrapped(dag, "outer" if outer_fails else None)
    if outer_fails:
        with pytest.raises(Failing):
            dag.commit("outer")
    else:
        dag.commit("outer")
    dag.store = real
    staging.iterations = None  # the checks below read it again
    counts = tally(dag)
    assert all(sum(seen) == 1 for seen in counts.values()), counts
    assert {"base", "x", "y"} <= set(counts)
    if act is add_and_commit:
        assert counts["z, added by __len__"] == (1, 0)
    if outer_fails and kind == "dag":
        assert dag.index is staging and [m.content for m in staging] == ["x", "y"]
    if not outer_fails:
        assert (counts["x"], counts["y"]) == ((1, 0), (1, 0))
    assert dag_faults(dag, acknowledged, set()) == []


def append_to_the_list(dag, memory):
    dag.index.append(memory)  # the list's own append, not add


def put_a_staging_object_in_place(dag, memory):
    staging = Staging(dag)
    list.append(staging, memory)
    dag.index = staging


# What the caller's code stages while a commit runs that then fails (here from the store's commit
# write), on a staging list or a staging object of the caller's: the commit's memories go back in
# front of it, on the very staging object; a staging object of the caller's, taken or put in place
# meanwhile, stays and takes the other memories through its append.
@pytest.mark.parametrize("callers, meanwhile, contents", [
    (False, append_to_the_list, ["x", "f"]),
    (True, lambda dag, memory: dag.add("f", "fact"), ["x", "f"]),
    (False, put_a_staging_object_in_place, ["f", "x"]),
], ids=["the list appended to directly", "the caller's object, add", "the caller's object put in place"])
def test_a_failed_commit_puts_its_memories_back_with_those_staged_meanwhile(dag, bv, callers, meanwhile, contents):
    staging = Staging(dag) if callers else dag.index
    dag.index = staging
    dag.add("x", "fact")
    memory = bv.MemoryBlob("f", "fact", 0.5, [], [], [], {})
    dag.store.store_blob(memory)
    real = dag.store

    class Wrapper:
        def __getattr__(self, name):
            return getattr(real, name)

        def store_commit(self, commit):
            meanwhile(dag, memory)
            raise Failing("disk full")

    dag.store = Wrapper()
    with pytest.raises(Failing):
        dag.commit("m")
    dag.store = real
    assert [m.content for m in dag.index] == contents
    assert dag.index is staging or meanwhile is put_a_staging_object_in_place and isinstance(dag.index, Staging)
    assert real.get_agent_head("default") is None


def test_what_the_staging_objects_append_raises_as_the_memories_go_back_is_raised(dag):
    class Refusing(Staging):
        def append(self, memory):
            raise Failing("refused")

    staging = Refusing(dag)
    dag.add("x", "fact")
    list.append(staging, dag.index[0])
    dag.index = staging
    real = dag.store

    class Wrapper:
        def __getattr__(self, name):
            return getattr(real, name)

        def store_commit(self, commit):
            dag.add("f", "fact")  # staged on the list the commit put in place
            raise Failing("disk full")

    dag.store = Wrapper()
    with pytest.raises(Failing, match="refused") as raised:
        dag.commit("m")
    dag.store = real
    assert str(raised.value.__context__) == "disk full"
    assert dag.index is staging and [m.content for m in staging] == ["x"]


# One operation run in a child with its allocations failing: only the k-th; every one from the k-th
# on; or a run of 2 to 4 from the k-th. After each step: every memory `add` acknowledged is staged
# (the very staging list, when the operation was not a commit that moved the head) or in a stored
# commit's tree, none twice, and every ref names a stored commit.
STEPPING = r'''
import copy, sys, tempfile, _testcapi
from plain_dag import dag_faults
from tollmark_mcp.cairn.blobvault import MemoryDAG

op_name = sys.argv[1]

def make():
    dag = MemoryDAG(tempfile.mkdtemp())
    acknowledged = [dag.add("first memory", "fact", 0.5, ["t"], ["k"], ["p"], {"m": 1})]
    dag.first = dag.commit("one")
    acknowledged.append(dag.add("second memory", "fact"))
    dag.commit("two")
    dag.branch("side")
    dag.tag("v1")
    acknowledged += [dag.add("x, staged", "fact"), dag.add("y, staged", "episodic")]
    return dag, acknowledged

# What an operation runs of the test's own is made here, before the failures start: a class or a
# function made inside the stepped call is one the interpreter itself cannot survive making with an
# allocation failing (3.12 and 3.13 go on after allocations they do not check there).
class Adding:
    """The DAG's store, whose tree write adds a memory to the same DAG first (once)."""

    def __init__(self, dag, acknowledged):
        self.real, self.dag, self.acknowledged, self.done = dag.store, dag, acknowledged, False

    def __getattr__(self, name):
        return getattr(self.real, name)

    def store_tree(self, tree):
        if not self.done:
            self.done = True
            self.acknowledged.append(self.dag.add("f, staged meanwhile", "fact"))
        return self.real.store_tree(tree)

def commit_with_an_add_meanwhile(dag, acknowledged):
    real = dag.store
    dag.store = Adding(dag, acknowledged)
    try:
        dag.commit("by the caller")
    finally:
        dag.store = real

OPS = {
    "commit": lambda dag, ack: dag.commit("by the caller", "someone"),
    "commit, add meanwhile": commit_with_an_add_meanwhile,
    "add": lambda dag, ack: ack.append(dag.add("added", "fact", 0.7, ["a"], ["k"], ["p"], {"x": [1]})),
    "reset": lambda dag, ack: dag.reset(),
    "checkout": lambda dag, ack: dag.checkout(dag.first),
    "branch": lambda dag, ack: dag.branch("feature"),
    "tag": lambda dag, ack: dag.tag("v2"),
}

def step(k, run):
    dag, acknowledged = make()
    staging, store, head = dag.index, dag.store, dag.store.get_agent_head("default")
    before, known = list(staging), len(acknowledged)
    error = raised = None
    _testcapi.set_nomemory(k, 0 if run is None else k + run)
    try:
        OPS[op_name](dag, acknowledged)
    except BaseException as caught:  # looked at once the failures stop
        error = caught
    finally:
        _testcapi.remove_mem_hooks()
    if isinstance(error, MemoryError):
        raised = "MemoryError"
    elif error is not None:
        raised = type(error).__name__
        innermost = error.__traceback__
        while innermost.tb_next:
            innermost = innermost.tb_next
        if raised == "SystemError" and innermost.tb_frame.f_code.co_filename == copy.__file__:
            raised = "MemoryError"  # the host's own: a KeyError it could not make inside deepcopy
        else:
            raised += f" ({error})"
    error = None
    dag.store = store  # had the operation's own put-back failed
    dropped = {m.sha for m in before} if op_name == "reset" and dag.index is not staging else set()
    faults = dag_faults(dag, acknowledged, dropped)
    moved = dag.store.get_agent_head("default") != head
    # What must be staged: nothing after a reset, what the operation acknowledged after a commit;
    # else the memories staged before with what it acknowledged, the very memory objects, on the
    # very staging list unless a failed commit had a memory staged meanwhile to put after them.
    extra, now = acknowledged[known:], list(dag.index)
    if op_name == "reset" and dag.index is not staging:
        expected = []
    elif op_name.startswith("commit") and moved:
        expected = extra
    else:
        expected = [m.sha for m in before] + extra
        if [id(m) for m in now[:len(before)]] != [id(m) for m in before] or \
                dag.index is not staging and not extra:
            faults.append("staging is not the very list with its memories")
    if [m.sha for m in now] != expected:
        faults.append("staging holds other memories than it must")
    if raised not in (None, "MemoryError"):
        faults.append("raised " + raised)
    return raised, faults

# From the step the parent names on: each step announced before it runs, so a step that ends the
# process is known; "k on" first, where the first k whose run raises nothing is past the last
# allocation, then the other modes over the same ks.
RUNS = [None, 1, 2, 3, 4]
mode, k, last = map(int, sys.argv[2:5])
while mode < len(RUNS):
    if mode > 0 and k >= last:
        mode, k = mode + 1, 0
        continue
    print("step", mode, k, flush=True)
    raised, faults = step(k, RUNS[mode])
    for fault in faults:
        print("fault", mode, k, fault, flush=True)
    if mode == 0 and raised is None:
        print("last", k, flush=True)
        mode, k, last = 1, 0, k
    else:
        k += 1
print("done", flush=True)
'''


RUN_NAMES = ["k on", "only k", "2 from k", "3 from k", "4 from k"]


@pytest.mark.parametrize("op", ["commit", "commit, add meanwhile", "add", "reset", "checkout", "branch", "tag"])
def test_failed_allocations_lose_and_double_nothing(op):
    # A step that ends the process is ours only when its innermost native frames are ours
    # (isolated.crash_owner); one that ends in the interpreter's own code is the host's, and counts
    # neither way. Its data is not checked; every other step's is.
    faults, ended, start = {}, [], ["0", "0", "-1"]
    while True:
        done = isolated.run_python(STEPPING, argv=[op, *start], timeout=600)
        lines = done.stdout.splitlines()
        for line in lines:
            word, *rest = line.split(" ", 3)
            if word == "fault":
                faults.setdefault(rest[2], []).append((RUN_NAMES[int(rest[0])], int(rest[1])))
            elif word == "last":
                start[2] = rest[0]
        if lines and lines[-1] == "done":
            break
        assert done.returncode != 0 and lines and lines[-1].startswith("step "), done.stderr[-2000:]
        _, mode, k = lines[-1].split()
        owner, frames = isolated.crash_owner(done, STEPPING, argv=[op, mode, k, start[2]])
        ended.append((RUN_NAMES[int(mode)], int(k), owner or "not told", frames[:6]))
        assert len(ended) < 1000, ended
        start[:2] = [mode, str(int(k) + 1)]
    assert {fault: at[:5] for fault, at in faults.items()} == {}
    assert [end for end in ended if end[2] != "host"] == [], f"the process ended at {ended[:6]}"
