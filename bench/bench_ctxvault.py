"""Chunk vector vault: saving, loading and adding to an agent's vectors.json, 384-dimension vectors.

Side by side in one run, times in ms:

1. Save of N vectors (N = 1,000 and 10,000): ours the first time (every vector serialised), ours
   again (unchanged vectors reuse their text), and the host's json.dump of the same map to a file.
2. Load of the same file into a new vault: ours against the host's json.load.
3. add_vector_raw one by one to an agent that already holds N vectors (each add rewrites the
   whole file): ours per add, against two floors for one whole-file rewrite of the same bytes by
   the host: written in place (open, write, close) and written atomically as ours is (temporary
   file in the folder, then os.replace; as many in a row as the adds). The share is the atomic
   floor over our time per add.
Files go to /dev/shm when it exists (BENCH_DIR overrides): the figures are our work and the copy
into memory, not the disk's write-back.
Growth is the time at 10,000 over the time at 1,000 (10x when linear).
"""
import json
import os
import random
import tempfile
import time

from benchutil import best_ms, scratch_dir  # noqa: E402
from tollmark_mcp.cairn_coding import ctxvault

DIM = 384
SIZES = (1000, 10000)
ADDS = 20


def vector(rng):
    # 32-bit components widened to double, as the embedding client hands them out.
    import struct
    return [struct.unpack("f", struct.pack("f", rng.uniform(-1, 1)))[0] for _ in range(DIM)]




def run(n, rng, workdir):
    vectors = {f"{i:064x}": vector(rng) for i in range(n)}
    root = os.path.join(workdir, f"root{n}")
    vault = ctxvault.CtxVault(root_path=root, embedding_client=object())
    t = time.perf_counter()
    vault._save_vectors("agent", vectors)
    first = (time.perf_counter() - t) * 1000
    again = best_ms(lambda: vault._save_vectors("agent", vectors))
    host_path = os.path.join(workdir, f"host{n}.json")

    def host_save():
        with open(host_path, "w", encoding="utf-8") as f:
            json.dump(vectors, f)

    host = best_ms(host_save)
    path = vault._get_vectors_path("agent")
    ours_load = best_ms(lambda: ctxvault.CtxVault(root_path=root, embedding_client=object())._load_vectors("agent"))

    def host_load():
        with open(path, encoding="utf-8") as f:
            json.load(f)

    host_load_ms = best_ms(host_load)

    extra = [vector(rng) for _ in range(ADDS)]
    t = time.perf_counter()
    for i, v in enumerate(extra):
        vault.add_vector_raw("agent", f"new{i}", v)
    per_add = (time.perf_counter() - t) * 1000 / ADDS
    data = path.read_bytes()

    def plain_write():
        with open(host_path, "wb") as f:
            f.write(data)

    in_place = best_ms(plain_write)

    def atomic_write():
        for _ in range(ADDS):  # sustained, as the adds are
            tmp = host_path + ".tmp"
            with open(tmp, "wb") as f:
                f.write(data)
            os.replace(tmp, host_path)

    floor = best_ms(atomic_write, 1) / ADDS
    return {"in_place": in_place, "first": first, "again": again, "host": host, "load": ours_load, "host_load": host_load_ms,
            "add": per_add, "floor": floor, "mb": len(data) / 1e6}


def main():
    rng = random.Random(7)
    with tempfile.TemporaryDirectory(dir=scratch_dir()) as workdir:
        rows = {n: run(n, rng, workdir) for n in SIZES}
    print(f"{'vectors':>8} {'file MB':>8} | {'save 1st':>9} {'save again':>10} {'host dump':>9} {'ratio':>6} |"
          f" {'load':>7} {'host load':>9} {'ratio':>6} | {'ms/add':>7} {'in place':>8} {'atomic':>7} {'share':>6}")
    for n, r in rows.items():
        print(f"{n:>8} {r['mb']:>8.1f} | {r['first']:>9.1f} {r['again']:>10.1f} {r['host']:>9.1f}"
              f" {r['host'] / r['again']:>5.1f}x | {r['load']:>7.1f} {r['host_load']:>9.1f}"
              f" {r['host_load'] / r['load']:>5.1f}x | {r['add']:>7.1f} {r['in_place']:>8.1f} {r['floor']:>7.1f}"
              f" {r['floor'] / r['add']:>6.0%}")
    small, large = rows[SIZES[0]], rows[SIZES[-1]]
    print(f"growth 1,000 -> 10,000: save again {large['again'] / small['again']:.1f}x, load "
          f"{large['load'] / small['load']:.1f}x, add {large['add'] / small['add']:.1f}x")


if __name__ == "__main__":
    main()
