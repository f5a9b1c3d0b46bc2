"""Detailed cache statistics and the usage report."""
import os

import pytest

from ctxcache_support import chunk

STALE = " file(s) are stale \u2014 consider running delta_update"
MISSING = " file(s) missing from disk \u2014 consider remove_index"
NO_HITS = "No cache hits recorded yet \u2014 use summarize_context instead of view_file"


def test_empty_stats(store):
    report = store.get_detailed_cache_stats("ag")
    assert report == {"overview": {"total_files": 0, "total_chunks": 0, "total_tokens_cached": 0,
                                   "cache_hit_rate": 0, "sessions_tracked": 0},
                      "freshness": {"fresh": 0, "stale": 0, "missing": 0, "unknown": 0},
                      "per_file": [], "recommendations": []}
    assert type(report["overview"]["cache_hit_rate"]) is int
    assert list(report) == ["overview", "freshness", "per_file", "recommendations"]


def test_stats_freshness_and_advice(store, source, tmp_path):
    for name in ("fresh.py", "stale1.py", "stale2.py", "gone.py", "dir.py", "fifo.py"):
        source(name, "text\n")
        store.store_file_chunks("ag", name, [chunk(), chunk("g")])
    for name in ("stale1.py", "stale2.py"):
        source(name, "edited\n")
    (tmp_path / "gone.py").unlink()
    (tmp_path / "dir.py").unlink()
    (tmp_path / "dir.py").mkdir()
    (tmp_path / "fifo.py").unlink()
    os.mkfifo(tmp_path / "fifo.py")
    store.record_session_activity("ag", "s", "miss", "x")
    report = store.get_detailed_cache_stats("ag")
    assert report["freshness"] == {"fresh": 1, "stale": 2, "missing": 1, "unknown": 2}
    assert report["recommendations"] == ["2" + STALE, "1" + MISSING, NO_HITS]
    assert report["overview"] == {"total_files": 6, "total_chunks": 12, "total_tokens_cached": 60,
                                  "cache_hit_rate": 0.0, "sessions_tracked": 1}
    entry = report["per_file"][0]
    assert list(entry) == ["file", "file_path", "chunks", "tokens", "language", "freshness", "last_accessed",
                           "access_count"]
    assert entry["file"] == "fresh.py" and entry["freshness"] == "fresh" and entry["access_count"] == 1


def test_stats_writes_nothing(store, source):
    source()
    store.store_file_chunks("ag", "a.py", [chunk()])
    path = store.agents_path / "ag" / "file_contexts.json"
    before = path.read_text()
    store.get_detailed_cache_stats("ag")
    assert path.read_text() == before


def test_stats_per_file_order_and_defaults(store):
    store._save_agent_data("ag", "file_contexts", [
        {"file_path": "d/A.py", "token_estimate": 10}, {"file_path": "B.py", "token_estimate": 30},
        {"file_path": "C.py", "token_estimate": 30.0}, {}, {"file_path": ""}])
    store.record_session_activity("ag", "s", "retrieve", "x")
    store.record_session_activity("ag", "s", "miss", "x")
    report = store.get_detailed_cache_stats("ag")
    assert [e["file"] for e in report["per_file"]] == ["B.py", "C.py", "A.py", "unknown", "unknown"]
    assert report["per_file"][3] == {"file": "unknown", "file_path": "", "chunks": 0, "tokens": 0,
                                     "language": "unknown", "freshness": "unknown", "last_accessed": "",
                                     "access_count": 0}
    assert report["overview"]["total_tokens_cached"] == 70.0
    assert report["overview"]["cache_hit_rate"] == 50.0
    assert report["freshness"] == {"fresh": 0, "stale": 0, "missing": 3, "unknown": 2}
    assert report["recommendations"] == ["3" + MISSING]


def test_stats_all_fresh_with_hits_has_no_advice(store, source):
    source()
    store.store_file_chunks("ag", "a.py", [chunk()])
    store.record_session_activity("ag", "s", "retrieve", "a.py")
    assert store.get_detailed_cache_stats("ag")["recommendations"] == []


@pytest.mark.parametrize("contexts, error", [
    ([{"token_estimate": 1}, {"token_estimate": "x"}], TypeError),
    ([{"chunks": None}], TypeError),
    ([[1]], AttributeError),
])
def test_stats_errors(store, contexts, error):
    store._save_agent_data("ag", "file_contexts", contexts)
    with pytest.raises(error):
        store.get_detailed_cache_stats("ag")


def test_empty_usage_report(store):
    report = store.get_usage_report("ag")
    assert report == {"sessions": {"total": 0, "total_tokens_stored": 0, "total_tokens_retrieved": 0,
                                   "total_cache_hits": 0, "total_cache_misses": 0},
                      "most_accessed_files": [],
                      "indexing_activity": {"total_files_indexed": 0, "total_chunks": 0, "avg_chunks_per_file": 0,
                                            "language_distribution": {}},
                      "total_tokens_cached": 0}
    assert type(report["indexing_activity"]["avg_chunks_per_file"]) is int


def test_most_accessed_is_stable_and_capped(store):
    store._save_agent_data("ag", "file_contexts", [
        {"file_path": f"d/f{i}.py", "access_count": 1 + (i == 11), "token_estimate": i, "language": "py"}
        for i in range(12)])
    most = store.get_usage_report("ag")["most_accessed_files"]
    assert [m["file"] for m in most] == ["f11.py"] + [f"f{i}.py" for i in range(9)]
    assert most[0] == {"file": "f11.py", "file_path": "d/f11.py", "access_count": 2, "tokens": 11,
                       "language": "py"}


@pytest.mark.parametrize("chunk_counts, average", [([3, 4], 3.5), ([1, 1, 0], 0.7), ([2, 2, 1], 1.7), ([1], 1.0)])
def test_average_chunks(store, chunk_counts, average):
    store._save_agent_data("ag", "file_contexts", [{"chunks": [{}] * n} for n in chunk_counts])
    activity = store.get_usage_report("ag")["indexing_activity"]
    assert activity["avg_chunks_per_file"] == average and activity["total_chunks"] == sum(chunk_counts)


def test_usage_languages_and_sessions(store):
    store._save_agent_data("ag", "file_contexts", [
        {"language": "go"}, {"language": "py", "token_estimate": 2}, {"language": "go", "token_estimate": 1.5},
        {}])
    store.record_session_activity("ag", "s", "retrieve", "a", 4)
    store.record_session_activity("ag", "t", "store", "a", 6)
    report = store.get_usage_report("ag")
    assert list(report["indexing_activity"]["language_distribution"].items()) == [("go", 2), ("py", 1),
                                                                                   ("unknown", 1)]
    assert report["sessions"] == {"total": 2, "total_tokens_stored": 6, "total_tokens_retrieved": 4,
                                  "total_cache_hits": 1, "total_cache_misses": 0}
    assert report["total_tokens_cached"] == 3.5
    assert report["most_accessed_files"][0]["file"] == ""


def test_usage_mixed_access_counts_raise(store):
    store._save_agent_data("ag", "file_contexts", [{"access_count": 1}, {"access_count": "2"}])
    with pytest.raises(TypeError, match="not supported between"):
        store.get_usage_report("ag")
