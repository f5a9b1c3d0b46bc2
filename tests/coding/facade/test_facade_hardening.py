"""The facade stays sound when host code run during an operation (a record's own get, a path's
own hash) changes the list or the dict the operation is walking."""
from isolated import run_python, verdict


# A facade on a scratch root whose store is replaced by one that hands out `contexts` itself.
FACADE_SETUP = """
import collections, tempfile
from tollmark_mcp.cairn_coding import ctxfacade

facade = ctxfacade.CtxFacade(root_path=tempfile.mkdtemp())

class Store:
    def __init__(self, contexts):
        self.contexts = contexts
        self._global_index = {}
        self.saved = []
    def _load_agent_data(self, agent_id, kind):
        return self.contexts
    def _save_agent_data(self, agent_id, kind, data):
        self.saved.append(data)
    def _save_global_index(self):
        self.saved.append(dict(self._global_index))
"""


def test_usage_analysis_with_a_record_whose_get_empties_the_contexts_list():
    # The second record empties the list when its chunks are read; 20,000 records make the
    # list's item array large enough to be handed back to the system when the list is emptied.
    code = FACADE_SETUP + """
class Record(collections.UserDict):
    def get(self, key, default=None):
        if key == "chunks":
            store.contexts.clear()
        return super().get(key, default)

own = {"file_path": "src/utils.py", "chunks": [{"name": "load", "type": "function", "start_line": 1}]}
caller = Record(file_path="src/app.py", chunks=[{"name": "main", "calls": [{"target": "utils.load"}]}])
others = [{"file_path": f"src/x{i}.py", "chunks": [{"name": "f", "calls": [{"target": "utils.never"}]}]}
          for i in range(20000)]
store = Store([own, caller] + others)
facade.store = store
del own, caller, others
answer = facade.usage_analysis("a", "src/utils.py")
assert store.contexts == []
assert answer["functions_used_externally"] == ["load"], answer
assert answer["functions_defined"] == [{"name": "load", "line": 1}] and answer["functions_unused"] == []
print("ok")
"""
    assert verdict(run_python(code, cwd="/")) == "ok"


def test_invalidate_all_with_an_index_path_whose_hash_empties_the_index():
    # Dropping the agent's paths from the symbol index hashes every stored path; this one empties
    # the index, which held the only references to its symbols and path lists.
    code = FACADE_SETUP + """
class Path(str):
    fired = False
    def __hash__(self):
        if not Path.fired:
            Path.fired = True
            store._global_index.clear()
        return str.__hash__(self)
    __eq__ = str.__eq__

store = Store([{"file_path": "src/a.py", "chunks": []}])
store._global_index = {
    "alpha": [Path("src/b.py"), "src/a.py"] + [f"src/p{i}.py" for i in range(100000)],
    "beta": ["src/a.py"],
    "gamma": ["src/c.py"],
}
facade.store = store
answer = facade.invalidate_cache("a", scope="all")
assert answer == {"status": "invalidated", "scope": "all", "invalidated": 1, "vectors_cleaned": 0}, answer
index = store._global_index
assert list(index) == ["alpha", "gamma"], list(index)
assert index["alpha"][:2] == ["src/b.py", "src/p0.py"] and len(index["alpha"]) == 100001
assert index["gamma"] == ["src/c.py"]
print("ok")
"""
    assert verdict(run_python(code, cwd="/")) == "ok"
