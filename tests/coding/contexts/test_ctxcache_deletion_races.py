"""Agent deletions beside other processes: the folder a deletion moved aside and a killed process
never removed goes with the next store made on the root or the next deletion; reads racing a
deletion and the agent's making anew answer what stands at the path, never an error. Scenarios run
in fresh interpreters with a time limit and fixed seeds."""
import ast
import os
import uuid

import pytest

from isolated import run_python, verdict
from parallel_writers import run_side_by_side

DEADLINE_S = 90
SECRET = "SECRET SOURCE TEXT of the deleted agent"


def moved_copies(root):
    return sorted(p.name for p in root.iterdir() if p.name.startswith(".deleted-agent-"))


# A store on argv[1] whose deletion of agent "ag" is ended by SIGKILL right after the agent folder
# was moved aside: the store's lock (read afresh by every operation) kills the process when it is
# let go while a moved copy stands in the root.
KILLED_AFTER_THE_MOVE = f"""
import os, signal, sys, threading
from tollmark_mcp.cairn_coding import ctxcache
root = sys.argv[1]
store = ctxcache.CodingContextStore(root_path=root)
store.store_file_chunks("ag", "/src/secret.py", [{{"name": "s", "content": {SECRET!r}}}])

class KilledAfterTheMove:
    def __init__(self):
        self.inner = threading.RLock()
    def acquire(self, *args):
        return self.inner.acquire(*args)
    def release(self):
        self.inner.release()
        if any(n.startswith(".deleted-agent-") for n in os.listdir(root)):
            os.kill(os.getpid(), signal.SIGKILL)

store._lock = KilledAfterTheMove()
store.delete_agent_data("ag")
print("not killed")
"""


def leave_a_moved_copy(root):
    """Runs a deletion killed between its move and its removal; answers the copy it left."""
    done = run_python(KILLED_AFTER_THE_MOVE, argv=(root,), timeout=DEADLINE_S)
    assert done.returncode == -9, done.stderr[-2000:]
    [copy] = moved_copies(root)
    assert SECRET in (root / copy / "file_contexts.json").read_text()
    return copy


@pytest.mark.parametrize("then, answer", [
    ("a new store", None),
    ("the same agent's next deletion", False),
    ("another agent's deletion", True),
    ("the empty id's deletion", False),
])
def test_a_copy_left_by_a_killed_deletion_goes_with_the_next_store_or_deletion(ctxcache, root, then, answer):
    """The copy holds the deleted agent's source text; whichever call comes next on the root takes
    it away, and nothing else: other agents and the root's files stay."""
    early = ctxcache.CodingContextStore(root_path=str(root))  # made before the copy was left
    early.store_file_chunks("other", "/o.py", [{"name": "o", "content": ""}])
    leave_a_moved_copy(root)
    if then == "a new store":
        ctxcache.CodingContextStore(root_path=str(root))
    else:
        early.store_file_chunks("gone", "/g.py", [])
        agent = {"the same agent's next deletion": "ag", "another agent's deletion": "gone",
                 "the empty id's deletion": ""}[then]
        assert early.delete_agent_data(agent) is answer
    assert moved_copies(root) == []
    assert sorted(os.listdir(root)) == ["agents", "chunks.json", "config.json", "index"]
    assert "other" in early.list_agents()
    assert [r["file_path"] for r in early._load_agent_data("other", "file_contexts")] == ["/o.py"]


def test_only_entries_named_as_a_moved_copy_go(ctxcache, root, tmp_path):
    """Exactly .deleted-agent-<uuid4 as written by a deletion> goes, whatever it is (a folder tree,
    a file, a link, which is not followed); every near miss stays."""
    ctxcache.CodingContextStore(root_path=str(root))
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("kept")
    u = str(uuid.UUID("12345678-1234-4234-9234-123456789abc"))
    going = {"folder": f".deleted-agent-{uuid.uuid4()}", "file": f".deleted-agent-{u}",
             "link": f".deleted-agent-{uuid.uuid4()}"}
    staying = [
        f".deleted-agent-{u.upper()}",          # upper-case hex
        f".deleted-agent-{u[:14]}1{u[15:]}",    # version 1
        f".deleted-agent-{u[:19]}c{u[20:]}",    # variant c
        f".deleted-agent-{u.replace('-', '')}",  # no dashes
        f".deleted-agent-{u}.bak",              # anything after it
        f".deleted-agent-{u[:-1]}",             # one digit short
        f"deleted-agent-{u}",                   # no leading dot
        ".deleted-agent-",
    ]
    tree = root / going["folder"] / "a" / "b"
    tree.mkdir(parents=True)
    (tree / "file_contexts.json").write_text(SECRET)
    (root / going["file"]).write_text(SECRET)
    (root / going["link"]).symlink_to(outside, target_is_directory=True)
    for name in staying:
        (root / name).mkdir()
    ctxcache.CodingContextStore(root_path=str(root))
    assert moved_copies(root) == sorted(n for n in staying if n.startswith(".deleted-agent-"))
    assert (root / f"deleted-agent-{u}").is_dir()
    assert (outside / "keep.txt").read_text() == "kept"


