"""Coding facade: indexing, incremental re-index and search on a growing cache.

With the loopback embedding service in deterministic mode (384 dimensions), on a fresh root for
each size N (100, then 300 files of 10 functions each):
  - index the N files one by one through index_file (the stand-in chunker cuts each file into
    10 chunks, the stand-in builder stores the context, embeds the file's new chunks together and
    stores their vectors with one write of the vault's file);
  - re-index 10 changed files (one function of each rewritten) through delta_update;
  - run 20 searches.
For each phase: our time, the time of the same flow with the host's json module doing the store's
and the vault's file work (baseline = ours - our file work + the host's file work), the ratio
baseline / ours, and the shares of our time that are file work (reads and writes) and file
writing alone. Each indexed file rewrites the agent's whole vector file once (and the store's
files), so per-file indexing cost grows with what is already cached; the growth table shows the
cost per file by how many files were cached before it, and the last lines compare the first 50
files with files 250-299.

The file work of one index_file is modelled from the operations it performs (store: one load and
one save of file_contexts.json, one save of the symbol index; vault: one vectors.json rewrite when
the file adds vectors), each timed at checkpoints during the run on the data as it stands then, and
interpolated between checkpoints. A search reads the agent's contexts once (the store's shared copy,
checked against the file, where the store offers one). The embedding client's own cache file is not
counted as store or vault work.
"""
import json
import os
import pathlib
import random
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.append(str(ROOT / "host"))

from embedding_service import EmbeddingService  # noqa: E402

from benchutil import best_ms, scratch_dir, stderr_without  # noqa: E402
from tollmark_mcp.cairn import embedding  # noqa: E402
from tollmark_mcp.cairn_coding import ctxfacade  # noqa: E402

SIZES = (100, 300)
FUNCTIONS_PER_FILE = 10
CHANGED_FILES = 10
SEARCHES = 20
CHECKPOINT_EVERY = 25
AGENT = "bench-agent"
WORDS = ["user", "order", "cache", "token", "session", "index", "vector", "parse", "load", "save", "query",
         "store", "fetch", "build", "chunk", "context", "symbol", "report", "agent", "file"]


def function_text(rng, file_no, fn_no, variant=0):
    name = f"{rng.choice(WORDS)}_{rng.choice(WORDS)}_{file_no}_{fn_no}"
    body = "\n".join(f"    {rng.choice(WORDS)}_{i} = {rng.choice(WORDS)}(self.{rng.choice(WORDS)}, {i + variant})"
                     for i in range(8))
    return f"def {name}(self):\n    \"\"\"{rng.choice(WORDS)} the {rng.choice(WORDS)}.\"\"\"\n{body}\n"


def write_sources(workdir, n, rng):
    paths = []
    for i in range(n):
        rel = f"src/pkg_{i % 10}/mod_{i}.py"
        (workdir / rel).parent.mkdir(parents=True, exist_ok=True)
        (workdir / rel).write_text("\n\n".join(function_text(rng, i, f) for f in range(FUNCTIONS_PER_FILE)))
        paths.append(rel)
    return paths


def best(fn, repeat=3):
    """The fastest of `repeat` calls of fn(), in seconds."""
    return best_ms(fn, repeat) / 1000.0


class FileWork:
    """Times of the store's and the vault's file operations on the data as it stands, done by us
    and by the host's json module."""

    def __init__(self, facade):
        self.store, self.vault = facade.store, facade.embedvault
        self.contexts_path = pathlib.Path(self.store._get_agent_path(AGENT)) / "file_contexts.json"
        self.vectors_path = pathlib.Path(self.vault._get_vectors_path(AGENT))
        self.index_path = pathlib.Path(self.store.global_index_path)

    def probe(self):
        contexts = self.store._load_agent_data(AGENT, "file_contexts")
        vectors = self.vault._load_vectors(AGENT)
        index = self.store._global_index
        ours = {
            "vectors_save": best(lambda: self.vault._save_vectors(AGENT, vectors)),
            "contexts_load": best(lambda: self.store._load_agent_data(AGENT, "file_contexts")),
            "contexts_save": best(lambda: self.store._save_agent_data(AGENT, "file_contexts", contexts)),
            "index_save": best(lambda: self.store._save_global_index()),
            # what a search reads: the store's shared copy of the contexts when it offers one
            "search_load": best(lambda: getattr(self.store, "_shared_agent_data", self.store._load_agent_data)(
                AGENT, "file_contexts")),
        }
        host = {
            "vectors_save": best(lambda: self.vectors_path.write_text(json.dumps(vectors), encoding="utf-8")),
            "contexts_load": best(lambda: json.loads(self.contexts_path.read_text(encoding="utf-8"))),
            "contexts_save": best(lambda: self.contexts_path.write_text(
                json.dumps(contexts, indent=2, default=str), encoding="utf-8")),
            "index_save": best(lambda: self.index_path.write_text(json.dumps(index, indent=2), encoding="utf-8")),
        }
        host["search_load"] = host["contexts_load"]
        return ours, host


