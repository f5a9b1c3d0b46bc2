"""Writers on one coding root at once: threads sharing one store object, threads with a store
object each, and separate processes. Every write a call acknowledged is in the files afterwards,
and a reader beside the writers always finds whole, valid JSON files."""
import json
import random
import threading
import time

import pytest

from isolated import run_python, verdict

SEED = 20261215
AGENT = "ag"
DEADLINE_S = 120  # no scenario comes near it; it only bounds the loops


def chunks_for(rng, name):
    """One or two chunks whose names (the file's symbols) are unique to `name`."""
    count = rng.randint(1, 2)
    return [{"hash_id": f"{name}-{c}", "name": f"{name}_{c}", "type": "function", "start_line": 1,
             "end_line": 2, "content": "x = %d\n" % rng.randrange(10**6), "keywords": [name],
             "token_count": rng.randint(1, 50)} for c in range(count)]


class Reader(threading.Thread):
    """Reads the given files over and over until stopped, noting any that is not whole JSON."""

    def __init__(self, paths):
        super().__init__(daemon=True)
        self.paths, self.stopped, self.faults, self.reads = paths, threading.Event(), [], 0

    def run(self):
        end = time.monotonic() + DEADLINE_S
        while not self.stopped.is_set() and time.monotonic() < end:
            for path in self.paths:
                try:
                    text = path.read_bytes()
                except FileNotFoundError:
                    continue
                try:
                    json.loads(text)
                    self.reads += 1
                except ValueError:
                    self.faults.append((path.name, text[:80]))

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.join(DEADLINE_S)
        assert not self.is_alive()
        assert self.faults == [], self.faults[:3]


def run_together(*work):
    """Runs each callable in a thread of its own, started together; re-raises the first error."""
    errors = []
    barrier = threading.Barrier(len(work))

    def body(fn):
        try:
            barrier.wait(DEADLINE_S)
            fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test thread
            errors.append(e)

    threads = [threading.Thread(target=body, args=(fn,), daemon=True) for fn in work]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE_S)
    assert not any(t.is_alive() for t in threads), "a writer hung"
    if errors:
        raise errors[0]


def stored_paths(store):
    return [r["file_path"] for r in json.loads((store.agents_path / AGENT / "file_contexts.json").read_text())]


def root_files(store):
    folder = store.agents_path / AGENT
    return [folder / "file_contexts.json", folder / "coding_sessions.json", store.chunks_path,
            store.global_index_path]


@pytest.fixture
def stores(ctxcache, root, store):
    """Two store objects for two writers: the same one twice, or one each on the same root."""
    def make(own):
        return (store, ctxcache.CodingContextStore(root_path=str(root)) if own else store)
    return make


def file_index(path):
    return json.loads(path.read_text()) if path.exists() else {}


# --- storing -------------------------------------------------------------------------------------

@pytest.mark.parametrize("own", [False, True], ids=["one-object", "object-each"])
def test_stores_from_two_threads_all_stay(ctxcache, stores, own):
    first, second = stores(own)
    per_thread = 150
    names = {k: [f"t{k}_{i}" for i in range(per_thread)] for k in (0, 1)}

    def writer(store, k):
        rng = random.Random(SEED + k)
        order = names[k][:]
        rng.shuffle(order)
        for name in order:
            answer = store.store_file_chunks(AGENT, f"src/{name}.py", chunks_for(rng, name), "python", f"s{k}")
            assert answer["file_path"] == f"src/{name}.py"

    with Reader(root_files(first)):
        run_together(lambda: writer(first, 0), lambda: writer(second, 1))

    every = sorted(f"src/{n}.py" for k in (0, 1) for n in names[k])
    assert sorted(stored_paths(first)) == every
    index = file_index(first.global_index_path)
    for k in (0, 1):
        for name in names[k]:
            assert index[f"{name}_0"] == [f"src/{name}.py"], name
    # An update starts from the file another writer left: nothing of it is dropped.
    for store in (first, second):
        store._remove_from_global_index("src/absent.py")
        assert store._global_index == index == file_index(first.global_index_path)


