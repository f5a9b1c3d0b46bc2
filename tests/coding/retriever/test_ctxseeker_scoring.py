"""Hybrid scoring: candidates and filters, each signal, the line boost, thresholds, order and cut,
hit records, failures, and what the retriever reads from its collaborators."""

import logging

import pytest

from tollmark_mcp.cairn_coding import ctxcache, ctxseeker

from seeker_doubles import StubClient, StubVault
from seeker_model import hybrid


def scores(hits):
    return [(h["chunk"].get("name"), h["score"]) for h in hits]


def files(hits):
    return [h["file_path"] for h in hits]


def test_agent_without_contexts_still_embeds_and_gets_its_folder(store, tmp_path):
    client = StubClient([1.0, 0.0])
    seeker = ctxseeker.CtxSeeker(store, StubVault({}, client))
    assert seeker._hybrid_search_chunks("new agent", "parse config", 5, 0.55) == []
    assert client.texts == ["parse config"]
    agent_dir = tmp_path / "root" / "agents" / "new_agent"
    assert {p.name for p in agent_dir.iterdir()} >= {"file_contexts.json", "coding_sessions.json", "settings.json"}


def test_stop_word_query_ranks_by_vector_alone(make_seeker):
    contexts = [{"file_path": "a.py", "chunks": [{"hash_id": "h1", "name": "the", "summary": "is the"},
                                                 {"hash_id": "h2", "name": "other"}]}]
    seeker = make_seeker(contexts, {"h1": [1.0, 0.0], "h2": [0.0, 1.0]}, vector=[1.0, 0.0])
    assert scores(seeker._hybrid_search_chunks("a", "is the", 5, 0.55)) == [("the", 0.35)]
    # Without a usable vector and line number nothing passes the threshold.
    assert make_seeker(contexts)._hybrid_search_chunks("a", "is the", 5, 0.55) == []


PATHS = ["src/app.py", "src/myapp.py", "lib/app.py.bak", "src/b.py", "src/a.py", "SRC/a.py"]


@pytest.mark.parametrize("file_filter, paths_filter, kept", [
    ("app.py", None, ["src/app.py", "src/myapp.py", "lib/app.py.bak"]),
    ("SRC/App.PY", None, ["src/app.py", "src/myapp.py", "lib/app.py.bak"]),
    ("src\\b.py", None, ["src/b.py"]),
    (None, [], PATHS),
    ("", None, PATHS),
    (None, ["./src/a.py"], ["src/a.py"]),
    (None, ["SRC/a.py", "src//b.py"], ["src/b.py", "SRC/a.py"]),
    ("app.py", ["src/app.py", "src/b.py"], ["src/app.py"]),
])
def test_file_filters(make_seeker, file_filter, paths_filter, kept):
    contexts = [{"file_path": p, "chunks": [{"name": "parse_config"}]} for p in PATHS]
    seeker = make_seeker(contexts)
    hits = seeker._hybrid_search_chunks("a", "parse_config", 50, 0.55, file_filter=file_filter,
                                        file_paths_filter=paths_filter)
    assert files(hits) == kept


def test_routes_match_lower_cased_text_only(make_seeker):
    contexts = [{"file_path": "v.py", "chunks": [{"name": "view", "content": "@app.route('/API/users')"}]}]
    seeker = make_seeker(contexts)
    # The pattern adds 0.6 only when written in lower case (the texts it is compared with are).
    lower = seeker.search("a", "/api/users handler")["results"]
    upper = seeker.search("a", "/api/Users handler")["results"]
    assert lower == hybrid("/api/users handler", [], contexts, {}, 5, 0.55, None, ["api/users"])
    assert upper == hybrid("/api/Users handler", [], contexts, {}, 5, 0.55, None, ["api/Users"])
    assert lower[0]["score"] > upper[0]["score"]