def interpolate(probes, at):
    """File-work times at file position `at`, linear between the two nearest checkpoints."""
    points = sorted(probes)
    lo = max([p for p in points if p <= at], default=points[0])
    hi = min([p for p in points if p >= at], default=points[-1])
    if lo == hi:
        return probes[lo]
    w = (at - lo) / (hi - lo)
    return tuple({k: (1 - w) * a[k] + w * b[k] for k in a} for a, b in zip(probes[lo], probes[hi]))


def index_writes(work, vector_rewrites):
    return work["contexts_save"] + work["index_save"] + vector_rewrites * work["vectors_save"]


def index_io(work, vector_rewrites):
    return work["contexts_load"] + index_writes(work, vector_rewrites)


def run(n, svc, ca_file):
    rng = random.Random(n)
    os.environ.update({"REMOTE_EMBEDDING_URL": svc.rest_url, "REMOTE_EMBEDDING_DIMENSION": "384",
                       "SSL_CERT_FILE": ca_file})
    embedding.reset_embedding_client()
    with tempfile.TemporaryDirectory() as tmp:
        workdir = pathlib.Path(tmp)
        old_cwd = os.getcwd()
        os.chdir(workdir)
        try:
            paths = write_sources(workdir, n, rng)
            facade = ctxfacade.CtxFacade(root_path=str(workdir / ".cairn_coding"))
            files = FileWork(facade)
            per_file, new_vectors, probes, probe_time = [], [], {}, 0.0
            for i, path in enumerate(paths):
                if i and i % CHECKPOINT_EVERY == 0:
                    t0 = time.perf_counter()
                    probes[i] = files.probe()
                    probe_time += time.perf_counter() - t0
                before = len(facade.embedvault._load_vectors(AGENT))
                t0 = time.perf_counter()
                answer = facade.index_file(AGENT, path)
                per_file.append(time.perf_counter() - t0)
                assert answer["status"] == "ok", answer
                new_vectors.append(len(facade.embedvault._load_vectors(AGENT)) - before)
            probes[n] = files.probe()
            our_io = host_io = our_writes = 0.0
            for i, count in enumerate(new_vectors):
                ours, host = interpolate(probes, i)
                rewrites = 1 if count else 0  # the builder stores a file's new vectors in one write
                our_io += index_io(ours, rewrites)
                our_writes += index_writes(ours, rewrites)
                host_io += index_io(host, rewrites)
            index_total = sum(per_file)

            changed = rng.sample(range(n), CHANGED_FILES)
            for i in changed:
                text = (workdir / paths[i]).read_text().split("\n\n")
                text[0] = function_text(random.Random(i), i, 0, variant=1)
                (workdir / paths[i]).write_text("\n\n".join(text))
            t0 = time.perf_counter()
            for i in changed:
                answer = facade.delta_update(AGENT, paths[i])
                assert answer["status"] == "delta_applied" and answer["chunks_added"] == 1, answer
            delta_total = time.perf_counter() - t0
            ours, host = probes[n]
            # each delta: one load of the contexts by the facade, one vectors.json rewrite for the
            # removed chunk, then the builder's store (load, save, index save) and one rewrite for the new chunk
            delta_our_io = CHANGED_FILES * (index_io(ours, 2) + ours["contexts_load"])
            delta_our_writes = CHANGED_FILES * index_writes(ours, 2)
            delta_host_io = CHANGED_FILES * (index_io(host, 2) + host["contexts_load"])

            queries = [f"{rng.choice(WORDS)} {rng.choice(WORDS)} handling" for _ in range(SEARCHES - 2)]
            queries += [f"where is {paths[0].rsplit('/', 1)[1]}", "summary overview"]
            t0 = time.perf_counter()
            for q in queries:
                facade.search_codebase(AGENT, q, top_k=5)
            search_total = time.perf_counter() - t0
            search_our_io = SEARCHES * ours["search_load"]
            search_host_io = SEARCHES * host["search_load"]
            vector_bytes = files.vectors_path.stat().st_size
            raw = files.vectors_path.read_bytes()
            scratch = files.vectors_path.with_name("raw-write.tmp")

            def write_bytes():
                with open(scratch, "wb") as fh:
                    fh.write(raw)
                os.replace(scratch, files.vectors_path.with_name("raw-write.json"))

            raw_write = best(write_bytes)
        finally:
            os.chdir(old_cwd)
    embedding.reset_embedding_client()
    return {
        "index": (index_total, our_io, host_io, our_writes),
        "delta": (delta_total, delta_our_io, delta_host_io, delta_our_writes),
        "search": (search_total, search_our_io, search_host_io, 0.0),
        "per_file": per_file,
        "vector_bytes": vector_bytes,
        "rewrite": (probes[n][0]["vectors_save"], raw_write),
        "vectors": sum(new_vectors),
    }


