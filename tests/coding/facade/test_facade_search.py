"""Codebase search: the retriever call, timing, call chains and purpose groups."""
import pytest


def hit(file_path=None, **chunk):
    h = {"score": 0.5}
    if file_path is not None:
        h["file_path"] = file_path
    h["chunk"] = chunk
    return h


@pytest.fixture
def answer():
    return {"status": "search_results", "query": "q", "filter": None, "results": [], "count": 0}


@pytest.fixture
def f(doubles, answer):
    doubles.answer("retriever", "search", answer)
    return doubles.facade("r")


def retriever_calls(doubles):
    return [(c.args, c.kwargs) for c in doubles.log if c.key() == ("retriever", "search")]


def test_returns_the_retriever_record_itself_and_times_the_call(f, doubles, answer):
    record = f.search_codebase("agent", "find the parser")
    assert record is answer
    assert list(record) == ["status", "query", "filter", "results", "count"]
    assert retriever_calls(doubles) == [(("agent", "find the parser"), {"top_k": 5, "file_paths_filter": None})]
    assert f._perf_tracker["search"]["count"] == 1
    assert type(f._perf_tracker["search"]["total_ms"]) is float


@pytest.mark.parametrize("top_k, sent", [(3, 3), (3.9, 3), (-2.5, -2), (True, 1), (False, 0), (10**20, 10**20)])
def test_top_k_is_converted_to_an_integer(f, doubles, top_k, sent):
    f.search_codebase("agent", "q", top_k, ["a.py"])
    ((_, kwargs),) = retriever_calls(doubles)
    assert kwargs == {"top_k": sent, "file_paths_filter": ["a.py"]} and type(kwargs["top_k"]) is int


@pytest.mark.parametrize("kwargs, name", [
    ({"top_k": "5"}, "top_k"),
    ({"top_k": None}, "top_k"),
    ({"file_paths": ("a.py",)}, "file_paths"),
    ({"group_by": 1}, "group_by"),
    ({"agent_id": b"a"}, "agent_id"),
    ({"query": None}, "query"),
])
def test_wrong_kinds_raise_before_the_retriever_is_called(f, doubles, kwargs, name):
    args = {"agent_id": "agent", "query": "q", **kwargs}
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        f.search_codebase(**args)
    assert doubles.log == [] and f._perf_tracker["search"]["count"] == 0


class Undecidable:
    def __bool__(self):
        raise ValueError("no truth value")


@pytest.mark.parametrize("kwargs", [{"trace_calls": Undecidable()},
                                    {"trace_calls": Undecidable(), "group_by": 1}])
def test_trace_calls_truth_is_taken_before_the_retriever_is_called(f, doubles, kwargs):
    with pytest.raises(ValueError, match="no truth value"):
        f.search_codebase("agent", "q", **kwargs)
    assert doubles.log == [] and f._perf_tracker["search"]["count"] == 0


def test_signature_errors(f):
    with pytest.raises(TypeError):
        f.search_codebase("agent")
    with pytest.raises(TypeError):
        f.search_codebase("agent", "q", 5, None, False, None, "extra")
    with pytest.raises(TypeError):
        f.search_codebase("agent", "q", hybrid_alpha=0.5)


@pytest.mark.parametrize("trace", [1, "yes", [0], True])
def test_call_chain_lines(f, answer, trace):
    answer["results"] = [
        hit("src/pkg/a.py", name="load", start_line=3,
            calls=[{"target": "json.loads", "line": 4}, {"target": "self.check", "line": 9}]),
        hit("b.py", name="Parser.parse", start_line=10, calls=[]),
        hit("c.py", name="run", start_line=1, calls=[{}]),
        hit("d.py"),
        {"score": 0.1},
    ]
    record = f.search_codebase("agent", "q", trace_calls=trace)
    assert record["call_chain"] == [
        "a.py:load [line 3]",
        "  \u2192 json.loads [line 4]",
        "  \u2192 self.check [line 9]",
        "b.py:Parser.parse [line 10]",
        "c.py:run [line 1]",
        "  \u2192 None [line None]",
        "d.py:unknown [line 0]",
        ":unknown [line 0]",
    ]
    assert list(record)[-1] == "call_chain"


