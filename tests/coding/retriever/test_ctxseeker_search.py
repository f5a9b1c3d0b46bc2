"""The search entry: file names and routes taken out of the query, broad requests, argument
checks and the search-results record."""

import pytest

from tollmark_mcp.cairn_coding import ctxseeker


@pytest.fixture
def recorded(make_seeker):
    """A seeker whose scoring is replaced on the object by a recorder answering one fake hit."""
    seeker = make_seeker()
    calls = []

    def scoring(*args, **kwargs):
        calls.append((args, kwargs))
        return [{"score": 1.0}]

    seeker._hybrid_search_chunks = scoring
    return seeker, calls


@pytest.mark.parametrize("query, top_k, clean, file_filter, routes, asked, broad", [
    ("fix the parser in app.py,", 5, "fix the parser in", "app.py", [], 5, False),
    ("app.py", 5, "summary overview", "app.py", [], 8, True),
    ("a.py data.py", 5, "dat", "a.py", [], 5, False),
    ("/admin/users in views.py", 5, "/admin/users in", "views.py", ["admin/users"], 5, False),
    ("see views.py and /admin/users", 5, "see  and /admin/users", "views.py", [], 5, False),
    ("/login", 5, "/login", None, [], 5, False),
    ("api/2.0 docs", 5, "api/2.0 docs", None, [], 5, False),
    ("open README.MD", 5, "open", "README.MD", [], 5, False),
    ("load .env", 5, "load .env", None, [], 5, False),
    ("   ", 5, "   ", None, [], 5, False),
    ("", 5, "summary overview", None, [], 8, True),
    ("list routes", 5, "list routes", None, [], 8, True),
    ("list routes", 4, "list routes", None, [], 4, True),
    ("list routes", 12, "list routes", None, [], 12, True),
    ("list, routes", 6, "list, routes", None, [], 6, False),
    ("Related api/users/x", 7, "Related api/users/x", None, ["api/users/x"], 8, True),
    ("parse config", 7.9, "parse config", None, [], 7, False),
    ("parse config", True, "parse config", None, [], 1, False),
    ("main.PY", -2, "summary overview", "main.PY", [], -2, True),
])
def test_search_cleans_the_query(recorded, query, top_k, clean, file_filter, routes, asked, broad):
    seeker, calls = recorded
    out = seeker.search("a", query, top_k=top_k, file_paths_filter=["x.py"])
    assert out == {"status": "search_results", "query": clean, "filter": file_filter, "results": [{"score": 1.0}],
                   "count": 1}
    assert list(out) == ["status", "query", "filter", "results", "count"]
    (args, kwargs), = calls
    assert args == ("a", clean, asked, 0.55)
    assert type(args[2]) is int and type(args[3]) is float
    assert kwargs == {"file_filter": file_filter, "route_tokens": routes, "is_broad": broad,
                      "file_paths_filter": ["x.py"]}


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"top_k": "5"}, "top_k", "int", "str"),
    ({"top_k": None}, "top_k", "int", "NoneType"),
    ({"agent_id": 1}, "agent_id", "str", "int"),
    ({"query": None}, "query", "str", "NoneType"),
    ({"file_paths_filter": ("a.py",)}, "file_paths_filter", "list", "tuple"),
    # The checks run in the order top_k, hybrid_alpha, agent_id, query, file_paths_filter.
    ({"agent_id": 1, "query": 2, "top_k": "x"}, "top_k", "int", "str"),
    ({"query": 2, "file_paths_filter": 3}, "query", "str", "int"),
])
def test_search_checks_its_arguments_first(recorded, kwargs, name, expected, got):
    seeker, calls = recorded
    args = {"agent_id": "a", "query": "q", **kwargs}
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"):
        seeker.search(**args)
    assert calls == []


@pytest.mark.parametrize("kwargs, got", [
    ({"hybrid_alpha": "0.5"}, "str"),
    ({"hybrid_alpha": None}, "NoneType"),
    ({"hybrid_alpha": 0.5j}, "complex"),
    # hybrid_alpha is converted right after top_k, before the texts are checked.
    ({"agent_id": 1, "hybrid_alpha": []}, "list"),
])
def test_search_alpha_raises_the_hosts_float_conversion_error(recorded, kwargs, got):
    seeker, calls = recorded
    with pytest.raises(TypeError, match=rf"^must be real number, not {got}$"):
        seeker.search(**{"agent_id": "a", "query": "q", **kwargs})
    assert calls == []


def test_search_passes_scoring_errors_and_checks_its_answer(make_seeker):
    seeker = make_seeker()
    seeker._hybrid_search_chunks = lambda *a, **k: ("not", "a list")
    with pytest.raises(TypeError, match=r"^Expected list, got tuple$"):
        seeker.search("a", "q")

    def boom(*a, **k):
        raise KeyError("inner")

    seeker._hybrid_search_chunks = boom
    with pytest.raises(KeyError):
        seeker.search("a", "q")


def test_broad_words_are_read_at_call_time(recorded, monkeypatch):
    seeker, calls = recorded
    monkeypatch.setattr(ctxseeker, "_BROAD_INTENT_SIGNALS", {"fancy"})
    seeker.search("a", "a fancy query")
    assert calls[0][0][2] == 8 and calls[0][1]["is_broad"] is True
