"""Agent deletions beside other processes: the folder a deletion moved aside and a killed process
never removed goes with the next store made on the root or the next deletion, and one that cannot
be removed fails only the deletion that moved it there; reads racing a deletion and the agent's
making anew answer what stands at the path, never an error; an agent folder made and moved away
again while a call makes it is made anew. Scenarios run in fresh interpreters with a time limit
and fixed seeds."""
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


# A store on argv[1] with agents "ag" and "other", and a folder that cannot be removed (argv[2]
# says why) in a copy another account's deletion left (argv[3] "leftover") or in the folder of
# "ag", which its deletion moves aside itself (argv[3] "own"); "ag" is deleted, then "other", and
# "ag" again once the folder can be removed.
UNREMOVABLE = """
import errno, os, resource, sys, uuid
from tollmark_mcp.cairn_coding import ctxcache
root, why, whose = sys.argv[1:4]
store = ctxcache.CodingContextStore(root_path=root)
store.store_file_chunks("ag", "/a.py", [])
store.store_file_chunks("other", "/o.py", [])
copies = lambda: sorted(n for n in os.listdir(root) if n.startswith(".deleted-agent-"))
leftover = os.path.join(root, ".deleted-agent-" + str(uuid.uuid4()))
folder = leftover if whose == "leftover" else os.path.join(root, "agents", "ag")
limits = resource.getrlimit(resource.RLIMIT_NOFILE)
if why == "deeper than the descriptors left":
    deep = os.path.join(folder, *["d"] * 60)
    os.makedirs(deep)
    open(os.path.join(deep, "f.json"), "w").close()
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(map(int, os.listdir("/proc/self/fd"))) + 20, limits[1]))
else:
    locked = os.path.join(folder, "locked")
    os.makedirs(locked)
    open(os.path.join(locked, "f.json"), "w").close()
    os.chmod(locked, 0o555)
    if os.geteuid() == 0:
        # Root gives up overriding permissions (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so the
        # read-only folder stops it as it stops any account.
        import ctypes
        class Header(ctypes.Structure):
            _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
        class Caps(ctypes.Structure):
            _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                        ("inheritable", ctypes.c_uint32)]
        libc = ctypes.CDLL(None, use_errno=True)
        header, caps = Header(0x20080522, 0), (Caps * 2)()
        assert libc.capget(ctypes.byref(header), caps) == 0, ctypes.get_errno()
        caps[0].effective &= ~0b110
        assert libc.capset(ctypes.byref(header), caps) == 0, ctypes.get_errno()
ctxcache.CodingContextStore(root_path=root)
print("store made, copies", len(copies()))
try:
    print("deletion answered", store.delete_agent_data("ag"))
except OSError as e:
    print("deletion raised", errno.errorcode[e.errno], e.filename.startswith(root + "/.deleted-agent-"),
          os.path.join(root, copies()[0]) in e.filename)
print("agents", store.list_agents(), "copies", len(copies()), "leftover kept", os.path.isdir(leftover))
print("other's deletion answered", store.delete_agent_data("other"), "copies", len(copies()))
resource.setrlimit(resource.RLIMIT_NOFILE, limits)
for top, dirs, _ in os.walk(root):
    for d in dirs:
        os.chmod(os.path.join(top, d), 0o755)
print("next deletion", store.delete_agent_data("ag"), "copies", len(copies()))
"""


@pytest.mark.parametrize("why", [
    "deeper than the descriptors left",  # stops root as well
    "a read-only folder in it",  # root gives up overriding permissions first
])
@pytest.mark.parametrize("whose", ["leftover", "own"])
def test_a_copy_that_cannot_be_removed_fails_only_the_deletion_that_moved_it_aside(root, why, whose):
    """A copy that cannot be removed, as another account's on a root two accounts share: a store
    made on the root still comes up; a deletion deletes its agent, removes the copy it moved aside
    itself and answers, leaving the old copy for later, and so does every deletion after it. The
    deletion whose own moved copy cannot be removed raises the removal's OSError naming an entry
    of that copy, its agent gone all the same; to the deletions after it, that copy is an old one.
    Once the copy can be removed, the next deletion removes it."""
    out = run_python(UNREMOVABLE, argv=(root, why, whose), timeout=DEADLINE_S)
    verdict(out)
    err = "EMFILE" if why == "deeper than the descriptors left" else "EACCES"
    assert out.stdout.splitlines() == [
        "store made, copies %d" % (whose == "leftover"),
        "deletion answered True" if whose == "leftover" else "deletion raised %s True True" % err,
        "agents ['other'] copies 1 leftover kept %s" % (whose == "leftover"),
        "other's deletion answered True copies 1",
        "next deletion False copies 0",
    ]


# -- reads racing a deletion and the agent's making anew ------------------------------------------

