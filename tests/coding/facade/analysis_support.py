"""Helpers for the facade's analysis tests (the `facade` fixture comes from conftest.py)."""

import os

from analysis_model import PlainStore

AGENT = "agent-1"


def put_contexts(facade, contexts, agent=AGENT):
    """Stores the agent's file contexts as they are."""
    facade.store._save_agent_data(agent, "file_contexts", contexts)


def chunk(name, type="function", start_line=1, content="", **more):
    record = {"name": name, "type": type, "start_line": start_line, "content": content}
    record.update(more)
    return record


class FakeStore(PlainStore):
    """The store's analysis services over in-memory contexts, with the facade's signatures and a
    log of the calls; files are found through an index, so large graphs stay cheap."""

    def __init__(self, contexts):
        super().__init__(lambda: list(contexts))
        self.calls = []
        self._by_path = {}
        for context in contexts:
            self._by_path.setdefault(os.path.normpath(context.get("file_path", "")), context)

    def find(self, contexts, file_path):
        return self._by_path.get(os.path.normpath(file_path))

    def _load_agent_data(self, agent_id, data_type):
        self.calls.append(("_load_agent_data", agent_id, data_type))
        return self.load()

    def get_file_imports(self, agent_id, file_path):
        self.calls.append(("get_file_imports", agent_id, file_path))
        return super().get_file_imports(file_path)

    def find_importers(self, agent_id, module_name):
        self.calls.append(("find_importers", agent_id, module_name))
        return []


def import_graph_contexts(graph):
    """One cached file per module; its single chunk imports the listed modules."""
    return [{"file_path": f"pkg/{name}.py",
             "chunks": [{"name": name, "type": "module", "start_line": 1,
                         "content": "\n".join(f"import {target}" for target in imports)}]}
            for name, imports in graph.items()]
