"""Hybrid chunk retriever: one search over an agent with N cached chunks of 384 dimensions
(N = 1,000, 10,000 and 50,000; 10 chunks per file).

Side by side, in ms per search (best of a few runs):
- ours: CtxSeeker.search on the package's store, whose parsed file contexts stay cached between
  searches (the store's read cache);
- ours, changed: ours on the first search after the agent's file changed on disk (its times moved
  on), so the store parses it again and the retriever walks every chunk again;
- ours, own copy: the same search through a store object of another kind, so the retriever asks
  _load_agent_data, which hands out a new copy of the agent's file contexts on every search;
- host: a plain Python program doing the same search (the model in tests/coding/retriever), which
  reads file_contexts.json with the host's json on every search, as the store's loader does.
The query vector costs nothing in any column (a client answering a ready list, as a warm cache
does), and the chunk vectors come from an in-memory map (as the vault's cache hands them out).
Ratio is host / ours; growth is the time at N over the time at 1,000, per 1,000 chunks.
"""
import hashlib
import os
import pathlib
import random
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "coding" / "retriever"))

from tollmark_mcp.cairn_coding import ctxcache, ctxseeker  # noqa: E402

import seeker_model  # noqa: E402
from benchutil import best_ms  # noqa: E402

DIM = 384
SIZES = (1000, 10000, 50000)
CHUNKS_PER_FILE = 10
AGENT = "bench-agent"
WORDS = ["user", "order", "cache", "token", "session", "index", "vector", "parse", "load", "save", "query",
         "store", "fetch", "build", "chunk", "context", "symbol", "report", "agent", "file", "auth", "config"]
QUERIES = ["parse the user session token", "where is cache_fetch called", "how does token refresh work with redis",
           "line 120 buildIndex", "/api/users handler"]


class Client:
    def __init__(self, vector):
        self.vector = vector

    def embed(self, text):
        return self.vector


class Vault:
    def __init__(self, vectors, client):
        self.vectors = vectors
        self.embedding_client = client

    def _load_vectors(self, agent_id):
        return self.vectors


class ParsingStore(ctxcache.CodingContextStore):
    """A store of another kind: the retriever asks its _load_agent_data, which hands out a copy."""


def make_contexts(rng, n_chunks):
    contexts, vectors = [], {}
    for f in range(n_chunks // CHUNKS_PER_FILE):
        chunks, line = [], 1
        for c in range(CHUNKS_PER_FILE):
            name = f"{rng.choice(WORDS)}_{rng.choice(WORDS)}_{f}_{c}"
            if c % 3 == 0:
                name = f"{rng.choice(WORDS).capitalize()}Store.{rng.choice(WORDS)}"
            body = "\n".join(f"line:{line + 2 + i}     {rng.choice(WORDS)}_{i} = {rng.choice(WORDS)}"
                             f"(self.{rng.choice(WORDS)}, {i})" for i in range(12))
            content = f"def {name}(self):\n    \"\"\"{rng.choice(WORDS)} the {rng.choice(WORDS)}.\"\"\"\n{body}\n"
            end = line + content.count("\n")
            hid = hashlib.sha256(f"{f}/{c}".encode()).hexdigest()
            chunks.append({"hash_id": hid, "name": name, "type": rng.choice(["function", "method", "class"]),
                           "start_line": line, "end_line": end, "content": content,
                           "summary": f"{rng.choice(WORDS).capitalize()} the {rng.choice(WORDS)} for {name}",
                           "keywords": [name] + rng.sample(WORDS, 3), "token_count": len(content) // 4,
                           "language": "python"})
            vectors[hid] = [rng.uniform(-1.0, 1.0) for _ in range(DIM)]
            line = end + 1
        contexts.append({"file_path": f"src/pkg_{f % 50}/mod_{f}.py", "chunks": chunks, "language": "python"})
    return contexts, vectors


def touch(path):
    st = path.stat()
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))



def run_size(n, rng, workdir):
    contexts, vectors = make_contexts(rng, n)
    qvec = [rng.uniform(-1.0, 1.0) for _ in range(DIM)]
    root = str(workdir / f"root{n}")
    store = ctxcache.CodingContextStore(root_path=root)
    store._save_agent_data(AGENT, "file_contexts", contexts)
    del contexts
    path = store._get_agent_path(AGENT) / "file_contexts.json"
    seeker = ctxseeker.CtxSeeker(store, Vault(vectors, Client(qvec)))
    parsing = ctxseeker.CtxSeeker(ParsingStore(root_path=root), Vault(vectors, Client(qvec)))
    repeat = 5 if n <= 10000 else 2
    host_repeat = 2 if n <= 10000 else 1
    rows = []
    for q in QUERIES:
        ours_out = seeker.search(AGENT, q)
        host_out = seeker_model.search_from_file(path, q, qvec, vectors)
        assert ours_out == host_out, q
        ours = best_ms(lambda: seeker.search(AGENT, q), repeat)
        changed = best_ms(lambda: touch(path) or seeker.search(AGENT, q), 1)
        ours_parsing = best_ms(lambda: parsing.search(AGENT, q), max(1, repeat // 2))
        host = best_ms(lambda: seeker_model.search_from_file(path, q, qvec, vectors), host_repeat)
        rows.append((q, ours, ours_parsing, host, changed))
    return rows


def main():
    sizes = tuple(int(a) for a in sys.argv[1:] if a.isdigit()) or SIZES  # sizes may be given for a shorter run
    rng = random.Random(1)
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for n in sizes:
            results[n] = run_size(n, rng, pathlib.Path(tmp))
    print(f"Hybrid search over one agent, {DIM}-dimension vectors; times in ms per search")
    print(f"{'chunks':>7} {'query':<40} {'ours':>9} {'ours,changed':>13} {'ours,copy':>11} {'host':>10} {'ratio':>7}"
          f" {'ratio,changed':>14} {'ratio,copy':>11}")
    for n, rows in results.items():
        for q, ours, parse, host, changed in rows:
            print(f"{n:>7} {q:<40} {ours:>9.1f} {changed:>13.1f} {parse:>11.1f} {host:>10.1f} {host / ours:>6.1f}x"
                  f" {host / changed:>13.1f}x {host / parse:>10.1f}x")
    print()
    print("Growth per 1,000 chunks (mean over the queries, relative to 1,000 chunks):")
    base = {col: sum(r[col] for r in results[sizes[0]]) / len(QUERIES) for col in (1, 2, 3)}
    for n in sizes:
        means = [sum(r[col] for r in results[n]) / len(QUERIES) for col in (1, 2, 3)]
        per = [m / base[col] / (n / sizes[0]) for m, col in zip(means, (1, 2, 3))]
        print(f"{n:>7} chunks: ours {per[0]:.2f}, ours own copy {per[1]:.2f}, host {per[2]:.2f}")


if __name__ == "__main__":
    main()