@pytest.mark.parametrize("trace", [0, "", None, [], False])
def test_no_call_chain_unless_asked(f, answer, trace):
    answer["results"] = [hit("a.py", name="x")]
    assert "call_chain" not in f.search_codebase("agent", "q", trace_calls=trace)


def test_empty_search_with_both_views(f, answer):
    record = f.search_codebase("agent", "q", trace_calls=True, group_by="semantic_purpose")
    assert record["call_chain"] == []
    assert record["grouped_results"] == {"storage_operations": [], "search_operations": [],
                                         "encoding_operations": [], "llm_interactions": [], "other": []}
    assert list(record)[-2:] == ["call_chain", "grouped_results"]
    assert list(record["grouped_results"]) == ["storage_operations", "search_operations",
                                               "encoding_operations", "llm_interactions", "other"]


@pytest.mark.parametrize("chunk, group", [
    ({"content": "def save_and_search(): pass"}, "storage_operations"),
    ({"content": "x = 1", "summary": "SEARCH the index"}, "search_operations"),
    ({}, "other"),
    ({"content": "feedback loop"}, "storage_operations"),
    ({"content": "import hashlib"}, "encoding_operations"),
    ({"summary": "Tokenizer"}, "encoding_operations"),
    ({"content": "prompt = build()"}, "llm_interactions"),
    ({"content": None, "summary": None}, "other"),
    ({"content": "plain arithmetic"}, "other"),
    ({"content": "CHAT"}, "llm_interactions"),
])
def test_purpose_groups(f, answer, chunk, group):
    h = hit("a.py", **chunk)
    answer["results"] = [h]
    grouped = f.search_codebase("agent", "q", group_by="semantic_purpose")["grouped_results"]
    assert [k for k, v in grouped.items() if v] == [group]
    assert grouped[group][0] is h


def test_hits_keep_result_order_within_groups(f, answer):
    hits = [hit("a.py", content="store it"), hit("b.py", content="other"), hit("c.py", content="db")]
    answer["results"] = hits
    grouped = f.search_codebase("agent", "q", group_by="semantic_purpose")["grouped_results"]
    assert grouped["storage_operations"] == [hits[0], hits[2]] and grouped["other"] == [hits[1]]
    assert answer["results"] == hits


@pytest.mark.parametrize("group_by", ["Semantic_Purpose", "purpose", "", None])
def test_other_groupings_add_nothing(f, group_by):
    assert "grouped_results" not in f.search_codebase("agent", "q", group_by=group_by)


def test_retriever_failures_and_kinds(f, doubles):
    doubles.answer("retriever", "search", RuntimeError("index broken"))
    with pytest.raises(RuntimeError, match="index broken"):
        f.search_codebase("agent", "q")
    assert f._perf_tracker["search"]["count"] == 0
    doubles.answer("retriever", "search", [])
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        f.search_codebase("agent", "q")
    doubles.answer("retriever", "search", None)
    assert f.search_codebase("agent", "q") is None


def test_get_mem_forwards_without_tracing_or_grouping(f):
    seen = []
    f.search_codebase = lambda *args, **kw: seen.append((args, kw)) or {"ok": 1}
    assert f.get_mem("agent", "q") == {"ok": 1}
    assert f.get_mem("agent", "q", 3.7, ["a.py"]) == {"ok": 1}
    assert seen == [(("agent", "q", 5, None), {}), (("agent", "q", 3, ["a.py"]), {})]
    with pytest.raises(TypeError, match="top_k"):
        f.get_mem("agent", "q", "3")
    f.search_codebase = lambda *args: "text"
    with pytest.raises(TypeError, match=r"^Expected dict, got str$"):
        f.get_mem("agent", "q")
