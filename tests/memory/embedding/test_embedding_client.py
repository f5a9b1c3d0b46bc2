"""embed, embed_batch, the similarities and the process-wide client."""
import json
import threading
import time

import numpy as np
import pytest

from embedding_service import Answer


def texts_of(service):
    return [r.json()["inputs"] for r in service.requests if r.method == "POST"]


# -- embed and the cache -----------------------------------------------------------------------

def test_embed_caches_and_shares_the_vector(client_for, service):
    client = client_for("rest")
    first = client.embed("same text")
    assert client.embed("same text") is first
    assert len(service.requests) == 1
    assert list(client._cache) == [client._get_cache_key("same text")]
    assert client.dimension == service.dimension
    assert np.linalg.norm(first) == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize("failure", [Answer(503), Answer(200, {}), Answer(200, {"event_id": "e"})])
def test_failure_substitute_is_not_cached(client_for, service, capsys, failure):
    client = client_for("gradio", dimension=3)
    service.script(failure, Answer(200, "event: complete\n"))  # the second answers a poll, if any
    vec = client.embed("flaky")
    assert vec.tolist() == [0.0, 0.0, 0.0] and client._cache == {}
    service.reset()
    again = client.embed("flaky")  # asks the service again
    assert len(service.requests) == 2 and np.linalg.norm(again) == pytest.approx(1.0, abs=1e-6)
    assert client._cache[client._get_cache_key("flaky")] is again


def test_success_after_a_failed_attempt_is_cached(emb, service, ca_file):
    # A subclass that asks again after a failure: only the outcome of the last request counts.
    class Retrying(emb.RemoteEmbeddingClient):
        def _call_api(self, text):
            vec = super()._call_api(text)
            return vec if vec.any() else super()._call_api(text)

    client = Retrying(api_url=service.rest_url, timeout=10)
    service.script(Answer(503))
    vec = client.embed("second try")
    assert vec.any() and client._cache[client._get_cache_key("second try")] is vec


def test_genuine_zero_answer_is_cached(client_for, service):
    client = client_for("rest")
    service.script(Answer(200, [0, 0, 0]))
    vec = client.embed("nothing")
    assert vec.tolist() == [0.0, 0.0, 0.0] and client.embed("nothing") is vec
    assert len(service.requests) == 1


def test_caching_off(client_for, service):
    client = client_for("rest", cache_embeddings=False)
    client.embed("a")
    client.embed("a")
    assert len(service.requests) == 2 and client._cache == {}


def test_embed_refuses_non_text_before_any_request(client_for, service):
    client = client_for("rest")
    with pytest.raises(TypeError, match=r"^Argument 'text' has incorrect type \(expected str, got bytes\)$"):
        client.embed(b"bytes")
    with pytest.raises(UnicodeEncodeError):
        client.embed("\udc00")
    assert service.requests == []


def test_lock_is_not_held_during_a_request(client_for, service):
    client = client_for("rest")
    seen = []
    service.handler = lambda r: seen.append(client.lock.locked()) or None
    client.embed("x")
    assert seen == [False]


def test_embed_in_fallback_mode(emb, client_for, service, monkeypatch):
    monkeypatch.setattr(emb, "HAS_NUMPY", False)
    client = client_for("gradio")
    vec = client.embed("plain")
    assert type(vec) is emb.PlainVector and all(type(x) is float for x in vec.tolist())
    assert emb.vector_norm(vec) == pytest.approx(1.0)


def test_periodic_save_at_multiples_of_100(client_for, service, tmp_path):
    folder = tmp_path / "cache"
    folder.mkdir()
    cache_file = folder / "embedding_cache.json"
    cache_file.write_text(json.dumps({f"{i:016x}": [1.0] for i in range(99)}))
    client = client_for("rest", cache_path=str(folder))
    client.embed("text 0")  # 100 entries: saved
    saved = json.loads(cache_file.read_text())
    assert len(saved) == 100 and list(saved)[-1] == client._get_cache_key("text 0")
    for i in range(1, 100):
        client.embed(f"text {i}")  # up to 199 entries: no save
    assert len(json.loads(cache_file.read_text())) == 100
    assert len(client._cache) == 199
    client.embed("text 100")  # 200
    assert len(json.loads(cache_file.read_text())) == 200


# -- embed_batch -------------------------------------------------------------------------------

def test_embed_batch_empty(client_for, service, capsys):
    client = client_for("rest")
    capsys.readouterr()
    result = client.embed_batch([])
    assert result == [] and type(result) is list
    assert capsys.readouterr().err == "" and service.requests == []


