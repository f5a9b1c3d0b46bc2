"""Memory DAG: commits, history and the object work, against the host's json, hashlib and zlib.

Commits 1,000 memories in batches of 10 for one agent, then times `log`, `export_state` and
`search`, and how commit time grows with the agent's history. The objects that run produced are
then written and read again, side by side: by the store, and by the same steps done with the
host's json, hashlib and zlib (one atomic file per object, as the store writes them).
"""
import hashlib
import json
import os
import shutil
import tempfile
import time
import zlib

from tollmark_mcp.cairn.blobvault import BlobVault, CognitiveTree, MemoryBlob, MemoryCommit, MemoryDAG

MEMORIES, BATCH, REPEATS = 1000, 10, 3


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def best(fn, setup=lambda: None):
    times = []
    for _ in range(REPEATS):
        arg = setup()
        times.append(timed(lambda: fn(arg))[0])
    return min(times)


# ---- host-library path: the same object files, written and read with json, hashlib and zlib ----
def host_store(root, record):
    text = json.dumps(record.to_dict(), sort_keys=True)
    sha = hashlib.sha256(text.encode("utf-8")).hexdigest()
    path = os.path.join(root, sha[:2], sha[2:])
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(zlib.compress(text.encode("utf-8")))
        os.replace(tmp, path)
    return sha


def host_read(root, sha):
    with open(os.path.join(root, sha[:2], sha[2:]), "rb") as f:
        return json.loads(zlib.decompress(f.read()).decode("utf-8"))


def main():
    work = tempfile.mkdtemp(prefix="bench_blobvault_")
    try:
        dag = MemoryDAG(os.path.join(work, "dag"))
        dag.set_agent("bench-agent")
        commit_times = []
        total_start = time.perf_counter()
        for batch in range(MEMORIES // BATCH):
            for i in range(BATCH):
                n = batch * BATCH + i
                dag.add(f"memory {n}: the agent noted fact number {n} about tea and code",
                        memory_type=("episodic", "semantic")[n % 2], importance=(n % 10) / 10,
                        tags=[f"t{n % 7}"], keywords=["tea", f"k{n}"], metadata={"n": n, "src": "bench"})
            commit_times.append(timed(lambda: dag.commit(f"batch {batch}"))[0])
        total = time.perf_counter() - total_start
        t_log, log = timed(lambda: dag.log(limit=MEMORIES))
        t_export, exported = timed(dag.export_state)
        t_search, hits = timed(lambda: dag.search("tea", limit=20))

        print(f"workload: {MEMORIES} memories, {len(commit_times)} commits of {BATCH}; total {total * 1e3:.0f} ms")
        print(f"{'operation':<34}{'ms':>10}")
        print(f"{'log (all ' + str(len(log)) + ' commits)':<34}{t_log * 1e3:>10.2f}")
        print(f"{'export_state (' + str(exported['memory_count']) + ' memories)':<34}{t_export * 1e3:>10.2f}")
        print(f"{'search (' + str(len(hits)) + ' hits of 1000 scanned)':<34}{t_search * 1e3:>10.2f}")
        print("commit time against history length (entries already in the agent's tree):")
        print(f"{'history':>12}{'ms/commit':>12}")
        for lo in (0, 250, 500, 750, 900):
            window = commit_times[lo // BATCH:lo // BATCH + 10]
            print(f"{f'{lo}-{lo + 100}':>12}{sum(window) / len(window) * 1e3:>12.3f}")

        # The objects that run produced, rebuilt as records.
        store = dag.store
        trees, commits, blobs = [], [], []
        for rec in log:
            c = store.get_commit(rec["sha"])
            commits.append(c)
            trees.append(store.get_tree(c.tree_sha))
        for e in trees[0].entries:
            blobs.append(store.get_blob(e.sha))
        records = blobs + trees + commits
        shas = [r.sha for r in records]
        raw_bytes = sum(len(json.dumps(r.to_dict(), sort_keys=True)) for r in records)

        def fresh(name):
            def make():
                path = os.path.join(work, f"{name}-{time.perf_counter_ns()}")
                return path
            return make

        def native_write(root):
            s = BlobVault(root)
            for r in records:
                s.store_blob(r)

        def host_write(root):
            objects = os.path.join(root, "objects")
            for r in records:
                host_store(objects, r)

        read_store = BlobVault(os.path.join(work, "read"))
        for r in records:
            read_store.store_blob(r)
        read_root = read_store.objects_path

        rows = [
            ("ids (canonical text + SHA-256)",
             best(lambda _: [r.sha for r in records]),
             best(lambda _: [hashlib.sha256(json.dumps(r.to_dict(), sort_keys=True).encode()).hexdigest()
                             for r in records])),
            ("store (id, zlib, atomic file)", best(native_write, fresh("n")), best(host_write, fresh("h"))),
            ("read_object (file, zlib, JSON)",
             best(lambda _: [read_store.read_object(s) for s in shas]),
             best(lambda _: [host_read(read_root, s) for s in shas])),
        ]
        print(f"object work: {len(blobs)} blobs, {len(trees)} trees, {len(commits)} commits, "
              f"{raw_bytes / 1e6:.1f} MB canonical text (best of {REPEATS})")
        print(f"{'step':<34}{'store ms':>10}{'host ms':>10}{'speed-up':>10}")
        total_native = total_host = 0.0
        for name, native, hosted in rows:
            if not name.startswith("ids"):
                total_native += native
                total_host += hosted
            print(f"{name:<34}{native * 1e3:>10.1f}{hosted * 1e3:>10.1f}{hosted / native:>9.2f}x")
        print(f"{'write + read':<34}{total_native * 1e3:>10.1f}{total_host * 1e3:>10.1f}"
              f"{total_host / total_native:>9.2f}x")
        texts = [json.dumps(r.to_dict(), sort_keys=True).encode() for r in records]
        packed = [zlib.compress(t) for t in texts]
        deflate = best(lambda _: [zlib.compress(t) for t in texts])
        inflate = best(lambda _: [zlib.decompress(p) for p in packed])
        print(f"of which zlib level 6 deflate {deflate * 1e3:.1f} ms and inflate {inflate * 1e3:.1f} ms, "
              f"the same library and format on both sides")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