def child_writer(k, root, count, go):
    """A process that stores `count` files, enters as many chunks and counts as many stores in one
    shared session, all on `root`; it says it is ready, then starts when `go` appears."""
    code = """
        import os, sys, time
        from tollmark_mcp.cairn_coding import ctxcache
        k, root, count, go = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
        store = ctxcache.CodingContextStore(root_path=root)
        open(f"{go}.ready{k}", "w").close()
        end = time.monotonic() + 60
        while not os.path.exists(go) and time.monotonic() < end:
            time.sleep(0.001)
        for i in range(count):
            name = f"p{k}_{i}"
            chunk = {"hash_id": name, "name": name, "type": "function", "start_line": 1, "end_line": 2,
                     "content": "x = 1", "keywords": [name], "token_count": 3}
            store.store_file_chunks("ag", f"src/{name}.py", [chunk], "python", f"s{k}")
            store.cache_chunk(chunk)
            store.record_session_activity("ag", "shared", "store", f"src/{name}.py", 2)
        print("done")
    """

    def run():
        assert verdict(run_python(code, argv=(k, root, count, go), timeout=DEADLINE_S)) == "done"
    return run


def test_two_processes_on_one_root_keep_every_write(store, root, tmp_path):
    per_process = 150
    go = tmp_path / "go"
    children = [child_writer(k, root, per_process, go) for k in (0, 1)]

    def release():
        end = time.monotonic() + DEADLINE_S
        while not all(go.with_name(f"go.ready{k}").exists() for k in (0, 1)) and time.monotonic() < end:
            time.sleep(0.001)
        go.touch()

    with Reader(root_files(store)) as reader:
        run_together(*children, release)
    assert reader.reads > 0

    names = [f"p{k}_{i}" for k in (0, 1) for i in range(per_process)]
    assert sorted(stored_paths(store)) == sorted(f"src/{n}.py" for n in names)
    index = file_index(store.global_index_path)
    assert {n: index.get(n) for n in names} == {n: [f"src/{n}.py"] for n in names}
    assert sorted(json.loads(store.chunks_path.read_text())) == sorted(names)
    [session] = json.loads((store.agents_path / AGENT / "coding_sessions.json").read_text())
    assert session["tokens_stored"] == 2 * len(names)
    assert sorted(session["files_stored"]) == sorted(f"src/{n}.py" for n in names)


# --- other read-modify-writes beside a storing thread ------------------------------------------

def seed_old(store, count, source):
    """`count` stored files whose sources are gone and which were last used long ago."""
    old = [f"old/o{i}.py" for i in range(count)]
    for i, path in enumerate(old):
        store.store_file_chunks(AGENT, path, [{"hash_id": f"o{i}", "name": f"o{i}", "content": "", "keywords": []}])
    records = store._load_agent_data(AGENT, "file_contexts")
    for record in records:
        record["last_accessed_at"] = "2000-01-01T00:00:00"
    store._save_agent_data(AGENT, "file_contexts", records)
    return old


def remove_one_by_one(method):
    def remove(store, old):
        for path in old:
            answer = getattr(store, method)(AGENT, path)
            assert answer is True or answer["removed"] is True, path
    return remove


def remove_in_sweeps(method, *args):
    def remove(store, old):
        gone = 0
        for _ in range(len(old)):  # bounded: each sweep that finds nothing still counts
            answer = getattr(store, method)(AGENT, *args)
            gone += answer.get("invalidated", answer.get("removed_count", 0))
            if gone == len(old):
                return
        assert gone == len(old)
    return remove


REMOVERS = {
    "delete_code_mem": remove_one_by_one("delete_code_mem"),
    "invalidate_with_vectors": remove_one_by_one("invalidate_with_vectors"),
    "invalidate_stale": remove_in_sweeps("invalidate_stale"),
    "cleanup_stale_contexts": remove_in_sweeps("cleanup_stale_contexts", 1),
}


