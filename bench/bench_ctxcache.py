"""Coding context store: cost of the main operations on an agent with many cached files.

An agent holds N cached files of 10 chunks each (N = 200 and 2,000). Three tables, times in ms:

1. Read-only operations. Our time, and the time of the same operation with the host's json
   module doing its file reads (the rest as built: baseline = ours - our file work + the host's
   file work). Our file work is reading the parsed list the store keeps (_shared_agent_data). The
   ratio is baseline / ours; growth is our time at 2,000 files over our time at 200. The changing
   operations are in table 4.
2. get_file_imports called once for every cached file, as a check over all files does. Ours, the
   same calls when every call parses the file (as each call did before the store kept parsed
   files; measured on a sample of calls, each after the file's times changed, and scaled to N
   calls), and the host-json version (ours plus one host parse per call). Growth from 200 to
   2,000 files is 10x when the cost is linear in the number of files.
3. _load_agent_data: the caller's own copy of the list, against parsing the file (our codec,
   reading a file whose times changed, and the host's json.loads of its text).
4. Writes, on agents of 400 and 1,000 files (about 5 and 13 MB), against the least file work a
   plain version does per call: json.load of the agent file, then json.dump of it with indent=2
   (default=str) to a temporary file renamed over it. store_file_chunks stores an existing file
   again; the look-up is a hit. _save_agent_data of the caller's list is set against the plain
   version's json.dump alone.
"""
import contextlib
import hashlib
import json
import os
import pathlib
import random
import tempfile
import time

from benchutil import best_ms, scratch_dir  # noqa: E402
from tollmark_mcp.cairn_coding import ctxcache

CHUNKS_PER_FILE = 10
SIZES = (200, 2000)
AGENT = "bench-agent"
WORDS = ["user", "order", "cache", "token", "session", "index", "vector", "parse", "load", "save", "query",
         "store", "fetch", "build", "chunk", "context", "symbol", "report", "agent", "file"]


def make_chunks(rng, file_no):
    chunks = []
    line = 1
    for c in range(CHUNKS_PER_FILE):
        name = f"{rng.choice(WORDS)}_{rng.choice(WORDS)}_{file_no}_{c}"
        body = "\n".join(f"    {rng.choice(WORDS)}_{i} = {rng.choice(WORDS)}(self.{rng.choice(WORDS)}, {i})"
                         for i in range(12))
        content = f"def {name}(self):\n    \"\"\"{rng.choice(WORDS)} the {rng.choice(WORDS)}.\"\"\"\n{body}\n"
        end = line + content.count("\n")
        chunks.append({
            "hash_id": hashlib.sha256(content.encode()).hexdigest(), "name": name, "type": "function",
            "start_line": line, "end_line": end, "content": content, "summary": f"Code unit: {name}",
            "keywords": [name] + rng.sample(WORDS, 3), "token_count": len(content) // 4, "language": "python",
        })
        line = end + 1
    return chunks


def populate(store, workdir, n, rng):
    """N files on disk and their contexts, written at once (as N stores would leave them)."""
    records, index = [], {}
    for i in range(n):
        chunks = make_chunks(rng, i)
        rel = f"src/mod_{i}.py"
        text = "".join(c["content"] for c in chunks)
        (workdir / rel).write_text(text)
        outline = ctxcache.ContextTreeBuilder().build(chunks, rel)
        for key in outline["index"]:
            index.setdefault(key, []).append(rel)
        now = "2026-01-01T00:00:00.000001"
        records.append({
            "file_path": rel, "file_name": f"mod_{i}.py", "compact_skeleton": json.dumps(outline),
            "chunks": chunks, "language": "python", "agent_id": AGENT, "session_id": "s",
            "last_accessed_at": now, "token_estimate": sum(c["token_count"] for c in chunks),
            "file_modified_at": now, "content_hash": hashlib.sha256(text.encode()).hexdigest(),
            "id": f"00000000-0000-4000-8000-{i:012d}", "created_at": now, "access_count": 1,
        })
    store._save_agent_data(AGENT, "file_contexts", records)
    store._global_index = index
    store._save_global_index()
    sessions = [{"session_id": f"s{i}", "agent_id": AGENT, "files_stored": [], "files_retrieved": [],
                 "tokens_stored": 10, "tokens_retrieved": 5, "cache_hits": 1, "cache_misses": 1,
                 "started_at": "2026-01-01T00:00:00", "ended_at": ""} for i in range(100)]
    store._save_agent_data(AGENT, "coding_sessions", sessions)


