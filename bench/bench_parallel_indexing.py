"""Parallel indexing: one CtxFacade indexing a fixed set of files on 1, 4 and 16 threads.

The first FILES standard-library .py files (tests and site-packages left out, sorted by path, as
tools/index_memory.py picks them) are copied to a scratch folder and indexed through one
`CtxFacade.index_file` per file, the files handed out to a pool of 1, 4 or 16 threads, on a fresh
root (and a fresh embedding client, so that nothing comes from its cache) for each thread count.
Each file's new chunks go to the service in one `embed_batch` of up to 32 requests at once, so 16
threads put up to 512 requests (and, on new connections, TCP and TLS handshakes) on the service
together. The loopback embedding service (deterministic embeddings, 384 dimensions) runs in a
process of its own, so that it does not compete with the indexing threads for this process's GIL.

Printed per thread count: the time, its ratio to the 1-thread time (below 1 is faster), the TCP
connections this machine opened meanwhile, the listen-queue overflows the kernel counted (each a
dropped connection attempt that waits for a SYN retransmit, 1 s and more; both counts are the
whole machine's) and the processor time the service used. Every run must store the same chunks and
the same vectors as the 1-thread run (a request that failed stores a zero vector).

    BENCH_INDEX_FILES=N          files to index (default 120)
    BENCH_SERVICE_BACKLOG=N      the service's listen backlog (`--backlog`; default: the service's
                                 own), e.g. 5, the standard library's default, to compare
"""
import concurrent.futures
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

from benchutil import scratch_dir, stderr_without  # noqa: E402

sys.path.insert(0, str(ROOT / "tools"))
from index_memory import copy_sources, stdlib_sources  # noqa: E402 - the same files as the memory measure

FILES = int(os.environ.get("BENCH_INDEX_FILES") or 120)
THREADS = (1, 4, 16)
AGENT = "bench-agent"
CLIENT_VARIABLES = ("REMOTE_EMBEDDING_URL", "EMBEDDING_API_URL", "TOLLMARK_API_URL", "EMBEDDING_API_KEY",
                    "TOLLMARK_API_KEY", "HF_TOKEN", "REMOTE_EMBEDDING_DIMENSION", "SSL_CERT_FILE")


class ServiceProcess:
    """The loopback service in a child process; stops when its standard input closes."""

    def __init__(self, scratch):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "host")] + [p for p in sys.path if p]),
                   PYTHONDONTWRITEBYTECODE="1")
        command = [sys.executable, "-m", "embedding_service", "--ca-pem", str(scratch / "ca.pem")]
        backlog = os.environ.get("BENCH_SERVICE_BACKLOG")
        if backlog:
            command += ["--backlog", backlog]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        ready = self.process.stdout.readline().split()
        if not ready or ready[0] != "READY":
            self.stop()
            raise SystemExit("the embedding service did not start")
        self.rest_url, self.ca_pem = ready[2], ready[3]

    def cpu_seconds(self):
        """The processor time the service has used so far (user and system), or 0.0 unknown."""
        try:
            fields = pathlib.Path(f"/proc/{self.process.pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            return 0.0
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def tcp_counters():
    """This machine's count of TCP connections opened and of listen-queue overflows so far."""
    counters = {}
    for name in ("/proc/net/snmp", "/proc/net/netstat"):
        try:
            lines = pathlib.Path(name).read_text().splitlines()
        except OSError:
            continue
        for head, values in zip(lines[::2], lines[1::2]):
            prefix = head.split(":", 1)[0]
            counters.update({f"{prefix}.{k}": int(v) for k, v in zip(head.split()[1:], values.split()[1:])})
    return counters.get("Tcp.ActiveOpens", 0), counters.get("TcpExt.ListenOverflows", 0)


def index_with(threads, paths, workdir, service):
    """Indexes `paths` on `threads` threads through one fresh CtxFacade; answers the seconds taken,
    the chunks stored, the stored vectors ({key: vector}), the TCP figures and the service's
    processor seconds."""
    from tollmark_mcp.cairn import embedding
    from tollmark_mcp.cairn_coding.ctxfacade import CtxFacade

    embedding.reset_embedding_client()
    root = workdir / f".cairn-{threads}"
    facade = CtxFacade(root_path=str(root))
    opens, overflows = tcp_counters()
    service_cpu = service.cpu_seconds()
    started = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
        answers = list(pool.map(lambda path: facade.index_file(AGENT, path), paths))
    seconds = time.perf_counter() - started
    opens_after, overflows_after = tcp_counters()
    service_cpu = service.cpu_seconds() - service_cpu
    failed = [(path, answer) for path, answer in zip(paths, answers) if (answer or {}).get("status") != "ok"]
    if failed:
        raise SystemExit(f"indexing on {threads} threads failed: {failed[:3]}")
    chunks = sum(answer.get("chunks_stored", 0) for answer in answers)
    vectors = dict(facade.embedvault._load_vectors(AGENT))
    del facade
    embedding.reset_embedding_client()
    shutil.rmtree(root, ignore_errors=True)
    return seconds, chunks, vectors, opens_after - opens, overflows_after - overflows, service_cpu


def main():
    saved = {name: os.environ.get(name) for name in CLIENT_VARIABLES}
    old_cwd = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="bench-parallel-", dir=scratch_dir()) as tmp:
        workdir = pathlib.Path(tmp)
        paths = copy_sources(stdlib_sources(FILES), workdir / "src")
        service = ServiceProcess(workdir)
        results = {}
        try:
            for name in CLIENT_VARIABLES:
                os.environ.pop(name, None)
            os.environ.update(REMOTE_EMBEDDING_URL=service.rest_url, REMOTE_EMBEDDING_DIMENSION="384",
                              SSL_CERT_FILE=service.ca_pem)
            os.chdir(workdir)
            # the embedding client's lines per client and per batch (one per file) would drown the figures
            with stderr_without("[Embedding] Batch embedding "), stderr_without("[Embedding] Using "), \
                    stderr_without("[Embedding] Dimension: "):
                for threads in THREADS:
                    results[threads] = index_with(threads, paths, workdir, service)
        finally:
            os.chdir(old_cwd)
            service.stop()
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value

    base_seconds, base_chunks, base_vectors = results[THREADS[0]][:3]
    backlog = os.environ.get("BENCH_SERVICE_BACKLOG") or "the service's own"
    print(f"parallel indexing: {len(paths)} standard-library files, {base_chunks} chunks, {len(base_vectors)} vectors;"
          f" one CtxFacade, loopback service in its own process (listen backlog: {backlog})")
    print(f"{'threads':>7} {'seconds':>8} {'vs 1 thread':>12} {'TCP opens':>10} {'listen overflows':>17}"
          f" {'service CPU s':>14}")
    differ = []
    for threads, (seconds, chunks, vectors, opens, overflows, service_cpu) in results.items():
        print(f"{threads:>7} {seconds:>8.2f} {seconds / base_seconds:>11.2f}x {opens:>10} {overflows:>17}"
              f" {service_cpu:>14.2f}")
        if chunks != base_chunks or vectors != base_vectors:
            differ.append(threads)
    if differ:
        raise SystemExit(f"indexing on {', '.join(map(str, differ))} threads stored other chunks or vectors than on 1")


if __name__ == "__main__":
    main()
