"""Invalidation, stale clean-up, agent listing and deletion."""
import datetime
import json
import os

import pytest

from ctxcache_support import chunk


def contexts(store, agent="ag"):
    return store._load_agent_data(agent, "file_contexts")


def test_invalidate_one_file(store, source):
    store.store_file_chunks("ag", "a.py", [chunk("f", hash_id="h1"), chunk("g", hash_id=""), chunk("k"),
                                           chunk("f", hash_id="h1")])
    store.store_file_chunks("ag", "b.py", [chunk("f", hash_id="h2")])
    assert store.invalidate_with_vectors("ag", "none.py") == {"removed": False, "hash_ids": []}
    answer = store.invalidate_with_vectors("ag", "./a.py")
    assert answer == {"removed": True, "hash_ids": ["h1", "h1"], "file_path": "a.py"}
    assert list(answer) == ["removed", "hash_ids", "file_path"]
    assert [c["file_path"] for c in contexts(store)] == ["b.py"]
    assert store._global_index == {"f": ["b.py"]}
    assert json.loads((store.root_path / "index" / "global_index.json").read_text()) == {"f": ["b.py"]}


def test_invalidate_removes_only_the_first_duplicate(store):
    store._save_agent_data("ag", "file_contexts", [
        {"file_path": "a.py", "chunks": [{"hash_id": "1"}]}, {"file_path": "x/../a.py", "chunks": [{"hash_id": "2"}]}])
    store._global_index = {"s": ["a.py"]}
    assert store.invalidate_with_vectors("ag", "a.py")["hash_ids"] == ["1"]
    assert contexts(store) == [{"file_path": "x/../a.py", "chunks": [{"hash_id": "2"}]}]
    assert store._global_index == {}


def test_invalidate_stale(store, source, tmp_path):
    for name in ("fresh.py", "edited.py", "crlf.py", "gone.py", "dir.py", "fifo.py"):
        source(name, "a\nb\n")
        store.store_file_chunks("ag", name, [chunk(name[:-3], hash_id="id-" + name)])
    source("edited.py", "a\nB\n")
    source("crlf.py", "a\r\nb\r\n")
    (tmp_path / "gone.py").unlink()
    (tmp_path / "dir.py").unlink()
    (tmp_path / "dir.py").mkdir()
    (tmp_path / "fifo.py").unlink()
    os.mkfifo(tmp_path / "fifo.py")
    store._save_agent_data("ag", "file_contexts", contexts(store) + [{"file_path": ""}, {"chunks": []}])
    answer = store.invalidate_stale("ag")
    assert answer == {"invalidated": 2, "hash_ids": ["id-edited.py", "id-gone.py"], "files": ["edited.py", "gone.py"]}
    assert [c.get("file_path") for c in contexts(store)] == ["fresh.py", "crlf.py", "dir.py", "fifo.py", "", None]
    assert "edited" not in store._global_index and "gone" not in store._global_index
    assert store.invalidate_stale("ag") == {"invalidated": 0, "hash_ids": [], "files": []}


def test_invalidate_stale_removes_path_duplicates(store, source):
    source("a.py", "text")
    store.store_file_chunks("ag", "a.py", [chunk(hash_id="good")])
    [good] = contexts(store)
    stale = dict(good, file_path="./a.py", content_hash="", chunks=[{"hash_id": "bad"}])
    store._save_agent_data("ag", "file_contexts", [good, stale])
    answer = store.invalidate_stale("ag")
    assert answer == {"invalidated": 1, "hash_ids": ["bad"], "files": ["./a.py"]}
    assert contexts(store) == []


def test_invalidate_stale_writes_nothing_when_all_fresh(store, source):
    source()
    store.store_file_chunks("ag", "a.py", [chunk()])
    path = store.agents_path / "ag" / "file_contexts.json"
    mtime = path.stat().st_mtime_ns
    store.invalidate_stale("ag")
    assert path.stat().st_mtime_ns == mtime


def stamp(days_ago):
    return (datetime.datetime.now() - datetime.timedelta(days=days_ago)).isoformat()


@pytest.mark.parametrize("argument, config, threshold, kept", [
    (None, None, 30, ["recent", "week", "month-"]),
    (0, None, 30, ["recent", "week", "month-"]),
    (0, 3, 3, ["recent"]),
    (2.9, None, 2, ["recent"]),
    (10, 3, 10, ["recent", "week"]),
    (-1, None, -1, []),
    (True, None, 1, ["recent"]),
])
def test_cleanup_stale_contexts(store, argument, config, threshold, kept):
    if config is not None:
        store._config["stale_days_threshold"] = config
    store._save_agent_data("ag", "file_contexts", [
        {"file_path": "recent", "last_accessed_at": stamp(0.5)}, {"file_path": "week", "last_accessed_at": stamp(7)},
        {"file_path": "month-", "last_accessed_at": stamp(29.9)}, {"file_path": "old", "last_accessed_at": stamp(31)},
        {"file_path": "never"}])
    answer = store.cleanup_stale_contexts("ag", argument)
    assert answer == {"status": "ok", "removed_count": 5 - len(kept), "remaining_count": len(kept),
                      "threshold_days": threshold}
    assert [c["file_path"] for c in contexts(store)] == kept


