"""What a thread keeps after reading JSON. Hosts run blocking calls on pools of long-lived worker
threads (dozens of them), so whatever a read leaves behind on its thread stays for the life of the
process: it must be small whatever the thread read."""
import pytest

from isolated import HEAP_IN_USE, UNDER_SANITIZER, run_python, verdict

THREADS = 8


@pytest.mark.skipif(UNDER_SANITIZER, reason="a sanitizer's allocator keeps no figures the C library can report")
@pytest.mark.parametrize("kilobytes", [100, 500, 900])
def test_idle_threads_that_read_one_document_keep_little_memory(kilobytes):
    """Eight threads each read one memory-tree document once and then wait, alive and idle, while
    the heap in use (after a collection, the decoded documents gone) is set against the figure from
    before they started. Buffers sized to the document would hold about 15 bytes per byte of it on
    every thread (some 100 MB at 900 KB); what they may keep is at most about 1 MiB each."""
    out = verdict(run_python("""
        import gc, json, sys, threading
        from tollmark_mcp._testing._commoncheck import json_loads

        def in_use():
            gc.collect()
            return heap_in_use()

        kilobytes, threads = int(sys.argv[1]), int(sys.argv[2])
        entry = {"name": "memory_000000", "sha": "0" * 64, "type": "blob", "mode": "100644"}
        count = kilobytes * 1000 // len(json.dumps(entry))
        text = json.dumps({"entries": [dict(entry, name=f"memory_{i:06d}", sha=f"{i * 7919:064x}")
                                       for i in range(count)], "metadata": {"agent": "a"}})
        assert json_loads(text) == json.loads(text)

        have_read, release = threading.Barrier(threads + 1, timeout=30), threading.Event()

        def worker():
            json_loads(text)
            have_read.wait()
            release.wait(30)

        before = in_use()
        workers = [threading.Thread(target=worker) for _ in range(threads)]
        for t in workers:
            t.start()
        have_read.wait()
        kept = in_use() - before
        release.set()
        for t in workers:
            t.join(30)
        print(len(text), kept)
    """, argv=(kilobytes, THREADS), timeout=60, prelude=HEAP_IN_USE))
    size, kept = map(int, out.split())
    assert size > kilobytes * 900
    assert kept < THREADS * 2**20, f"{THREADS} idle threads keep {kept / 2**20:.1f} MiB after reading {size} bytes"