def test_vector_key_and_cosine(make_seeker):
    chunks = [
        {"name": "a", "hash_id": "h", "embedding_id": "e"},   # hash_id wins, and has no vector
        {"name": "b", "hash_id": "", "embedding_id": "e"},    # empty hash_id: embedding_id
        {"name": "c", "hash_id": "short"},                    # shorter vector: dot over the common part
        {"name": "d", "hash_id": "neg"},                      # negative cosine counts as 0
        {"name": "e", "hash_id": "bad"},                      # a text component: 0.0, silently
        {"name": "f", "hash_id": "ints"},                     # ints take the host's arithmetic
    ]
    vectors = {"e": [3.0, 4.0], "short": [2.0], "neg": [-1.0, 0.0], "bad": [1.0, "x"], "ints": [3, 4]}
    seeker = make_seeker([{"file_path": "x.py", "chunks": chunks}], vectors, vector=[0.6, 0.8])
    hits = seeker._hybrid_search_chunks("a", "is", 10, 0.55)
    assert scores(hits) == [("b", round(1.0 * 0.35, 3)), ("f", round(1.0 * 0.35, 3)), ("c", round(0.6 * 0.35, 3))]


def test_zero_vectors_and_tolist(make_seeker):
    class Arrayish:
        def tolist(self):
            return [0.0, 1.0]

    ctx = [{"file_path": "x.py", "chunks": [{"name": "a", "hash_id": "z"}, {"name": "b", "hash_id": "y"}]}]
    seeker = make_seeker(ctx, {"z": [0.0, 0.0], "y": [0.0, 2.0]}, vector=Arrayish())
    assert scores(seeker._hybrid_search_chunks("a", "is", 10, 0.55)) == [("b", 0.35)]
    seeker.embedding_client = StubClient([0.0, 0.0])  # a failed request answers zeros: no vector part
    assert seeker._hybrid_search_chunks("a", "is", 10, 0.55) == []


class FailingToList:
    """A vector whose tolist look-up fails with an error other than a missing attribute."""

    @property
    def tolist(self):
        raise RuntimeError("no list")

    def __iter__(self):
        return iter([1.0])


@pytest.mark.parametrize("answer, hits, warned", [
    (FailingToList(), [], ["Embedding generation failed for query 'many words here': no list"]),
    (5, [], []),              # no sequence: every cosine fails, silently
    ((1.0,), [0.55], []),     # any sequence of components serves
])
def test_query_vector_answers_the_host_treats_specially(make_seeker, caplog, answer, hits, warned):
    seeker = make_seeker([{"file_path": "x.py", "chunks": [{"hash_id": "h", "name": "alpha"}]}], {"h": [1.0]},
                         vector=answer)
    with caplog.at_level(logging.WARNING, logger="tollmark_mcp.cairn_coding.ctxseeker"):
        got = seeker._hybrid_search_chunks("a", "many words here", 5, 0.55)
    assert [h["score"] for h in got] == hits
    assert [r.getMessage() for r in caplog.records] == warned


@pytest.mark.parametrize("start, end, lines_query, boost", [
    (85, 95, "line 100", 0.3),
    (111, 120, "line 100", None),
    (90, 140, "line 100", 0.66),
    (30, 41, "line 35", 0.9),
    (0, 5, "line 3", 0.9),
    (0, 0, "line 0", None),
    (None, None, "line 3", None),
    (10, 210, "line 100", 0.54),
    (150, 160, "line 100 line 155", 0.9),
    (1, 2, "line " + "9" * 5000, None),
])
def test_line_boost(make_seeker, start, end, lines_query, boost):
    ck = {"name": "zz"}
    if start is not None:
        ck.update(start_line=start, end_line=end)
    seeker = make_seeker([{"file_path": "x.py", "chunks": [ck]}])
    hits = seeker._hybrid_search_chunks("a", lines_query, 5, 0.55)
    assert [h["score"] for h in hits] == ([] if boost is None else [boost])