@pytest.mark.parametrize("own", [False, True], ids=["one-object", "object-each"])
@pytest.mark.parametrize("remover", list(REMOVERS))
def test_removals_beside_stores_both_stay(stores, source, own, remover):
    first, second = stores(own)
    old = seed_old(first, 60, source)
    new = [f"new/n{i}.py" for i in range(60)]
    for path in new:
        source(path, f"# {path}\n")  # present and unchanged: the sweeps keep them

    def writer():
        rng = random.Random(SEED)
        for path in new:
            first.store_file_chunks(AGENT, path, chunks_for(rng, path.replace("/", "_")[:-3]))

    with Reader(root_files(first)):
        run_together(writer, lambda: REMOVERS[remover](second, old))

    assert sorted(stored_paths(first)) == sorted(new)
    index = file_index(first.global_index_path)
    assert all(index.get(f"new_n{i}_0") == [f"new/n{i}.py"] for i in range(len(new)))
    if remover != "cleanup_stale_contexts":  # the clean-up leaves the symbol index alone
        assert not any(p.startswith("old/") for paths in index.values() for p in paths)


@pytest.mark.parametrize("own", [False, True], ids=["one-object", "object-each"])
def test_lookup_hits_from_two_threads_all_counted(stores, own):
    first, second = stores(own)
    first.store_file_chunks(AGENT, "a.py", [{"name": "a", "content": "", "keywords": []}])
    hits = 150

    def reader(store):
        for _ in range(hits):
            assert store.retrieve_file_context(AGENT, "a.py")["status"] == "cache_hit"

    run_together(lambda: reader(first), lambda: reader(second))
    [record] = json.loads((first.agents_path / AGENT / "file_contexts.json").read_text())
    assert record["access_count"] == 1 + 2 * hits


@pytest.mark.parametrize("own", [False, True], ids=["one-object", "object-each"])
def test_sessions_and_registry_from_two_threads_all_stay(stores, own):
    first, second = stores(own)
    rounds = 150

    def writer(store, k):
        for i in range(rounds):
            store.record_session_activity(AGENT, "shared", "store", f"f{k}_{i}.py", 1)
            store.record_session_activity(AGENT, f"own{k}", "miss", "x.py")
            store.cache_chunk({"hash_id": f"h{k}_{i}", "name": f"c{i}", "vector": [1.0]})

    with Reader(root_files(first)):
        run_together(lambda: writer(first, 0), lambda: writer(second, 1))

    log = {s["session_id"]: s for s in json.loads((first.agents_path / AGENT / "coding_sessions.json").read_text())}
    assert log["shared"]["tokens_stored"] == 2 * rounds
    assert len(log["shared"]["files_stored"]) == 2 * rounds
    assert log["own0"]["cache_misses"] == log["own1"]["cache_misses"] == rounds
    registry = json.loads(first.chunks_path.read_text())
    assert sorted(registry) == sorted(f"h{k}_{i}" for k in (0, 1) for i in range(rounds))
    assert all("vector" not in entry for entry in registry.values())


# --- the symbol index of two store objects -------------------------------------------------------

def test_index_update_starts_from_another_writers_file(ctxcache, root, store):
    """Store objects on one root, one after the other: each update and removal builds on the file
    the other left, and a file that vanished leaves the object's own index as it was."""
    other = ctxcache.CodingContextStore(root_path=str(root))
    store.store_file_chunks(AGENT, "a.py", [{"name": "a", "content": ""}])
    other.store_file_chunks(AGENT, "b.py", [{"name": "b", "content": ""}])
    assert file_index(store.global_index_path) == {"a": ["a.py"], "b": ["b.py"]}

    store._remove_from_global_index("a.py")
    assert store._global_index == file_index(store.global_index_path) == {"b": ["b.py"]}

    # A full invalidation by one object holds for the other: its old symbols do not come back.
    other._global_index = {}
    other._save_global_index()
    store.store_file_chunks(AGENT, "c.py", [{"name": "c", "content": ""}])
    assert file_index(store.global_index_path) == {"c": ["c.py"]}

    # Without a file there is nothing to build on: the object's own index is written back.
    store.global_index_path.unlink()
    other._update_global_index("d.py", ["d"])
    assert file_index(store.global_index_path) == {"d": ["d.py"]}


