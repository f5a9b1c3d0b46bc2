"""The process-wide embedding client across fork(): a child never sends on a connection its parent
opened, finds every lock of the module free, and makes connections of its own; the parent's
exchanges go on untouched. Every scenario runs in a fresh interpreter, against the loopback service
of the test process."""
import textwrap

import pytest

from isolated import run_python, verdict

# Prologue of every scenario: the client points at the service (through the environment the
# fixture `service` set), `right(text, vector)` tells whether a vector is the service's own for
# that text, and `wait_all(pids)` collects children, each within a bound (a hung child fails).
PROLOGUE = """
import os, sys, threading, time
from tollmark_mcp.cairn import embedding

DIMENSION = int(os.environ["REMOTE_EMBEDDING_DIMENSION"])
sys.path.append(os.environ["SERVICE_HOST_DIR"])
from embedding_service.server import hashed_embedding

def right(text, vector):
    want = hashed_embedding(text, DIMENSION)
    return len(vector) == len(want) and all(abs(float(a) - b) < 1e-6 for a, b in zip(vector, want))

def wait_all(pids, bound=30):
    deadline = time.monotonic() + bound
    codes = []
    for pid in pids:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                codes.append(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                codes.append("hung")
                break
            time.sleep(0.005)
    return codes

class Askers:  # parent threads that embed "<prefix> <k> <i>" until stopped, noting wrong answers
    def __init__(self, client, prefix, count):
        self.client, self.prefix, self.stopping = client, prefix, threading.Event()
        self.wrong, self.asked = [], 0
        self.threads = [threading.Thread(target=self.ask, args=(k,)) for k in range(count)]
        for t in self.threads:
            t.start()

    def ask(self, k):
        i = 0
        while not self.stopping.is_set():
            text = f"{self.prefix} {k} {i}"
            if not right(text, self.client.embed(text)):
                self.wrong.append(text)
            self.asked += 1
            i += 1

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=30)
        return self.wrong


def connection_inodes():  # the network sockets this process holds, by inode
    import socket
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
            if not target.startswith("socket:"):
                continue
            with socket.socket(fileno=os.dup(int(fd))) as s:
                if s.family in (socket.AF_INET, socket.AF_INET6):
                    found.add(target)
        except OSError:
            continue
    return found
"""


@pytest.fixture
def scenario_env(service):
    import pathlib

    host = pathlib.Path(__file__).resolve().parents[3] / "host"

    def env(**extra):
        import os

        out = {"REMOTE_EMBEDDING_URL": service.rest_url, "REMOTE_EMBEDDING_DIMENSION": str(service.dimension),
               "SSL_CERT_FILE": os.environ["SSL_CERT_FILE"], "SERVICE_HOST_DIR": str(host)}
        out.update(extra)
        return out

    return env


def run_scenario(code, env, timeout=120):
    return verdict(run_python(PROLOGUE + textwrap.dedent(code), env=env, timeout=timeout))


def test_a_child_gives_up_its_parents_connections_and_opens_its_own(service, scenario_env):
    """The parent's kept connection is closed in the child (no descriptor of it stays there) and
    never used by it: the child's request arrives on a new connection, the parent's next one on
    its kept connection."""
    out = run_scenario("""
        client = embedding.get_embedding_client()
        client.cache_embeddings = False
        assert right("parent 1", client.embed("parent 1"))
        before = connection_inodes()
        pid = os.fork()
        if pid == 0:
            inherited = before & connection_inodes()
            ok = right("child 1", client.embed("child 1"))
            os._exit(0 if ok and not inherited else 1)
        codes = wait_all([pid])
        print(codes, right("parent 2", client.embed("parent 2")))
    """, scenario_env())
    assert out == "[0] True"
    # The parent's first request opened one connection, the child one more; the parent's second
    # request went out on its kept connection.
    assert service.connections_seen == 2
    assert len(service.requests) == 3