@pytest.mark.parametrize("query, ctype, boosted", [
    ("functions", "function", True),
    ("classes", "class", False),
    ("class", "class", True),
    ("methods", "Method", True),
    ("blocks", "", False),
])
def test_type_boost(make_seeker, query, ctype, boosted):
    seeker = make_seeker([{"file_path": "x.py", "chunks": [{"name": "zz", "type": ctype, "summary": "zz q"}]}])
    hits = seeker._hybrid_search_chunks("a", query, 5, 0.55)
    assert [h["score"] for h in hits] == ([round(0.2 * 0.65, 3)] if boosted else [])


def test_expanded_keywords_add_credit_but_no_summary_or_content_boost(make_seeker):
    ctx = [{"file_path": "x.py", "chunks": [{"name": "zz", "summary": "uses jwt", "content": "jwt"}]}]
    hits = make_seeker(ctx)._hybrid_search_chunks("a", "auth", 5, 0.55)
    assert [h["score"] for h in hits] == [round((0.3 * 0.1) * 0.65, 3)]


def test_relationship_boost(make_seeker):
    ctx = [{"file_path": "x.py", "chunks": [{"name": "MyStore.save"}]}]
    seeker = make_seeker(ctx)
    store_hits = seeker._hybrid_search_chunks("a", "store", 5, 0.55)
    db_hits = seeker._hybrid_search_chunks("a", "db", 5, 0.55)
    # store: in the name (0.4) and in the parent class (0.3); db: neither.
    assert [h["score"] for h in store_hits] == [round((0.4 + 0.3) * 0.65, 3)]
    assert db_hits == []


def test_threshold_order_and_cut(make_seeker):
    # Alpha 0.99 for a concept query: each score is 0.01 times the keyword part.
    chunks = [{"name": "n%d" % i, "summary": "alpha beta gamma"[: 5 * (i % 3 + 1)]} for i in range(6)]
    seeker = make_seeker([{"file_path": "x.py", "chunks": chunks}])
    hits = seeker._hybrid_search_chunks("a", "alpha beta gamma", 10, 0.99)
    assert all(h["score"] > 0.0 for h in hits)
    assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)
    # Equal rounded scores keep the stored order.
    names = [h["chunk"]["name"] for h in hits]
    for a, b in zip(hits, hits[1:]):
        if a["score"] == b["score"]:
            assert names.index(a["chunk"]["name"]) < names.index(b["chunk"]["name"])
            assert int(a["chunk"]["name"][1:]) < int(b["chunk"]["name"][1:])


@pytest.mark.parametrize("alpha, kept", [(0.01, []), (0.0104, [0.01])])
def test_threshold_is_strict_before_rounding(make_seeker, alpha, kept):
    # A cosine of exactly 1.0 and no keyword match: the score is alpha itself.
    seeker = make_seeker([{"file_path": "x.py", "chunks": [{"hash_id": "h"}]}], {"h": [1.0]}, vector=[1.0])
    hits = seeker._hybrid_search_chunks("a", "many query words", 5, alpha)
    assert [h["score"] for h in hits] == kept


@pytest.mark.parametrize("top_k, count", [(0, 0), (-1, 2), (-3, 0), (-5, 0), (2, 2), (50, 3), (10 ** 30, 3),
                                          (-10 ** 30, 0), (2.9, 2), (True, 1)])
def test_top_k_is_a_slice(make_seeker, top_k, count):
    chunks = [{"name": "zz", "summary": "zz"}, {"name": "zz.yy"}, {"name": "zzz"}]
    seeker = make_seeker([{"file_path": "x.py", "chunks": chunks}])
    everything = seeker._hybrid_search_chunks("a", "zz", 10, 0.55)
    assert len(everything) == 3
    assert seeker._hybrid_search_chunks("a", "zz", top_k, 0.55) == everything[:count]


