"""The memory vector vault under a storm of the caller's finalizers acting on the same vault.

Every operation of the vault calls out (its embedding client, create_vector, the host's locks and
paths, a memory record's own `get`), and on the way a finalizer may replace the client, the lock,
the table of cached maps or the root, change a cached map, turn auto-embed off, or add, delete and
clear vectors itself, also in the middle of the vault's own write of the file it is changing. The
running operation must answer, or raise what a plain class would, never crash. Afterwards the
agent's file is one whole map, the vault (its cached map and what it loads) and a vault reopened on
its root agree with it, every change the vault acknowledged, to the operation or to the action, is in
it, and each delete answered what it took out of it (tests/vector_ledger.py)."""
import pytest

from finalizer_storm import storm

SETUP = r'''
import functools, hashlib, json, os, pathlib, threading
from tollmark_mcp.cairn import embedding, embedvault
import vector_ledger
from vector_ledger import Watched

EMBEDDED = []  # the texts embedded, by either client

def vec(text, dimension=32):
    digest = hashlib.sha256(text.encode()).digest()
    return [(b - 128) / 64.0 for b in digest[:dimension]]

class StandIn:
    """An embedding client of the caller's own."""
    dimension = 32
    _cache = {}

    def embed(self, text):
        vector = embedding.create_vector(vec(text))
        EMBEDDED.append(text)
        return vector

    def cosine_similarity(self, a, b):
        na, nb = embedding.vector_norm(a), embedding.vector_norm(b)
        return 0.0 if na == 0 or nb == 0 else float(embedding.vector_dot(a, b) / (na * nb))

# The package's own client (the vault then scores with its own kernel), answering fixed vectors.
CLIENT = embedding.RemoteEmbeddingClient(api_url="https://127.0.0.1:9/embed", timeout=1, cache_embeddings=False)
def _embed(text):
    vector = embedding.create_vector(vec(text))
    EMBEDDED.append(text)
    return vector

CLIENT.embed = _embed

MEMORIES = [{"id": f"m{i}", "content": f"memory {i} about python tea and the garden",
             "keywords": ["python", f"k{i}"], "topic": "hobbies", "persons": ["Marlo"],
             "importance": 0.5} for i in range(10)]

def make():
    vault = embedvault.LocalEmbedVault(root_path=fresh_root(), embedding_client=CLIENT)
    # m6..m9 are embedded by the searches themselves.
    start = {f"m{i}": vec(MEMORIES[i]["content"]) for i in range(6)}
    vault._save_vectors("agent", start)
    return Watched(vault, {"agent": start})

def reopen(root):
    return embedvault.LocalEmbedVault(root_path=root, embedding_client=CLIENT)

def CHECK(watched):
    return vector_ledger.faults(watched, reopen)

def memories():
    return [dict(m) for m in MEMORIES]

def cached_maps_changed(w):
    # Changes the cached maps without saving them: a plain class shows the change until a save
    # writes it (and then loses m1 from the file), so these two ids are left out of the checks.
    w.loose["agent"].update({"from-a-finalizer", "m1"})
    for vectors in list(w.vault._vector_cache.values()):
        vectors["from-a-finalizer"] = embedding.create_vector(vec("finalizer"))
        vectors.pop("m1", None)

def add_by_action(w):
    got = w.vault.add_vector("agent", "fin", "added by a finalizer")
    if got is not None:
        w.stored("agent", {"fin": got}, by_op=False)

def add_deleted_again(w):
    # The id the delete operation takes out, stored again.
    got = w.vault.add_vector("agent", "m4", "stored again by a finalizer")
    if got is not None:
        w.stored("agent", {"m4": got}, by_op=False)

ACTIONS = {
    "client replaced": lambda w: setattr(w.vault, "embedding_client", StandIn()),
    "lock replaced": lambda w: setattr(w.vault, "_lock", threading.RLock()),
    "cache table replaced": lambda w: setattr(w.vault, "_vector_cache", {}),
    "cached maps changed": cached_maps_changed,
    "root replaced": lambda w: setattr(w.vault, "root_path", pathlib.Path(fresh_root())),
    "auto_embed off": lambda w: setattr(w.vault, "auto_embed", False),
    "__init__ again": lambda w: w.vault.__init__(str(w.vault.root_path), StandIn()),
    "add_vector": add_by_action,
    "add_vector of the deleted id": add_deleted_again,
    "delete_vector": lambda w: w.deleting("agent", ["m2"], lambda v: v.delete_vector("agent", "m2"), by_op=False),
    "clear_vectors": lambda w: w.clearing("agent", by_op=False),
}

# The code below runs while allocations are failing (the alloc sweep steps a failure through it).
# It makes no function object there: from 3.12 the host's making of a function (a lambda, a nested
# def) drops a reference to its code object when that allocation fails, and the next call that
# makes it reads a freed code object (SystemError "bad argument to internal function", or a crash).
# And a function with a handler keeps it near its start: the host enters a handler through an int
# of its code offset, and with every allocation failing one past its cached ints is entered again
# for ever.

def read_all(fd):
    parts = []
    while part := os.read(fd, 1 << 16):
        parts.append(part)
    return b"".join(parts)

def agent_file(vault):
    # The bytes of the agent's file (None when there is none), read through the os calls: the
    # host's buffered open of a missing file can answer a failed allocation with SystemError.
    fd = None
    try:
        fd = os.open(os.path.join(str(vault.root_path), "agents", "agent", "vectors.json"), os.O_RDONLY)
        return read_all(fd)
    except FileNotFoundError:
        return None
    finally:
        if fd is not None:
            os.close(fd)

def whole_file(op):
    # The operation, then the agent's file (when there is one) must read as one JSON object.
    def run(w):
        vault = w.vault
        try:
            return op(w)
        finally:
            # Read once: the storm is still armed here, and a finalizer's clear_vectors may remove
            # the file at any allocation of this check.
            text = agent_file(vault)
            if text is not None:
                assert isinstance(json.loads(text), dict), text[:200]
    return run

def add_vector(w):
    got = w.vault.add_vector("agent", "new", "a new memory about tea")
    if got is not None:
        w.stored("agent", {"new": got}, by_op=True)

def add_vectors_batch(w):
    # The vectors the batch embedded are the ones it adds (no action stores an id of the batch).
    EMBEDDED.clear()
    added = w.vault.add_vectors_batch("agent", memories())
    texts = set(EMBEDDED)
    done = {m["id"]: vec(m["content"]) for m in MEMORIES if m["content"] in texts}
    # An embedding whose list could not be taken (memory short) is skipped with a diagnostic, as a
    # plain class skips it: then which ones were added is not known, and only the checks of the
    # whole file stand.
    assert added <= len(done), (added, sorted(done))
    if added and added == len(done):
        w.stored("agent", done, by_op=True)

def recorded_add_vector(w, vault, agent_id, entry_id, text):
    got = type(vault).add_vector(vault, agent_id, entry_id, text)
    if got is not None:
        w.stored(agent_id, {entry_id: got}, by_op=True)
    return got

def searching(search):
    # With auto-embed on, a search stores a vector, through the vault's add_vector, for each
    # memory that has none (m6..m9, and any that an action removed before the search read the
    # map): each store it was answered is its own, in the order they came.
    def run(w):
        vault = w.vault
        vault.add_vector = functools.partial(recorded_add_vector, w, vault)
        try:
            return search(vault, "python in the garden", memories(), 5)
        finally:
            del vault.add_vector
    return run

def delete_m4(vault):
    return vault.delete_vector("agent", "m4")

def save_vectors(w):
    vectors = {k: vec(k) for k in ("a", "b", "c")}
    w.vault._save_vectors("agent", vectors)
    w.replaced("agent", vectors, by_op=True)

OPS = {name: whole_file(op) for name, op in {
    "add_vector": add_vector,
    "add_vectors_batch": add_vectors_batch,
    "get_vector": lambda w: w.vault.get_vector("agent", "m3"),
    "delete_vector": lambda w: w.deleting("agent", ["m4"], delete_m4, by_op=True),
    "semantic_search": searching(lambda v, *args: v.semantic_search("agent", *args)),
    "keyword_search": lambda w: w.vault.keyword_search("python garden tea", memories(), 5),
    "hybrid_search": searching(lambda v, *args: v.hybrid_search("agent", *args)),
    "get_stats": lambda w: w.vault.get_stats("agent"),
    "clear_vectors": lambda w: w.clearing("agent", by_op=True),
    "_load_vectors": lambda w: w.vault._load_vectors("agent"),
    "_save_vectors": save_vectors,
}.items()}
'''

OPS = ["add_vector", "add_vectors_batch", "get_vector", "delete_vector", "semantic_search", "keyword_search",
       "hybrid_search", "get_stats", "clear_vectors", "_load_vectors", "_save_vectors"]


@pytest.mark.parametrize("op", OPS)
def test_operation_outlives_finalizers_acting_on_its_vault(op):
    # The delete's answer is checked at every collection of the call (it goes through fewer than 20).
    outcomes = storm(SETUP, op, most=20 if op == "delete_vector" else 12)
    for action, seen in outcomes.items():
        # The vault reports its own failures and answers; nothing of a finalizer's makes it raise,
        # and no file it leaves is torn (AssertionError).
        assert seen["errors"] == [], (action, seen)
        # Nor is an acknowledged change lost, or the vault left disagreeing with its file.
        assert seen["faults"] == {}, (action, seen)