def test_children_and_parent_threads_at_once_each_get_their_own_vectors(service, scenario_env):
    """Parent threads embed without pause while forked children (plain and through a fork pool
    whose workers make vaults of their own) embed too: every answer is the asker's own."""
    out = run_scenario("""
        import concurrent.futures, multiprocessing, tempfile
        from tollmark_mcp.cairn_coding.ctxvault import CtxVault
        client = embedding.get_embedding_client()
        client.cache_embeddings = False
        root = tempfile.mkdtemp()

        def pool_task(n):
            vault = CtxVault(root_path=os.path.join(root, f"w{n}"))
            texts = [f"pool {n} {j}" for j in range(3)]
            for j, text in enumerate(texts):
                vault.add_vector("agent", f"h{j}", text)
            stored = vault._load_vectors("agent")
            return sum(not right(text, stored[f"h{j}"]) for j, text in enumerate(texts))

        askers = Askers(client, "parent", 4)
        codes = []
        for group in range(5):
            pids = []
            for c in range(8):
                pid = os.fork()
                if pid == 0:
                    texts = [f"child {group} {c} {j}" for j in range(3)]
                    os._exit(sum(not right(t, client.embed(t)) for t in texts))
                pids.append(pid)
            codes += wait_all(pids)
        ctx = multiprocessing.get_context("fork")
        with concurrent.futures.ProcessPoolExecutor(4, mp_context=ctx) as pool:
            pool_wrong = list(pool.map(pool_task, range(12), timeout=60))
        print(askers.stop(), askers.asked > 0, codes == [0] * 40, pool_wrong == [0] * 12)
    """, scenario_env())
    assert out == "[] True True True"


# What a parent thread holds at the fork, and what the child does first with it (then it stores a
# chunk vector and a memory vector through the process-wide client and the module-wide vault).
HELD_AT_FORK = {
    "the client's lock": ("client.lock", "pass"),
    "the creation lock of the process-wide client": ("embedding._embedding_client_lock",
                                                     "embedding.reset_embedding_client()"),
    "the module-wide memory vault's creation lock": ("embedvault._embedvault_lock", "embedvault.reset_embedvault()"),
    "the module-wide memory vault's own lock": ("embedvault.get_embedvault(root_path=root)._lock", "pass"),
}


@pytest.mark.parametrize("held, first", list(HELD_AT_FORK.values()), ids=list(HELD_AT_FORK))
def test_a_child_forked_while_another_thread_holds_a_lock_finds_it_free(scenario_env, held, first):
    out = run_scenario(f"""
        import tempfile
        from tollmark_mcp.cairn import embedvault
        from tollmark_mcp.cairn_coding.ctxvault import CtxVault
        root = tempfile.mkdtemp()
        client = embedding.get_embedding_client()
        vault = embedvault.get_embedvault(root_path=root)
        lock = {held}
        taken, release = threading.Event(), threading.Event()

        def holder():
            with lock:
                taken.set()
                release.wait(30)

        t = threading.Thread(target=holder)
        t.start()
        taken.wait(10)
        pid = os.fork()
        if pid == 0:
            {first}
            chunks = CtxVault(root_path=os.path.join(root, "coding"))
            chunks.add_vector("agent", "h1", "child text")
            ok = right("child text", chunks._load_vectors("agent")["h1"])
            memories = embedvault.get_embedvault(root_path=root)
            memories.add_vector("agent", "m1", "child memory")
            ok = ok and right("child memory", memories.get_vector("agent", "m1"))
            os._exit(0 if ok else 1)
        codes = wait_all([pid], bound=20)
        release.set()
        t.join()
        print(codes)
    """, scenario_env())
    assert out == "[0]"


