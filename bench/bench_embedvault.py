"""Memory vector vault: searches over N memories with stored 384-dimension vectors, and adds.

Side by side in one run, times in ms (best of 3), for N = 1,000 and 10,000 memories:

- ours: LocalEmbedVault with the package's embedding client (its embed answers fixed unit vectors
  here instead of asking a service);
- plain: the same operations written plainly over the host's json and numpy, step by step as the
  vault is specified: the cache holds numpy vectors, _load_vectors hands out {id: v.tolist()},
  the semantic pass makes a numpy vector of each stored list and takes the client's cosine
  (dot / (norm * norm) with numpy);
- lean: a plain version that skips the per-search list conversion (vectors kept as arrays), to
  show how much of the gap is that conversion.

Then adds: 1,000 memories added one by one with add_vector to an agent that already holds 10,000
vectors (each add rewrites the whole file). Ours per add, the plain add (sampled: it converts and
rewrites everything), and the floor of rewriting the same bytes atomically from the host
(temporary file, os.replace; ten in a row, as the adds run); the share is that floor over our time
per add. Files go to /dev/shm when it exists (BENCH_DIR overrides), so the figures are our work and
the copy into memory rather than the disk's write-back; the add loop writes about 85 GB. Growth is the time at
10,000 over the time at 1,000 (10x when linear).
"""
import hashlib
import json
import os
import random
import sys
import tempfile
import time

import pathlib

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "memory" / "vectors"))

from benchutil import best_ms, scratch_dir  # noqa: E402
from tollmark_mcp.cairn import embedding, embedvault  # noqa: E402

import embedvault_model  # noqa: E402

DIM = 384
SIZES = (1000, 10000)
ADDS = int(os.environ.get("BENCH_EMBEDVAULT_ADDS", "1000"))
PLAIN_ADDS = 3
WORDS = ("coffee tea morning meeting project deadline python rust garden music travel paris berlin "
         "doctor dentist birthday gift family budget report review launch bug fix test deploy").split()


def unit_vector(text):
    seed = int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "little")
    v = np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)
    return v / np.linalg.norm(v)


def make_client():
    client = embedding.RemoteEmbeddingClient(api_url="https://127.0.0.1:9/embed", timeout=1,
                                             cache_embeddings=False, dimension=DIM)
    client.embed = unit_vector
    return client


def make_memories(rng, n):
    mems = []
    for i in range(n):
        words = rng.sample(WORDS, 6)
        mems.append({"id": f"mem-{i}", "content": " ".join(words), "lossless_restatement": " ".join(words[:4]),
                     "memory_type": "fact", "keywords": words[:2], "topic": words[2], "persons": ["Ann Lee"],
                     "importance": rng.choice([0.2, 0.5, 0.9]), "metadata": {}, "created_at": "2026-01-01T00:00:00"})
    return mems


def cosine(a, b):
    na, nb = float(np.linalg.norm(a)), float(np.linalg.norm(b))
    if na == 0 or nb == 0:
        return 0.0
    return float(np.dot(a, b)) / (na * nb)


class PlainVault:
    """The vault's operations written plainly in the host's language."""

    def __init__(self, root, client, lean=False):
        self.root, self.client, self.lean, self._cache = root, client, lean, {}

    def _path(self, agent_id):
        return os.path.join(self.root, "agents", agent_id, "vectors.json")

    def _vectors(self, agent_id):
        if agent_id not in self._cache:
            self._load_vectors(agent_id)
        return self._cache.get(agent_id, {})

    def _load_vectors(self, agent_id):
        if agent_id in self._cache:
            return {k: v.tolist() for k, v in self._cache[agent_id].items()}
        with open(self._path(agent_id), encoding="utf-8") as f:
            data = json.load(f)
        self._cache[agent_id] = {k: np.array(v, dtype=np.float32) for k, v in data.items()}
        return data

    def _save_vectors(self, agent_id, vectors):
        os.makedirs(os.path.dirname(self._path(agent_id)), exist_ok=True)
        with open(self._path(agent_id), "w", encoding="utf-8") as f:
            json.dump(vectors, f)
        self._cache[agent_id] = {k: np.array(v, dtype=np.float32) for k, v in vectors.items()}

    def add_vector(self, agent_id, entry_id, text):
        vec = self.client.embed(text).tolist()
        vectors = self._load_vectors(agent_id)
        vectors[entry_id] = vec
        self._save_vectors(agent_id, vectors)
        return vec

    def semantic_search(self, agent_id, query, memories, top_k=5, threshold=0.0):
        if not memories:
            return []
        q = self.client.embed(query)
        stored = self._vectors(agent_id) if self.lean else self._load_vectors(agent_id)
        results = []
        for m in memories:
            mid = m.get("id")
            if not mid or mid not in stored:
                continue
            vec = stored[mid] if self.lean else np.array(stored[mid], dtype=np.float32)
            s = cosine(q, vec)
            if s >= threshold:
                r = {**m}
                r["semantic_score"] = float(s)
                results.append(r)
        results.sort(key=lambda r: r["semantic_score"], reverse=True)
        return results[:top_k]

    # Keyword and hybrid search are the plain model the tests check the vault against.
    def keyword_search(self, query, memories, top_k=5):
        return embedvault_model.keyword(query, memories, top_k)

    def hybrid_search(self, agent_id, query, memories, top_k=5, semantic_weight=0.6, keyword_weight=0.4,
                      threshold=0.0):
        return embedvault_model.hybrid(self, agent_id, query, memories, top_k, semantic_weight, keyword_weight,
                                       threshold)




