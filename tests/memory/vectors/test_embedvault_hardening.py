"""The memory vector vault under host code that runs inside its loops, other threads, clearing and
the garbage collector."""
import gc
import random
import sys
import threading
import time
import weakref

import pytest

from embedvault_support import FakeClient, text_vector
from isolated import blocks_kept, run_python


@pytest.mark.parametrize("method", ["semantic_search", "keyword_search"])
def test_hybrid_walks_a_result_list_that_its_records_change(tmp_path, method):
    # An overriding search keeps the list it answers; each record's `get` drops results from it and
    # replaces the first one, so the records the walk stands on are freed under it.
    proc = run_python(f"""
        import sys
        from collections import UserDict
        from tollmark_mcp.cairn import embedding, embedvault
        from embedvault_support import FakeClient

        kept = []

        class Record(UserDict):
            def get(self, key, default=None):
                if kept:
                    kept.pop()
                    kept[:1] = [Record({{"id": "new", "payload": "y" * 500}})]
                return super().get(key, default)

        class Vault(embedvault.LocalEmbedVault):
            def {method}(self, **kw):
                kept[:] = [Record({{"id": f"m{{i}}", "semantic_score": float(i), "keyword_score": 1.0 + i,
                                    "payload": "x" * 500}}) for i in range(60)]
                return kept

        vault = Vault(root_path=sys.argv[1], embedding_client=FakeClient(embedding))
        memories = [{{"id": f"m{{i}}", "content": "hello world"}} for i in range(5)]
        for _ in range(30):
            out = vault.hybrid_search("agent", "hello world", memories, top_k=5)
            assert all(isinstance(r, dict) and "hybrid_score" in r for r in out), out
        print("ok", len(out))
    """, argv=[tmp_path])
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.startswith("ok")


def test_reads_beside_adds_on_other_threads_see_a_whole_map(ev, root, emb):
    vault = ev.LocalEmbedVault(root_path=str(root), embedding_client=FakeClient(emb))
    memories = [{"id": f"e{i}", "content": f"t{i}"} for i in range(20)]
    failures, lost = [], []
    stop = time.monotonic() + 1.0
    added = []

    def reader(seed):
        rng = random.Random(seed)
        while time.monotonic() < stop:
            try:
                op = rng.randrange(4)
                if op == 0:
                    vault.get_stats("agent")
                elif op == 1:
                    vault.get_vector("agent", f"e{rng.randrange(20)}")
                elif op == 2:
                    vault._load_vectors("agent")
                else:
                    vault.semantic_search("agent", "t1", memories, top_k=3)
            except Exception as e:  # noqa: BLE001 - every failure is the finding
                failures.append(repr(e))

    def adder():
        i = 0
        while time.monotonic() < stop:
            if vault.add_vector("agent", f"e{i}", f"t{i}") is None:
                lost.append(i)
            added.append(f"e{i}")
            i += 1

    vault.auto_embed = False  # the readers' searches add nothing themselves
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=reader, args=(seed,)) for seed in range(3)]
        threads.append(threading.Thread(target=adder))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert failures == [] and lost == []
    assert list(vault._load_vectors("agent")) == added


class WideClient(FakeClient):
    """384-component vectors (the common model size)."""

    def embed(self, text):
        base = text_vector(text)
        return self.emb.create_vector([base[i % 8] * (1 + i / 384) for i in range(384)])


def test_clear_lets_go_of_everything_kept_for_the_file(ev, root, emb, capsys):
    vault = ev.LocalEmbedVault(root_path=str(root), embedding_client=WideClient(emb))

    def fill_and_clear(agent):
        vault.add_vectors_batch(agent, [{"id": f"e{i}", "content": f"{agent} text {i}"} for i in range(5)])
        vault.add_vector(agent, "last", f"{agent} last")
        vault.clear_vectors(agent)

    # Kept texts would hold 60 lists of 384 floats with their element tuples (over 20,000 blocks).
    assert blocks_kept(lambda n: fill_and_clear(f"agent{n}"), 10) < 2000
    assert vault._vector_cache == {}
    capsys.readouterr()


def test_failed_clear_keeps_the_cached_vectors(vault, vectors_file, capsys):
    vault.add_vector("agent", "e1", "hello")
    cached = vault.get_vector("agent", "e1")
    assert vault.get_vector("agent", "e1") is cached
    vectors_file().unlink()
    vectors_file().mkdir()  # a folder in the file's place cannot be removed as a file
    with pytest.raises(IsADirectoryError):
        vault.clear_vectors("agent")
    assert vault.get_vector("agent", "e1") is cached
    assert list(vault._load_vectors("agent")) == ["e1"]
    assert "agent" in vault._vector_cache
    assert "Cleared" not in capsys.readouterr().err


def test_vault_in_a_reference_cycle_is_collected(ev, root, client, monkeypatch, capsys):
    # A replaced create_vector whose vectors know the vault: the cached map then leads back to it.
    class Vector(list):
        pass

    def create(values):
        v = Vector(values)
        v.owner = vault
        return v

    monkeypatch.setattr(ev, "create_vector", create)
    vault = ev.LocalEmbedVault(root_path=str(root), embedding_client=client)
    vault.add_vector("agent", "e1", "hello")
    assert isinstance(vault.get_vector("agent", "e1"), Vector)
    gone = weakref.ref(vault)
    del vault
    gc.collect()
    assert gone() is None
    capsys.readouterr()


def test_plain_semantic_scores_use_the_query_as_it_was_asked(ev, root, emb, real_client, monkeypatch):
    # Without numpy the query is a plain vector whose list the host may change while the search
    # runs (here a record's `get` does): the scores stay those of the query that was asked.
    from collections import UserDict

    monkeypatch.setattr(emb, "HAS_NUMPY", False)
    query = emb.create_vector(text_vector("the query"))
    real_client.embed = lambda text: query if text == "the query" else emb.create_vector(text_vector(text))
    vault = ev.LocalEmbedVault(root_path=str(root), embedding_client=real_client)
    for i in range(4):
        vault.add_vector("agent", f"m{i}", f"text {i}")

    class Record(UserDict):
        def get(self, key, default=None):
            if self.data["id"] == "m1":
                query.data[:] = ["changed"] * len(query.data)
            return super().get(key, default)

    memories = [Record({"id": f"m{i}"}) for i in range(4)]
    expected = [(r["id"], r["semantic_score"])
                for r in vault.semantic_search("agent", "the query", [dict(m) for m in memories], top_k=4)]
    saved = list(query.data)
    got = vault.semantic_search("agent", "the query", memories, top_k=4)
    query.data[:] = saved
    assert [(r["id"], r["semantic_score"]) for r in got] == expected
