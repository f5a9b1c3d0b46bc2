"""Coding facade analysis: the cycle check, the dependency graph of ten paths at depth 2 and the
usage analysis of one file, on an agent with N cached files (N = 200 and 2,000; 10 chunks each,
imports between files, calls and parameters in every function chunk).

Each operation runs through CtxFacade (ours) and as the same operation written plainly in Python
over the host's json and re, side by side on the same files, with equal answers checked first.
Two plain versions:
- "plain, parse per read": every store read parses the agent's file-contexts file, as the store's
  import look-ups did before the store kept parsed files (the cycle check reads it once per
  cached file; where that would take over 5 s it is the one-parse time plus one timed parse per
  look-up);
- "plain, one parse": the file parsed once and every look-up served from that list, the fastest
  plain form.
Times in ms (best of a few runs); ratio = plain time / our time; growth = time at 2,000 files over
time at 200 (10x when the cost is linear in the number of files). Our times include the store's own
work: each _load_agent_data hands out the caller's own copy of the parsed list, and each import
look-up is served from the store's parsed file.
"""
import hashlib
import json
import os
import pathlib
import random
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "coding" / "facade"))

from benchutil import best_ms  # noqa: E402
from tollmark_mcp.cairn_coding.ctxfacade import CtxFacade  # noqa: E402

import analysis_model as model  # noqa: E402

SIZES = (200, 2000)
CHUNKS_PER_FILE = 10
AGENT = "bench-agent"
REPEATS = 3
SAMPLE_READS = 20


# -- data -------------------------------------------------------------------------------------

def make_contexts(n, rng):
    contexts = []
    for i in range(n):
        imports = sorted({(i + 1) % n, (i * 7 + 3) % n, rng.randrange(n)} - {i})
        head = "\n".join([f"line:1 import m{j}" for j in imports] + ["line:2 import os", "line:3 from json import loads"])
        chunks = [{"name": "imports", "type": "module", "start_line": 1, "content": head}]
        line = 5
        for k in range(CHUNKS_PER_FILE - 1):
            name = f"Store.op{k}" if k % 3 == 0 else f"op{k}"
            other = rng.randrange(n)
            content = (f"line:{line} def op{k}(self, key, value, unused{k}):\n"
                       f"line:{line + 1}     item = self.cache.get(key)\n"
                       f"line:{line + 2}     return m{other}.op{k}(item, value)\n")
            chunks.append({
                "hash_id": hashlib.sha256(content.encode()).hexdigest(), "name": name,
                "type": "method" if k % 3 == 0 else "function", "start_line": line, "end_line": line + 2,
                "content": content, "summary": f"Code unit: {name}", "keywords": [name], "token_count": 30,
                "calls": [] if k % 4 == 1 else [{"target": f"m{other}.op{k}", "line": line + 2},
                                                {"target": "self.cache.get", "line": line + 1}],
                "parameters": [{"name": "self"}, {"name": "key"}, {"name": "value"}, {"name": f"unused{k}"}],
            })
            line += 4
        contexts.append({"file_path": f"src/m{i}.py", "language": "python", "chunks": chunks,
                         "external_imports": ["numpy", "requests"], "content_hash": "0" * 64})
    return contexts


# -- the plain versions (tests/coding/facade/analysis_model.py) -------------------------------

class FileStore(model.PlainStore):
    """The store's reads over the agent's file-contexts file: parsed on every read, or once."""

    def __init__(self, path, parse_every_read):
        self.path = path
        self.cached = None
        super().__init__(self._read if parse_every_read else self._read_once)

    def _read(self):
        with open(self.path, encoding="utf-8") as f:
            return json.load(f)

    def _read_once(self):
        if self.cached is None:
            self.cached = self._read()
        return self.cached


# -- measuring --------------------------------------------------------------------------------


def cycle_check_per_read_ms(path, n, one_parse_ms):
    """The plain cycle check when every import look-up parses the file, and whether that time is
    estimated: measured whole at small sizes; at large ones, the one-parse time plus one timed
    parse per look-up."""
    store = FileStore(path, parse_every_read=True)
    parse_ms = best_ms(store.load, 1)
    if parse_ms * n < 5000:
        return best_ms(lambda: model.cycles(FileStore(path, True)), 1), False
    return one_parse_ms + parse_ms * n, True


def measure(n, workdir):
    rng = random.Random(n)
    facade = CtxFacade(str(workdir / f"root{n}"))
    facade.store._save_agent_data(AGENT, "file_contexts", make_contexts(n, rng))
    path = str(facade.store._get_agent_path(AGENT) / "file_contexts.json")
    paths = [f"src/m{rng.randrange(n)}.py" for _ in range(10)]
    target = f"src/m{n // 2}.py"

    operations = {
        "cycle check": (lambda: facade.circular_dependency_check(AGENT), model.cycles),
        "dependency graph (10 paths, depth 2)": (lambda: facade.dependency_graph(AGENT, paths, 2),
                                                 lambda s: model.dependency_graph(s, paths, 2)),
        "usage analysis": (lambda: facade.usage_analysis(AGENT, target), lambda s: model.usage(s, target)),
    }
    rows, estimated = {}, set()
    for name, (ours, plain) in operations.items():
        assert ours() == plain(FileStore(path, False)), name
        our_ms = best_ms(ours)
        one_parse_ms = best_ms(lambda: plain(FileStore(path, False)))
        if name == "cycle check":
            per_read_ms, guessed = cycle_check_per_read_ms(path, n, one_parse_ms)
            if guessed:
                estimated.add(name)
        else:
            per_read_ms = best_ms(lambda: plain(FileStore(path, True)), 1)
        rows[name] = (our_ms, per_read_ms, one_parse_ms)
    parse_ms = best_ms(FileStore(path, True).load)
    return rows, estimated, os.path.getsize(path), parse_ms


def main():
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 20 * max(SIZES)))
    os.environ.setdefault("REMOTE_EMBEDDING_URL", "https://127.0.0.1:9/embed")  # never called here
    results, estimated = {}, {}
    with tempfile.TemporaryDirectory() as tmp:
        workdir = pathlib.Path(tmp)
        for n in SIZES:
            results[n], estimated[n], size, parse_ms = measure(n, workdir)
            print(f"agent with {n} files ({size / 1e6:.1f} MB of file contexts; one parse by the host's json: "
                  f"{parse_ms:.2f} ms)")
            print(f"  {'operation':<38} {'ours':>9} {'plain, parse per read':>22} {'ratio':>7}"
                  f" {'plain, one parse':>17} {'ratio':>7}")
            for name, (ours, per_read, one_parse) in results[n].items():
                mark = "~" if name in estimated[n] else ""
                print(f"  {name:<38} {ours:>9.2f} {mark + f'{per_read:.2f}':>22} {per_read / ours:>6.1f}x"
                      f" {one_parse:>17.2f} {one_parse / ours:>6.1f}x")
            if estimated[n]:
                print("  ~ estimated, not measured (a run would take over 5 s): the one-parse time plus one"
                      " timed parse per look-up")
    small, large = SIZES
    print(f"growth from {small} to {large} files (time at {large} / time at {small})")
    for name in results[small]:
        grow = [results[large][name][i] / results[small][name][i] for i in range(3)]
        mark = "~" if name in estimated[small] | estimated[large] else " "
        print(f"  {name:<38} ours {grow[0]:>5.1f}x   plain, parse per read {mark}{grow[1]:>5.1f}x"
              f"   plain, one parse {grow[2]:>5.1f}x")


if __name__ == "__main__":
    main()