@contextlib.contextmanager
def populated_store(n):
    """A store of one agent with n cached files, in a scratch folder that is the working folder."""
    rng = random.Random(n)
    with tempfile.TemporaryDirectory(dir=scratch_dir()) as tmp:
        workdir = pathlib.Path(tmp)
        (workdir / "src").mkdir()
        old_cwd = os.getcwd()
        os.chdir(workdir)
        try:
            store = ctxcache.CodingContextStore(root_path=str(workdir / "root"))
            populate(store, workdir, n, rng)
            yield store, workdir
        finally:
            os.chdir(old_cwd)


def best(fn, repeat):
    """The fastest of `repeat` calls of fn(), in seconds."""
    return best_ms(fn, repeat) / 1000.0


class FileWork:
    """The agent-file reads an operation performs, done by us and by the host's json module."""

    def __init__(self, store):
        self.store = store
        folder = store._get_agent_path(AGENT)
        self.paths = {"file_contexts": folder / "file_contexts.json",
                      "coding_sessions": folder / "coding_sessions.json"}

    def ours(self, reads=()):
        for data_type in reads:
            self.store._shared_agent_data(AGENT, data_type)

    def host(self, reads=()):
        for data_type in reads:
            json.loads(self.paths[data_type].read_text(encoding="utf-8"))

    def touch(self, data_type, step):
        """Changes the file's modification time, so that the next read parses it again."""
        path = self.paths[data_type]
        st = path.stat()
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + step))


