"""Shared JSON codec against the host's json module (and orjson for speed only), side by side.

The document is shaped like one agent's file-context list in the coding store: a dict from file
path to a file-context record with ten chunk records each (code text with quotes, newlines and
some non-ASCII, keyword lists, hashes, line numbers, a few floats, a compact skeleton held as JSON
text). It is sized to about 5 MB and 50 MB of indent-2 JSON. For each size: the indent-2 write the
coding root uses, the one-line write, and reading the indent-2 text back. orjson writes its own
format (no blanks in one-line output, non-ASCII as UTF-8), so its column is a speed mark only.

A second table reads smaller documents of the same shape (about 10 KB, 100 KB, 500 KB and 1 MB,
the sizes of most agent files and memory objects) many times over: time per read, the best of a
few rounds.
"""
import hashlib
import json
import random
import time

import orjson

from tollmark_mcp._testing._commoncheck import json_dumps, json_loads

TARGETS_MB = (5, 50)
REPEATS = 3
READ_TARGETS_KB = (10, 100, 500, 1000)
READ_BYTES_PER_ROUND = 20e6  # each round reads about this much text, so a small document is read often
READ_ROUNDS = 5

CODE_LINES = [
    'def handle_{n}(request, *, retries=3):',
    '    """Fetch the record and merge it into the cache \u2014 see \u00abnotes\u00bb."""',
    '    payload = {{"id": request.id, "name": "caf\u00e9 {n}", "path": \'/tmp/x\\\\y\'}}',
    '    if not payload["name"].startswith("\u2713"):',
    '        raise ValueError(f"bad name: {{payload[\'name\']!r}}\\n")',
    '    for i in range(retries):\t# tab-indented comment',
    '        result = client.call("ep_{n}", payload, timeout=2.5)',
    '    return merge(result, cache.get(request.id) or {{}})',
]


def hex64(seed):
    return hashlib.sha256(str(seed).encode()).hexdigest()


def chunk(rng, file_no, k):
    n = file_no * 10 + k
    start = k * 25 + 1
    lines = [line.format(n=n) for line in rng.sample(CODE_LINES, 6)]
    return {
        "hash_id": hex64(("chunk", n)),
        "name": f"handle_{n}",
        "type": rng.choice(["function", "method", "class"]),
        "start_line": start,
        "end_line": start + 24,
        "content": "\n".join(lines),
        "summary": f"Handles request kind {n}: fetches, validates and merges the record (\u00e9t\u00e9 path).",
        "keywords": [f"handle_{n}", "request", "payload", "cache", rng.choice(["merge", "fetch", "retry"])],
        "token_count": rng.randint(40, 400),
        "calls": ["client.call", "merge", "cache.get", f"helper_{n % 17}"],
        "parameters": ["request", "retries"],
        "complexity": round(rng.random() * 10, 3),
    }


def file_record(rng, file_no):
    path = f"/repo/src/pkg{file_no % 13}/mod_{file_no}.py"
    chunks = [chunk(rng, file_no, k) for k in range(10)]
    skeleton = {"file": path, "symbols": [{"name": c["name"], "line": c["start_line"], "kind": c["type"]}
                                          for c in chunks]}
    return path, {
        "file_path": path,
        "file_name": f"mod_{file_no}.py",
        "language": "python",
        "chunks": chunks,
        "content_hash": hex64(("file", file_no)),
        "compact_skeleton": json.dumps(skeleton),
        "token_estimate": sum(c["token_count"] for c in chunks),
        "last_accessed": f"2024-05-{file_no % 28 + 1:02d}T12:{file_no % 60:02d}:07.{file_no % 999999:06d}",
        "access_count": rng.randint(0, 500),
        "created_at": f"2024-04-{file_no % 28 + 1:02d}T08:15:00",
        "relevance": rng.random(),
        "freshness_score": rng.random() * 100,
    }


def document(megabytes):
    rng = random.Random(megabytes)
    per_file = len(json.dumps(dict([file_record(rng, 0)]), indent=2))
    count = max(1, int(megabytes * 1e6 / per_file))
    return dict(file_record(rng, i) for i in range(count))


def best(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def per_read(fn, reads):
    """Seconds per call of fn(): the best of READ_ROUNDS rounds of `reads` calls, each result
    dropped before the next call, as a reader that handles one document at a time does."""

    def round_of_reads():
        for _ in range(reads):
            fn()

    return best(round_of_reads, READ_ROUNDS) / reads


def read_table():
    print(f"{'size':>8} {'step':<15}{'host ms':>10}{'ours ms':>10}{'orjson ms':>11}{'host/ours':>11}"
          f"{'ours MB/s':>11}")
    for target in READ_TARGETS_KB:
        text = json.dumps(document(target / 1000), indent=2)
        assert json_loads(text) == json.loads(text)
        reads = max(1, int(READ_BYTES_PER_ROUND / len(text)))
        t_host, t_ours, t_other = (per_read(lambda: fn(text), reads) for fn in (json.loads, json_loads, orjson.loads))
        print(f"{f'{len(text) / 1e3:.0f} KB':>8} {'read':<15}{t_host * 1e3:>10.3f}{t_ours * 1e3:>10.3f}"
              f"{t_other * 1e3:>11.3f}{t_host / t_ours:>10.2f}x{len(text) / 1e6 / t_ours:>11.0f}")


def large_table():
    print(f"{'size':>8} {'step':<15}{'host ms':>10}{'ours ms':>10}{'orjson ms':>11}{'host/ours':>11}"
          f"{'ours MB/s':>11}")
    for target in TARGETS_MB:
        doc = document(target)
        text = json.dumps(doc, indent=2)
        assert json_dumps(doc, 2) == text and json_dumps(doc) == json.dumps(doc)
        assert json_loads(text) == doc
        mb = len(text) / 1e6
        rows = [
            ("write indent 2", lambda: json.dumps(doc, indent=2), lambda: json_dumps(doc, 2),
             lambda: orjson.dumps(doc, option=orjson.OPT_INDENT_2)),
            ("write one line", lambda: json.dumps(doc), lambda: json_dumps(doc), lambda: orjson.dumps(doc)),
            ("read", lambda: json.loads(text), lambda: json_loads(text), lambda: orjson.loads(text)),
        ]
        for step, host, ours, other in rows:
            t_host, t_ours, t_other = best(host), best(ours), best(other)
            print(f"{f'{mb:.1f} MB':>8} {step:<15}{t_host * 1e3:>10.1f}{t_ours * 1e3:>10.1f}"
                  f"{t_other * 1e3:>11.1f}{t_host / t_ours:>10.2f}x{mb / t_ours:>11.0f}")


def main():
    large_table()
    print()
    read_table()


if __name__ == "__main__":
    main()
