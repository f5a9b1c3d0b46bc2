"""The facade's analysis operations written plainly in Python over the host's json and re: the
reference the native operations are compared with (tests) and measured against (bench)."""

import os
import re

IMPORT = re.compile(r"(?:line:\d+\s+)?(?:from\s+([\w.]+)\s+import|import\s+([\w.]+))", re.MULTILINE)
SELF_CALL = re.compile(r"self\.(\w+)\.(\w+)\s*\(")


def module_name(path):
    return os.path.splitext(os.path.basename(path))[0]


def short(name):
    return name.split(".")[-1] if "." in name else name


def importers(contexts, module):
    """The store's importers of `module` over the file contexts `contexts`: the first chunk of each
    file that names the module (or its last part) and holds "import "."""
    lowered, base = module.lower(), module.split(".")[-1].lower()
    found = []
    for context in contexts:
        for chunk in context.get("chunks", []):
            content = chunk.get("content", "").lower()
            if (lowered in content or base in content) and "import " in content:
                found.append({"file_path": context.get("file_path", ""),
                              "import_statement": chunk.get("content", "").strip(),
                              "line": chunk.get("start_line", 0)})
                break
    return found


class PlainStore:
    """The store's reads the operations use; `load()` answers the agent's file contexts."""

    def __init__(self, load):
        self.load = load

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
        return importers(self.load(), module)


def cycles(store):
    graph = {}
    for context in store.load():
        path = context.get("file_path", "")
        graph[module_name(path)] = [i["module"].split(".")[0] for i in store.get_file_imports(path)]
    return {"has_circular_deps": bool(found := cycles_of(graph)), "cycles_found": found,
            "graph_type": "DCG" if found else "DAG", "module_count": len(graph)}


def cycles_of(graph):
    """The recursive depth-first search from each unvisited key, in key order."""
    visited, found = set(), []

    def visit(node, stack, path):
        visited.add(node)
        stack.add(node)
        path.append(node)
        for neighbor in graph.get(node, []):
            if neighbor not in visited:
                visit(neighbor, stack, path)
            elif neighbor in stack:
                found.append(path[path.index(neighbor):] + [neighbor])
        stack.discard(node)
        path.pop()

    for key in graph:
        if key not in visited:
            visit(key, set(), [])
    return found


def dependency_graph(store, file_paths, depth):
    if len(file_paths) > 10:
        return {"status": "error", "message": "Too many file paths. Please limit to 10 files per call."}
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
        if found is not None:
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
        if found is not None:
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


def usage(store, file_path):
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
        if start is not None and re.search("line:" + re.escape(str(start)) + r"\s", content):
            after = re.search("line:" + re.escape(str(start + 1)) + r"\s", content)
            body = content[after.start():] if after else ""
        for p in chunk.get("parameters", []):
            pname = p["name"].lower()
            if pname in ("self", "cls"):
                continue
            if not re.search(r"\b" + re.escape(pname) + r"\b", body):
                params_unused.append({"function": chunk.get("name"), "param": pname, "line": start})
    return {"functions_defined": defined, "functions_used_externally": external, "functions_unused": unused,
            "parameters_unused": params_unused}
