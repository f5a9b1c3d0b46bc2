"""Semantic, keyword and hybrid search, against a plain model of the same operations."""
import copy
import random

import pytest
from hypothesis import given, settings, strategies as st

import embedvault_model as model

WORDS = ["alpha", "beta", "gamma", "Delta", "the", "what", "about", "those", "pi", "ÄRGER", "straße",
         "coffee", "coffeehouse", "tea", "x", "emma", "Bob"]


def random_memories(rng, n, ids=True):
    mems = []
    for i in range(n):
        m = {"id": (f"m{rng.randrange(n + 3)}" if ids else None) if rng.random() > 0.1 else rng.choice([None, "", 0])}
        if rng.random() < 0.8:
            m["content"] = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(6)))
        if rng.random() < 0.4:
            m["lossless_restatement"] = rng.choice(["", " ".join(rng.sample(WORDS, 3))])
        if rng.random() < 0.5:
            m["keywords"] = rng.sample(WORDS + [""], rng.randrange(3))
        if rng.random() < 0.5:
            m["topic"] = rng.choice(WORDS)
        if rng.random() < 0.3:
            m["persons"] = rng.sample(["Emma Stone", "bob", "Zoë"], rng.randrange(3))
        if rng.random() < 0.6:
            m["importance"] = rng.choice([0, 1, 0.25, 0.9, True, 2.5])
        if rng.random() < 0.1:
            m["semantic_score"] = "placeholder"
        mems.append(m)
    return mems


@pytest.fixture(params=["numpy", "plain"])
def mode(request, emb, monkeypatch):
    if request.param == "plain":
        monkeypatch.setattr(emb, "HAS_NUMPY", False)
    return request.param


@pytest.fixture(params=["own-client", "other-client"])
def search_vault(request, ev, root, real_client, client, mode):
    chosen = real_client if request.param == "own-client" else client
    return ev.LocalEmbedVault(root_path=str(root), embedding_client=chosen)


def stock(vault, rng, n):
    # Embedded vectors, then some stored as given: doubles no 32-bit float holds, ints, zeros.
    for i in range(n):
        if rng.random() < 0.6:
            vault.add_vector("agent", f"m{i}", f"text {i}")
    stored = vault._load_vectors("agent")
    for i in range(n):
        if f"m{i}" not in stored and rng.random() < 0.5:
            stored[f"m{i}"] = rng.choice([
                [rng.uniform(-1, 1) for _ in range(8)],
                [rng.randrange(-3, 4) for _ in range(8)],
                [0.0] * 8,
            ])
    vault._save_vectors("agent", stored)


@pytest.mark.parametrize("seed", range(6))
def test_searches_match_the_model(search_vault, ev, emb, seed, capsys):
    rng = random.Random(seed)
    mems = random_memories(rng, 40)
    stock(search_vault, rng, 40)
    snapshot = copy.deepcopy(mems)
    query = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 4)))
    for top_k in (5, 0, -3, 100):
        for threshold in (0.0, -1.0, 0.2):
            search_vault.auto_embed = False
            assert search_vault.semantic_search("agent", query, mems, top_k, threshold) == \
                model.semantic(search_vault, emb, "agent", query, mems, top_k, threshold)
        assert search_vault.keyword_search(query, mems, top_k) == model.keyword(query, mems, top_k)
        assert search_vault.hybrid_search("agent", query, mems, top_k, 0.7, 0.5, 0.1) == \
            model.hybrid(search_vault, "agent", query, mems, top_k, 0.7, 0.5, 0.1)
    assert mems == snapshot  # the caller's records are never changed


def test_auto_embed_stores_missing_vectors_once_per_memory(vault, client):
    mems = [{"id": "a", "content": "first"}, {"id": "b", "lossless_restatement": "", "content": ""},
            {"id": "a", "content": "again"}, {"id": "c", "content": "third"}]
    found = vault.semantic_search("agent", "query", mems, top_k=10, threshold=-1.0)
    assert client.calls == ["query", "first", "again", "third"]
    assert sorted(r["id"] for r in found) == ["a", "a", "c"]
    vault.auto_embed = False
    client.calls.clear()
    assert [r["id"] for r in vault.semantic_search("agent", "query", [{"id": "zz", "content": "x"}])] == []
    assert client.calls == ["query"]