def test_embed_batch_order_and_line(client_for, service, capsys):
    client = client_for("rest")
    delays = {"slow": 0.5, "medium": 0.25, "fast": 0.0}
    service.handler = lambda r: Answer(200, service.embedding(r.json()["inputs"]),
                                       delay=delays[r.json()["inputs"]])
    capsys.readouterr()
    result = client.embed_batch(["slow", "medium", "fast"])
    assert capsys.readouterr().err.splitlines() == ["[Embedding] Batch embedding 3 texts with 10 workers..."]
    assert result.shape == (3, service.dimension)
    for row, text in zip(result, ["slow", "medium", "fast"]):
        assert row.tolist() == pytest.approx(service.embedding(text), abs=1e-6)


def test_embed_batch_runs_requests_in_parallel(client_for, service):
    client = client_for("rest")
    service.handler = lambda r: Answer(200, service.embedding(r.json()["inputs"]), delay=0.3)
    client.embed_batch([f"p{i}" for i in range(8)], max_workers=4)
    assert service.max_in_flight >= 3  # 4 expected; the count at the server, not a timing


class Recording:
    """Subclass factory: a client whose embed records the threads and the texts it ran."""

    @staticmethod
    def make(emb, fail=(), delay=None):
        class RecordingClient(emb.RemoteEmbeddingClient):
            def embed(self, text):
                with self.record_lock:
                    self.calls.append(text)
                    self.threads.add(threading.get_ident())
                if delay:
                    time.sleep(delay.get(text, 0))
                if text in fail:
                    raise KeyError(text)
                return emb.create_vector([1.0])

        client = RecordingClient(api_url="https://unused.invalid/embed")
        client.calls, client.threads, client.record_lock = [], set(), threading.Lock()
        return client


@pytest.mark.parametrize("max_workers, texts, threads", [
    (2.9, 6, 2), (10**30, 3, 3), (True, 4, 1), (10, 1, 1)])
def test_embed_batch_worker_count(emb, capsys, max_workers, texts, threads):
    client = Recording.make(emb, delay={f"t{i}": 0.05 for i in range(texts)})
    capsys.readouterr()
    result = client.embed_batch([f"t{i}" for i in range(texts)], max_workers=max_workers)
    assert result.shape == (texts, 1)
    assert capsys.readouterr().err == (
        f"[Embedding] Batch embedding {texts} texts with {int(max_workers)} workers...\n")
    assert len(client.threads) <= threads and threading.get_ident() not in client.threads


def test_embed_batch_argument_errors(emb, capsys):
    client = Recording.make(emb)
    with pytest.raises(TypeError, match="^Argument 'texts' has incorrect type"):
        client.embed_batch(("a",))
    with pytest.raises(TypeError, match="^Argument 'max_workers' has incorrect type"):
        client.embed_batch(["a"], max_workers="2")
    capsys.readouterr()
    with pytest.raises(ValueError):
        client.embed_batch(["a"], max_workers=0)
    assert capsys.readouterr().err == "[Embedding] Batch embedding 1 texts with 0 workers...\n"


def test_embed_batch_raises_first_failure_in_input_order(emb):
    # "b1" fails late; "b2" fails at once but comes later in the list.
    client = Recording.make(emb, fail={"b1", "b2"}, delay={"b1": 0.3})
    with pytest.raises(KeyError) as info:
        client.embed_batch(["ok", "b1", "b2", "x"], max_workers=4)
    assert info.value.args == ("b1",)


def test_embed_batch_failure_cancels_calls_not_started(emb):
    texts = ["bad"] + [f"t{i}" for i in range(20)]
    client = Recording.make(emb, fail={"bad"}, delay=dict.fromkeys(texts, 0.1))
    with pytest.raises(KeyError):
        client.embed_batch(texts, max_workers=2)
    assert len(client.calls) < 10  # the other worker may have started a few before the failure


def test_embed_batch_element_not_text(client_for, service):
    client = client_for("rest")
    with pytest.raises(TypeError, match="^Argument 'text' has incorrect type"):
        client.embed_batch(["fine", 7])


def test_embed_batch_mixed_lengths_fail_to_stack(client_for, service, capsys):
    client = client_for("rest", dimension=5)
    service.script(Answer(503))
    with pytest.raises(ValueError):
        client.embed_batch(["a", "b"], max_workers=1)


# -- similarities ------------------------------------------------------------------------------

def test_cosine_similarity(emb, client_for, service):
    client = client_for("rest")
    u = client.embed("unit")
    zero = emb.zeros_vector(service.dimension)
    assert client.cosine_similarity(u, u) == pytest.approx(1.0, abs=1e-6)
    assert client.cosine_similarity(u, zero) == 0.0 and client.cosine_similarity(zero, u) == 0.0
    a, b = emb.create_vector([1.0, 0.0]), emb.create_vector([1.0, 1.0])
    assert client.cosine_similarity(a, b) == pytest.approx(2 ** -0.5)
    assert type(client.cosine_similarity(a, b)) is float
    assert client.batch_cosine_similarity(a, []) == []
    assert client.batch_cosine_similarity(emb.zeros_vector(2), [a, b, a]) == [0.0, 0.0, 0.0]
    assert client.batch_cosine_similarity(a, [a, emb.zeros_vector(2), b]) == pytest.approx([1.0, 0.0, 2 ** -0.5])
    with pytest.raises(ValueError):
        client.batch_cosine_similarity(a, np.stack([a, b]))