def test_hit_record_shares_the_chunk_values(store):
    ck = {"hash_id": "h", "embedding_id": "e", "vector": [1], "token_count": 3, "language": "py", "name": "zz",
          "calls": [{"target": "f"}], "keywords": ["k"], "extra": {"x": 1}}
    vault = StubVault()
    store._load_agent_data = lambda agent_id, kind: [{"file_path": "x.py", "chunks": [ck]}]
    seeker = ctxseeker.CtxSeeker(store, vault)
    hit, = seeker._hybrid_search_chunks("a", "zz", 5, 0.55)
    assert list(hit) == ["file_path", "chunk", "score"]
    assert list(hit["chunk"]) == ["name", "calls", "keywords", "extra"]
    assert hit["chunk"]["calls"] is ck["calls"] and hit["chunk"]["extra"] is ck["extra"]
    assert hit["chunk"] is not ck and "hash_id" in ck


def test_concept_alpha_is_used_as_given(make_seeker):
    ctx = [{"file_path": "x.py", "chunks": [{"hash_id": "h", "name": "none"}]}]
    seeker = make_seeker(ctx, {"h": [1.0]}, vector=[1.0])
    hits = seeker._hybrid_search_chunks("a", "many words here", 5, 1.5)
    assert [h["score"] for h in hits] == [1.5]


def test_embedding_failure_is_logged_once_and_keywords_still_rank(make_seeker, caplog):
    ctx = [{"file_path": "x.py", "chunks": [{"hash_id": "h", "name": "parse_config"}]}]
    seeker = make_seeker(ctx, {"h": [1.0]}, error=RuntimeError("boom"))
    with caplog.at_level(logging.WARNING, logger="tollmark_mcp.cairn_coding.ctxseeker"):
        out = seeker.search("a", "parse config")
    assert [r.getMessage() for r in caplog.records] == ["Embedding generation failed for query 'parse config': boom"]
    assert caplog.records[0].name == "tollmark_mcp.cairn_coding.ctxseeker"
    assert caplog.records[0].levelno == logging.WARNING
    assert out["count"] == 1