REMOVER = """
import os, sys
from tollmark_mcp.cairn_coding import ctxcache
root, role = sys.argv[1], sys.argv[2]
wait_for_peers(root + "-ready", role, 3)
store = ctxcache.CodingContextStore(root_path=root)  # removes the copies
print(store.delete_agent_data("ag"), sorted(n for n in os.listdir(root) if n.startswith(".deleted")))
"""


def test_two_processes_removing_the_same_copies_both_succeed(ctxcache, root):
    """Three processes remove the same large moved copies at once (each store made on the root,
    then each deletion): none fails, and nothing is left."""
    ctxcache.CodingContextStore(root_path=str(root))
    for _ in range(3):
        copy = root / f".deleted-agent-{uuid.uuid4()}"
        for d in range(20):
            (copy / f"d{d}" / "sub").mkdir(parents=True)
            for f in range(40):
                (copy / f"d{d}" / "sub" / f"{f}.json").write_text("[]")
    os.makedirs(str(root) + "-ready")
    answers = run_side_by_side(REMOVER, [(root, "one"), (root, "two"), (root, "three")], timeout=DEADLINE_S)
    assert answers == ["False []"] * 3
    assert moved_copies(root) == []


def test_a_copy_that_cannot_be_removed_is_reported_by_a_deletion_not_by_a_store(root):
    """A copy nested deeper than the descriptors left to the process cannot be removed: a store
    made on the root still comes up (the copy stays), the deletion of an agent deletes it and then
    raises the removal's OSError; with descriptors again, the next deletion removes the copy."""
    code = """
        import errno, os, resource, sys, uuid
        from tollmark_mcp.cairn_coding import ctxcache
        root = sys.argv[1]
        store = ctxcache.CodingContextStore(root_path=root)
        store.store_file_chunks("ag", "/a.py", [])
        deep = os.path.join(root, ".deleted-agent-" + str(uuid.uuid4()), *["d"] * 60)
        os.makedirs(deep)
        open(os.path.join(deep, "f.json"), "w").close()
        limits = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(map(int, os.listdir("/proc/self/fd"))) + 20, limits[1]))
        copies = lambda: len([n for n in os.listdir(root) if n.startswith(".deleted-agent-")])
        ctxcache.CodingContextStore(root_path=root)
        print("store made, copy kept", copies())
        try:
            store.delete_agent_data("ag")
            print("deletion raised nothing")
        except OSError as e:
            print("deletion raised", errno.errorcode[e.errno], e.filename.startswith(root + "/.deleted-agent-"))
        print("agent gone", store.list_agents())
        resource.setrlimit(resource.RLIMIT_NOFILE, limits)
        print("next deletion", store.delete_agent_data("ag"), copies())
    """
    out = run_python(code, argv=(root,), timeout=DEADLINE_S)
    verdict(out)
    assert out.stdout.splitlines() == ["store made, copy kept 1", "deletion raised EMFILE True", "agent gone []",
                                       "next deletion False 0"]


# -- reads racing a deletion and the agent's making anew ------------------------------------------

RACE = """
import random, sys, time
from tollmark_mcp.cairn_coding import ctxcache, ctxfacade, ctxvault
root, role, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(seed)
store = ctxcache.CodingContextStore(root_path=root)
vault = ctxvault.CtxVault(root_path=root)
facade = ctxfacade.CtxFacade(root) if role == "read" else None
reads = {
    "load": lambda: store._load_agent_data("ag", "file_contexts"),
    "sessions": lambda: store._load_agent_data("ag", "coding_sessions"),
    "retrieve": lambda: store.retrieve_file_context("ag", "/m/1.py"),
    "stats": lambda: store.get_detailed_cache_stats("ag"),
    "index": lambda: store._load_global_index(),
    "vectors": lambda: vault._load_vectors("ag"),
    "vector": lambda: vault.get_vector("ag", "h1"),
    "invalidate all": lambda: facade.invalidate_cache("ag", None, "all"),
}
wait_for_peers(root + "-ready", role + str(seed), 4)
calls, errors, end = 0, [], time.monotonic() + 4
while time.monotonic() < end:
    calls += 1
    if role == "delete":
        store.delete_agent_data("ag")
    elif role == "make":
        store.store_file_chunks("ag", "/m/%d.py" % (calls % 5), [{"name": "f", "content": "", "hash_id": "h%d" % (calls % 5)}])
        vault.add_vector_raw("ag", "h%d" % (calls % 5), [1.0])
    else:
        name = rng.choice(sorted(reads))
        try:
            reads[name]()
        except Exception as e:
            errors.append((name, type(e).__name__, str(e)))
print(repr((calls, errors)))
"""


def test_reads_racing_a_deletion_and_the_agents_making_anew_never_raise(root):
    """One process deletes the agent again and again, another makes it anew (contexts and
    vectors), two read the agent's files, the symbol index and the vectors through the store, the
    vault and the facade's full invalidation: no read raises, and the writers never fail."""
    os.makedirs(str(root) + "-ready")
    answers = run_side_by_side(RACE, [(root, "delete", 1), (root, "make", 2), (root, "read", 3),
                                      (root, "read", 4)], timeout=DEADLINE_S)
    runs = [ast.literal_eval(a) for a in answers]
    assert all(calls > 50 for calls, _ in runs)
    assert [errors for _, errors in runs] == [[]] * 4
