"""The folder view under a storm of the caller's finalizers acting on the same view.

Every operation of the view asks its store (`store`, a real attribute) and builds its nodes from
the records the store answers; on the way a finalizer may replace the store, run __init__ again,
write through the view, or change the records the view is turning into nodes. The running
operation must answer, or raise what a plain class would, never crash."""
import pytest

from finalizer_storm import storm

SETUP = r'''
from tollmark_mcp.cairn.foldermap import FolderType, LocalFolderMap

def records(n, **extra):
    return [dict({"id": f"id-{i}-0123456789", "created_at": "2024-05-01T10:20:30", "content": "text " * i,
                  "metadata": {"n": i}, "details": {"n": i}, "action": "ran"}, **extra) for i in range(n)]

class Store:
    """An agent-memory store of the caller's own; it keeps the lists it answers."""

    def __init__(self):
        self.memories = records(6)
        self.written = []

    def list_memories(self, agent, sub, limit=100):
        return self.memories

    def list_documents(self, agent, sub, limit=100):
        return records(4, filename="doc.md", size_bytes=10)

    def list_checkpoints(self, agent, sub, limit=50):
        return records(3)

    def list_logs(self, agent, sub, limit=100):
        return records(3)

    def list_agents(self):
        return ["a", "b", "c"]

    def get_memory_by_id(self, agent, token):
        return self.memories[0]

    def get_document_by_id(self, agent, token):
        return {"content": "# doc", "metadata": {}, "content_type": "markdown"}

    def get_log_by_id(self, agent, token):
        return records(1)[0]

    def add_memory(self, **kw):
        self.written.append(kw)
        return "new-id"

    def add_document(self, **kw):
        self.written.append(kw)
        return "doc-id"

    def delete_memory(self, agent, token):
        return True

    def count_memories(self, agent, sub):
        return 2

    count_documents = count_checkpoints = count_logs = count_memories

def make():
    return LocalFolderMap(Store())

def records_changed(view):
    view.store.memories.clear()
    view.store.memories.extend(records(2))

ACTIONS = {
    "store replaced": lambda view: setattr(view, "store", Store()),
    "__init__ again": lambda view: view.__init__(Store()),
    "write_file": lambda view: view.write_file("agent", "context/semantic/x.json", "from a finalizer"),
    "records changed": records_changed,
}

OPS = {
    "list_dir memories": lambda view: view.list_dir("agent", "context/semantic"),
    "list_dir documents": lambda view: view.list_dir("agent", "documents/knowledge"),
    "list_dir agents": lambda view: view.list_dir("agent", "agents"),
    "read_file": lambda view: view.read_file("agent", "context/semantic/2024_id-0.json"),
    "read_file log": lambda view: view.read_file("agent", "logs/activity/Log_x_id-0.txt"),
    "write_file": lambda view: view.write_file("agent", "documents/knowledge/notes.md", "# notes", {"k": 1}),
    "delete_file": lambda view: view.delete_file("agent", "context/semantic/x_id-1.json"),
    "get_stats": lambda view: view.get_stats("agent"),
    "check_permission": lambda view: view.check_permission(FolderType.SEMANTIC, "user", "write"),
}
'''

OPS = ["list_dir memories", "list_dir documents", "list_dir agents", "read_file", "read_file log", "write_file",
       "delete_file", "get_stats", "check_permission"]


@pytest.mark.parametrize("op", OPS)
def test_operation_outlives_finalizers_acting_on_its_view(op):
    outcomes = storm(SETUP, op, most=20)
    for action, seen in outcomes.items():
        assert seen["errors"] == [], (action, seen)