def imports_over_all_files(store, work, n, repeat):
    paths = [f"src/mod_{i}.py" for i in range(n)]
    ours = best(lambda: [store.get_file_imports(AGENT, p) for p in paths], max(1, repeat // 2))
    sample = []
    for i, p in enumerate(paths[:: max(1, n // 8)]):
        work.touch("file_contexts", i + 1)
        t0 = time.perf_counter()
        store.get_file_imports(AGENT, p)
        sample.append(time.perf_counter() - t0)
    parsing = sorted(sample)[len(sample) // 2] * n
    host_parse = best(lambda: work.host(reads=["file_contexts"]), repeat)
    return ours, parsing, ours + host_parse * n


def load_against_parsing(store, work, repeat):
    ours = best(lambda: store._load_agent_data(AGENT, "file_contexts"), repeat)
    steps = iter(range(1, 10**6))

    def parse():
        work.touch("file_contexts", next(steps))
        store._shared_agent_data(AGENT, "file_contexts")

    ours_parse = best(parse, repeat)
    host_parse = best(lambda: work.host(reads=["file_contexts"]), repeat)
    return ours, ours_parse, host_parse


WRITE_SIZES = (400, 1000)


def write_path(n, repeat):
    """Ours and the plain version's file work for the store's writes, in seconds."""
    with populated_store(n) as (store, workdir):
        path = store._get_agent_path(AGENT) / "file_contexts.json"
        temporary = path.with_name("file_contexts.json.plain")

        def plain_dump(data):
            with open(temporary, "w", encoding="utf-8") as f:
                json.dump(data, f, indent=2, default=str)
            os.replace(temporary, path)

        def plain_load_and_dump():
            with open(path, encoding="utf-8") as f:
                plain_dump(json.load(f))

        data = store._load_agent_data(AGENT, "file_contexts")
        megabytes = path.stat().st_size / 1e6
        target = f"src/mod_{n // 2}.py"
        chunks = data[n // 2]["chunks"]
        plain = best(plain_load_and_dump, repeat)
        ours = {
            "store_file_chunks": best(lambda: store.store_file_chunks(AGENT, target, chunks, "python", "s"),
                                      repeat),
            "retrieve_file_context": best(lambda: store.retrieve_file_context(AGENT, target), repeat),
            "_save_agent_data": best(lambda: store._save_agent_data(AGENT, "file_contexts", data), repeat),
        }
        plains = {"store_file_chunks": plain, "retrieve_file_context": plain,
                  "_save_agent_data": best(lambda: plain_dump(data), repeat)}
    return megabytes, {name: (ours[name], plains[name]) for name in ours}


def measure(n, repeat):
    results = {}
    with populated_store(n) as (store, workdir):
        work = FileWork(store)
        results["imports"] = imports_over_all_files(store, work, n, repeat)
        results["load"] = load_against_parsing(store, work, repeat)
        ops = {
            "find_symbol_references": (
                lambda: store.find_symbol_references(AGENT, "session"),
                dict(reads=["file_contexts"])),
            "get_detailed_cache_stats": (
                lambda: store.get_detailed_cache_stats(AGENT),
                dict(reads=["file_contexts", "coding_sessions"])),
        }
        ops_results = {}
        for name, (op, files) in ops.items():
            ours = best(op, repeat)
            our_files = best(lambda: work.ours(**files), repeat)
            host_files = best(lambda: work.host(**files), repeat)
            baseline = max(ours - our_files, 0.0) + host_files
            ops_results[name] = (ours, baseline, our_files, host_files)
        results["ops"] = ops_results
    return results


def main():
    repeat = int(os.environ.get("BENCH_REPEAT", "5"))
    by_size = {n: measure(n, repeat) for n in SIZES}
    small, large = by_size[SIZES[0]], by_size[SIZES[-1]]
    print(f"ctxcache: {CHUNKS_PER_FILE} chunks per file, best of {repeat}; times in ms")
    print(f"{'operation':<26}{'files':>6}{'ours':>10}{'host json':>11}{'ratio':>8}"
          f"{'our io':>9}{'host io':>9}{'growth':>8}")
    for name in large["ops"]:
        for n in SIZES:
            ours, baseline, our_io, host_io = by_size[n]["ops"][name]
            growth = f"{large['ops'][name][0] / small['ops'][name][0]:.1f}x" if n == SIZES[-1] else ""
            print(f"{name:<26}{n:>6}{ours * 1e3:>10.2f}{baseline * 1e3:>11.2f}{baseline / ours:>7.2f}x"
                  f"{our_io * 1e3:>9.2f}{host_io * 1e3:>9.2f}{growth:>8}")
    print()
    print("get_file_imports once per cached file (all N calls)")
    print(f"{'files':>6}{'ours':>10}{'parsing':>12}{'ratio':>9}{'host json':>12}{'ratio':>9}{'growth':>8}")
    for n in SIZES:
        ours, parsing, host = by_size[n]["imports"]
        growth = f"{ours / small['imports'][0]:.1f}x" if n == SIZES[-1] else ""
        print(f"{n:>6}{ours * 1e3:>10.2f}{parsing * 1e3:>12.1f}{parsing / ours:>8.1f}x"
              f"{host * 1e3:>12.1f}{host / ours:>8.1f}x{growth:>8}")
    print()
    print("_load_agent_data (the caller's own copy) against parsing the file")
    print(f"{'files':>6}{'ours':>10}{'our parse':>11}{'ratio':>8}{'host json':>11}{'ratio':>8}")
    for n in SIZES:
        ours, ours_parse, host_parse = by_size[n]["load"]
        print(f"{n:>6}{ours * 1e3:>10.2f}{ours_parse * 1e3:>11.2f}{ours_parse / ours:>7.2f}x"
              f"{host_parse * 1e3:>11.2f}{host_parse / ours:>7.2f}x")
    print()
    print("writes against the plain version's file work (json.load, json.dump(indent=2), rename)")
    print(f"{'operation':<26}{'files':>6}{'MB':>7}{'ours':>10}{'plain':>10}{'ratio':>8}")
    for n in WRITE_SIZES:
        megabytes, figures = write_path(n, repeat)
        for name, (ours, plain) in figures.items():
            print(f"{name:<26}{n:>6}{megabytes:>7.1f}{ours * 1e3:>10.2f}{plain * 1e3:>10.2f}{plain / ours:>7.2f}x")


if __name__ == "__main__":
    main()
