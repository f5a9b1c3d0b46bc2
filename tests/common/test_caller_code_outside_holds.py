"""No code of the caller's runs while the package holds a lock of its own.

A stream's write(), a logging handler and the like are the caller's code: they may take locks of
their own (logging's handler lock) and call back into the package. Made inside one of our holds (a
vault's lock and folder lock, an embedding client's lock, a module's creation lock), a diagnostic
line or log record therefore waits until the hold is released and the cache agrees with the file;
it is written, in order, before the operation returns. Each case runs in a fresh interpreter with a
time limit: the faults these tests catch are hangs."""
import json
import textwrap

import pytest

from isolated import run_python, verdict

ENV = {"REMOTE_EMBEDDING_URL": "https://127.0.0.1:9/x", "REMOTE_EMBEDDING_DIMENSION": "4",
       **{name: None for name in ("EMBEDDING_API_URL", "TOLLMARK_API_URL", "EMBEDDING_API_KEY",
                                  "TOLLMARK_API_KEY", "HF_TOKEN")}}

# Both vaults behind one face: `make()` builds a vault with a deterministic client over "data",
# `add(v, id)` stores a vector under an id by each vault's own way, `ids_answered(v, ids)` the ids
# get_vector answers, `file_ids()` the ids the agent's file holds; `lines_to(handler)` routes the
# vault's diagnostics to a logging handler (the memory vault writes to sys.stderr, bridged here to
# logging as a host that keeps a log does; the chunk vault logs to its module's logger).
HARNESS = """
import json, logging, os, pathlib, sys, threading
from tollmark_mcp.cairn import embedding, embedvault
from tollmark_mcp.cairn_coding import ctxvault
AGENT = "a"
KIND = {kind!r}

class Client:
    dimension = 4
    _cache = {{}}
    def embed(self, text):
        return embedding.create_vector([1.0, float(len(text)), 0.5, -1.0])

class Bridge:
    def write(self, text):
        if text.strip():
            logging.getLogger("host").error(text.rstrip("\\n"))
        return len(text)
    def flush(self):
        pass

def make():
    if KIND == "memory":
        return embedvault.LocalEmbedVault(root_path="data", embedding_client=Client())
    return ctxvault.CtxVault(root_path="data", embedding_client=Client())

def add(v, key):
    if KIND == "memory":
        return v.add_vector(AGENT, key, "text " + key)
    return v.add_vector_raw(AGENT, key, [1.0, 2.0, 3.0, 4.0])

def ids_answered(v, keys):
    return sorted(k for k in keys if v.get_vector(AGENT, k) is not None)

def file_ids():
    p = pathlib.Path("data/agents", AGENT, "vectors.json")
    return sorted(json.loads(p.read_text())) if p.exists() else []

def lines_to(handler):
    if KIND == "memory":
        sys.stderr = Bridge()
        logger = logging.getLogger("host")
    else:
        logger = logging.getLogger(ctxvault.__name__)
    logger.propagate = False
    logger.addHandler(handler)

def damage():
    p = pathlib.Path("data/agents", AGENT, "vectors.json")
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text("[1, 2")

def unwritable():  # a folder where the file goes: it can be neither read nor replaced
    p = pathlib.Path("data/agents", AGENT, "vectors.json")
    if p.exists():
        p.unlink()
    p.mkdir(parents=True)

{body}
sys.stderr = sys.__stderr__
print("ANSWER " + json.dumps(answer))
"""


def run_case(kind, body, tmp_path, timeout=60):
    code = HARNESS.format(kind=kind, body=textwrap.dedent(body))
    done = run_python(code, cwd=tmp_path, env=ENV, timeout=timeout)
    last = verdict(done)
    assert last.startswith("ANSWER "), done.stdout[-2000:]
    return json.loads(last[len("ANSWER "):])


# Every writing operation of each vault, and a save that fails, as code that sets `done`.
WRITES = {
    "memory": {
        "add_vector": 'v.add_vector(AGENT, "m1", "one")',
        "add_vectors_batch": 'v.add_vectors_batch(AGENT, [{"id": "m1", "content": "one"}, {"id": "m2", "content": "two"}])',
        "delete_vector": 'v.delete_vector(AGENT, "m1")',
        "clear_vectors": "v.clear_vectors(AGENT)",
        "_save_vectors": 'v._save_vectors(AGENT, {"m1": [1.0]})',
        "failing save": 'unwritable(); v.add_vector(AGENT, "m1", "one")',
    },
    "chunk": {
        "add_vector": 'v.add_vector(AGENT, "h1", "one")',
        "add_vector_raw": 'v.add_vector_raw(AGENT, "h1", [1.0, 2.0])',
        "_add_vectors": 'v._add_vectors(AGENT, {"h1": [1.0], "h2": [2.0]})',
        "delete_vector": 'v.delete_vector(AGENT, "h1")',
        "delete_vectors": 'v.delete_vectors(AGENT, ["h1", "h2"])',
        "clear_vectors": "v.clear_vectors(AGENT)",
        "_save_vectors": 'v._save_vectors(AGENT, {"h1": [1.0]})',
        "failing save": 'unwritable(); v.add_vector_raw(AGENT, "h1", [1.0])',
    },
}
WRITE_CASES = [(kind, name) for kind, ops in WRITES.items() for name in ops]


