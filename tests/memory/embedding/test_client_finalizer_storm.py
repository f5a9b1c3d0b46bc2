"""The embedding client and its vectors under a storm of the caller's finalizers acting on them.

The client's operations call out (the service over HTTPS, its own methods through the instance,
the host's lock, os.path, numpy), and on the way a finalizer may replace the cache map, the
dimension, the lock, the cache folder or the endpoint, add entries to the cache or empty it, or
load the cache file again; embed_batch meets them on its worker threads too. The running operation
must answer, or raise what a plain class would, never crash, and a walk over the cache never fails
because the cache changed under it."""
import pytest

from finalizer_storm import storm

CLIENT_SETUP = r'''
import threading
from tollmark_mcp.cairn.embedding import RemoteEmbeddingClient, create_vector

URL = {url!r}

def make():
    c = RemoteEmbeddingClient(api_url=URL, timeout=10, cache_path=fresh_root())
    for text in ("warm one", "warm two", "warm three"):
        c.embed(text)
    c.save_cache()
    return c

def cache_gains_entries(c):
    c._cache.update({{f"finalizer-{{i}}": create_vector([1.0, 0.0, 2.0]) for i in range(3)}})

ACTIONS = {{
    "cache replaced": lambda c: setattr(c, "_cache", {{}}),
    "cache gains entries": cache_gains_entries,
    "cache emptied": lambda c: c._cache.clear(),
    "dimension replaced": lambda c: setattr(c, "dimension", 3),
    "lock replaced": lambda c: setattr(c, "lock", threading.Lock()),
    "cache folder replaced": lambda c: setattr(c, "_cache_path", fresh_root()),
    "endpoint replaced": lambda c: setattr(c, "api_url", "https://127.0.0.1:9/nothing"),
    "cache loaded again": lambda c: c._load_cache(),
    "__init__ again": lambda c: c.__init__(api_url=URL),
}}

OPS = {{
    "embed cached": lambda c: c.embed("warm two"),
    "embed asked": lambda c: c.embed("a text the service is asked for"),
    "embed_batch": lambda c: c.embed_batch(["warm one", "batch one", "batch two", "batch three"], 2),
    "save_cache": lambda c: c.save_cache(),
    "clear_cache": lambda c: c.clear_cache(),
    "_load_cache": lambda c: c._load_cache(),
    "_call_api": lambda c: c._call_api("one request"),
    "_finalize_embedding": lambda c: c._finalize_embedding([3.0, 4.0, 0.0]),
    "batch_cosine_similarity": lambda c: c.batch_cosine_similarity(
        create_vector([1.0, 0.0, 0.0]), [create_vector([0.5, 0.5, 0.0]), create_vector([0.0, 1.0, 0.0])]),
}}
'''

CLIENT_OPS = ["embed cached", "embed asked", "embed_batch", "save_cache", "clear_cache", "_load_cache",
              "_call_api", "_finalize_embedding", "batch_cosine_similarity"]


@pytest.mark.parametrize("op", CLIENT_OPS)
def test_client_operation_outlives_finalizers_acting_on_its_client(op, service):
    outcomes = storm(CLIENT_SETUP.format(url=service.rest_url), op)
    for action, seen in outcomes.items():
        assert seen["errors"] == [], (action, seen)


VECTOR_SETUP = r'''
from tollmark_mcp.cairn.embedding import PlainVector

def make():
    return PlainVector([3.0, 4.0, 12.0])

ACTIONS = {
    "data replaced": lambda v: setattr(v, "data", [1.0]),
    "data extended": lambda v: v.data.extend([2.0, 2.0]),
    "data emptied": lambda v: v.data.clear(),
    "__init__ again": lambda v: v.__init__([5.0, 6.0]),
}

OPS = {
    "divide": lambda v: v / 2,
    "norm": lambda v: PlainVector.norm(v),
    "dot": lambda v: PlainVector.dot(v, v),
    "tolist": lambda v: v.tolist(),
    "index": lambda v: v[0:2],
}
'''


@pytest.mark.parametrize("op", ["divide", "norm", "dot", "tolist", "index"])
def test_plain_vector_operation_outlives_finalizers_acting_on_its_vector(op):
    outcomes = storm(VECTOR_SETUP, op)
    for action, seen in outcomes.items():
        assert seen["errors"] == [], (action, seen)
