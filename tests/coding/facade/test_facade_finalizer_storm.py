"""The facade under a storm of the caller's finalizers acting on the same facade.

Every operation of the facade calls out (its collaborators, the chunker, its own methods), and the
analyses read the store's own parsed list of the agent's contexts. A finalizer may run at any
allocation on the way: one that replaces a collaborator or the timing table, runs __init__ again,
indexes, removes or invalidates files (each a write that replaces the list a running analysis
reads) must leave the running operation with an answer or the exception a plain class would raise,
never a crash."""
import pytest

from finalizer_storm import storm

SETUP = r'''
import os
import shutil
from tollmark_mcp.cairn_coding import ctxfacade
from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore
from tollmark_mcp.cairn_coding.ctxseeker import CtxSeeker
from tollmark_mcp.cairn_coding.ctxvault import CtxVault

class Client:
    def embed(self, text):
        seed = sum(map(ord, text))
        return [float((seed >> k) % 5) + 0.25 for k in range(8)]
    def embed_batch(self, texts):
        return [self.embed(t) for t in texts]

def vault(root_path="./.cairn_coding"):
    return CtxVault(root_path=root_path, embedding_client=Client())

ctxfacade.CtxVault = vault  # looked up at each construction: no network in the child

def source(i, n):
    nxt, other = (i + 1) % n, (i + 2) % n
    return (f"import m{nxt}\nfrom m{other} import helper\nimport os\n\n"
            f"def load_{i}(path, unused_{i}):\n    \"\"\"Loads the cache entry {i}.\"\"\"\n"
            f"    return m{nxt}.load_{nxt}(path, None)\n\n"
            f"class Store{i}:\n    def save(self, key, value):\n        self.put(key)\n"
            f"        return helper(value)\n")

def build_template():
    root = fresh_root()
    files = []
    for i in range(4):
        path = os.path.join(root, f"m{i}.py")
        with open(path, "w") as out:
            out.write(source(i, 4))
        files.append(path)
    facade = ctxfacade.CtxFacade(os.path.join(root, ".cairn_coding"))
    for path in files:
        facade.index_file("a", path)
    return os.path.join(root, ".cairn_coding"), files

TEMPLATE, FILES = build_template()  # the sources stay; each facade gets its own copy of the store

def make():
    root = os.path.join(fresh_root(), ".cairn_coding")
    shutil.copytree(TEMPLATE, root)
    facade = ctxfacade.CtxFacade(root)
    facade._files, facade._root = FILES, root
    facade.search_codebase("a", "load the cache")  # the retriever analyses the list from now on
    return facade

ACTIONS = {
    "store replaced": lambda f: setattr(f, "store", CodingContextStore(root_path=f._root)),
    "vault replaced": lambda f: setattr(f, "embedvault", vault(f._root)),
    "retriever replaced": lambda f: setattr(f, "retriever", CtxSeeker(f.store, f.embedvault)),
    "builder replaced": lambda f: setattr(f, "builder", ctxfacade.CodingMemoryBuilder(f.store, f.embedvault)),
    "foldermap replaced": lambda f: setattr(f, "foldermap", ctxfacade.CodingFolderMap(f.store)),
    "timings replaced": lambda f: setattr(f, "_perf_tracker", {"search": {"total_ms": 0, "count": 0, "last_ms": 0}}),
    "__init__ again": lambda f: f.__init__(f._root),
    "reindexed": lambda f: f.index_file("a", f._files[0]),
    "removed": lambda f: f.remove_index("a", f._files[1]),
    "invalidated": lambda f: f.invalidate_cache("a", None, "all"),
    "symbols grown": lambda f: f.store._global_index.update({f"sym{n}": ["x.py"] for n in range(20)}),
    "timing added": lambda f: f._perf_tracker.setdefault("other", {"total_ms": 1, "count": 1, "last_ms": 1}),
    "timed": lambda f: f._record_perf("search", 2.5),
}

OPS = {
    "search_codebase": lambda f: f.search_codebase("a", "load cache store", 5, None, True, "semantic_purpose"),
    "get_mem": lambda f: f.get_mem("a", "save helper", 3, [f._files[2]]),
    "dependency_graph": lambda f: f.dependency_graph("a", f._files[:3], 2),
    "usage_analysis": lambda f: f.usage_analysis("a", f._files[0]),
    "circular_dependency_check": lambda f: f.circular_dependency_check("a"),
    "summarize_context": lambda f: (f.summarize_context("a", f._files[1], "brief"),
                                    f.summarize_context("a", f._files[2], "detailed")),
    "index_file": lambda f: f.index_file("a", f._files[3]),
    "remove_index": lambda f: f.remove_index("a", f._files[2]),
    "list_indexed_files": lambda f: f.list_indexed_files("a", 10, 0),
    "invalidate_file": lambda f: f.invalidate_cache("a", f._files[0], "file"),
    "invalidate_all": lambda f: f.invalidate_cache("a", None, "all"),
    "delta_update": lambda f: f.delta_update("a", f._files[0]),
    "list_directory": lambda f: f.list_directory("a", ""),
    "reports": lambda f: (f.performance_profile("a"), f.cache_stats("a"), f.usage_report("a")),
}
'''

OPS = ["search_codebase", "get_mem", "dependency_graph", "usage_analysis", "circular_dependency_check",
       "summarize_context", "index_file", "remove_index", "list_indexed_files", "invalidate_file",
       "invalidate_all", "delta_update", "list_directory", "reports"]


@pytest.mark.parametrize("op", OPS)
def test_operation_outlives_finalizers_acting_on_its_facade(op):
    outcomes = storm(SETUP, op, most=8)
    # A replaced collaborator or a write of the finalizer's changes the answer, never its kind.
    raised = {action: seen["errors"] for action, seen in outcomes.items() if seen["errors"]}
    assert raised == {}, outcomes