@pytest.mark.parametrize("kind,operation", WRITE_CASES, ids=[f"{k} {o}" for k, o in WRITE_CASES])
def test_a_logging_handler_that_records_into_the_vault_never_deadlocks(kind, operation, tmp_path):
    """Thread B logs: logging holds the handler's lock while the handler records the message into
    the vault, which waits for the vault's hold. Thread A is inside that hold (its file damaged, so
    it reports the load) and must not wait for the handler's lock meanwhile. The vault's own lock
    says when A holds it, so the two meet every run."""
    answer = run_case(kind, f"""
        v = make()
        damage()
        a_holds, b_in_handler = threading.Event(), threading.Event()

        class Lock:  # the vault's lock, telling when thread A holds it
            def __init__(self):
                self.lock = threading.RLock()
            def acquire(self, *args):
                got = self.lock.acquire(*args)
                if threading.current_thread().name == "A":
                    a_holds.set()
                    b_in_handler.wait(10)  # B is inside the handler, holding logging's lock
                return got
            def release(self):
                self.lock.release()
            __enter__, __exit__ = acquire, lambda self, *exc: self.release()

        recorded = []
        class Recorder(logging.Handler):
            def emit(self, record):
                if threading.current_thread().name == "B" and not recorded:
                    recorded.append(record.getMessage())
                    b_in_handler.set()
                    add(v, "log-1")
        lines_to(Recorder())
        v._lock = Lock()

        def b():
            a_holds.wait(10)
            logging.getLogger("host" if KIND == "memory" else ctxvault.__name__).error("from B")

        def a(): {WRITES[kind][operation]}
        threads = [threading.Thread(target=a, name="A"), threading.Thread(target=b, name="B")]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
        answer = [any(t.is_alive() for t in threads), a_holds.is_set(), len(recorded)]
        if any(t.is_alive() for t in threads):
            sys.__stdout__.write("ANSWER " + json.dumps(answer) + "\\n")
            sys.__stdout__.flush()
            os._exit(0)
    """, tmp_path)
    assert answer == [False, True, 1], "stuck" if answer[0] else answer


# The lines each vault writes from inside a hold, with the file state that makes them.
LINES = [
    ("damaged", "Failed to load vectors"),
    ("damaged", "Kept the damaged vectors file as"),
    ("unreadable", "Failed to load vectors"),
    ("unreadable", "Failed to save vectors"),
]


@pytest.mark.parametrize("kind", ["memory", "chunk"])
@pytest.mark.parametrize("state,line", LINES, ids=[f"{s}: {l}" for s, l in LINES])
@pytest.mark.parametrize("stream", ["adds a vector", "raises KeyboardInterrupt"])
def test_a_line_that_reenters_the_vault_finds_the_file_and_cache_agreeing(kind, state, line, stream, tmp_path):
    """The line is written once the vault's hold is released and its cache holds what the file
    holds. A stream that adds a vector for the same agent from write() then adds to that file and
    cache; one that raises KeyboardInterrupt reaches the caller after the work is whole. Either
    way every id the file holds is answered, no other is, and the next add keeps them all."""
    answer = run_case(kind, f"""
        v = make()
        add(v, "m0")
        seen = []
        class Line(logging.Handler):
            def emit(self, record):
                if {line!r} not in record.getMessage() or seen:
                    return
                seen.append(record.getMessage())
                if {stream!r} == "raises KeyboardInterrupt":
                    raise KeyboardInterrupt
                add(v, "n1")
        lines_to(Line())
        damage() if {state!r} == "damaged" else unwritable()
        interrupted = False
        try:
            add(v, "m1")
        except KeyboardInterrupt:
            interrupted = True
        if {state!r} == "unreadable":
            pathlib.Path("data/agents", AGENT, "vectors.json").rmdir()
        keys = ["m0", "m1", "n1", "m2"]
        held = file_ids()
        answered = ids_answered(v, keys)
        add(v, "m2")
        answer = [len(seen), interrupted, held == answered, sorted(set(held) | {{"m2"}}) == file_ids()]
    """, tmp_path)
    assert answer == [1, stream == "raises KeyboardInterrupt", True, True]


