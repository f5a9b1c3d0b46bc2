"""The chunk registry, coding sessions and the token-savings report."""
import json

import pytest

from ctxcache_support import agent_json, root_json


# -- chunk registry ---------------------------------------------------------------------------

@pytest.mark.parametrize("record", [{"name": "x"}, {"hash_id": ""}, {"hash_id": None}])
def test_chunk_without_identity_is_ignored(store, root, record):
    mtime = (root / "chunks.json").stat().st_mtime_ns
    assert store.cache_chunk(record) is None
    assert (root / "chunks.json").stat().st_mtime_ns == mtime


def test_cache_chunk_drops_vector_keeps_order_and_first_entry(store, root):
    store.cache_chunk({"name": "a", "vector": [0.1], "hash_id": "h", "z": 1})
    assert store.get_cached_chunk("h") == {"name": "a", "hash_id": "h", "z": 1}
    assert list(store.get_cached_chunk("h")) == ["name", "hash_id", "z"]
    text = (root / "chunks.json").read_text()
    assert text == root_json({"h": {"name": "a", "hash_id": "h", "z": 1}})
    store.cache_chunk({"hash_id": "h", "name": "second"})
    assert (root / "chunks.json").read_text() == text
    assert store.get_cached_chunk("unknown") is None


def test_cache_chunk_replaces_a_damaged_registry(store, root):
    (root / "chunks.json").write_text("{torn")
    store.cache_chunk({"hash_id": "h"})
    assert json.loads((root / "chunks.json").read_text()) == {"h": {"hash_id": "h"}}


def test_registry_entry_of_another_kind(store, root):
    (root / "chunks.json").write_text('{"h": [1]}')
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        store.get_cached_chunk("h")


def test_null_registry(store, root):
    (root / "chunks.json").write_text("null")
    with pytest.raises(AttributeError):
        store.get_cached_chunk("h")
    with pytest.raises(TypeError):
        store.cache_chunk({"hash_id": "h"})
    store.cache_chunk({"name": "no id"})  # returns before loading


# -- sessions ---------------------------------------------------------------------------------

def sessions(store, agent="ag"):
    return store._load_agent_data(agent, "coding_sessions")


def test_first_activity_creates_agent_and_record(store):
    store.record_session_activity("a.b", "s1", "store", "src/./m.py", 7)
    [record] = sessions(store, "a.b")
    assert list(record) == ["session_id", "agent_id", "files_stored", "files_retrieved", "tokens_stored",
                            "tokens_retrieved", "cache_hits", "cache_misses", "started_at", "ended_at"]
    assert record["agent_id"] == "a.b" and record["files_stored"] == ["src/m.py"]
    assert record["tokens_stored"] == 7 and record["ended_at"] == ""
    assert (store.agents_path / "a_b" / "coding_sessions.json").read_text() == agent_json([record])


def test_activities_count(store):
    for action, path, tokens in [("store", "a.py", 3), ("store", "./a.py", 4), ("retrieve", "", 2),
                                 ("retrieve", ".", 1), ("miss", "b.py", 100), ("Store", "c.py", 9),
                                 ("other", "c.py", 9)]:
        store.record_session_activity("ag", "s", action, path, tokens)
    [record] = sessions(store)
    assert record["files_stored"] == ["a.py"] and record["tokens_stored"] == 7
    assert record["files_retrieved"] == ["."] and record["tokens_retrieved"] == 3
    assert (record["cache_hits"], record["cache_misses"]) == (2, 1)


@pytest.mark.parametrize("tokens, added", [(2.9, 2), (-2.9, -2), (True, 1), (False, 0), (10**20, 10**20), (-3, -3)])
def test_tokens_are_truncated_integers(store, tokens, added):
    store.record_session_activity("ag", "s", "store", "a.py", tokens)
    assert sessions(store)[0]["tokens_stored"] == added
    assert type(sessions(store)[0]["tokens_stored"]) is int


@pytest.mark.parametrize("tokens", ["5", None, [1]])
def test_tokens_of_another_kind_raise_before_reading(store, tokens):
    with pytest.raises(TypeError, match=r"^Argument 'tokens' has incorrect type \(expected int, got "):
        store.record_session_activity("ag", "s", "store", "a.py", tokens)
    assert not (store.agents_path / "ag").exists()