def searches(n, rng, workdir, client):
    root = os.path.join(workdir, f"root{n}")
    mems = make_memories(rng, n)
    ours = embedvault.LocalEmbedVault(root_path=root, embedding_client=client, auto_embed=False)
    ours._save_vectors("agent", {m["id"]: unit_vector(m["content"]).tolist() for m in mems})
    ours._load_vectors("agent")
    plain = PlainVault(root, client)
    lean = PlainVault(root, client, lean=True)
    plain._load_vectors("agent")
    lean._load_vectors("agent")
    query = "coffee meeting with the project team"
    assert ours.semantic_search("agent", query, mems, 10) == plain.semantic_search("agent", query, mems, 10)
    assert ours.hybrid_search("agent", query, mems, 10) == plain.hybrid_search("agent", query, mems, 10)
    assert ours.keyword_search(query, mems, 10) == plain.keyword_search(query, mems, 10)
    row = {}
    for name, call in (("semantic", lambda v: v.semantic_search("agent", query, mems, 10)),
                       ("hybrid", lambda v: v.hybrid_search("agent", query, mems, 10)),
                       ("keyword", lambda v: v.keyword_search(query, mems, 10))):
        row[name] = (best_ms(lambda: call(ours)), best_ms(lambda: call(plain)), best_ms(lambda: call(lean)))
    return row


def adds(workdir, client, rng):
    root = os.path.join(workdir, "adds")
    ours = embedvault.LocalEmbedVault(root_path=root, embedding_client=client)
    ours._save_vectors("agent", {f"mem-{i}": unit_vector(f"old {i}").tolist() for i in range(10000)})
    ours._load_vectors("agent")
    t = time.perf_counter()
    for i in range(ADDS):
        ours.add_vector("agent", f"new-{i}", f"new memory {i} {rng.choice(WORDS)}")
    per_add = (time.perf_counter() - t) * 1000 / ADDS
    path = str(ours._get_vectors_path("agent"))
    with open(path, "rb") as f:
        data = f.read()

    def atomic():
        for _ in range(10):  # sustained, as the adds are
            tmp = os.path.join(workdir, "floor.tmp")
            with open(tmp, "wb") as f:
                f.write(data)
            os.replace(tmp, os.path.join(workdir, "floor.json"))

    floor = best_ms(atomic) / 10
    plain = PlainVault(root, client)
    plain._load_vectors("agent")
    t = time.perf_counter()
    for i in range(PLAIN_ADDS):
        plain.add_vector("agent", f"plain-{i}", f"plain memory {i}")
    plain_add = (time.perf_counter() - t) * 1000 / PLAIN_ADDS
    return per_add, plain_add, floor, len(data) / 1e6


def main():
    rng = random.Random(11)
    client = make_client()
    with tempfile.TemporaryDirectory(dir=scratch_dir()) as workdir:
        rows = {n: searches(n, rng, workdir, client) for n in SIZES}
        print(f"{'memories':>8} {'search':>9} | {'ours':>8} {'plain':>8} {'ratio':>6} | {'lean':>8} {'ratio':>6}")
        for n, row in rows.items():
            for name, (ours, plain, lean) in row.items():
                print(f"{n:>8} {name:>9} | {ours:>8.1f} {plain:>8.1f} {plain / ours:>5.1f}x | {lean:>8.1f}"
                      f" {lean / ours:>5.1f}x")
        small, large = rows[SIZES[0]], rows[SIZES[-1]]
        print("growth 1,000 -> 10,000 (ours): " + ", ".join(
            f"{name} {large[name][0] / small[name][0]:.1f}x" for name in small))
        per_add, plain_add, floor, mb = adds(workdir, client, rng)
        print(f"add_vector onto 10,000 vectors ({ADDS} adds, file {mb:.1f} MB): ours {per_add:.1f} ms/add, "
              f"plain {plain_add:.1f} ms/add ({plain_add / per_add:.1f}x), atomic rewrite of the bytes "
              f"{floor:.1f} ms, share spent writing {floor / per_add:.0%}")


if __name__ == "__main__":
    sys.stderr = open(os.devnull, "w")  # the client's settings lines
    main()