def test_a_failing_cache_save_returns_when_the_stream_asks_the_same_client(tmp_path):
    """The client writes "Failed to save cache" once its lock is let go: a stream whose write()
    embeds a cached text (which takes that lock) no longer waits for its own thread."""
    answer = run_case("memory", """
        pathlib.Path("blocked").write_text("a file where the cache folder would go")
        c = embedding.RemoteEmbeddingClient(api_url="https://127.0.0.1:9/x", dimension=4, timeout=2,
                                            cache_path="blocked/cache")
        c._cache[c._get_cache_key("cached")] = embedding.create_vector([1.0, 0.0, 0.0, 0.0])
        seen = []
        class Asks:
            def write(self, text):
                seen.append(text)
                c.embed("cached")
                return len(text)
            def flush(self):
                pass
        sys.stderr = Asks()
        c.save_cache()
        answer = [line.split(":")[0] for line in seen]
    """, tmp_path)
    assert answer == ["[Embedding] Failed to save cache"]


# What a stderr bridge's handler asks for while the process-wide client or vault is being made.
MADE = {
    "get_embedding_client": ("embedding.get_embedding_client()", "embedding.get_embedding_client()"),
    "get_embedvault": ('embedvault.get_embedvault("data")', 'embedvault.get_embedvault("data")'),
    "memory vault without a client": ('embedvault.LocalEmbedVault(root_path="data")',
                                      "embedding.get_embedding_client()"),
    "chunk vault without a client": ('ctxvault.CtxVault(root_path="data")', "embedding.get_embedding_client()"),
}


@pytest.mark.parametrize("case", MADE)
def test_start_up_lines_wait_until_the_module_locks_are_released(case, tmp_path):
    made, asked = MADE[case]
    answer = run_case("memory", f"""
        got = []
        class Asks(logging.Handler):
            def emit(self, record):
                got.append(type({asked}).__name__)
        lines_to(Asks())
        {made}
        answer = sorted(set(got))
    """, tmp_path)
    assert answer and set(answer) <= {"RemoteEmbeddingClient", "LocalEmbedVault"}


@pytest.mark.parametrize("kind", ["memory", "chunk"])
def test_a_mapping_in_place_of_the_vault_table_runs_outside_the_hold(kind, tmp_path):
    """The vault's table of cached maps (`_vector_cache`) may be a mapping of the host's: its
    methods run once the vault's lock is let go, and it ends as a dict would."""
    answer = run_case(kind, """
        v = make()
        class Lock:
            def __init__(self):
                self.lock, self.owner = threading.RLock(), []
            def acquire(self, *args):
                self.lock.acquire()
                self.owner.append(threading.get_ident())
                return True
            def release(self):
                self.owner.pop()
                self.lock.release()
        v._lock = Lock()
        inside = []
        class Table(dict):
            def _check(self):
                inside.append(bool(v._lock.owner))
            def __setitem__(self, k, value):
                self._check(); super().__setitem__(k, value)
            def __delitem__(self, k):
                self._check(); super().__delitem__(k)
            def get(self, *a):
                self._check(); return super().get(*a)
            def __contains__(self, k):
                self._check(); return super().__contains__(k)
        v._vector_cache = Table()
        add(v, "m1")
        after_add = AGENT in dict(v._vector_cache)
        damage()
        add(v, "m2")  # the cached map is dropped from the table, the new one put in
        v.clear_vectors(AGENT)
        answer = [any(inside), len(inside) > 0, after_add, AGENT in dict(v._vector_cache)]
    """, tmp_path)
    assert answer == [False, True, True, False]


def test_a_mapping_in_place_of_the_client_cache_runs_outside_the_lock(tmp_path):
    answer = run_case("memory", """
        c = embedding.RemoteEmbeddingClient(api_url="https://127.0.0.1:9/x", dimension=4, timeout=2,
                                            cache_path="cache")
        c._call_api = lambda text: embedding.create_vector([1.0, 0.0, 0.0, 0.0])
        inside = []
        class Cache(dict):
            def __contains__(self, k):
                inside.append(c.lock.locked()); return super().__contains__(k)
            def __getitem__(self, k):
                inside.append(c.lock.locked()); return super().__getitem__(k)
            def __setitem__(self, k, value):
                inside.append(c.lock.locked()); super().__setitem__(k, value)
            def items(self):
                inside.append(c.lock.locked()); return super().items()
            def clear(self):
                inside.append(c.lock.locked()); super().clear()
        c._cache = Cache()
        first = list(c.embed("x"))
        again = list(c.embed("x"))
        c.save_cache()
        saved = list(json.loads(pathlib.Path("cache/embedding_cache.json").read_text()))
        c.clear_cache()
        answer = [any(inside), len(inside) >= 5, first == again, len(saved), len(c._cache),
                  pathlib.Path("cache/embedding_cache.json").exists()]
    """, tmp_path)
    assert answer == [False, True, True, 1, 0, False]