def test_zero_query_vector_scores_zero_in_list_order(vault, client, emb):
    vault.add_vector("agent", "a", "x")
    vault.add_vector("agent", "b", "y")
    client.embed = lambda text: emb.create_vector([0.0] * 8)
    found = vault.semantic_search("agent", "q", [{"id": "b"}, {"id": "a"}], top_k=1)
    assert found == [{"id": "b", "semantic_score": 0.0}]


def test_threshold_is_inclusive(ev, root, real_client):
    vault = ev.LocalEmbedVault(root_path=str(root), embedding_client=real_client)
    vault.add_vector("agent", "same", "the query")
    exact = vault.semantic_search("agent", "the query", [{"id": "same"}])[0]["semantic_score"]
    assert vault.semantic_search("agent", "the query", [{"id": "same"}], threshold=exact)
    assert not vault.semantic_search("agent", "the query", [{"id": "same"}], threshold=exact + 1e-12)


def test_failed_query_embedding(vault, client, capsys):
    vault.add_vector("agent", "a", "x")
    capsys.readouterr()
    client.fail = RuntimeError("offline")
    assert vault.semantic_search("agent", "coffee", [{"id": "a", "content": "coffee"}]) == []
    assert capsys.readouterr().err == "[EmbedVault] Failed to embed query: offline\n"
    hybrid = vault.hybrid_search("agent", "coffee", [{"id": "a", "content": "coffee"}])
    assert hybrid == [{"id": "a", "content": "coffee", "keyword_score": 1.0, "hybrid_score": 0.4,
                       "semantic_score": 0.0}]


@pytest.mark.parametrize(
    "query, memory, expected",
    [
        ("cake", {"id": 1, "content": "Cake!"}, 1.125),
        ("pi is ok", {"id": 1, "content": "pi is ok"}, None),  # words of 2 letters never count
        ("what about those", {"id": 1, "content": "what about those"}, 8.1),  # stop words fall back
        ("bean", {"id": 1, "content": "tea", "topic": "bean", "keywords": ["bean"]}, None),  # no text match
        ("coffee", {"id": 1, "content": "coffeehouse", "keywords": [""], "importance": 0}, 1.8),
        ("emma", {"id": 1, "content": "emma", "persons": ["Emma Stone"], "importance": True}, 3.0),
    ],
)
def test_keyword_scores(vault, query, memory, expected):
    found = vault.keyword_search(query, [memory])
    assert [r["keyword_score"] for r in found] == ([] if expected is None else [expected])


def test_keyword_ties_keep_list_order_and_top_k_truncates(vault):
    mems = [{"id": i, "content": "cake and cake", "importance": 0.5 + i * 1e-5} for i in range(4)]
    assert [r["id"] for r in vault.keyword_search("cake", mems, top_k=2.9)] == [0, 1]
    assert vault.keyword_search("cake", mems, top_k=0) == []


def test_hybrid_gathers_at_zero_threshold_and_normalises(vault, client):
    mems = [{"id": "s", "content": "unrelated"}, {"id": "k", "content": "coffee beans"}]
    vault.add_vector("agent", "s", "coffee beans")
    vault.auto_embed = False
    found = vault.hybrid_search("agent", "coffee beans", mems, top_k=5, keyword_weight=0.6, threshold=0.5)
    by_id = {r["id"]: r for r in found}
    assert by_id["s"]["semantic_score"] == 1.0
    assert by_id["k"]["semantic_score"] == 0.0 and list(by_id["k"])[-3:] == [
        "keyword_score", "hybrid_score", "semantic_score"]


def test_hybrid_calls_the_searches_through_self(ev, root, client):
    class Tuned(ev.LocalEmbedVault):
        def keyword_search(self, query, memories, top_k=5):
            return [{"id": "only", "keyword_score": 2.0}]

        def semantic_search(self, agent_id, query, memories, top_k=5, threshold=0.0):
            self.asked = (top_k, threshold)
            return []

    vault = Tuned(root_path=str(root), embedding_client=client)
    assert vault.hybrid_search("agent", "q", [{}, {}], top_k=4) == [
        {"id": "only", "keyword_score": 1.0, "hybrid_score": 0.4, "semantic_score": 0.0}]
    assert vault.asked == (2, 0.0)


def test_empty_memories_make_no_request(vault, client):
    assert vault.semantic_search("a", "q", []) == [] and vault.hybrid_search("a", "q", []) == []
    assert client.calls == []