# Every module that reads JSON, and how a thread reads one of its files once (n: the thread's number).
# Each links its own copy of the shared layer: what a thread keeps must not grow with the number of
# modules it reads through.
MODULE_READS = r"""
import contextlib, gc, io, json, os, sys, threading, zlib
from tollmark_mcp.cairn import blobvault, embedding, embedvault
from tollmark_mcp.cairn_coding import ctxcache, ctxvault

THREADS = int(sys.argv[1])
SIZES = [int(size) for size in sys.argv[2].split(",")]

def entries_text(size, make_entry, close):
    # A document of exactly `size` bytes: entries of a module's own shape, then one whose text fills it up.
    per = len(json.dumps(make_entry(size))) + 2  # no entry is longer
    items = [make_entry(i) for i in range(max(0, (size - 200) // per))]
    text = close(items, "")
    text = close(items, "x" * (size - len(text)))
    assert len(text) == size and json.loads(text)
    return text

def vectors_text(size):  # a vector file, or the embedding client's cache file: key to vector
    vector = [round(0.001 * i - 0.3, 6) for i in range(48)]
    return entries_text(size, lambda i: (f"k{i:06d}", vector), lambda items, fill: json.dumps(dict(items + [(fill, [])])))

def tree_text(size):  # a memory tree as the DAG stores it
    entry = lambda i: {"name": f"memory_{i:06d}", "sha": f"{i * 7919:064x}", "type": "blob", "mode": "100644"}
    return entries_text(size, entry, lambda items, fill: json.dumps({"entries": items, "metadata": {"agent": fill}}))

def contexts_text(size):  # an agent's file contexts in the context store
    entry = lambda i: {"file_path": f"/repo/src/mod_{i}.py", "hash_id": f"{i:064x}", "keywords": ["a", "b"],
                       "start_line": 1, "end_line": 20, "relevance": 0.5}
    return entries_text(size, entry, lambda items, fill: json.dumps(items + [fill]))

with contextlib.redirect_stderr(io.StringIO()):
    shared_client = embedding.RemoteEmbeddingClient(api_url="https://127.0.0.1:9/embed")

def module_reads(size):
    dag = blobvault.MemoryDAG(f"dag{size}")
    sha = f"{size:040x}"
    os.makedirs(os.path.dirname(dag.store._object_path(sha)), exist_ok=True)
    with open(dag.store._object_path(sha), "wb") as f:
        f.write(zlib.compress(tree_text(size).encode()))

    store = ctxcache.CodingContextStore(f"store{size}")
    store._ensure_agent("a")
    with open(os.path.join(store._get_agent_path("a"), "file_contexts.json"), "w") as f:
        f.write(contexts_text(size))

    os.makedirs(f"cache{size}")
    with open(f"cache{size}/embedding_cache.json", "w") as f:
        f.write(vectors_text(size))
    with contextlib.redirect_stderr(io.StringIO()):  # one client per thread: each loads its own cache
        clients = [embedding.RemoteEmbeddingClient(api_url="https://127.0.0.1:9/embed", cache_path=f"cache{size}")
                   for _ in range(THREADS)]

    vaults = {}
    for name, cls in (("memory", embedvault.LocalEmbedVault), ("coding", ctxvault.CtxVault)):
        path = cls(root_path=f"{name}{size}", embedding_client=shared_client)._get_vectors_path("a")
        os.makedirs(os.path.dirname(str(path)), exist_ok=True)
        with open(path, "w") as f:
            f.write(vectors_text(size))
        vaults[name] = cls

    def load_cache(n):
        clients[n]._cache = {}
        clients[n]._load_cache()
        return clients[n]._cache

    # Fresh stores and vaults: each caches what it read, and a cached file is not parsed again.
    return [
        lambda n: dag.store.read_object(sha)["entries"],
        lambda n: ctxcache.CodingContextStore(f"store{size}")._load_agent_data("a", "file_contexts"),
        load_cache,
        lambda n: vaults["memory"](root_path=f"memory{size}", embedding_client=shared_client)._load_vectors("a"),
        lambda n: vaults["coding"](root_path=f"coding{size}", embedding_client=shared_client)._load_vectors("a"),
    ]

reads = [read for size in SIZES for read in module_reads(size)]
"""


@pytest.mark.skipif(UNDER_SANITIZER, reason="a sanitizer's allocator keeps no figures the C library can report")
@pytest.mark.parametrize("sizes", [
    "10000",       # small documents: the kind the reused parser is for
    "49152",       # 48 KiB, the largest document a thread's parser is kept for
    "65535",       # a reuse bound of 64 KiB once kept this much in every module's parser
    "1000,10000,49152,65535,500000",  # all kinds, small to large
], ids=["10KB", "48KiB", "64KiB-1", "mixed"])
def test_a_thread_keeps_one_small_parser_whatever_modules_it_read_through(tmp_path, sizes):
    """Forty live threads, as an async server's pool keeps, each read the same documents once through
    every module that reads JSON (the memory DAG's objects, the context store's agent files, the
    embedding client's cache file, both vaults' vector files) and then wait, alive and idle. The heap
    in use (after a collection, every document read gone) is set against the figure from before they
    started: at most about 1 MiB per thread. A parser kept per module would hold up to about 15 bytes
    per byte of the largest small document in each of the five modules (some 4.7 MiB per thread)."""
    out = verdict(run_python("""
        def in_use():
            gc.collect()
            return heap_in_use()

        have_read, release = threading.Barrier(THREADS + 1, timeout=60), threading.Event()
        errors = []

        def worker(n):
            try:
                for read in reads:
                    assert len(read(n)) > 0
            except BaseException as e:
                errors.append(repr(e))
            have_read.wait()
            release.wait(60)

        with contextlib.redirect_stderr(io.StringIO()):  # the client reports each cache it loads
            before = in_use()
            workers = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
            for t in workers:
                t.start()
            have_read.wait()
            kept = in_use() - before
            release.set()
            for t in workers:
                t.join(60)
        assert not errors, errors[:3]
        print(kept)
    """, argv=(40, sizes), cwd=tmp_path, timeout=120, prelude=HEAP_IN_USE + MODULE_READS))
    kept = int(out)
    assert kept < 40 * 2**20, f"40 idle threads keep {kept / 40 / 2**20:.2f} MiB each after reading {sizes} bytes"
