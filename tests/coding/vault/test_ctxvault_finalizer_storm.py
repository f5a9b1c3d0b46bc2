"""The chunk vector vault under a storm of the caller's finalizers acting on the same vault.

Every operation reads the vault's members (its table of cached maps, its lock, its embedding client,
its root) and its cached maps, and a finalizer may run at any allocation on the way: one that
replaces a member, runs __init__ again or changes the vault's vectors itself must leave the running
operation with an answer or the exception a plain class would raise, never a crash or a hang.
Afterwards each agent's file is one whole map, the vault (its cached map and what it loads) and a
vault reopened on its root agree with it, and every change the vault acknowledged, to the operation
or to the action, is in it, and each delete answered what it took out of it (tests/vector_ledger.py)."""
import pytest

from finalizer_storm import storm

SETUP = r'''
import os, pathlib, threading
from tollmark_mcp.cairn_coding.ctxvault import CtxVault, create_vector
import vector_ledger
from vector_ledger import Watched

class Client:
    def embed(self, text):
        return create_vector([float(len(text)), 0.5, 0.25, 0.125])

def make():
    vault = CtxVault(os.path.join(fresh_root(), "vault"), embedding_client=Client())
    start = {"a": {f"h{k}": [float(k), 1.0, 2.0, 3.0] for k in range(8)},
             "b": {f"h{k}": [float(k), 1.0] for k in range(3)}}
    for agent, vectors in start.items():
        vault._save_vectors(agent, {k: list(v) for k, v in vectors.items()})
    vault._load_vectors("a")
    return Watched(vault, start)

def reopen(root):
    return CtxVault(root, embedding_client=Client())

def CHECK(watched):
    return vector_ledger.faults(watched, reopen)

def added_by_action(w):
    w.vault.add_vector_raw("a", "late", [9.0, 9.0, 9.0, 9.0])
    w.stored("a", {"late": [9.0, 9.0, 9.0, 9.0]}, by_op=False)

def stored_by_action(vectors):
    # A batch store (the memory builder's) of the same agent's vectors: other ids, or the very ids
    # the operation deletes.
    def action(w):
        if w.vault._add_vectors("a", {k: list(v) for k, v in vectors.items()}):
            w.stored("a", vectors, by_op=False)
    return action

def cached_map_changed(w):
    # Changes the cached map without saving it: a plain class shows the change until a save
    # writes it (or not, when none follows), so h2 is left out of the checks.
    w.loose["a"].add("h2")
    w.vault._load_vectors("a").pop("h2", None)

ACTIONS = {
    "cache replaced": lambda w: setattr(w.vault, "_vector_cache", {}),
    "cache cleared": lambda w: w.vault._vector_cache.clear(),
    "lock replaced": lambda w: setattr(w.vault, "_lock", threading.RLock()),
    "client replaced": lambda w: setattr(w.vault, "embedding_client", Client()),
    "root replaced": lambda w: setattr(w.vault, "root_path", pathlib.Path(str(w.vault.root_path))),
    "__init__ again": lambda w: w.vault.__init__(str(w.vault.root_path), Client()),
    "vector added": added_by_action,
    "vector deleted": lambda w: w.deleting("a", ["h1"], lambda v: v.delete_vector("a", "h1"), by_op=False),
    "the same vectors deleted": lambda w: w.deleting("a", ["h0", "h6", "h7"],
                                                     lambda v: v.delete_vectors("a", ["h0", "h6", "h7"]), by_op=False),
    "vectors cleared": lambda w: w.clearing("a", by_op=False),
    "vectors stored": stored_by_action({"late2": [5.0, 5.0, 5.0, 5.0], "late3": [6.0, 6.0, 6.0, 6.0]}),
    "the deleted vectors stored again": stored_by_action({"h0": [7.0, 7.0, 7.0, 7.0], "h6": [8.0, 8.0, 8.0, 8.0]}),
    "cached map changed": cached_map_changed,
}

def add_vector(w):
    got = w.vault.add_vector("a", "h-new", "some text")
    if got is not None:
        w.stored("a", {"h-new": got}, by_op=True)

def add_vector_raw(w):
    w.vault.add_vector_raw("a", "h3", [1.5, 2.5, 3.5, 4.5])
    w.stored("a", {"h3": [1.5, 2.5, 3.5, 4.5]}, by_op=True)

def save_vectors(w):
    w.vault._save_vectors("a", {"x": [1.0], "y": [2.0]})
    w.replaced("a", {"x": [1.0], "y": [2.0]}, by_op=True)

# The operations' deletes, made here: a function made inside a stepped call of the allocation
# failure pass (tests/alloc_failure.py) is one the interpreter cannot survive making.
def delete_h6(v):
    return v.delete_vector("a", "h6")

def delete_h0_h7(v):
    return v.delete_vectors("a", ["h0", "h7", "missing"])

def add_vectors(w):
    if w.vault._add_vectors("a", {"x": [1.0], "h1": [2.0]}):
        w.stored("a", {"x": [1.0], "h1": [2.0]}, by_op=True)

OPS = {
    "add_vector": add_vector,
    "add_vector_raw": add_vector_raw,
    "get_vector": lambda w: w.vault.get_vector("a", "h4"),
    "get_vectors_batch": lambda w: w.vault.get_vectors_batch("a", ["h0", "h5", "missing"]),
    "delete_vector": lambda w: w.deleting("a", ["h6"], delete_h6, by_op=True),
    "delete_vectors": lambda w: w.deleting("a", ["h0", "h7", "missing"], delete_h0_h7, by_op=True),
    "clear_vectors": lambda w: w.clearing("b", by_op=True),
    "get_stats": lambda w: w.vault.get_stats("a"),
    "_load_vectors": lambda w: w.vault._load_vectors("b"),
    "_save_vectors": save_vectors,
    "_add_vectors": add_vectors,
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
        # Nor is an acknowledged change lost, or the vault left disagreeing with its file.
        assert seen["faults"] == {}, (action, seen)
