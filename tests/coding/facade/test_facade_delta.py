"""Incremental re-index: chunk identities, vector clean-up and the builder's answer."""
import hashlib
import re

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

SHARED = "def shared_helper(value):\n    return value * 2\n"


def identity(content):
    return hashlib.sha256(re.sub(r"\s+", " ", content).strip().encode("utf-8")).hexdigest()


def builder_call(doubles):
    (call,) = [c for c in doubles.log if c.key() == ("builder", "process_file_chunks")]
    return call.kwargs


@pytest.fixture
def f(doubles, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    doubles.answer("store", "_load_agent_data", [])
    doubles.answer("builder", "process_file_chunks", {"status": "ok"})
    return doubles.facade("r")


def test_first_run_counts_every_identity_as_added(f, doubles, chunker, source):
    source("pkg/m.py", "text")
    chunker.records = [
        {"name": "a", "content": "x  =\t1"},
        {"name": "b", "content": " x = 1 "},      # same identity as a
        {"name": "c", "content": ""},             # no identity
        {"name": "d", "content": "y", "hash_id": "preset"},
        {"content": "z", "summary": "has one"},
    ]
    answer = f.delta_update("agent", "pkg/./sub/../m.py")
    assert answer == {"status": "delta_applied", "file_path": "pkg/m.py", "chunks_added": 3,
                      "chunks_removed": 0, "chunks_unchanged": 0, "total_chunks": 5}
    call = builder_call(doubles)
    assert call["file_path"] == "pkg/m.py" and call["agent_id"] == "agent" and call["language"] == "python"
    assert [c.get("hash_id") for c in call["chunks"]] == [identity("x = 1"), identity("x = 1"), None, "preset",
                                                          identity("z")]
    assert [c["summary"] for c in call["chunks"]] == ["Code unit: a", "Code unit: b", "Code unit: c",
                                                      "Code unit: d", "has one"]
    assert chunker.log[0] == ("detect_language", ("pkg/m.py",))
    assert chunker.log[1] == ("get_chunker", ("python",)) and chunker.log[2] == ("chunk_file", ("text", "pkg/m.py"))
    assert [c.method for c in doubles.log] == ["_load_agent_data", "process_file_chunks"]


def test_removed_identities_are_deleted_unless_another_file_uses_them(f, doubles, chunker, source):
    source("m.py", "text")
    doubles.answer("store", "_load_agent_data", [
        {"file_path": "other.py", "chunks": [{"hash_id": "shared"}]},
        {"file_path": "./m.py", "chunks": [{"hash_id": "gone"}, {"hash_id": "shared"}, {"hash_id": "kept"},
                                           {"content": "no id"}]},
        {"file_path": "m.py", "chunks": [{"hash_id": "second-record"}]},
    ])
    chunker.records = [{"name": "k", "hash_id": "kept"}, {"name": "n", "hash_id": "new"}]
    assert f.delta_update("agent", "m.py") == {
        "status": "delta_applied", "file_path": "m.py", "chunks_added": 1, "chunks_removed": 2,
        "chunks_unchanged": 1, "total_chunks": 2}
    deletes = [c.args for c in doubles.log if c.method == "delete_vectors"]
    assert deletes == [("agent", ["gone"])]
    assert [c.method for c in doubles.log] == ["_load_agent_data", "delete_vectors", "process_file_chunks"]


def test_nothing_is_deleted_when_every_removed_identity_is_still_used(f, doubles, chunker, source):
    source("m.py", "text")
    doubles.answer("store", "_load_agent_data", [
        {"file_path": "m.py", "chunks": [{"hash_id": "shared"}]},
        {"file_path": "o.py", "chunks": [{"embedding_id": "shared"}]},
    ])
    assert f.delta_update("agent", "m.py")["chunks_removed"] == 1
    assert [c.method for c in doubles.log] == ["_load_agent_data", "process_file_chunks"]


@pytest.mark.parametrize("answer, message", [
    ({"status": "error", "message": "disk full"}, "disk full"),
    ({"status": "error"}, "Builder failed"),
    ({"status": "error", "message": ""}, "Builder failed"),
])
def test_a_builder_failure_is_reported(f, doubles, chunker, source, answer, message):
    source("m.py", "text")
    doubles.answer("builder", "process_file_chunks", answer)
    assert f.delta_update("agent", "m.py") == {"status": "error", "message": message}


@pytest.mark.parametrize("answer", [None, {"status": "ok"}, {"status": "partial"}, ["status", "error"]])
def test_other_builder_answers_are_not_examined(f, doubles, chunker, source, answer):
    source("m.py", "text")
    doubles.answer("builder", "process_file_chunks", answer)
    assert f.delta_update("agent", "m.py")["status"] == "delta_applied"


def test_missing_file_touches_nothing(f, doubles, chunker):
    assert f.delta_update("agent", "a//b/../gone.py") == {"status": "error", "message": "File not found: a/gone.py"}
    assert doubles.log == [] and chunker.log == []


@pytest.mark.parametrize("step", ["detect_language", "get_chunker", "chunk_file", "to_dict"])
def test_chunking_failures_change_nothing(f, doubles, chunker, source, step):
    source("m.py", "text")
    doubles.answer("store", "_load_agent_data", [{"file_path": "m.py", "chunks": [{"hash_id": "old"}]}])
    chunker.records = [{"name": "a", "content": "x"}]
    chunker.fail[step] = ValueError(f"{step} broke")
    assert f.delta_update("agent", "m.py") == {"status": "error", "message": f"Chunking failed: {step} broke"}
    assert [c.method for c in doubles.log] == ["_load_agent_data"]


def test_a_folder_fails_in_the_guarded_read(f, doubles, chunker, tmp_path):
    (tmp_path / "pkg").mkdir()
    with pytest.raises(OSError) as host:
        open("pkg", encoding="utf-8")
    assert f.delta_update("agent", "pkg") == {"status": "error", "message": "Chunking failed: " + str(host.value)}
    assert chunker.log == []


def test_failures_outside_the_guard_pass_through(f, doubles, chunker, source):
    source("m.py", "text")
    chunker.records = [{"name": "a", "content": 5}]
    with pytest.raises(TypeError):
        f.delta_update("agent", "m.py")
    chunker.records = []
    chunker.fail["chunk_file"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        f.delta_update("agent", "m.py")


@pytest.mark.parametrize("args, name", [((1, "m.py"), "agent_id"), (("a", None), "file_path")])
def test_argument_kinds(f, doubles, args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        f.delta_update(*args)
    assert doubles.log == []


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.text(alphabet=st.sampled_from(["a", "b", " ", "\t", "\n", "\u00a0", "\u2003", "\x1c", "\u3000",
                                         "\u200b", "\x85", "\u00e9", "\r", "\ud800"]), min_size=1))
def test_identities_follow_the_host_rule_in_both_paths(f, doubles, chunker, source, content):
    from tollmark_mcp.cairn_coding.coding_memory_builder import chunk_hash_id

    source("m.py", "text")
    chunker.records = [{"name": "n", "content": content}]
    doubles.log.clear()
    try:
        expected = identity(content)
    except UnicodeEncodeError:
        with pytest.raises(UnicodeEncodeError):
            f.delta_update("agent", "m.py")
        return
    f.delta_update("agent", "m.py")
    assert builder_call(doubles)["chunks"][0]["hash_id"] == expected
    assert chunk_hash_id(content) == expected


def test_end_to_end_changes_keep_vectors_other_files_use(facade, source, tmp_path):
    a = source("a.py", "def alpha():\n    return 1\n\n\n" + SHARED)
    b = source("b.py", "def beta():\n    return 2\n\n\n" + SHARED)
    facade.index_file("agent", a)
    facade.index_file("agent", b)
    assert facade.delta_update("agent", a) == {
        "status": "delta_applied", "file_path": "a.py", "chunks_added": 0, "chunks_removed": 0,
        "chunks_unchanged": 2, "total_chunks": 2}
    before = set(facade.embedvault._load_vectors("agent"))
    assert len(before) == 3

    source("a.py", "def alpha():\n    return 10\n")
    answer = facade.delta_update("agent", "./a.py")
    assert answer == {"status": "delta_applied", "file_path": "a.py", "chunks_added": 1, "chunks_removed": 2,
                      "chunks_unchanged": 0, "total_chunks": 1}
    after = set(facade.embedvault._load_vectors("agent"))
    shared = identity(SHARED.strip())
    assert shared in after  # b.py still holds that chunk
    assert identity("def alpha():\n    return 1") not in after
    assert identity("def alpha():\n    return 10") in after
    ctx = facade.store.retrieve_file_context("agent", "a.py")
    assert ctx["status"] == "cache_hit" and ctx["freshness"] == "fresh"
    hits = facade.search_codebase("agent", "shared_helper value")["results"]
    assert [h["file_path"] for h in hits if h["chunk"].get("name") == "shared_helper"] == ["b.py"]
