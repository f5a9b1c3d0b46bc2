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
import re
import sys
import tempfile
import time

from tollmark_mcp.cairn_coding.ctxfacade import CtxFacade

SIZES = (200, 2000)
CHUNKS_PER_FILE = 10
AGENT = "bench-agent"
REPEATS = 3
SAMPLE_READS = 20

IMPORT = re.compile(r"(?:line:\d+\s+)?(?:from\s+([\w.]+)\s+import|import\s+([\w.]+))", re.MULTILINE)
SELF_CALL = re.compile(r"self\.(\w+)\.(\w+)\s*\(")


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


# -- the plain versions -----------------------------------------------------------------------

def module_name(path):
    return os.path.splitext(os.path.basename(path))[0]


def short(name):
    return name.split(".")[-1] if "." in name else name


class PlainStore:
    """The store's reads in plain Python: parse the file on every read, or once."""

    def __init__(self, path, parse_every_read):
        self.path = path
        self.parse_every_read = parse_every_read
        self.cached = None

    def load(self):
        if self.parse_every_read or self.cached is None:
            with open(self.path, encoding="utf-8") as f:
                self.cached = json.load(f)
        return self.cached

    def find(self, contexts, file_path):
        target = os.path.normpath(file_path)
        return next((c for c in contexts if os.path.normpath(c.get("file_path", "")) == target), None)

    def get_file_imports(self, file_path):
        context = self.find(self.load(), file_path)
        if context is None:
            return []
        found, seen = [], set()
        for chunk in context.get("chunks", []):
            for m in IMPORT.finditer(chunk.get("content", "")):
                module = m.group(1) or m.group(2)
                if module not in seen:
                    seen.add(module)
                    found.append({"raw": m.group(0).strip(), "module": module,
                                  "type": "from_import" if m.group(1) else "direct_import",
                                  "line": chunk.get("start_line", 0)})
        return found

    def find_importers(self, module):
        lowered, base = module.lower(), module.split(".")[-1].lower()
        found = []
        for context in self.load():
            for chunk in context.get("chunks", []):
                content = chunk.get("content", "").lower()
                if (lowered in content or base in content) and "import " in content:
                    found.append({"file_path": context.get("file_path", ""),
                                  "import_statement": chunk.get("content", "").strip(),
                                  "line": chunk.get("start_line", 0)})
                    break
        return found


def plain_cycles(store):
    graph = {}
    for context in store.load():
        path = context.get("file_path", "")
        graph[module_name(path)] = [i["module"].split(".")[0] for i in store.get_file_imports(path)]
    visited, cycles = set(), []

    def find(node, stack, path):
        visited.add(node)
        stack.add(node)
        path.append(node)
        for neighbor in graph.get(node, []):
            if neighbor not in visited:
                find(neighbor, stack, path)
            elif neighbor in stack:
                cycles.append(path[path.index(neighbor):] + [neighbor])
        stack.discard(node)
        path.pop()

    for key in graph:
        if key not in visited:
            find(key, set(), [])
    return {"has_circular_deps": bool(cycles), "cycles_found": cycles,
            "graph_type": "DCG" if cycles else "DAG", "module_count": len(graph)}


def plain_dependency_graph(store, file_paths, depth):
    contexts = store.load()
    results = {}
    for file_path in file_paths:
        normalized = os.path.normpath(file_path)
        file_basename = os.path.basename(normalized)
        mod = module_name(file_basename)
        import_modules = [i["module"] for i in store.get_file_imports(normalized) if "module" in i]
        importers = store.find_importers(mod)
        found = store.find(contexts, normalized)
        calls_to, called_by, external_short, packages, unused, transitive = [], [], set(), {}, [], []
        if found:
            for chunk in found.get("chunks", []):
                calls = chunk.get("calls", [])
                if not calls and chunk.get("type") in ("method", "function"):
                    calls = [{"target": f"{m.group(1)}.{m.group(2)}", "line": chunk.get("start_line", 0)}
                             for m in SELF_CALL.finditer(chunk.get("content", ""))]
                for call in calls:
                    calls_to.append({"target": call.get("target"), "from": chunk.get("name", "unknown"),
                                     "line": call.get("line", 0), "signature": call.get("signature", ""),
                                     "parameters_passed": call.get("parameters_passed", ""),
                                     "return_used_as": call.get("return_used_as", "")})
        for context in contexts:
            stored = context.get("file_path", "")
            if stored == normalized:
                continue
            for chunk in context.get("chunks", []):
                for call in chunk.get("calls", []):
                    target = call.get("target", "")
                    if target == mod or target.startswith(mod + "."):
                        called_by.append({"caller": chunk.get("name", "unknown"),
                                          "caller_file": os.path.basename(stored), "line": call.get("line", 0)})
                        external_short.add(target.split(".")[-1])
        if found:
            for name in found.get("external_imports", []):
                packages[name] = {"version": "unknown", "installed": True}
            targets = [call.get("target") for chunk in found.get("chunks", []) for call in chunk.get("calls", [])]
            for chunk in found.get("chunks", []):
                if chunk.get("type") in ("function", "method"):
                    cname = chunk.get("name", "")
                    called = any(t == cname or t == "self." + cname.split(".")[-1] for t in targets)
                    if not called and cname.split(".")[-1] not in external_short:
                        unused.append({"function": cname, "line": chunk.get("start_line", 0),
                                       "reason": "no_external_callers"})
        if depth > 1:
            for name in import_modules:
                base = name.split(".")[-1]
                for context in contexts:
                    if module_name(context.get("file_path", "")) == base:
                        for i in store.get_file_imports(context.get("file_path", "")):
                            if "module" in i:
                                transitive.append({"via": base, "module": i["module"]})
                        break
        record = {"status": "ok", "file": file_basename, "file_path": normalized, "imports": import_modules,
                  "imported_by": [i["file_path"] for i in importers], "calls_to": calls_to,
                  "called_by": called_by, "external_packages": packages, "unused_functions": unused,
                  "graph_summary": f"{file_basename} depends on {len(import_modules)} modules and is used by "
                                   f"{len(importers)} modules"}
        if depth > 1 and transitive:
            record["transitive_imports"] = transitive
        results[file_path] = record
    return {"status": "ok", "results": results}