def test_cosine_similarity_fallback(emb, monkeypatch):
    monkeypatch.setattr(emb, "HAS_NUMPY", False)
    client = emb.RemoteEmbeddingClient()
    a, b = emb.create_vector([1, 2, 3]), emb.create_vector([1, 1])
    assert client.cosine_similarity(a, b) == pytest.approx(3 / (14 ** 0.5 * 2 ** 0.5))


# -- the process-wide client -------------------------------------------------------------------

def test_first_call_fixes_the_cache_folder(emb, tmp_path, capsys):
    a = emb.get_embedding_client(cache_path=str(tmp_path / "A"))
    capsys.readouterr()
    b = emb.get_embedding_client(str(tmp_path / "B"))
    assert a is b and a._cache_path == str(tmp_path / "A") and emb._embedding_client_singleton is a
    assert capsys.readouterr().err == ""


def test_reset_gives_a_new_client(emb, tmp_path):
    old = emb.get_embedding_client(cache_path=str(tmp_path / "A"))
    emb.reset_embedding_client()
    assert emb._embedding_client_singleton is None
    new = emb.get_embedding_client(cache_path=str(tmp_path / "B"))
    assert new is not old and new._cache_path == str(tmp_path / "B")
    emb.reset_embedding_client()
    emb.reset_embedding_client()  # nothing to drop: fine
    with pytest.raises(TypeError):
        emb.reset_embedding_client(1)


def test_holder_is_a_real_module_global(emb):
    sentinel = object()
    emb._embedding_client_singleton = sentinel
    assert emb.get_embedding_client() is sentinel


def test_path_object_refused(emb, tmp_path):
    with pytest.raises(TypeError, match="^Argument 'cache_path' has incorrect type"):
        emb.get_embedding_client(cache_path=tmp_path)
    assert emb._embedding_client_singleton is None


def test_constructor_error_leaves_no_client(emb, monkeypatch):
    monkeypatch.setenv("REMOTE_EMBEDDING_DIMENSION", "abc")
    with pytest.raises(ValueError):
        emb.get_embedding_client()
    assert emb._embedding_client_singleton is None
    monkeypatch.setenv("REMOTE_EMBEDDING_DIMENSION", "12")
    assert emb.get_embedding_client().dimension == 12


def test_concurrent_first_calls_make_one_client(emb, capsys):
    results = []
    barrier = threading.Barrier(8)

    def first_call():
        barrier.wait(timeout=10)
        results.append(emb.get_embedding_client())

    threads = [threading.Thread(target=first_call) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert len(results) == 8 and all(r is results[0] for r in results)
    assert capsys.readouterr().err.count("[Embedding] Using ") == 1


def test_waiting_for_the_module_lock_releases_the_gil(emb):
    got = []
    emb._embedding_client_lock.acquire()
    try:
        t = threading.Thread(target=lambda: got.append(emb.get_embedding_client()))
        t.start()
        # This thread keeps running Python for a while meanwhile: the waiting thread holding the GIL
        # would stop it here. (However busy the machine, it spins until both bounds are passed.)
        deadline = time.monotonic() + 0.3
        spins = 0
        while time.monotonic() < deadline or spins < 1000:
            spins += 1
        assert got == []
    finally:
        emb._embedding_client_lock.release()
    t.join(timeout=10)
    assert got and got[0] is emb._embedding_client_singleton


def test_get_embedding_and_get_embeddings(emb, client_for, service, tmp_path):
    own = client_for("rest")
    vec = emb.get_embedding("with own client", client=own)
    assert emb._embedding_client_singleton is None and own._cache
    batch = emb.get_embeddings(["x", "y"], own)
    assert batch.shape == (2, service.dimension)
    with pytest.raises(TypeError, match="^Argument 'texts'"):
        emb.get_embeddings(("x",), own)
    with pytest.raises(TypeError, match="^Argument 'text'"):
        emb.get_embedding(None, own)
    with pytest.raises(AttributeError):
        emb.get_embedding("x", client=0)
    assert emb.get_embeddings([]) == []  # creates the process-wide client, no folder
    shared = emb._embedding_client_singleton
    assert shared is not None and shared._cache_path is None
    assert emb.get_embedding_client(cache_path=str(tmp_path / "later")) is shared
    assert len(vec) == service.dimension