# --- the lock other processes see ----------------------------------------------------------------

def test_writes_wait_for_the_folder_lock_without_holding_the_gil(root):
    """Each write waits while another process holds the advisory lock of the folder that holds its
    file, and lets Python threads run meanwhile; no lock file appears. In a child process, so
    that a writer that kept the GIL would end the run at its time limit, not hang the suite."""
    code = """
        import fcntl, os, sys, threading, time
        from tollmark_mcp.cairn_coding import ctxcache
        store = ctxcache.CodingContextStore(root_path=sys.argv[1])
        store._ensure_agent("ag")
        agent = store.agents_path / "ag"
        cases = {
            "store": (lambda: store.store_file_chunks("ag", "x.py", [{"name": "x", "content": ""}]), agent),
            "session": (lambda: store.record_session_activity("ag", "s", "miss", "x.py"), agent),
            "hit": (lambda: store.retrieve_file_context("ag", "x.py"), agent),
            "delete": (lambda: store.delete_code_mem("ag", "x.py"), agent),
            "agent-save": (lambda: store._save_agent_data("ag", "file_contexts", []), agent),
            "index": (lambda: store._update_global_index("x.py", ["x"]), store.index_path),
            "registry": (lambda: store.cache_chunk({"hash_id": "h"}), store.root_path),
        }
        for name, (operation, folder) in cases.items():
            before = set(os.listdir(folder))
            fd = os.open(folder, os.O_RDONLY)
            fcntl.flock(fd, fcntl.LOCK_EX)  # as another process holds it
            done = threading.Event()
            worker = threading.Thread(target=lambda: (operation(), done.set()), daemon=True)
            worker.start()
            spins, end = 0, time.monotonic() + 0.2
            while time.monotonic() < end or spins < 1000:  # Python runs here while the writer waits
                spins += 1
            waited = not done.is_set()
            os.close(fd)
            worker.join(30)
            new = set(os.listdir(folder)) - before - {"global_index.json"}
            print(name, waited and spins > 0, done.is_set(), sorted(new))
        print("end")
    """
    out = run_python(code, argv=(root,), timeout=DEADLINE_S)
    assert verdict(out) == "end"
    lines = out.stdout.strip().splitlines()[:-1]
    assert lines == [f"{name} True True []" for name in
                     ("store", "session", "hit", "delete", "agent-save", "index", "registry")]


def test_a_folder_replaced_while_a_writer_waits_is_locked_anew(root):
    """A writer waiting for an agent folder's lock while that folder is moved away and a new one
    made in its place (as deleting an agent's data and storing again does) waits for the new
    folder's lock too, instead of writing beside the holder of the new folder's lock."""
    code = """
        import fcntl, json, os, sys, threading, time
        from tollmark_mcp.cairn_coding import ctxcache
        store = ctxcache.CodingContextStore(root_path=sys.argv[1])
        store._ensure_agent("ag")
        agent = store.agents_path / "ag"
        old = os.open(agent, os.O_RDONLY)
        fcntl.flock(old, fcntl.LOCK_EX)
        done = threading.Event()
        chunks = [{"name": "x", "content": ""}]
        worker = threading.Thread(target=lambda: (store.store_file_chunks("ag", "x.py", chunks), done.set()),
                                  daemon=True)
        worker.start()
        time.sleep(0.2)
        os.rename(agent, agent.with_name("ag-gone"))
        os.mkdir(agent)
        new = os.open(agent, os.O_RDONLY)
        fcntl.flock(new, fcntl.LOCK_EX)  # the new folder's writer
        os.close(old)
        done.wait(0.5)
        print("waited", not done.is_set())
        os.close(new)
        worker.join(30)
        print("stored", done.is_set(), json.loads((agent / "file_contexts.json").read_text())[0]["file_path"])
        print("end")
    """
    out = run_python(code, argv=(root,), timeout=DEADLINE_S)
    assert verdict(out) == "end"
    assert out.stdout.strip().splitlines()[:-1] == ["waited True", "stored True x.py"]