class FixedNow(datetime.datetime):
    """A clock stopped just after a spring-forward hour, to show the cut-off is naive wall-clock time."""

    @classmethod
    def now(cls, tz=None):
        return cls(2024, 3, 31, 2, 30)


@pytest.mark.parametrize("config, argument, cutoff", [
    (0.5, None, "2024-03-30T14:30:00"),
    (30, 1, "2024-03-30T02:30:00"),
    (30, None, "2024-03-01T02:30:00"),
])
def test_cleanup_keeps_a_context_accessed_exactly_at_the_cut_off(store, monkeypatch, config, argument, cutoff):
    monkeypatch.setattr(datetime, "datetime", FixedNow)
    store._config["stale_days_threshold"] = config
    just_before = (FixedNow.fromisoformat(cutoff) - datetime.timedelta(microseconds=1)).isoformat()
    store._save_agent_data("ag", "file_contexts", [
        {"file_path": "at", "last_accessed_at": cutoff}, {"file_path": "before", "last_accessed_at": just_before},
        {"file_path": "after", "last_accessed_at": cutoff + ".000001"}])
    answer = store.cleanup_stale_contexts("ag", argument)
    assert (answer["removed_count"], answer["remaining_count"]) == (1, 2)
    assert [c["file_path"] for c in contexts(store)] == ["at", "after"]


def test_cleanup_config_without_key_uses_the_constant(store, ctxcache):
    store._config = {}
    assert store.cleanup_stale_contexts("ag")["threshold_days"] == ctxcache.STALE_DAYS_THRESHOLD == 30


def test_cleanup_all_recent_writes_nothing(store):
    store._save_agent_data("ag", "file_contexts", [{"last_accessed_at": "9999-01-01T00:00:00"}])
    path = store.agents_path / "ag" / "file_contexts.json"
    mtime = path.stat().st_mtime_ns
    assert store.cleanup_stale_contexts("ag", 1)["removed_count"] == 0
    assert path.stat().st_mtime_ns == mtime


def test_cleanup_errors(store):
    store._save_agent_data("ag", "file_contexts", [{"last_accessed_at": 5}])
    with pytest.raises(TypeError):
        store.cleanup_stale_contexts("ag", 1)
    store._config = {"stale_days_threshold": "30"}
    with pytest.raises(TypeError):
        store.cleanup_stale_contexts("ag")
    with pytest.raises(TypeError, match=r"^Argument 'days_threshold' has incorrect type \(expected int, got str\)$"):
        store.cleanup_stale_contexts("ag", "3")


# -- agents -----------------------------------------------------------------------------------

def test_list_agents(store, ctxcache, tmp_path):
    store._ensure_agent("a.b")
    store._ensure_agent("c")
    (store.agents_path / "plain.json").write_text("x")
    (store.agents_path / "vault_only").mkdir()
    (store.agents_path / "vault_only" / "vectors.json").write_text("{}")
    assert sorted(store.list_agents()) == ["a_b", "c", "vault_only"]
    os.rename(store.agents_path, tmp_path / "moved")
    assert store.list_agents() == []


def test_delete_agent_data(store):
    store._ensure_agent("a.b")
    (store.agents_path / "a_b" / "vectors.json").write_text("{}")
    (store.agents_path / "a_b" / "sub").mkdir()
    store._ensure_agent("keep")
    assert store.delete_agent_data("a_b") is True
    assert store.list_agents() == ["keep"]
    assert store.delete_agent_data("a.b") is False
    assert not (store.agents_path / "a_b").exists()
    assert store._load_agent_data("a.b", "file_contexts") == []
    assert (store.agents_path / "a_b" / "settings.json").exists()


def test_delete_agent_whose_path_is_a_plain_file_raises(store):
    (store.agents_path / "f").write_text("x")
    with pytest.raises(NotADirectoryError):
        store.delete_agent_data("f")
    assert (store.agents_path / "f").exists()


def test_empty_agent_id_never_touches_other_agents(store):
    store._ensure_agent("other")
    store._save_agent_data("", "file_contexts", [{"file_path": "a"}])
    assert store._load_agent_data("", "file_contexts") == [{"file_path": "a"}]
    assert store.list_agents() == ["other"]
    (store.agents_path / "vectors.json").write_text("{}")
    assert store.delete_agent_data("") is True
    assert sorted(p.name for p in store.agents_path.iterdir()) == ["other"]
    assert sorted(p.name for p in (store.agents_path / "other").iterdir()) == [
        "coding_sessions.json", "file_contexts.json", "settings.json"]
    assert store.delete_agent_data("") is False
