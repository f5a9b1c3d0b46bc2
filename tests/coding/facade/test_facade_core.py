"""Facade construction, the timing table and profile, the report forwarders, the token estimate."""
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from isolated import FAILED_CALL, run_python, verdict

EMPTY_PROFILE = {"status": "ok", "profile": {op: {"avg_ms": 0, "count": 0}
                                             for op in ("indexing", "retrieval", "search", "embedding")}}


def test_construction_builds_collaborators_in_order_sharing_store_and_vault(doubles, ctxfacade):
    f = ctxfacade.CtxFacade("some/root")
    assert [(c.owner, c.args, c.kwargs) for c in doubles.log] == [
        ("CodingContextStore", (), {"root_path": "some/root"}),
        ("CtxVault", (), {"root_path": "some/root"}),
        ("CodingMemoryBuilder", (doubles.built["store"], doubles.built["embedvault"]), {}),
        ("CtxSeeker", (doubles.built["store"], doubles.built["embedvault"]), {}),
        ("CodingFolderMap", (doubles.built["store"],), {}),
    ]
    for owner in ("store", "embedvault", "builder", "retriever", "foldermap"):
        assert getattr(f, owner) is doubles.built[owner]
    assert f._perf_tracker == {op: {"total_ms": 0, "count": 0, "last_ms": 0}
                               for op in ("indexing", "retrieval", "search", "embedding")}
    assert list(f._perf_tracker) == ["indexing", "retrieval", "search", "embedding"]


def test_default_root_and_refused_root(doubles, ctxfacade):
    ctxfacade.CtxFacade()
    assert doubles.log[0].kwargs == {"root_path": "./.cairn_coding"}
    doubles.log.clear()
    with pytest.raises(TypeError, match=r"Argument 'root_path' has incorrect type \(expected str, got bytes\)"):
        ctxfacade.CtxFacade(b"root")
    assert doubles.log == []


def test_a_failing_collaborator_leaves_the_earlier_ones_assigned(doubles, ctxfacade, monkeypatch):
    def broken(*args):
        raise RuntimeError("builder down")

    monkeypatch.setattr(ctxfacade, "CodingMemoryBuilder", broken)
    with pytest.raises(RuntimeError, match="builder down"):
        ctxfacade.CtxFacade("r")


def test_real_collaborators_share_the_root(facade, root):
    assert str(facade.store.root_path) == str(root)
    assert str(facade.embedvault.root_path) == str(root)
    assert facade.retriever is not None and facade.foldermap.store is facade.store
    assert facade.builder.store is facade.store and facade.builder.vault is facade.embedvault


def test_profile_starts_with_integer_zeros_and_ignores_the_agent(doubles):
    f = doubles.facade("r")
    profile = f.performance_profile("anyone")
    assert profile == EMPTY_PROFILE
    assert all(type(e["avg_ms"]) is int for e in profile["profile"].values())
    assert f.performance_profile("someone else") == profile


@pytest.mark.parametrize("records, op, entry, avg", [
    ([("indexing", 12.345)], "indexing", {"total_ms": 12.345, "count": 1, "last_ms": 12.3}, 12.3),
    ([("search", 1.0), ("search", 2.0)], "search", {"total_ms": 3.0, "count": 2, "last_ms": 2.0}, 1.5),
    ([("search", 3)], "search", {"total_ms": 3.0, "count": 1, "last_ms": 3.0}, 3.0),
    ([("search", True)], "search", {"total_ms": 1.0, "count": 1, "last_ms": 1.0}, 1.0),
    ([("indexing", 0.25), ("indexing", 0.35)], "indexing", {"total_ms": 0.6, "count": 2, "last_ms": 0.3}, 0.3),
    ([("retrieval", 2.675)], "retrieval", {"total_ms": 2.675, "count": 1, "last_ms": 2.7}, 2.7),
])
def test_recording_matches_host_arithmetic(doubles, records, op, entry, avg):
    f = doubles.facade("r")
    expected_total = 0
    for name, ms in records:
        f._record_perf(name, ms)
        expected_total += float(ms)
    got = f._perf_tracker[op]
    assert got == entry
    assert got["total_ms"] == expected_total and type(got["total_ms"]) is float
    assert got["last_ms"] == round(float(records[-1][1]), 1) and type(got["last_ms"]) is float
    profile = f.performance_profile("a")["profile"]
    assert profile[op] == {"avg_ms": round(expected_total / len(records), 1), "count": len(records)}
    assert profile[op]["avg_ms"] == avg
    assert all(v == {"avg_ms": 0, "count": 0} for k, v in profile.items() if k != op)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.one_of(st.floats(min_value=0, max_value=1e6, allow_nan=False),
                          st.integers(min_value=0, max_value=10**6),
                          st.decimals(min_value=0, max_value=1000, places=3)), min_size=1, max_size=6))
def test_profile_matches_a_plain_host_model(doubles, durations):
    f = doubles.facade("r")
    total, last = 0, 0
    for ms in durations:
        f._record_perf("search", ms)
        total += float(ms)
        last = round(float(ms), 1)
    assert f._perf_tracker["search"] == {"total_ms": total, "count": len(durations), "last_ms": last}
    assert f.performance_profile("a")["profile"]["search"] == {
        "avg_ms": round(total / len(durations), 1), "count": len(durations)}


def test_unknown_operation_is_ignored_and_tables_are_per_facade(doubles):
    f, g = doubles.facade("r"), doubles.facade("r")
    f._record_perf("compile", 5.0)
    f._record_perf("Search", 5.0)
    assert f.performance_profile("a") == EMPTY_PROFILE
    f._record_perf("search", 5.0)
    assert g.performance_profile("a") == EMPTY_PROFILE