def main():
    with EmbeddingService(dimension=384) as svc, tempfile.TemporaryDirectory() as catmp:
        ca_file = svc.ca_pem(pathlib.Path(catmp) / "ca.pem")
        saved = {k: os.environ.get(k) for k in ("REMOTE_EMBEDDING_URL", "REMOTE_EMBEDDING_DIMENSION", "SSL_CERT_FILE")}
        try:
            # the embedding client's line per batch (one per indexed file) would drown the figures
            with stderr_without("[Embedding] Batch embedding "):
                results = {n: run(n, svc, ca_file) for n in SIZES}
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v

    print(f"ctxfacade: {FUNCTIONS_PER_FILE} chunks per file, 384-dimension loopback embeddings; times in s")
    print(f"{'phase':<8}{'files':>6}{'ours':>9}{'host json':>11}{'ratio':>8}{'files/s':>9}{'file work':>11}"
          f"{'writing':>9}")
    for n, r in results.items():
        for phase, count in (("index", n), ("delta", CHANGED_FILES), ("search", SEARCHES)):
            ours, our_io, host_io, writes = r[phase]
            baseline = max(ours - our_io, 0.0) + host_io
            rate = f"{count / ours:>9.1f}" if phase != "search" else f"{'':>9}"
            print(f"{phase:<8}{n:>6}{ours:>9.2f}{baseline:>11.2f}{baseline / ours:>7.2f}x{rate}"
                  f"{our_io / ours:>10.0%}{writes / ours:>9.0%}")
        print(f"{'':<8}{'':>6}  {r['vectors']} vectors, vectors.json {r['vector_bytes'] / 1e6:.1f} MB at the end;"
              f" one rewrite {r['rewrite'][0] * 1e3:.1f} ms, writing its bytes alone {r['rewrite'][1] * 1e3:.1f} ms")
    print("index cost per file (ms) by files already cached:")
    large = results[SIZES[-1]]["per_file"]
    step = 50
    for start in range(0, len(large), step):
        part = large[start:start + step]
        print(f"  {start:>4}-{start + len(part) - 1:<4} {sum(part) / len(part) * 1e3:8.2f}")
    first, late = (sum(large[a:b]) / len(large[a:b]) for a, b in ((0, 50), (250, 300)))
    print(f"index cost per file: {first * 1e3:.2f} ms at 0-49 cached files, {late * 1e3:.2f} ms at 250-299 "
          f"({late / first:.2f}x)")
    small_avg = sum(results[SIZES[0]]["per_file"]) / SIZES[0]
    large_avg = sum(large) / len(large)
    print(f"average per file: {small_avg * 1e3:.2f} ms at {SIZES[0]} files, {large_avg * 1e3:.2f} ms at {SIZES[-1]} "
          f"files ({large_avg / small_avg:.2f}x for {SIZES[-1] / SIZES[0]:.0f}x the files)")


if __name__ == "__main__":
    main()
