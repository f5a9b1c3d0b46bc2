"""The folder locks at their edges: a fork while another thread holds one, a thread that takes a
folder again through another module, Ctrl-C while a writer waits, and an agent deleted while its
folder is written. Each runs in fresh interpreters, so that a hang ends at a time limit."""
import ast
import json
import os
import textwrap

import pytest

from isolated import run_python, verdict
from parallel_writers import run_side_by_side

DEADLINE_S = 90

# Holds the agent folder "ag" of a store on argv[1] in a thread: a store converts its record under
# the folder's lock (a non-JSON value is written as its text), and that conversion waits until
# let_go is set.
HOLDER = """
import os, sys, threading, time
from tollmark_mcp.cairn_coding import ctxcache
root = sys.argv[1]
store = ctxcache.CodingContextStore(root_path=root)
entered, let_go = threading.Event(), threading.Event()

class Slow:
    def __str__(self):
        entered.set()
        let_go.wait(30)
        return "slow"

held = [{"name": "held", "content": "", "note": Slow()}]
holder = threading.Thread(target=store.store_file_chunks, args=("ag", "/held.py", held), daemon=True)
holder.start()
entered.wait(30)
"""


def holding(code):
    """HOLDER, then `code` (indented as a test writes it)."""
    return HOLDER + textwrap.dedent(code)


def stored(root, agent="ag"):
    path = root / "agents" / agent / "file_contexts.json"
    return sorted(r if isinstance(r, str) else r["file_path"] for r in json.loads(path.read_text()))


# --- fork ----------------------------------------------------------------------------------------

def test_a_child_forked_while_a_lock_is_held_holds_none_of_it(root):
    """The child of a fork made while another thread holds the agent folder's lock neither keeps
    that lock (a third process stores while the child lives on) nor waits for it for ever (its own
    store ends once the parent lets go)."""
    code = holding("""
        import subprocess
        writer = os.fork()
        if writer == 0:  # stores as soon as the parent lets go (an object of its own: the parent's
                         # object is in use by the holder, whose thread the child does not have)
            store = ctxcache.CodingContextStore(root_path=root)
            store.store_file_chunks("ag", "/child/c.py", [{"name": "c", "content": ""}])
            os._exit(0)
        idle_r, idle_w = os.pipe()
        idle = os.fork()
        if idle == 0:  # lives on without touching the store, as a pool worker does
            os.read(idle_r, 1)
            os._exit(0)
        time.sleep(0.3)
        let_go.set()
        holder.join(30)
        _, status = os.waitpid(writer, 0)
        print("child stored", os.WEXITSTATUS(status) == 0)
        third = subprocess.run([sys.executable, "-c",
            "import sys; from tollmark_mcp.cairn_coding import ctxcache;"
            "ctxcache.CodingContextStore(root_path=sys.argv[1]).store_file_chunks('ag', '/third/t.py', [])",
            root], timeout=20)
        print("third stored", third.returncode == 0)
        os.write(idle_w, b"x")
        os.waitpid(idle, 0)
        print("end")
    """)
    out = run_python(code, argv=(root,), timeout=DEADLINE_S)
    assert verdict(out) == "end"
    assert out.stdout.splitlines()[:-1] == ["child stored True", "third stored True"]
    assert stored(root) == ["/child/c.py", "/held.py", "/third/t.py"]


# --- re-entry through another module -------------------------------------------------------------

def test_a_thread_holding_a_folder_takes_it_again_through_another_module(root):
    """Data converted while the store holds the agent folder calls the chunk vault of the same
    folder: the vault takes the lock this thread already holds, instead of waiting for itself."""
    code = """
        import sys
        from tollmark_mcp.cairn_coding import ctxcache, ctxvault
        store = ctxcache.CodingContextStore(root_path=sys.argv[1])
        vault = ctxvault.CtxVault(root_path=sys.argv[1])

        class Noted:
            def __str__(self):
                vault.add_vector_raw("ag", "h1", [0.5, 0.25])
                return "noted"

        store.store_file_chunks("ag", "/a.py", [{"name": "a", "content": "", "note": Noted()}])
        print(vault.get_vector("ag", "h1"), store._load_agent_data("ag", "file_contexts")[0]["chunks"][0]["note"])
    """
    out = run_python(code, argv=(root,), timeout=30)
    assert verdict(out) == "[0.5, 0.25] noted"


# --- Ctrl-C --------------------------------------------------------------------------------------

@pytest.mark.parametrize("operation", ["store", "vector", "delete-agent"])
def test_ctrl_c_ends_a_wait_for_a_folder_lock(root, operation):
    """SIGINT while the main thread waits for a folder lock that another holder keeps raises
    KeyboardInterrupt there, while the holder still keeps it; nothing is written, no descriptor is left, and the next write
    proceeds as soon as the holder lets go."""
    code = """
        import fcntl, os, signal, sys, threading
        from tollmark_mcp.cairn_coding import ctxcache, ctxvault
        root, operation = sys.argv[1], sys.argv[2]
        # Ctrl-C raises here even when this run was started with SIGINT ignored (a background job).
        signal.signal(signal.SIGINT, signal.default_int_handler)
        store = ctxcache.CodingContextStore(root_path=root)
        vault = ctxvault.CtxVault(root_path=root)
        store.store_file_chunks("ag", "/a.py", [])
        agent = store.agents_path / "ag"
        before = {p.name: p.read_bytes() for p in agent.iterdir()}
        run = {"store": lambda: store.store_file_chunks("ag", "/b.py", []),
               "vector": lambda: vault.add_vector_raw("ag", "h", [1.0]),
               "delete-agent": lambda: store.delete_agent_data("ag")}[operation]
        fd = os.open(agent, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX)  # another holder (its own open file description)
        fds = len(os.listdir("/proc/self/fd"))
        let_go = threading.Event()

        def holder_lets_go():  # so that a wait that ignores Ctrl-C ends
            let_go.set()
            os.close(fd)

        releaser = threading.Timer(30.0, holder_lets_go)
        releaser.start()
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            run()
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted while the lock was held", not let_go.is_set())
        releaser.cancel()
        print("unchanged", {p.name: p.read_bytes() for p in agent.iterdir()} == before)
        print("descriptors", len(os.listdir("/proc/self/fd")) - fds)
        if not let_go.is_set():
            os.close(fd)
        run()
        print("then done", agent.exists() == (operation != "delete-agent"))
    """
    out = run_python(code, argv=(root, operation), timeout=DEADLINE_S)
    assert verdict(out) == "then done True"
    assert out.stdout.splitlines()[:-1] == ["interrupted while the lock was held True", "unchanged True",
                                            "descriptors 0"]