def test_unknown_action_still_creates_and_rewrites(store):
    store.record_session_activity("ag", "s", "MISS", "a.py")
    [record] = sessions(store)
    assert (record["cache_misses"], record["files_stored"]) == (0, [])


def test_first_of_duplicate_session_ids_is_updated(store):
    store._save_agent_data("ag", "coding_sessions", [
        {"agent_id": "ag"},
        {"session_id": "s", "files_stored": [], "tokens_stored": 0, "n": 1},
        {"session_id": "s", "files_stored": [], "tokens_stored": 0, "n": 2},
    ])
    store.record_session_activity("ag", "s", "store", "a.py", 5)
    assert [r.get("tokens_stored") for r in sessions(store)] == [None, 5, 0]


def test_missing_counter_raises_and_writes_nothing(store):
    store._save_agent_data("ag", "coding_sessions", [{"session_id": "s", "files_stored": []}])
    before = (store.agents_path / "ag" / "coding_sessions.json").read_text()
    with pytest.raises(KeyError):
        store.record_session_activity("ag", "s", "store", "a.py", 5)
    assert (store.agents_path / "ag" / "coding_sessions.json").read_text() == before


def test_log_keeps_the_last_hundred(store):
    store._save_agent_data("ag", "coding_sessions", [
        {"session_id": f"s{i}", "cache_misses": 0} for i in range(100)])
    store.record_session_activity("ag", "s5", "miss", "a.py")
    assert [r["session_id"] for r in sessions(store)] == [f"s{i}" for i in range(100)]
    store.record_session_activity("ag", "new", "miss", "a.py")
    log = sessions(store)
    assert len(log) == 100 and log[0]["session_id"] == "s1" and log[-1]["session_id"] == "new"


# -- token-savings report --------------------------------------------------------------------

REPORT_KEYS = ["total_tokens_stored", "total_tokens_retrieved_from_cache", "estimated_token_savings",
               "total_cache_hits", "total_cache_misses", "hit_rate", "current_cache_token_value",
               "files_in_cache", "sessions_tracked"]


def test_empty_report(store):
    report = store.get_token_savings_report("ag")
    assert list(report) == REPORT_KEYS
    assert all(type(v) is int and v == 0 for v in report.values())


@pytest.mark.parametrize("hits, misses, rate", [(1, 2, 33.33), (1, 0, 100.0), (3, 1, 75.0), (2, 1, 66.67),
                                                (0, 5, 0.0), (1, 7, 12.5), (1.0, 2, 33.33)])
def test_hit_rate(store, hits, misses, rate):
    store._save_agent_data("ag", "coding_sessions", [{"cache_hits": hits, "cache_misses": misses}])
    report = store.get_token_savings_report("ag")
    assert report["hit_rate"] == rate and type(report["hit_rate"]) is float
    assert report["hit_rate"] == round(hits / (hits + misses) * 100, 2)


def test_report_sums_keep_number_kinds(store):
    store._save_agent_data("ag", "coding_sessions", [
        {"tokens_stored": 2, "tokens_retrieved": 3, "cache_hits": 1},
        {"tokens_stored": 0.5, "tokens_retrieved": 10**20, "cache_misses": 1}, {}])
    store._save_agent_data("ag", "file_contexts", [{"token_estimate": 4}, {"token_estimate": 6}, {}])
    report = store.get_token_savings_report("ag")
    assert report == {"total_tokens_stored": 2.5, "total_tokens_retrieved_from_cache": 10**20 + 3,
                      "estimated_token_savings": 10**20 + 3, "total_cache_hits": 1, "total_cache_misses": 1,
                      "hit_rate": 50.0, "current_cache_token_value": 10, "files_in_cache": 3,
                      "sessions_tracked": 3}


def test_report_of_non_dict_session_raises(store):
    store._save_agent_data("ag", "coding_sessions", [[1]])
    with pytest.raises(AttributeError):
        store.get_token_savings_report("ag")


def test_concurrent_inserts_are_not_lost(store):
    import threading

    def insert(worker):
        for i in range(15):
            store.cache_chunk({"hash_id": f"{worker}-{i}"})

    threads = [threading.Thread(target=insert, args=(w,)) for w in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert len(store._load_chunks()) == 90
