"""Resident memory of a process that indexes the Python standard library through CtxFacade.

Starts the loopback embedding service (deterministic embeddings) in a process of its own, copies
the standard library's .py files (tests and site-packages left out) into a scratch folder, and
then, in a fresh interpreter each, indexes them all through `CtxFacade.index_file`, once with the
allocator's defaults and once with a single malloc arena (MALLOC_ARENA_MAX=1, set for that
interpreter only). Each run reports VmRSS after indexing, after indexing the same files again
under a second agent and after a re-index of the first agent, and what a fresh process holds once
it has loaded the stored files. Memory that per-thread allocator
arenas keep shows as the gap between the two runs.

    python tools/index_memory.py [--files N]
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "demo"))
from run_demo import EmbeddingServiceProcess  # noqa: E402 - the demo's own service launcher

CLIENT_VARIABLES = ("REMOTE_EMBEDDING_URL", "EMBEDDING_API_URL", "TOLLMARK_API_URL", "EMBEDDING_API_KEY",
                    "TOLLMARK_API_KEY", "HF_TOKEN", "REMOTE_EMBEDDING_DIMENSION", "MALLOC_ARENA_MAX")


def stdlib_sources(limit):
    """The standard library's own .py files (no tests, no site-packages), in a stable order."""
    lib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    found = []
    for path in sorted(lib.rglob("*.py")):
        parts = path.relative_to(lib).parts
        if parts[0] in ("site-packages", "idlelib", "lib2to3") or any(p.startswith("test") for p in parts):
            continue
        found.append(path)
    return found[:limit] if limit else found


def copy_sources(paths, dest):
    lib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    copied = []
    for path in paths:
        target = dest / path.relative_to(lib)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(path, target)
        copied.append(str(target.relative_to(dest.parent)))
    return copied


# What each indexing interpreter runs: argv is the scratch folder, then the file list's path.
CHILD = r"""
import contextlib, io, os, sys
from tollmark_mcp.cairn_coding.ctxfacade import CtxFacade

def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024

scratch, listing, mode = sys.argv[1:4]
os.chdir(scratch)
paths = open(listing).read().split()
if mode == "load":
    facade = CtxFacade(os.path.join(scratch, ".cairn_coding"))
    for agent in ("agent-a", "agent-b"):
        facade.store._load_agent_data(agent, "file_contexts")
        facade.embedvault._load_vectors(agent)
    print(f"loaded {rss_mb():.0f}")
    sys.exit(0)
facade = CtxFacade(os.path.join(scratch, ".cairn_coding"))
chunks = 0
with contextlib.redirect_stderr(io.StringIO()):
    for path in paths:
        chunks += (facade.index_file("agent-a", path) or {}).get("chunks_stored", 0)
print(f"indexed {rss_mb():.0f} {chunks}", flush=True)
with contextlib.redirect_stderr(io.StringIO()):
    for path in paths:
        facade.index_file("agent-b", path)
print(f"second-agent {rss_mb():.0f}", flush=True)
with contextlib.redirect_stderr(io.StringIO()):
    for path in paths:
        facade.reindex_file("agent-a", path)
print(f"reindexed {rss_mb():.0f}", flush=True)
"""


def run_child(scratch, listing, mode, env):
    done = subprocess.run([sys.executable, "-c", CHILD, str(scratch), str(listing), mode], capture_output=True,
                          text=True, env=env, timeout=1800)
    if done.returncode != 0:
        raise SystemExit(f"indexing run failed: {done.stderr[-2000:]}")
    return dict((words[0], words[1:]) for words in (line.split() for line in done.stdout.splitlines()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=0, help="index only the first N files")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="index-memory-") as tmp:
        tmp = pathlib.Path(tmp)
        sources = copy_sources(stdlib_sources(args.files), tmp / "src")
        service = EmbeddingServiceProcess(tmp, model=False)
        if not service.start():
            raise SystemExit(f"the embedding service did not start: {service.failure()}")
        try:
            base = {k: v for k, v in os.environ.items() if k not in CLIENT_VARIABLES}
            base.update(REMOTE_EMBEDDING_URL=service.rest_url, REMOTE_EMBEDDING_DIMENSION="384",
                        SSL_CERT_FILE=service.ca_pem,
                        PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
            print(f"{len(sources)} standard-library files, loopback service in process {service.process.pid}")
            print(f"{'allocator':<22} {'chunks':>7} {'indexed':>9} {'2nd agent':>10} {'re-index':>9} {'load':>7}")
            for label, extra in (("default arenas", {}), ("MALLOC_ARENA_MAX=1", {"MALLOC_ARENA_MAX": "1"})):
                run = tmp / label.replace(" ", "-").replace("=", "")
                run.mkdir()
                shutil.copytree(tmp / "src", run / "src")
                listing = run / "files.txt"
                listing.write_text("\n".join(sources))
                figures = run_child(run, listing, "index", dict(base, **extra))
                loaded = run_child(run, listing, "load", dict(base, **extra))
                print(f"{label:<22} {figures['indexed'][1]:>7} {figures['indexed'][0]:>6} MB "
                      f"{figures['second-agent'][0]:>7} MB {figures['reindexed'][0]:>6} MB {loaded['loaded'][0]:>4} MB",
                      flush=True)
        finally:
            service.stop()


if __name__ == "__main__":
    main()