def test_interruptions_are_not_swallowed(make_seeker):
    seeker = make_seeker([], error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        seeker.search("a", "q")


@pytest.mark.parametrize("chunks, error, match", [
    (["not a dict"], TypeError, r"^Argument 'chunk' has incorrect type \(expected dict, got str\)$"),
    ([{"name": 5}], AttributeError, "lower"),
    ([{"summary": None}], AttributeError, "lower"),
    ([{"keywords": None}], TypeError, "not iterable"),
    ([{"name": "zz", "type": 3}], AttributeError, "lower"),
    ([{"name": "zz", "start_line": None, "end_line": 5}], TypeError, "unsupported operand"),
    ([{"name": "zz", "hash_id": ["unhashable"]}], TypeError, "unhashable"),
])
def test_bad_records_raise(make_seeker, chunks, error, match):
    seeker = make_seeker([{"file_path": "x.py", "chunks": chunks}], {"k": [1.0]}, vector=[1.0])
    with pytest.raises(error, match=match):
        seeker._hybrid_search_chunks("a", "zz line 3", 5, 0.55)


def test_null_file_raises(store, make_seeker, tmp_path):
    seeker = make_seeker()
    (tmp_path / "root" / "agents" / "a" / "file_contexts.json").write_text("null")
    with pytest.raises(TypeError, match="not iterable"):
        seeker.search("a", "q")


@pytest.mark.parametrize("kwargs, match", [
    ({"agent_id": 1}, r"Argument 'agent_id' has incorrect type \(expected str, got int\)"),
    ({"query": b"q"}, r"Argument 'query' has incorrect type \(expected str, got bytes\)"),
    ({"top_k": "1"}, r"Argument 'top_k' has incorrect type \(expected int, got str\)"),
    ({"alpha": None}, r"^must be real number, not NoneType$"),
    ({"alpha": "0.5", "agent_id": 1}, r"^must be real number, not str$"),
    ({"file_filter": 1}, r"Argument 'file_filter' has incorrect type \(expected str, got int\)"),
    ({"route_tokens": ("a/b",)}, r"Argument 'route_tokens' has incorrect type \(expected list, got tuple\)"),
    ({"file_paths_filter": {"a"}}, r"Argument 'file_paths_filter' has incorrect type \(expected list, got set\)"),
])
def test_scoring_checks_arguments_before_reading(store, kwargs, match):
    vault = StubVault()
    seeker = ctxseeker.CtxSeeker(store, vault)
    args = {"agent_id": "a", "query": "q", "top_k": 5, "alpha": 0.5, **kwargs}
    with pytest.raises(TypeError, match=match):
        seeker._hybrid_search_chunks(**args)
    assert vault.embedding_client.texts == [] and vault.loads == []


def test_expand_must_answer_a_set(make_seeker):
    seeker = make_seeker()
    seeker._expand_concepts = lambda kws: list(kws)
    with pytest.raises(TypeError, match=r"^Expected set, got list$"):
        seeker._hybrid_search_chunks("a", "q", 5, 0.5)


def test_replaced_helpers_and_collaborators_take_effect(make_seeker, store):
    ctx = [{"file_path": "x.py", "chunks": [{"name": "alpha", "summary": "beta"}]}]
    seeker = make_seeker(ctx)
    assert seeker._hybrid_search_chunks("a", "omega", 5, 0.55) == []
    # The object's splitting helper decides the name's parts when scoring.
    seeker._decompose_compound = lambda token: {"omega"} if token == "alpha" else {token}
    # omega is now a part of the name: 0.7 from the keyword share and 0.5 for the name part, capped.
    assert [h["score"] for h in seeker._hybrid_search_chunks("a", "omega", 5, 0.55)] == [0.65]
    del seeker._decompose_compound
    seeker._detect_query_intent = lambda q: "concept"
    seeker._extract_line_numbers = lambda q: [10 ** 40]
    seeker._get_chunk_text_bag = lambda chunk: {"beta"}
    hits = seeker._hybrid_search_chunks("a", "beta", 5, 0.0)
    # idf of beta with df 1 of 1 chunk: the whole share; summary 0.4.
    assert [h["score"] for h in hits] == [1.0]
    seeker.embedvault = StubVault({"h": [1.0]})
    seeker.embedding_client = StubClient([1.0])
    seeker.store = StubStore([{"file_path": "y.py", "chunks": [{"hash_id": "h"}]}])
    assert [(h["file_path"], h["score"]) for h in seeker._hybrid_search_chunks("a", "zz", 5, 1.0)] == [("y.py", 1.0)]


class StubStore:
    def __init__(self, contexts):
        self.contexts = contexts
        self.calls = []

    def _load_agent_data(self, agent_id, data_type):
        self.calls.append((agent_id, data_type))
        return self.contexts


def test_own_store_is_read_through_its_cache_and_others_through_the_loader(store, monkeypatch):
    cls = ctxcache.CodingContextStore
    if not hasattr(cls, "_shared_agent_data"):
        pytest.skip("the store has no shared read")
    shared = []
    original = cls._shared_agent_data

    def counting(self, agent_id, data_type):
        shared.append((agent_id, data_type))
        return original(self, agent_id, data_type)

    monkeypatch.setattr(cls, "_shared_agent_data", counting)
    seeker = ctxseeker.CtxSeeker(store, StubVault())
    seeker._hybrid_search_chunks("a", "q", 5, 0.5)
    assert shared == [("a", "file_contexts")]

    class Sub(cls):
        pass

    loads = []
    sub = Sub(root_path=str(store.root_path))
    sub._load_agent_data = lambda agent_id, kind: loads.append((agent_id, kind)) or []
    seeker.store = sub
    seeker._hybrid_search_chunks("a", "q", 5, 0.5)
    assert loads == [("a", "file_contexts")] and len(shared) == 1
    loads.clear()
    store._load_agent_data = sub._load_agent_data
    seeker.store = store
    seeker._hybrid_search_chunks("a", "q", 5, 0.5)
    assert loads == [("a", "file_contexts")] and len(shared) == 1
    # A loader replaced on the class is asked as well.
    del store._load_agent_data
    loads.clear()
    monkeypatch.setattr(cls, "_load_agent_data", lambda self, agent_id, kind: loads.append((agent_id, kind)) or [])
    seeker._hybrid_search_chunks("a", "q", 5, 0.5)
    assert loads == [("a", "file_contexts")] and len(shared) == 1


def test_constructor_takes_the_vault_client_once(store):
    vault = StubVault()
    first = vault.embedding_client
    seeker = ctxseeker.CtxSeeker(store, vault)
    vault.embedding_client = StubClient()
    assert seeker.embedding_client is first and seeker.store is store and seeker.embedvault is vault
    own = StubClient()
    assert ctxseeker.CtxSeeker(store, vault, own).embedding_client is own

    class NoClient:
        pass

    with pytest.raises(AttributeError):
        ctxseeker.CtxSeeker(store, NoClient())


def test_searches_see_changed_file_contexts(make_seeker, store, tmp_path):
    seeker = make_seeker([{"file_path": "a.py", "chunks": [{"name": "alpha"}]}])
    for _ in range(3):
        assert files(seeker.search("a", "alpha")["results"]) == ["a.py"]
    store._save_agent_data("a", "file_contexts", [{"file_path": "b.py", "chunks": [{"name": "alpha"}]}])
    for _ in range(3):
        assert files(seeker.search("a", "alpha")["results"]) == ["b.py"]
    # A rewrite from outside the store.
    path = tmp_path / "root" / "agents" / "a" / "file_contexts.json"
    path.write_text('[{"file_path": "c.py", "chunks": [{"name": "alpha"}, {"name": "alpha"}]}]')
    assert files(seeker.search("a", "alpha")["results"]) == ["c.py", "c.py"]


@pytest.mark.parametrize("bad, error", [({"name": 5}, AttributeError), ("not a chunk", TypeError),
                                        ({"keywords": [1]}, AttributeError), ({"type": None}, AttributeError)])
def test_bad_chunks_outside_the_filter_are_never_read(make_seeker, bad, error):
    contexts = [{"file_path": "bad.py", "chunks": [bad]}, {"file_path": "good.py", "chunks": [{"name": "alpha"}]}]
    seeker = make_seeker(contexts)
    for _ in range(3):  # the second search over the same list analyses it whole
        hits = seeker._hybrid_search_chunks("a", "alpha", 5, 0.55, file_filter="good.py")
        assert files(hits) == ["good.py"]
    with pytest.raises(error):
        seeker._hybrid_search_chunks("a", "alpha", 5, 0.55)


@pytest.mark.parametrize("replace_bag", [False, True])
def test_changing_returned_hits_leaves_the_stored_contexts_alone(make_seeker, store, replace_bag):
    contexts = [{"file_path": "a.py", "chunks": [{"name": "alpha", "keywords": ["k"], "calls": [{"target": "f"}],
                                                  "extra": {"deep": [[1]]}}]}]
    seeker = make_seeker(contexts)
    if replace_bag:
        # A replaced text bag is handed chunks that it may change: they must be the caller's own.
        def bag(chunk):
            chunk.setdefault("keywords", []).append("bagged")
            return ctxseeker.CtxSeeker._get_chunk_text_bag(chunk)

        seeker._get_chunk_text_bag = bag
    for _ in range(3):  # from the second search on, the store's list is read without a copy
        hit, = seeker.search("a", "alpha")["results"]
        hit["chunk"]["keywords"].append("changed")
        hit["chunk"]["calls"][0]["target"] = "changed"
        hit["chunk"]["extra"]["deep"][0].append(2)
    assert store._load_agent_data("a", "file_contexts") == contexts
