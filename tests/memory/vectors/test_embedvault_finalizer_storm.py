"""The memory vector vault under a storm of the caller's finalizers acting on the same vault.

Every operation of the vault calls out (its embedding client, create_vector, the host's locks and
paths, a memory record's own `get`), and on the way a finalizer may replace the client, the lock,
the table of cached maps or the root, change a cached map, turn auto-embed off, or add, delete and
clear vectors itself, also in the middle of the vault's own write of the file it is changing. The
running operation must answer, or raise what a plain class would, never crash; and the file it
leaves behind is always one whole map."""
import pytest

from finalizer_storm import storm

SETUP = r'''
import hashlib, json, os, pathlib, threading
from tollmark_mcp.cairn import embedding, embedvault

def vec(text, dimension=32):
    digest = hashlib.sha256(text.encode()).digest()
    return [(b - 128) / 64.0 for b in digest[:dimension]]

class StandIn:
    """An embedding client of the caller's own."""
    dimension = 32
    _cache = {}

    def embed(self, text):
        return embedding.create_vector(vec(text))

    def cosine_similarity(self, a, b):
        na, nb = embedding.vector_norm(a), embedding.vector_norm(b)
        return 0.0 if na == 0 or nb == 0 else float(embedding.vector_dot(a, b) / (na * nb))

# The package's own client (the vault then scores with its own kernel), answering fixed vectors.
CLIENT = embedding.RemoteEmbeddingClient(api_url="https://127.0.0.1:9/embed", timeout=1, cache_embeddings=False)
CLIENT.embed = lambda text: embedding.create_vector(vec(text))

MEMORIES = [{"id": f"m{i}", "content": f"memory {i} about python tea and the garden",
             "keywords": ["python", f"k{i}"], "topic": "hobbies", "persons": ["Marlo"],
             "importance": 0.5} for i in range(10)]

def make():
    vault = embedvault.LocalEmbedVault(root_path=fresh_root(), embedding_client=CLIENT)
    # m6..m9 are embedded by the searches themselves.
    vault._save_vectors("agent", {f"m{i}": vec(MEMORIES[i]["content"]) for i in range(6)})
    return vault

def memories():
    return [dict(m) for m in MEMORIES]

def cached_maps_changed(vault):
    for vectors in list(vault._vector_cache.values()):
        vectors["from-a-finalizer"] = embedding.create_vector(vec("finalizer"))
        vectors.pop("m1", None)

ACTIONS = {
    "client replaced": lambda v: setattr(v, "embedding_client", StandIn()),
    "lock replaced": lambda v: setattr(v, "_lock", threading.RLock()),
    "cache table replaced": lambda v: setattr(v, "_vector_cache", {}),
    "cached maps changed": cached_maps_changed,
    "root replaced": lambda v: setattr(v, "root_path", pathlib.Path(fresh_root())),
    "auto_embed off": lambda v: setattr(v, "auto_embed", False),
    "__init__ again": lambda v: v.__init__(str(v.root_path), StandIn()),
    "add_vector": lambda v: v.add_vector("agent", "fin", "added by a finalizer"),
    "delete_vector": lambda v: v.delete_vector("agent", "m2"),
    "clear_vectors": lambda v: v.clear_vectors("agent"),
}

def whole_file(op):
    # The operation, then the agent's file (when there is one) must read as one JSON object.
    def run(vault):
        try:
            return op(vault)
        finally:
            # Read once: the storm is still armed here, and a finalizer's clear_vectors may remove
            # the file at any allocation of this check.
            path = pathlib.Path(vault.root_path) / "agents" / "agent" / "vectors.json"
            try:
                text = path.read_text()
            except FileNotFoundError:
                text = None
            if text is not None:
                assert isinstance(json.loads(text), dict), text[:200]
    return run

OPS = {name: whole_file(op) for name, op in {
    "add_vector": lambda v: v.add_vector("agent", "new", "a new memory about tea"),
    "add_vectors_batch": lambda v: v.add_vectors_batch("agent", memories()),
    "get_vector": lambda v: v.get_vector("agent", "m3"),
    "delete_vector": lambda v: v.delete_vector("agent", "m4"),
    "semantic_search": lambda v: v.semantic_search("agent", "python in the garden", memories(), 5),
    "keyword_search": lambda v: v.keyword_search("python garden tea", memories(), 5),
    "hybrid_search": lambda v: v.hybrid_search("agent", "python in the garden", memories(), 5),
    "get_stats": lambda v: v.get_stats("agent"),
    "clear_vectors": lambda v: v.clear_vectors("agent"),
    "_load_vectors": lambda v: v._load_vectors("agent"),
    "_save_vectors": lambda v: v._save_vectors("agent", {k: vec(k) for k in ("a", "b", "c")}),
}.items()}
'''

OPS = ["add_vector", "add_vectors_batch", "get_vector", "delete_vector", "semantic_search", "keyword_search",
       "hybrid_search", "get_stats", "clear_vectors", "_load_vectors", "_save_vectors"]


@pytest.mark.parametrize("op", OPS)
def test_operation_outlives_finalizers_acting_on_its_vault(op):
    outcomes = storm(SETUP, op, most=12)
    for action, seen in outcomes.items():
        # The vault reports its own failures and answers; nothing of a finalizer's makes it raise,
        # and no file it leaves is torn (AssertionError).
        assert seen["errors"] == [], (action, seen)