# --- deleting an agent while it is written -------------------------------------------------------

def test_a_deletion_waits_for_the_writer_inside_and_a_later_store_stays(root):
    """Writer A is inside a store when another process deletes the agent and a third stores
    /B/b.py: the deletion waits for A (A's record and the old one go with it), B's record is
    what stays, and nothing deleted comes back."""
    code = holding("""
        import subprocess
        let_go.set()
        holder.join(30)
        store.store_file_chunks("ag", "/old/before_delete.py", [])
        let_go.clear()
        entered.clear()
        slow = [{"name": "a", "content": "", "note": Slow()}]
        writer = threading.Thread(target=store.store_file_chunks, args=("ag", "/A/a.py", slow), daemon=True)
        writer.start()
        entered.wait(30)
        other = ("import sys; from tollmark_mcp.cairn_coding import ctxcache;"
                 "s = ctxcache.CodingContextStore(root_path=sys.argv[1]);")
        deleter = subprocess.Popen([sys.executable, "-c", other + "print(s.delete_agent_data('ag'))", root],
                                   stdout=subprocess.PIPE, text=True)
        time.sleep(0.5)
        print("deletion waits", deleter.poll() is None)
        let_go.set()
        writer.join(30)
        print("deleted", deleter.communicate(timeout=30)[0].strip())
        third = subprocess.run([sys.executable, "-c", other + "s.store_file_chunks('ag', '/B/b.py', [])", root],
                               timeout=30)
        print("stored", third.returncode == 0)
        print("end")
    """)
    out = run_python(code, argv=(root,), timeout=DEADLINE_S)
    assert verdict(out) == "end"
    assert out.stdout.splitlines()[:-1] == ["deletion waits True", "deleted True", "stored True"]
    assert stored(root) == ["/B/b.py"]
    assert [p.name for p in root.iterdir() if p.name.startswith(".")] == []  # no moved copy left


# Deletions and writes each child makes at least (for 3 s at least, and longer while a peer has not
# made its own).
LEAST = {"delete": 6, "write": 7}

STORM = f"""
    LEAST = {LEAST!r}
""" + """
    import random, sys, time
    from tollmark_mcp.cairn_coding import ctxcache, ctxvault
    root, role, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rng = random.Random(seed)
    store = ctxcache.CodingContextStore(root_path=root)
    vault = ctxvault.CtxVault(root_path=root)
    wait_for_peers(root + "-ready", role + str(seed), 4)
    log = []
    while keep_going(root + "-done", role + str(seed), 4, LEAST[role], len(log), 3):
        started = time.monotonic_ns()
        if role == "delete":
            store.delete_agent_data("ag")
            log.append(("deleted", started, time.monotonic_ns()))
            time.sleep(rng.uniform(0.02, 0.1))
        else:
            name = "/%d/%d.py" % (seed, len(log))
            store.store_file_chunks("ag", name, [{"name": "f%d" % len(log), "content": ""}])
            if len(log) % 2:
                vault.add_vector_raw("ag", name, [1.0])
            else:
                vault._add_vectors("ag", {name: [1.0]})
            log.append((name, started, time.monotonic_ns()))
    print(repr(log))
"""


def test_deletions_beside_writers_never_fail_and_lose_nothing_after_them(root):
    """Three processes store contexts and vectors while a fourth deletes the agent again and
    again: no deletion and no write raises (each child exits cleanly), every store and vector
    begun after the last deletion returned is kept, nothing finished before that deletion began
    comes back, and no moved-away copy is left."""
    os.makedirs(str(root) + "-ready")
    logs = run_side_by_side(STORM, [(root, "write", 1), (root, "write", 2), (root, "delete", 3),
                                    (root, "write", 4)], timeout=DEADLINE_S)
    writes = [entry for i in (0, 1, 3) for entry in ast.literal_eval(logs[i])]
    deletions = ast.literal_eval(logs[2])
    assert len(deletions) >= LEAST["delete"] and len(writes) >= 3 * LEAST["write"]
    _, last_start, last_end = deletions[-1]
    agent = root / "agents" / "ag"
    kept = set(stored(root)) if agent.exists() else set()
    vectors = json.loads((agent / "vectors.json").read_text()) if (agent / "vectors.json").exists() else {}
    later = {name for name, started, _ in writes if started > last_end}
    earlier = {name for name, _, done in writes if done < last_start}
    assert later <= kept and later <= set(vectors)
    assert not earlier & kept and not earlier & set(vectors)
    assert [p.name for p in root.iterdir() if p.name.startswith(".")] == []
