"""Helpers and plain-Python references for the facade's analysis tests (the `facade` fixture
comes from conftest.py)."""

import os
import re

AGENT = "agent-1"


def put_contexts(facade, contexts, agent=AGENT):
    """Stores the agent's file contexts as they are."""
    facade.store._save_agent_data(agent, "file_contexts", contexts)


def chunk(name, type="function", start_line=1, content="", **more):
    record = {"name": name, "type": type, "start_line": start_line, "content": content}
    record.update(more)
    return record


class FakeStore:
    """The store's three analysis services over in-memory contexts, counting its calls."""

    _IMPORT = re.compile(r"(?:line:\d+\s+)?(?:from\s+([\w.]+)\s+import|import\s+([\w.]+))", re.MULTILINE)

    def __init__(self, contexts):
        self.contexts = contexts
        self.calls = []
        self._by_path = {}
        for context in contexts:
            self._by_path.setdefault(os.path.normpath(context.get("file_path", "")), context)

    def _load_agent_data(self, agent_id, data_type):
        self.calls.append(("_load_agent_data", agent_id, data_type))
        return list(self.contexts)

    def get_file_imports(self, agent_id, file_path):
        self.calls.append(("get_file_imports", agent_id, file_path))
        context = self._by_path.get(os.path.normpath(file_path))
        if context is None:
            return []
        found, seen = [], set()
        for c in context.get("chunks", []):
            for m in self._IMPORT.finditer(c.get("content", "")):
                module = m.group(1) or m.group(2)
                if module not in seen:
                    seen.add(module)
                    found.append({"raw": m.group(0).strip(), "module": module,
                                  "type": "from_import" if m.group(1) else "direct_import",
                                  "line": c.get("start_line", 0)})
        return found

    def find_importers(self, agent_id, module_name):
        self.calls.append(("find_importers", agent_id, module_name))
        return []


def import_graph_contexts(graph):
    """One cached file per module; its single chunk imports the listed modules."""
    return [{"file_path": f"pkg/{name}.py",
             "chunks": [{"name": name, "type": "module", "start_line": 1,
                         "content": "\n".join(f"import {target}" for target in imports)}]}
            for name, imports in graph.items()]


def reference_cycles(graph):
    """The recursive depth-first search the check must reproduce, in plain Python."""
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
    return cycles
