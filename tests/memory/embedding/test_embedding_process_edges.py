"""The embedding client at the first and last moments of a process: a client first used while the
interpreter tears its modules down, a fork while another thread makes the process's first client,
and what a burst leaves behind once it is over. Every scenario runs in a fresh interpreter."""
import os

import pytest

from isolated import HEAP_IN_USE, UNDER_ASAN, UNDER_SANITIZER, run_python, verdict

# An object whose __del__ embeds through a client made while the program ran; the instance lives in
# a global of __main__, so it is freed while the interpreter tears its modules down (after the exit
# hooks, when no thread can start and nothing can be imported any more).
AT_TEARDOWN = """
import os, sys
from tollmark_mcp.cairn import embedding
sys.path.append(os.environ["SERVICE_HOST_DIR"])
from embedding_service.server import hashed_embedding

def right(text, vector):
    want = hashed_embedding(text, int(os.environ["REMOTE_EMBEDDING_DIMENSION"]))
    return len(vector) == len(want) and all(abs(float(a) - b) < 1e-6 for a, b in zip(vector, want))

class Late:
    def __init__(self):
        self.client = embedding.RemoteEmbeddingClient(cache_embeddings=False, timeout=10)

    def __del__(self):
        texts = ["late one", "late two", "late three"]
        vectors = {call}
        print("verdict", all(right(t, v) for t, v in zip(texts, vectors)), len(vectors), flush=True)

late = Late()
"""

TEARDOWN_CALLS = {
    "embed_batch": "self.client.embed_batch(texts)",
    "embed_batch with one worker": "self.client.embed_batch(texts, max_workers=1)",
    "get_embeddings": "embedding.get_embeddings(texts, client=self.client)",
    "embed, first request of the process": "[self.client.embed(t) for t in texts]",
}


@pytest.fixture
def scenario_env(service):
    import pathlib

    host = pathlib.Path(__file__).resolve().parents[3] / "host"
    return {"REMOTE_EMBEDDING_URL": service.rest_url, "REMOTE_EMBEDDING_DIMENSION": str(service.dimension),
            "SSL_CERT_FILE": os.environ["SSL_CERT_FILE"], "SERVICE_HOST_DIR": str(host)}


