"""fork() while a thread makes its first embedding client, and what the fork hooks cost.

Side by side in one run, each part in fresh interpreters:
  - forks at the worst moment: a new thread makes its first client (its first TLS context, which
    seeds that thread's random generator under the TLS library's lock) while the main thread forks
    at once: it lets the GIL go for the maker and forks as soon as it has it back, which is when
    the maker lets it go for its TLS work. The child makes a client of its own. A child that has not ended within 5 s hung and is
    killed. The same forks with the host's ssl alone (the maker thread and the child each make a
    default context, no client) show how often the library's own hazard strikes where nothing of
    ours fences it.
  - forks that meet another fork hook's lock (bench/fork_shapes.py): a thread makes clients while
    the main thread forks, and the making meets a lock that a fork hook of the thread pool module,
    of logging or of the caller's takes. A program that has not ended within 120 s hangs in a fork.
  - the cost of a client's constructor, against the host's ssl.create_default_context() alone.
  - the cost of a fork while no client is being made: os.fork(), the child's os._exit(0) and
    waitpid(), with the module imported, vs an interpreter with the same host modules imported
    (ssl, numpy, logging, ...) without it.

    BENCH_FORK_TLS_FORKS   forks at the worst moment per variant (default 500)
    BENCH_FORK_TLS_SHAPES  forks per program that meets a fork hook's lock (default 300)
    BENCH_FORK_TLS_COST    forks per cost sample (default 400; 5 samples each, alternating)
"""
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fork_shapes import SHAPES  # noqa: E402

FORKS = int(os.environ.get("BENCH_FORK_TLS_FORKS", "500"))
SHAPE_FORKS = int(os.environ.get("BENCH_FORK_TLS_SHAPES", "300"))
SHAPE_SECONDS = 120
COST_FORKS = int(os.environ.get("BENCH_FORK_TLS_COST", "400"))
COST_SAMPLES = 5
HANG_SECONDS = 5

WORST_MOMENT = """
import os, sys, threading, time
if sys.argv[1] == "client":
    from tollmark_mcp.cairn import embedding

    def make():
        embedding.RemoteEmbeddingClient(cache_embeddings=False, timeout=5)
else:
    import ssl

    ssl.create_default_context()  # the main thread's first context, as the module's import makes it
    make = ssl.create_default_context

forks, hang_seconds = int(sys.argv[2]), float(sys.argv[3])
hung, started = 0, time.perf_counter()
for _ in range(forks):
    maker = threading.Thread(target=make)
    maker.start()
    time.sleep(0)  # the maker runs; this thread gets the GIL back as the maker lets it go for TLS work
    pid = os.fork()
    if pid == 0:
        make()
        os._exit(0)
    deadline = time.monotonic() + hang_seconds
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            hung += 1
            break
        time.sleep(0.001)
    maker.join()
print(hung, time.perf_counter() - started)
"""

FORK_COST = """
import os, sys, time
import json, logging, math, ssl, threading, urllib.error, weakref
import numpy
if sys.argv[1] == "module":
    from tollmark_mcp.cairn import embedding
forks = int(sys.argv[2])
for _ in range(20):  # warm up
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
started = time.perf_counter()
for _ in range(forks):
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
print((time.perf_counter() - started) / forks)
"""


MAKING_COST = """
import ssl, sys, time
from tollmark_mcp.cairn import embedding
make = (lambda: embedding.RemoteEmbeddingClient(cache_embeddings=False, timeout=5)) if sys.argv[1] == "client" \
    else ssl.create_default_context
for _ in range(20):
    make()
best = float("inf")
for _ in range(5):
    started = time.perf_counter()
    for _ in range(200):
        make()
    best = min(best, (time.perf_counter() - started) / 200)
print(best)
"""


def shape_forks(program, env):
    """(forks done or "hung", seconds) of one program of bench/fork_shapes.py."""
    started = time.perf_counter()
    try:
        done = subprocess.run([sys.executable, "-c", program, str(SHAPE_FORKS)], capture_output=True, text=True,
                              env=env, timeout=SHAPE_SECONDS)
    except subprocess.TimeoutExpired:
        return "hung", time.perf_counter() - started
    words = done.stdout.split()
    return (words[1] if done.returncode == 0 and words[:1] == ["done"] else f"exit {done.returncode}"), \
        time.perf_counter() - started


def run(code, *args, env):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=3600)
    if done.returncode != 0:
        said = [ln for ln in done.stderr.splitlines() if not ln.startswith("[Embedding]")]
        raise RuntimeError(f"benchmark child failed ({done.returncode}): " + "\n".join(said[-20:]))
    return done.stdout.split()


def environment(tmp):
    import trustme

    ca = os.path.join(tmp, "ca.pem")
    trustme.CA().cert_pem.write_to_path(ca)  # one small trust anchor: a context is quick to make
    return dict(os.environ, SSL_CERT_FILE=ca, REMOTE_EMBEDDING_URL="https://127.0.0.1:9/embed",
                REMOTE_EMBEDDING_DIMENSION="8")


def main():
    print(f"Python {sys.version.split()[0]}")
    with tempfile.TemporaryDirectory() as tmp:
        env = environment(tmp)
        print(f"{'forks at the worst moment':<58}{'hung children':>16}{'time':>10}")
        for kind, label in (("client", "thread makes its first client; child makes one"),
                            ("host", "host's ssl alone: first default context each")):
            hung, seconds = run(WORST_MOMENT, kind, FORKS, HANG_SECONDS, env=env)
            print(f"  {label:<56}{hung + ' of ' + str(FORKS):>16}{float(seconds):>9.1f}s")

        print(f"{'forks meeting another fork hook' + chr(39) + 's lock':<58}{'forks done':>16}{'time':>10}")
        for label, program in SHAPES.items():
            done, seconds = shape_forks(program, env)
            print(f"  {label[:56]:<56}{done + ' of ' + str(SHAPE_FORKS):>16}{seconds:>9.1f}s")

        client, host_ctx = (float(run(MAKING_COST, kind, env=env)[0]) * 1e6 for kind in ("client", "host"))
        print(f"{'a client constructor, best of 5 x 200':<58}{'':>16}")
        print(f"  {'RemoteEmbeddingClient(cache_embeddings=False)':<56}{client:>13.0f} us")
        print(f"  {'ssl.create_default_context() alone':<56}{host_ctx:>13.0f} us")

        samples = {"host": [], "module": []}
        for _ in range(COST_SAMPLES):
            for kind in samples:
                samples[kind].append(float(run(FORK_COST, kind, COST_FORKS, env=env)[0]))
        print(f"{'fork + child _exit + waitpid, nothing being made':<58}{'median':>12}{'fastest':>12}")
        print(f"  ({COST_SAMPLES} samples of {COST_FORKS} forks each, alternating)")
        host = statistics.median(samples["host"]) * 1e6, min(samples["host"]) * 1e6
        for kind, label in (("host", "host modules only"), ("module", "module imported (its fork hooks in place)")):
            median, fastest = statistics.median(samples[kind]) * 1e6, min(samples[kind]) * 1e6
            print(f"  {label:<56}{median:>9.0f} us{fastest:>9.0f} us"
                  + (f"   x{median / host[0]:.2f} / x{fastest / host[1]:.2f}" if kind == "module" else ""))


if __name__ == "__main__":
    main()