# Calls each child makes at least (for 4 s at least, and longer while a peer has not made its own).
CALLS = 50

RACE = f"CALLS = {CALLS}\n" + """
import random, sys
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
calls, errors = 0, []
while keep_going(root + "-done", role + str(seed), 4, CALLS, calls, 4):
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
    assert all(calls >= CALLS for calls, _ in runs)
    assert [errors for _, errors in runs] == [[]] * 4


# -- the agent folder made and moved away again while a call makes it ----------------------------

# The mover makes the agent folder and moves it away, under the folder's lock as a deletion does,
# as fast as it can (through descriptors of the root and the agents folder, so that its own steps
# are short); the caller makes the missing agent through reads of the store and writes of the
# vault, in an order drawn from its seed, until it has made its calls.
MAKE_AND_MOVE = """
import fcntl, os, random, shutil, sys, time
root, role, flags = sys.argv[1], sys.argv[2], sys.argv[3]
from tollmark_mcp.cairn_coding import ctxcache, ctxvault
store = ctxcache.CodingContextStore(root_path=root)
if role == "move":
    top = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    agents = os.open("agents", os.O_RDONLY | os.O_DIRECTORY, dir_fd=top)
    wait_for_peers(flags + "/ready", role, 2)
    moves, end = 0, time.monotonic() + 60
    while not os.path.exists(flags + "/done") and time.monotonic() < end:
        try:
            os.mkdir("ag", dir_fd=agents)
        except FileExistsError:
            pass
        try:
            fd = os.open("ag", os.O_RDONLY | os.O_DIRECTORY, dir_fd=agents)
        except FileNotFoundError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            os.rename("ag", "moved", src_dir_fd=agents, dst_dir_fd=top)
        finally:
            os.close(fd)
        shutil.rmtree("moved", dir_fd=top)
        moves += 1
    print(repr((moves, [])))
else:
    rng = random.Random(int(sys.argv[4]))
    vault = ctxvault.CtxVault(root_path=root)
    calls = {
        "stats": lambda: store.get_detailed_cache_stats("ag"),
        "load": lambda: store._load_agent_data("ag", "file_contexts"),
        "vector": lambda: vault.add_vector_raw("ag", "h", [1.0]),
    }
    wait_for_peers(flags + "/ready", role, 2)
    errors = []
    for n in range(1500):
        name = rng.choice(sorted(calls))
        try:
            calls[name]()
        except Exception as e:
            errors.append((name, type(e).__name__, str(e)[-40:]))
    open(flags + "/done", "w").close()
    print(repr((n + 1, errors)))
"""


def test_an_agent_folder_made_and_moved_away_again_meanwhile_is_made_anew(tmp_path):
    """mkdir finds the agent folder (the mover has just made it), and the check that follows finds
    it gone (moved away meanwhile): the call makes it again, as it makes a missing agent, and never
    raises (FileExistsError or FileNotFoundError) for a folder that is not there. The root is named
    through 250 "d/.." steps, so that each of the calls' path look-ups lasts long enough for the
    mover to come between the making and the check."""
    (tmp_path / "d").mkdir()
    root = os.path.join(str(tmp_path), *["d", ".."] * 250, "root")
    flags = tmp_path / "flags"
    (flags / "ready").mkdir(parents=True)
    answers = run_side_by_side(MAKE_AND_MOVE, [(root, "move", flags), (root, "call", flags, 7)], timeout=DEADLINE_S)
    (moves, _), (calls, errors) = [ast.literal_eval(a) for a in answers]
    assert moves > 0 and calls == 1500
    assert errors == []


@pytest.mark.parametrize("what, call, error", [
    ("a file", "store", FileExistsError),
    ("a dangling link", "store", FileExistsError),
    ("a file", "vault", FileExistsError),
    ("a dangling link", "vault", FileNotFoundError),
    ("a file in the agents folder's place", "vault", NotADirectoryError),
])
def test_something_else_than_a_folder_in_the_agent_folders_place_still_fails(ctxcache, root, tmp_path, what, call,
                                                                             error):
    """Only a folder gone from the path is made anew: a file or a dangling link where the agent
    folder (or the agents folder) goes fails the call with the error it always raised."""
    from tollmark_mcp.cairn_coding import ctxvault

    store = ctxcache.CodingContextStore(root_path=str(root))
    vault = ctxvault.CtxVault(root_path=str(root))
    place = root / "agents" / "ag"
    if what == "a file":
        place.write_text("x")
    elif what == "a dangling link":
        place.symlink_to(tmp_path / "nowhere")
    else:
        (root / "agents").rmdir()
        (root / "agents").write_text("x")
    with pytest.raises(error):
        if call == "store":
            store._load_agent_data("ag", "file_contexts")
        else:
            vault.add_vector_raw("ag", "h", [1.0])
    assert not (tmp_path / "nowhere").exists()
