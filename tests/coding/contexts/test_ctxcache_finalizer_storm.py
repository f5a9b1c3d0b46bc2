"""The coding context store under a storm of the caller's finalizers acting on the same store.

Every operation of the store reads its members (the symbol index, the configuration, the lock, the
path members) and walks its own maps and lists, and a finalizer may run at any allocation on the
way: one that stores a file, invalidates one, cleans up or deletes the agent, replaces a member or
runs __init__ again must leave the running operation with an answer or the exception a plain class
would raise, never a crash, a hang or a "changed size during iteration" from our own walk."""
import sys

import pytest

from finalizer_storm import storm

SETUP = r'''
import os, pathlib, threading
from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore

def chunk(name, content, keywords, start=1):
    return {"name": name, "type": "function", "start_line": start, "end_line": start + 1,
            "content": content, "keywords": list(keywords), "token_count": 5, "hash_id": "h-" + name}

def make_store(files=4):
    root = fresh_root()
    store = CodingContextStore(os.path.join(root, "store"))
    source = os.path.join(root, "src")
    os.mkdir(source)
    for k in range(files):
        path = os.path.join(source, f"mod{k}.py")
        with open(path, "w") as out:
            out.write(f"import os\nfrom pkg.sub import f{k}\ndef f{k}():\n    return f\n")
        store.store_file_chunks("a", path, [
            chunk(f"f{k}", f"import os\nfrom pkg.sub import f{k}\ndef f{k}(): return f", ["f", f"f{k}"]),
            chunk(f"g{k}", f"def g{k}(): return f{k}()", ["g", "f"], start=3),
        ])
    store.record_session_activity("a", "s1", "store", os.path.join(source, "mod0.py"), 10)
    store.record_session_activity("a", "s1", "retrieve", os.path.join(source, "mod1.py"), 4)
    store.cache_chunk({"hash_id": "h-f0", "content": "x", "vector": [1.0]})
    store._source = source
    store._extra = 0
    return store

make = make_store

def stored_again(store):
    store._extra += 1
    path = os.path.join(store._source, f"late{store._extra}.py")
    store.store_file_chunks("a", path, [chunk(f"f_late{store._extra}", "def f(): pass", ["f", "late"])])

ACTIONS = {
    "store a file": stored_again,
    "invalidate a file": lambda store: store.invalidate_with_vectors("a", os.path.join(store._source, "mod1.py")),
    "delete a file": lambda store: store.delete_code_mem("a", os.path.join(store._source, "mod2.py")),
    "clean up every file": lambda store: store.cleanup_stale_contexts("a", -1),
    "delete the agent": lambda store: store.delete_agent_data("a"),
    "index replaced": lambda store: setattr(store, "_global_index", {"f": ["elsewhere.py"]}),
    "index emptied": lambda store: store._global_index.clear(),
    "config replaced": lambda store: setattr(store, "_config", {"stale_days_threshold": 30}),
    "lock replaced": lambda store: setattr(store, "_lock", threading.RLock()),
    "paths replaced": lambda store: [setattr(store, name, pathlib.Path(str(getattr(store, name))))
                                     for name in ("root_path", "agents_path", "index_path", "chunks_path",
                                                  "config_path", "global_index_path")],
    "__init__ again": lambda store: store.__init__(str(store.root_path)),
}

def source(store, k):
    return os.path.join(store._source, f"mod{k}.py")

OPS = {
    "store_file_chunks": lambda s: s.store_file_chunks("a", source(s, 0), [chunk("f0", "def f0(): f", ["f"])]),
    "retrieve_file_context": lambda s: s.retrieve_file_context("a", source(s, 3)),
    "list_code_mems": lambda s: s.list_code_mems("a"),
    "delete_code_mem": lambda s: s.delete_code_mem("a", source(s, 3)),
    "cache_chunk": lambda s: s.cache_chunk({"hash_id": "h-new", "content": "y", "vector": [2.0]}),
    "get_cached_chunk": lambda s: s.get_cached_chunk("h-f0"),
    "record_session_activity": lambda s: s.record_session_activity("a", "s1", "retrieve", source(s, 2), 3),
    "get_token_savings_report": lambda s: s.get_token_savings_report("a"),
    "get_detailed_cache_stats": lambda s: s.get_detailed_cache_stats("a"),
    "get_usage_report": lambda s: s.get_usage_report("a"),
    "get_file_imports": lambda s: s.get_file_imports("a", source(s, 1)),
    "find_importers": lambda s: s.find_importers("a", "pkg.sub"),
    "find_symbol_references": lambda s: s.find_symbol_references("a", "f"),
    "invalidate_with_vectors": lambda s: s.invalidate_with_vectors("a", source(s, 0)),
    "invalidate_stale": lambda s: s.invalidate_stale("a"),
    "cleanup_stale_contexts": lambda s: s.cleanup_stale_contexts("a", -1),
    "list_agents": lambda s: s.list_agents(),
    "delete_agent_data": lambda s: s.delete_agent_data("a"),
    "_update_global_index": lambda s: s._update_global_index(source(s, 1), ["f", "h", "new"]),
    "_remove_from_global_index": lambda s: s._remove_from_global_index(source(s, 2)),
    "_rewrite_global_index": lambda s: s._rewrite_global_index(lambda index: dict(index, extra=["x.py"])),
    "_load_agent_data": lambda s: s._load_agent_data("a", "file_contexts"),
}
'''

OPS = ["store_file_chunks", "retrieve_file_context", "list_code_mems", "delete_code_mem", "cache_chunk",
       "get_cached_chunk", "record_session_activity", "get_token_savings_report", "get_detailed_cache_stats",
       "get_usage_report", "get_file_imports", "find_importers", "find_symbol_references",
       "invalidate_with_vectors", "invalidate_stale", "cleanup_stale_contexts", "list_agents",
       "delete_agent_data", "_update_global_index", "_remove_from_global_index", "_rewrite_global_index",
       "_load_agent_data"]


@pytest.mark.parametrize("op", OPS)
def test_operation_outlives_finalizers_acting_on_its_store(op):
    outcomes = storm(SETUP, op, most=12)
    for action, seen in outcomes.items():
        # No kind of answer changes: whatever the finalizer did, the operation ends as a plain class
        # would (no RuntimeError from a walk over the store's own index, lists or caches).
        assert seen["errors"] == [], (action, seen)




# The symbol look-up over thirty cached files, with a finalizer that stores a file (a new key of the
# index) fired at every collection of the call: the look-up answers from the index as it stood when
# its walk began, or as the finalizer left it, and never fails because the index grew under it. The
# index holds the store's own lists of texts, or lists of a kind of the caller's (whose paths go
# through set.update, where collections start in the middle of the walk).
LOOKUP = SETUP + r'''
class Paths(list):
    pass

def make_lookup(kind):
    store = make_store(30)
    store._global_index = {key: kind(paths) for key, paths in store._global_index.items()}
    return store

ACTIONS = {"store a file": stored_again}
'''


@pytest.mark.parametrize("kind", ["list", "Paths"])
def test_symbol_lookup_outlives_a_finalizer_storing_a_file(kind):
    seen = storm(LOOKUP + f"make = lambda: make_lookup({kind})\n", "find_symbol_references", most=60)["store a file"]
    if sys.version_info < (3, 12):  # later a collection starts only between bytecodes
        assert seen["runs"] >= 10, seen
    assert seen["errors"] == [], seen