@pytest.mark.parametrize("op, ms, name", [
    ("search", "1.5", "must be real number, not str"),
    ("search", None, "must be real number, not NoneType"),
    (b"search", 1.0, "'op'"),
    (None, 1.0, "'op'"),
    (None, "1.5", "'op'"),
])
def test_record_perf_refuses_wrong_kinds_before_recording(doubles, op, ms, name):
    f = doubles.facade("r")
    with pytest.raises(TypeError, match=name):
        f._record_perf(op, ms)
    assert f._perf_tracker["search"] == {"total_ms": 0, "count": 0, "last_ms": 0}


@pytest.mark.parametrize("operation, store_method", [
    ("get_token_savings", "get_token_savings_report"),
    ("cache_stats", "get_detailed_cache_stats"),
    ("usage_report", "get_usage_report"),
])
def test_reports_forward_the_store_answer_unchanged(doubles, operation, store_method):
    f = doubles.facade("r")
    report = {"b": 1, "a": [2]}
    doubles.answer("store", store_method, report)
    assert getattr(f, operation)("agent") is report
    assert [(c.owner, c.method, c.args) for c in doubles.log] == [("store", store_method, ("agent",))]
    doubles.answer("store", store_method, None)
    assert getattr(f, operation)("agent") is None
    doubles.answer("store", store_method, [report])
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        getattr(f, operation)("agent")
    with pytest.raises(TypeError, match="agent_id"):
        getattr(f, operation)(7)


def test_reports_from_the_real_store(facade):
    assert list(facade.get_token_savings("a")) == [
        "total_tokens_stored", "total_tokens_retrieved_from_cache", "estimated_token_savings",
        "total_cache_hits", "total_cache_misses", "hit_rate", "current_cache_token_value",
        "files_in_cache", "sessions_tracked"]
    assert list(facade.cache_stats("a"))[:4] == ["overview", "freshness", "per_file", "recommendations"]
    assert set(facade.usage_report("a")) >= {"sessions", "most_accessed_files", "indexing_activity"}


@pytest.mark.parametrize("size, tokens", [(10, 2), (3, 0), (1000, 250), (0, 0), (4, 1)])
def test_token_estimate_is_a_quarter_of_the_size(doubles, tmp_path, size, tokens):
    path = tmp_path / "f.bin"
    path.write_bytes(b"x" * size)
    assert doubles.facade("r")._estimate_file_tokens(str(path)) == tokens


@pytest.mark.parametrize("path", ["missing.py", "", "a\0b", "\udcff/x"])
def test_token_estimate_answers_zero_for_paths_it_cannot_examine(doubles, tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    assert doubles.facade("r")._estimate_file_tokens(path) == 0


@pytest.mark.parametrize("mode", ["one", "from"])
def test_token_estimate_of_a_file_that_is_there_is_its_size_or_a_memory_error(tmp_path, mode):
    # Each allocation of the estimate fails in turn: memory short to name the path is the caller's
    # MemoryError, never a file taken for missing (0).
    path = tmp_path / "f.bin"
    path.write_bytes(b"x" * 400)
    code = r"""
import json, sys
from tollmark_mcp.cairn_coding.ctxfacade import CtxFacade

root, path, mode = sys.argv[1:]
facade = CtxFacade(root_path=root)
answers = []

def call():
    answers.append(facade._estimate_file_tokens(path))

seen = {}
for k in range(60):
    del answers[:]
    error = failed(call, k, k + 1 if mode == "one" else 0)
    if error is not None and type(error) is not MemoryError:
        seen.setdefault("raised", f"step {k}: {type(error).__name__}: {error}")
    if error is None and answers != [100]:
        seen.setdefault("answer", f"step {k}: {answers}")
print(json.dumps(seen))
"""
    assert verdict(run_python(code, argv=[tmp_path / "root", path, mode], cwd=tmp_path, prelude=FAILED_CALL)) == "{}"


def test_help_texts(ctxfacade):
    cls = ctxfacade.CtxFacade
    doc = cls.__doc__
    assert doc.startswith("High-level API for coding context storage.")
    for line in ["VFS Navigation Tools (for MCP):", "1. list_directory(path) \u2014 browse indexed files",
                 "2. search_codebase(query) \u2014 hybrid semantic+keyword search",
                 "3. get_token_savings() \u2014 savings report", "CRUD Operations:",
                 "4. index_file(file_path) \u2014 index/create", "5. reindex_file(file_path) \u2014 re-index/update",
                 "6. remove_index(file_path) \u2014 delete", "7. list_indexed_files() \u2014 list all"]:
        assert line in doc
    assert cls._record_perf.__doc__ == "Record a performance measurement."
    assert cls.performance_profile.__doc__ == "Get performance timing data for key operations (session-scoped)."
    assert cls.cache_stats.__doc__.startswith(
        "Get comprehensive cache statistics with per-file freshness and recommendations.")
    assert cls.cache_stats.__doc__.endswith("Enhanced replacement for get_token_savings.")
    assert cls.index_file.__doc__.startswith("Index a file (create Code Mem). Alias: create_mem.")
    assert cls.get_mem.__doc__ == "Backward-compatible alias for search_codebase."
    assert cls.invalidate_cache.__doc__ == "Explicitly invalidate cache entries. scope: 'file', 'stale', or 'all'."


@pytest.mark.parametrize("missing", ["coding_memory_builder", "coding_foldermap", "ctxseeker"])
def test_a_missing_collaborator_module_fails_the_load(missing):
    code = (f"import sys; sys.modules['tollmark_mcp.cairn_coding.{missing}'] = None\n"
            "try:\n"
            "    import tollmark_mcp.cairn_coding.ctxfacade\n"
            "except ImportError:\n"
            "    print('refused')\n")
    out = run_python(code)
    assert out.stdout.strip() == "refused", out.stderr