def test_a_child_forked_during_transfers_makes_its_own(service, scenario_env):
    """Forks while parent threads are inside exchanges (the service holds each answer back for a
    moment): the child's requests neither wait for the parent's transfers nor take their answers."""
    service.handler = lambda request: (__import__("time").sleep(0.05), None)[1]
    out = run_scenario("""
        client = embedding.get_embedding_client()
        client.cache_embeddings = False
        askers = Askers(client, "slow parent", 8)
        time.sleep(0.2)
        pids = []
        for n in range(10):
            time.sleep(0.013)
            pid = os.fork()
            if pid == 0:
                os._exit(0 if right(f"slow child {n}", client.embed(f"slow child {n}")) else 1)
            pids.append(pid)
        codes = wait_all(pids, bound=20)
        print(codes == [0] * 10, askers.stop())
    """, scenario_env())
    assert out == "True []"


@pytest.mark.parametrize("soft_limit", [1024, 256])
def test_a_burst_of_parallel_batches_stays_within_the_descriptor_limit(service, scenario_env, soft_limit):
    """16 callers each embed 32 texts at once, three times, under a soft descriptor limit: every text
    gets its own vector (a request waits for a free connection instead of failing), the store
    writes during and after the bursts, and the connections kept afterwards leave most of the
    limit to the process."""
    out = run_scenario(f"""
        import resource, tempfile
        resource.setrlimit(resource.RLIMIT_NOFILE, ({soft_limit}, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore
        client = embedding.get_embedding_client()
        client.cache_embeddings = False
        store = CodingContextStore(tempfile.mkdtemp())
        chunk = dict(hash_id="h", name="f", type="function", start_line=1, end_line=2,
                     content="def f(): pass", summary="s", keywords=[], token_count=3)
        wrong, write_errors = 0, []

        def write(name):
            try:
                store.store_file_chunks("agent", f"/src/{{name}}.py", [chunk], "python")
            except OSError as exc:
                write_errors.append(exc)

        for burst in range(3):
            start = threading.Barrier(17)
            results = [None] * 16

            def call(k):
                start.wait(30)
                results[k] = client.embed_batch([f"b{{burst}} c{{k}} t{{i}}" for i in range(32)], max_workers=32)

            threads = [threading.Thread(target=call, args=(k,)) for k in range(16)]
            for t in threads:
                t.start()
            start.wait(30)
            for n in range(5):
                write(f"during{{burst}}_{{n}}")
            for t in threads:
                t.join(60)
            for k, rows in enumerate(results):
                wrong += sum(not right(f"b{{burst}} c{{k}} t{{i}}", row) for i, row in enumerate(rows))
            write(f"after{{burst}}")
        kept = len(os.listdir("/proc/self/fd"))
        print(wrong, write_errors, kept <= {soft_limit} // 4)
    """, scenario_env(), timeout=180)
    assert out == "0 [] True"


def test_a_lock_look_up_that_fails_in_a_forked_child_is_reported_and_the_other_locks_still_reset():
    # A client whose `lock` cannot be read in the child (its look-up raises RuntimeError): that
    # failure is reported as unraisable, not taken for a client without a lock, and the next
    # client's lock, held by the parent at the fork, is free in the child all the same.
    code = """
        import os
        from tollmark_mcp.cairn.embedding import RemoteEmbeddingClient

        class Unreadable(RemoteEmbeddingClient):
            broken = False

            @property
            def lock(self):
                if Unreadable.broken:
                    raise RuntimeError("lock look-up failed")
                return self.__dict__["_kept_lock"]

            @lock.setter
            def lock(self, value):
                self.__dict__["_kept_lock"] = value

        first = Unreadable(api_url="https://127.0.0.1:9/embed", cache_embeddings=False)
        second = RemoteEmbeddingClient(api_url="https://127.0.0.1:9/embed", cache_embeddings=False)
        second.lock.acquire()
        Unreadable.broken = True
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            # The fork hooks have run (their reports went to the shared stderr).
            free = second.lock.acquire(timeout=5)
            os.write(write, b"free" if free else b"held")
            os._exit(0)
        os.waitpid(pid, 0)
        print(os.read(read, 16).decode())
    """
    done = run_python(code, timeout=60)
    assert verdict(done) == "free"
    assert "RuntimeError: lock look-up failed" in done.stderr