def plain_usage(store, file_path):
    normalized = os.path.normpath(file_path)
    contexts = store.load()
    found = store.find(contexts, normalized)
    if not found:
        return {"status": "error", "message": f"File not indexed: {file_path}"}
    chunks = found.get("chunks", [])
    defined = [{"name": c.get("name"), "line": c.get("start_line")} for c in chunks
               if c.get("type") in ("function", "method")]
    mod = module_name(normalized)
    external = []
    for context in contexts:
        if os.path.normpath(context.get("file_path", "")) == normalized:
            continue
        for chunk in context.get("chunks", []):
            for call in chunk.get("calls", []):
                target = call.get("target", "")
                if target == mod or target.startswith(mod + "."):
                    name = short(target)
                    if name not in external:
                        external.append(name)
    names = [d["name"] for d in defined]
    internal = set()
    for chunk in chunks:
        for call in chunk.get("calls", []):
            target = call.get("target", "")
            if target.startswith("self."):
                internal.add(short(target))
            elif target in names:
                internal.add(target)
    unused = [d for d in defined if short(d["name"]) not in external and short(d["name"]) not in internal]
    params_unused = []
    for chunk in chunks:
        if chunk.get("type") not in ("function", "method"):
            continue
        content = chunk.get("content", "").lower()
        start = chunk.get("start_line")
        body = content
        if start is not None and re.search(rf"line:{start}\s", content):
            nxt = re.search(rf"line:{start + 1}\s", content)
            body = content[nxt.start():] if nxt else ""
        for p in chunk.get("parameters", []):
            pname = p["name"].lower()
            if pname in ("self", "cls"):
                continue
            if not re.search(r"\b" + re.escape(pname) + r"\b", body):
                params_unused.append({"function": chunk.get("name"), "param": pname, "line": start})
    return {"functions_defined": defined, "functions_used_externally": external, "functions_unused": unused,
            "parameters_unused": params_unused}


# -- measuring --------------------------------------------------------------------------------

def best_ms(call, repeats=REPEATS):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best * 1000


def cycle_check_per_read_ms(path, n, one_parse_ms):
    """The plain cycle check when every import look-up parses the file: measured whole at small
    sizes; at large ones, the one-parse time plus one timed parse per look-up."""
    store = PlainStore(path, parse_every_read=True)
    parse_ms = best_ms(store.load, 1)
    if parse_ms * n < 5000:
        return best_ms(lambda: plain_cycles(PlainStore(path, True)), 1)
    return one_parse_ms + parse_ms * n


def measure(n, workdir):
    rng = random.Random(n)
    facade = CtxFacade(str(workdir / f"root{n}"))
    facade.store._save_agent_data(AGENT, "file_contexts", make_contexts(n, rng))
    path = str(facade.store._get_agent_path(AGENT) / "file_contexts.json")
    paths = [f"src/m{rng.randrange(n)}.py" for _ in range(10)]
    target = f"src/m{n // 2}.py"

    operations = {
        "cycle check": (lambda: facade.circular_dependency_check(AGENT), plain_cycles),
        "dependency graph (10 paths, depth 2)": (lambda: facade.dependency_graph(AGENT, paths, 2),
                                                 lambda s: plain_dependency_graph(s, paths, 2)),
        "usage analysis": (lambda: facade.usage_analysis(AGENT, target), lambda s: plain_usage(s, target)),
    }
    rows = {}
    for name, (ours, plain) in operations.items():
        assert ours() == plain(PlainStore(path, False)), name
        our_ms = best_ms(ours)
        one_parse_ms = best_ms(lambda: plain(PlainStore(path, False)))
        if name == "cycle check":
            per_read_ms = cycle_check_per_read_ms(path, n, one_parse_ms)
        else:
            per_read_ms = best_ms(lambda: plain(PlainStore(path, True)), 1)
        rows[name] = (our_ms, per_read_ms, one_parse_ms)
    return rows, os.path.getsize(path)


def main():
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 20 * max(SIZES)))
    os.environ.setdefault("REMOTE_EMBEDDING_URL", "https://127.0.0.1:9/embed")  # never called here
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        workdir = pathlib.Path(tmp)
        for n in SIZES:
            results[n], size = measure(n, workdir)
            print(f"agent with {n} files ({size / 1e6:.1f} MB of file contexts)")
            print(f"  {'operation':<38} {'ours':>9} {'plain, parse per read':>22} {'ratio':>7}"
                  f" {'plain, one parse':>17} {'ratio':>7}")
            for name, (ours, per_read, one_parse) in results[n].items():
                print(f"  {name:<38} {ours:>9.2f} {per_read:>22.2f} {per_read / ours:>6.1f}x"
                      f" {one_parse:>17.2f} {one_parse / ours:>6.1f}x")
    small, large = SIZES
    print(f"growth from {small} to {large} files (time at {large} / time at {small})")
    for name in results[small]:
        grow = [results[large][name][i] / results[small][name][i] for i in range(3)]
        print(f"  {name:<38} ours {grow[0]:>5.1f}x   plain, parse per read {grow[1]:>6.1f}x"
              f"   plain, one parse {grow[2]:>5.1f}x")


if __name__ == "__main__":
    main()
