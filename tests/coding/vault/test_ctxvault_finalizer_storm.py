"""The chunk vector vault under a storm of the caller's finalizers acting on the same vault.

Every operation reads the vault's members (its table of cached maps, its lock, its embedding client,
its root) and its cached maps, and a finalizer may run at any allocation on the way: one that
replaces a member, runs __init__ again or changes the vault's vectors itself must leave the running
operation with an answer or the exception a plain class would raise, never a crash or a hang."""
import pytest

from finalizer_storm import storm

SETUP = r'''
import os, pathlib, threading
from tollmark_mcp.cairn_coding.ctxvault import CtxVault, create_vector

class Client:
    def embed(self, text):
        return create_vector([float(len(text)), 0.5, 0.25, 0.125])

def make():
    vault = CtxVault(os.path.join(fresh_root(), "vault"), embedding_client=Client())
    vault._save_vectors("a", {f"h{k}": [float(k), 1.0, 2.0, 3.0] for k in range(8)})
    vault._save_vectors("b", {f"h{k}": [float(k), 1.0] for k in range(3)})
    vault._load_vectors("a")
    return vault

ACTIONS = {
    "cache replaced": lambda v: setattr(v, "_vector_cache", {}),
    "cache cleared": lambda v: v._vector_cache.clear(),
    "lock replaced": lambda v: setattr(v, "_lock", threading.RLock()),
    "client replaced": lambda v: setattr(v, "embedding_client", Client()),
    "root replaced": lambda v: setattr(v, "root_path", pathlib.Path(str(v.root_path))),
    "__init__ again": lambda v: v.__init__(str(v.root_path), Client()),
    "vector added": lambda v: v.add_vector_raw("a", "late", [9.0, 9.0, 9.0, 9.0]),
    "vector deleted": lambda v: v.delete_vector("a", "h1"),
    "the same vectors deleted": lambda v: v.delete_vectors("a", ["h0", "h6", "h7"]),
    "vectors cleared": lambda v: v.clear_vectors("a"),
    "cached map changed": lambda v: v._load_vectors("a").pop("h2", None),
}

OPS = {
    "add_vector": lambda v: v.add_vector("a", "h-new", "some text"),
    "add_vector_raw": lambda v: v.add_vector_raw("a", "h3", [1.5, 2.5, 3.5, 4.5]),
    "get_vector": lambda v: v.get_vector("a", "h4"),
    "get_vectors_batch": lambda v: v.get_vectors_batch("a", ["h0", "h5", "missing"]),
    "delete_vector": lambda v: v.delete_vector("a", "h6"),
    "delete_vectors": lambda v: v.delete_vectors("a", ["h0", "h7", "missing"]),
    "clear_vectors": lambda v: v.clear_vectors("b"),
    "get_stats": lambda v: v.get_stats("a"),
    "_load_vectors": lambda v: v._load_vectors("b"),
    "_save_vectors": lambda v: v._save_vectors("a", {"x": [1.0], "y": [2.0]}),
    "_add_vectors": lambda v: v._add_vectors("a", {"x": [1.0], "h1": [2.0]}),
}
'''

OPS = ["add_vector", "add_vector_raw", "get_vector", "get_vectors_batch", "delete_vector", "delete_vectors",
       "clear_vectors", "get_stats", "_load_vectors", "_save_vectors", "_add_vectors"]


@pytest.mark.parametrize("op", OPS)
def test_operation_outlives_finalizers_acting_on_its_vault(op):
    outcomes = storm(SETUP, op, most=20)
    for action, seen in outcomes.items():
        # No kind of answer changes: the vault's failures are logged and answered, never raised.
        assert seen["errors"] == [], (action, seen)