@pytest.mark.parametrize("call", list(TEARDOWN_CALLS.values()), ids=list(TEARDOWN_CALLS))
def test_a_client_first_used_at_teardown_answers_and_the_process_ends(scenario_env, call):
    """No worker thread is started (it would be ended as it takes the GIL, and the batch would
    wait for it for ever) and nothing is imported: the texts are embedded on the finishing thread,
    each with the service's own vector."""
    done = run_python(AT_TEARDOWN.format(call=call), env=scenario_env, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "Exception ignored" not in done.stderr, done.stderr[-2000:]
    assert done.stdout.split() == ["verdict", "True", "3"]


def test_a_failing_batch_at_teardown_raises_its_first_error(scenario_env):
    """The batch on the finishing thread stops at its first failing text, as the pool does."""
    done = run_python(AT_TEARDOWN.format(call='self.client.embed_batch(["late one", 7, "late three"])'),
                      env=scenario_env, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "Exception ignored" in done.stderr and "TypeError" in done.stderr, done.stderr[-2000:]
    assert "verdict" not in done.stdout


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator keeps its own locks across fork(): a fork while "
                                       "the other thread allocates leaves one held in the child")
def test_a_fork_while_another_thread_makes_the_first_client_leaves_the_child_free(scenario_env):
    """A thread makes the process's first client (its TLS context included) while the main thread
    forks, at a spread of moments: the child makes clients and a chunk vault of its own at once
    instead of waiting for ever on a lock that the making thread held at the fork."""
    codes = []
    for step in range(12):
        done = run_python(f"""
            import os, tempfile, threading, time
            from tollmark_mcp.cairn import embedding
            from tollmark_mcp.cairn_coding.ctxvault import CtxVault

            def make():
                embedding.RemoteEmbeddingClient(cache_embeddings=False, timeout=5)

            maker = threading.Thread(target=make)
            maker.start()
            time.sleep({step} * 0.0025)
            pid = os.fork()
            if pid == 0:
                embedding.RemoteEmbeddingClient(cache_embeddings=False, timeout=5)
                CtxVault(root_path=tempfile.mkdtemp())
                os._exit(0)
            deadline = time.monotonic() + 15
            while not os.waitpid(pid, os.WNOHANG)[0]:
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    print("hung")
                    break
                time.sleep(0.005)
            else:
                print("done")
            maker.join()
        """, env=scenario_env, timeout=60)
        codes.append(verdict(done))
    assert codes == ["done"] * 12


# The fence between the module's TLS context making and os.fork(), driven through a stand-in for the
# host's ssl.create_default_context (looked up when a client is made) that the scenario controls.
# Each scenario imports the module where the order of the fork hooks needs it (the host runs the
# before-fork hooks registered later first, the after-fork ones in order) and prints "ok" when the
# fence behaved; a fence that makes a thread wait for itself or for another hook hangs the scenario
# (run_python fails it).
FENCE_PRELUDE = """
import os, ssl, threading

real_context = ssl.create_default_context

def make_client():  # once the scenario imported the module
    return embedding.RemoteEmbeddingClient(cache_embeddings=False, timeout=5)

def fork_and_wait(in_child=lambda: None):
    pid = os.fork()
    if pid == 0:
        in_child()
        os._exit(0)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
"""

FENCE_SCENARIOS = {
    "a fork waits while another thread's making is at work without the GIL": """
        import ctypes
        from tollmark_mcp.cairn import embedding

        size = 256 << 20
        source, target = b"\\x01" * size, bytearray(size)

        def copying_context():  # a long stretch of C work without the GIL, as the TLS library's
            ctypes.memmove((ctypes.c_char * size).from_buffer(target), source, size)
            return real_context()

        ssl.create_default_context = copying_context
        maker = threading.Thread(target=make_client)
        maker.start()
        while not target[size // 2]:  # the copy is half done: the maker is at work in it
            pass
        # the child finds the copy whole: the fork waited for the maker's work without the GIL
        code = fork_and_wait(in_child=lambda: os._exit(0 if target[-1] else 3))
        maker.join()
        print("ok" if code == 0 else f"forked while the maker was at work: code={code}")
    """,
    "a making on another thread goes on while a fork hook waits for it": """
        made = []

        def waiting_hook():  # a fork hook that waits for another thread's making
            maker = threading.Thread(target=lambda: made.append(make_client()))
            maker.start()
            maker.join(30)

        os.register_at_fork(before=waiting_hook)
        from tollmark_mcp.cairn import embedding

        code = fork_and_wait()
        print("ok" if len(made) == 1 and code == 0 else f"made={made} code={code}")
    """,
    "every way of forking goes through while another thread makes clients": """
        import multiprocessing, signal, subprocess, sys
        from tollmark_mcp.cairn import embedding

        stop, codes = threading.Event(), []

        def make_clients():
            while not stop.is_set():
                make_client()

        maker = threading.Thread(target=make_clients)
        maker.start()
        # from threads other than the main one, two at once
        forkers = [threading.Thread(target=lambda: codes.append(fork_and_wait(make_client))) for _ in range(2)]
        for forker in forkers:
            forker.start()
        for forker in forkers:
            forker.join()
        with multiprocessing.get_context("fork").Pool(2) as pool:  # a fork pool
            codes.append(sum(pool.map(abs, range(-4, 0))) - 10)
        codes.append(subprocess.run([sys.executable, "-c", "pass"], preexec_fn=lambda: None).returncode)

        def signalling_context():  # the handler forks inside the main thread's making
            if threading.current_thread() is threading.main_thread():
                os.kill(os.getpid(), signal.SIGUSR1)
            return real_context()

        signal.signal(signal.SIGUSR1, lambda signum, frame: codes.append(fork_and_wait(make_client)))
        ssl.create_default_context = signalling_context
        make_client()
        ssl.create_default_context = real_context
        stop.set()
        maker.join()
        print("ok" if codes == [0] * 5 else f"codes={codes}")
    """,
    "a fork from inside a making, on the making thread, passes and the child goes on": """
        from tollmark_mcp.cairn import embedding

        def in_child():  # still inside the parent's making, which it finishes after this
            ssl.create_default_context = real_context
            make_client()
            make_client()

        def forking_context():
            context = real_context()
            codes.append(fork_and_wait(in_child))
            return context

        codes = []
        ssl.create_default_context = forking_context
        make_client()
        ssl.create_default_context = real_context
        codes.append(fork_and_wait(in_child=make_client))  # the fence counted the first making out
        threading.Thread(target=make_client).start()
        make_client()
        print("ok" if codes == [0, 0] else f"codes={codes}")
    """,
    "a making in a fork hook of the forking thread passes": """
        made = []
        os.register_at_fork(before=lambda: made.append(make_client()))  # runs after the fence's hook
        from tollmark_mcp.cairn import embedding

        code = fork_and_wait(in_child=make_client)
        print("ok" if len(made) == 1 and code == 0 else f"made={made} code={code}")
    """,
    "a fork at teardown does not wait for a thread stuck inside a making": """
        import functools
        from tollmark_mcp.cairn import embedding

        # The stand-in and the maker hold nothing of __main__, so that its globals go at teardown.
        held = {}
        exec("def stuck(inside, forever):\\n    inside.set()\\n    forever.wait()\\n", held)
        inside = threading.Event()
        ssl.create_default_context = functools.partial(held["stuck"], inside, threading.Event())
        threading.Thread(target=embedding.RemoteEmbeddingClient, kwargs={"cache_embeddings": False},
                         daemon=True).start()
        inside.wait()

        class Late:  # freed with __main__'s globals, while the interpreter is finishing
            def __del__(self):
                try:
                    pid = os.fork()
                except RuntimeError:  # from 3.13 on the host refuses to fork at teardown
                    print("ok", flush=True)
                    return
                if pid == 0:
                    os._exit(0)
                print("ok" if os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0 else "child failed",
                      flush=True)

        late = Late()
    """,
}


@pytest.mark.parametrize("code", list(FENCE_SCENARIOS.values()), ids=list(FENCE_SCENARIOS))
def test_the_fence_between_tls_context_making_and_fork(scenario_env, code):
    """A fork never catches a making of the module's at work, and nothing waits for itself."""
    assert verdict(run_python(code, env=scenario_env, timeout=60, prelude=FENCE_PRELUDE)) == "ok"


def _fork_shapes():
    import pathlib
    import runpy

    return runpy.run_path(str(pathlib.Path(__file__).resolve().parents[3] / "bench" / "fork_shapes.py"))["SHAPES"]


FORK_SHAPES = _fork_shapes()


@pytest.mark.parametrize("program", list(FORK_SHAPES.values()), ids=list(FORK_SHAPES))
def test_forks_never_deadlock_against_other_fork_hooks_locks(scenario_env, program):
    """A thread makes clients while the main thread forks 100 times, and another fork hook's lock
    meets the making: every fork ends, as it does without the package."""
    done = run_python(program, env=scenario_env, timeout=120, argv=["100"])
    assert verdict(done) == "done 100"


@pytest.mark.skipif(UNDER_SANITIZER, reason="a sanitizer's allocator keeps no figures the C library can report")
def test_a_burst_leaves_no_transfer_handles_once_its_connections_went_idle(scenario_env):
    """After two bursts of 16 callers x 32 texts and an idle spell longer than a kept connection
    lives, the next request finds the spare transfer handles of the bursts freed with their
    connections: the memory in use is back near where it was before the bursts."""
    out = verdict(run_python("""
        import threading, time
        from tollmark_mcp.cairn import embedding

        def in_use_mb():
            return heap_in_use() / 2**20

        client = embedding.RemoteEmbeddingClient(cache_embeddings=False, timeout=30)
        client.embed("warm up")
        before = in_use_mb()
        for burst in range(2):
            callers = [threading.Thread(target=client.embed_batch, args=([f"b{burst} c{k} t{i}" for i in range(32)],),
                                        kwargs=dict(max_workers=32)) for k in range(16)]
            for t in callers:
                t.start()
            for t in callers:
                t.join(60)
        during = in_use_mb()
        time.sleep(31)
        client.embed("after the idle spell")
        print(round(during - before, 1) > 5, round(in_use_mb() - before, 1))
    """, env=scenario_env, timeout=120, prelude=HEAP_IN_USE))
    grew, left = out.split()
    assert grew == "True"
    assert float(left) < 1.5
