"""The embedding cache's periodic save from batch workers: what it leaves in the process, and the
file it writes."""
import json

import numpy as np
import pytest

from isolated import FAILED_CALL, UNDER_ASAN, run_python, verdict


@pytest.mark.skipif(UNDER_ASAN, reason="resident memory means nothing under ASan")
def test_saves_made_on_batch_workers_leave_no_arena_memory_behind(tmp_path):
    # 3000 vectors of 384 components through embed_batch: the cache is saved after every 100th
    # entry, by whichever worker stored it, and each save is a file of up to 22 MB. Memory those
    # saves take must go back once the file is written; what stays is the cache itself (about
    # 5 MB) and the test's own vectors (5 MB). A save that builds its lists and text on the heap
    # left 60 to 100 MB behind in the workers' allocator arenas.
    out = run_python("""
        import contextlib, io, sys
        import numpy as np
        from tollmark_mcp.cairn.embedding import RemoteEmbeddingClient

        def resident_mb():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024

        count, batch = 3000, 30
        rows = np.random.default_rng(7).standard_normal((count, 384)).astype(np.float32)
        with contextlib.redirect_stderr(io.StringIO()):
            client = RemoteEmbeddingClient(api_url="https://127.0.0.1:9/embed", dimension=384,
                                           cache_path=sys.argv[1])
            client._call_api = lambda text: rows[int(text.split()[1])] / 1.0
            before = resident_mb()
            for start in range(0, count, batch):
                client.embed_batch([f"text {i}" for i in range(start, start + batch)], max_workers=batch)
        print(len(client._cache), round(resident_mb() - before))
    """, argv=[tmp_path], timeout=120)
    entries, grown_mb = map(int, verdict(out).split())
    assert entries == 3000
    saved = json.loads((tmp_path / "embedding_cache.json").read_text())
    assert len(saved) == 3000 and all(len(vector) == 384 for vector in saved.values())
    assert grown_mb < 40, f"{grown_mb} MB stayed resident after the batches"


class Tolist:
    """A vector whose conversion to a list fails."""

    def tolist(self):
        raise RuntimeError("no list")


class TolistLookupFails(list):
    """A list of components whose look-up of `tolist` raises `error`: only AttributeError says that
    it has none (and then the list itself is written)."""

    def __init__(self, items, error):
        super().__init__(items)
        self.error = error

    def __getattribute__(self, name):
        if name == "tolist":
            raise object.__getattribute__(self, "error")
        return super().__getattribute__(name)


@pytest.mark.parametrize("cache, failure", [
    ({}, None),
    ({"a" * 16: np.array([1, 0.5, np.nan, -0.0], dtype=np.float32), 7: [1e300, float("inf")], 2.5: [],
      None: [1], True: ["\u00e9\u2028"], "k": (0.1, 0.2)}, None),
    ({f"{i:016x}": np.random.default_rng(i).random(384, dtype=np.float32) for i in range(300)}, None),
    # the first entry that cannot be written decides ...
    ({"a": [1], (1, 2): [2], "b": [object()]}, "keys must be str, int, float, bool or None, not tuple"),
    # ... unless a later vector cannot even be turned into a list
    ({"a": [object()], "b": [2], "c": Tolist()}, "no list"),
    ({"a": [object()], "b": [2]}, "Object of type object is not JSON serializable"),
    # a look-up of tolist that fails for another reason than a missing attribute fails the save
    ({"a": TolistLookupFails([1.5], AttributeError("none")), "b": [2]}, None),
    ({"a": [1], "b": TolistLookupFails([1.5], MemoryError("no room for the method"))}, "no room for the method"),
    ({"a": TolistLookupFails([1.5], RuntimeError("property failed")), "b": [object()]}, "property failed"),
])
def test_the_saved_file_is_the_one_line_json_of_every_vector_as_a_list(emb, tmp_path, capsys, cache, failure):
    client = emb.RemoteEmbeddingClient(api_url="https://127.0.0.1:9/embed", cache_path=str(tmp_path))
    target = tmp_path / "embedding_cache.json"
    target.write_text("previous")
    client._cache = cache
    capsys.readouterr()
    client.save_cache()
    said = capsys.readouterr().err
    if failure:
        assert said == f"[Embedding] Failed to save cache: {failure}\n"
        assert target.read_text() == "previous"
    else:
        assert said == ""
        lists = {k: v.tolist() if hasattr(v, "tolist") else list(v) for k, v in cache.items()}
        assert target.read_text() == json.dumps(lists)


@pytest.mark.parametrize("mode", ["one", "from"])
def test_a_failed_allocation_in_a_save_is_its_memory_error_never_ignored_or_taken_for_another(tmp_path, mode):
    # Each allocation of save_cache fails in turn. The save then raises MemoryError or reports the
    # failure as its own ("Failed to save cache: " and the MemoryError's text), the file as it was;
    # a save that reports nothing wrote the whole cache. Nothing is "Exception ignored" (3.13 writes
    # that when the look-up of a vector's tolist fails under a check that answers "no attribute"),
    # and no failure is taken for something else (the vector then converted by list(), whose float32
    # components the encoder refuses).
    code = r"""
import io, json, os, sys
from tollmark_mcp.cairn.embedding import RemoteEmbeddingClient, create_vector

folder, mode = sys.argv[1], sys.argv[2]
target = os.path.join(folder, "embedding_cache.json")
unraisable = []
sys.unraisablehook = lambda seen: unraisable.append(repr(seen.exc_value))
client = RemoteEmbeddingClient(api_url="https://127.0.0.1:9/embed", cache_path=folder)
client._cache = {f"{i:016x}": create_vector([i / 4, 0.5, -1.0]) for i in range(4)}
whole = json.dumps({key: vector.tolist() for key, vector in client._cache.items()})
seen = {}
for k in range(120):
    with open(target, "w") as f:
        f.write("previous")
    said = io.StringIO()
    sys.stderr, real = said, sys.stderr
    error = failed(client.save_cache, k, k + 1 if mode == "one" else 0)
    sys.stderr = real
    with open(target) as f:
        text = f.read()
    lines = said.getvalue().splitlines()
    if unraisable or any("Exception ignored" in line for line in lines):
        seen.setdefault("ignored", f"step {k}: {unraisable} {lines}")
    if error is not None and type(error) is not MemoryError:
        seen.setdefault("raised", f"step {k}: {type(error).__name__}: {error}")
    reports = [line for line in lines if line.startswith("[Embedding] Failed to save cache: ")]
    for line in reports:
        reason = line[len("[Embedding] Failed to save cache: "):]
        if reason and "[Errno 12]" not in reason:
            seen.setdefault("reported", f"step {k}: {line}")
    if text not in ("previous", whole) or (error is None and not reports and mode == "one" and text != whole):
        seen.setdefault("file", f"step {k}: {text[:80]!r} with {lines}")
    unraisable.clear()
print(json.dumps(seen))
"""
    done = run_python(code, argv=[tmp_path, mode], timeout=120, prelude=FAILED_CALL)
    assert verdict(done) == "{}"
