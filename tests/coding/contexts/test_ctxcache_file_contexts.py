"""Storing, looking up, paging and deleting file contexts, with freshness checks."""
import json
import os
import tempfile
import uuid

import pytest

from ctxcache_support import agent_json, chunk
from isolated import run_python, verdict

RECORD_KEYS = ["file_path", "file_name", "compact_skeleton", "chunks", "language", "agent_id", "session_id",
               "last_accessed_at", "token_estimate", "file_modified_at", "content_hash", "id", "created_at",
               "access_count"]


def contexts(store, agent="ag"):
    return store._load_agent_data(agent, "file_contexts")


def test_store_new_file_record_and_layout(store, source, ctxcache):
    source("pkg/a.py", "x = 1\r\n")
    chunks = [chunk("f", tokens=3), chunk("g", tokens=4), chunk("h", tokens=5, vector=[0.5, 1.0])]
    answer = store.store_file_chunks("ag", "pkg/./a.py", chunks, language="python", session_id="s")
    assert answer == {"file_path": "pkg/a.py", "message": "File chunks stored. Count: 3"}
    assert list(answer) == ["file_path", "message"]
    [record] = contexts(store)
    assert list(record) == RECORD_KEYS
    assert record["file_name"] == "a.py" and record["chunks"] == chunks
    assert (record["language"], record["agent_id"], record["session_id"]) == ("python", "ag", "s")
    assert record["token_estimate"] == 12 and record["access_count"] == 1
    assert record["created_at"] == record["last_accessed_at"] == record["file_modified_at"]
    assert uuid.UUID(record["id"]).version == 4 and len(record["id"]) == 36
    import hashlib
    assert record["content_hash"] == hashlib.sha256(b"x = 1\n").hexdigest()
    outline = ctxcache.ContextTreeBuilder().build(chunks, "pkg/./a.py")
    skeleton = json.loads(record["compact_skeleton"])
    assert list(skeleton) == ["tree", "index"] and list(skeleton["index"]) == list(outline["index"])
    assert record["compact_skeleton"] == json.dumps(skeleton)
    assert store._global_index == {"f": ["pkg/a.py"], "g": ["pkg/a.py"], "h": ["pkg/a.py"]}
    path = store.agents_path / "ag" / "file_contexts.json"
    assert path.read_text() == agent_json([record])


def test_second_store_refreshes_in_place(store, source):
    source()
    store.store_file_chunks("ag", "other.py", [chunk("o")])
    store.store_file_chunks("ag", "a.py", [chunk("f")])
    first = contexts(store)[1]
    records = contexts(store)
    records[1]["extra"] = "kept"
    del records[1]["language"]
    store._save_agent_data("ag", "file_contexts", records)
    store.store_file_chunks("ag", "./a.py", [chunk("g", tokens=2.5)], "go")
    second = contexts(store)[1]
    assert [r["file_path"] for r in contexts(store)] == ["other.py", "a.py"]
    assert (second["id"], second["created_at"]) == (first["id"], first["created_at"])
    assert second["chunks"] == [chunk("g", tokens=2.5)] and second["token_estimate"] == 2.5
    assert second["access_count"] == 2 and second["extra"] == "kept"
    assert list(second)[-3:] == ["access_count", "extra", "language"]


def test_store_with_no_chunks_clears_the_files_symbols(store):
    store.store_file_chunks("ag", "a.py", [chunk("f")])
    store.store_file_chunks("ag", "b.py", [chunk("f")])
    answer = store.store_file_chunks("ag", "a.py", [])
    assert answer["message"] == "File chunks stored. Count: 0"
    assert contexts(store)[0]["token_estimate"] == 0
    assert store._global_index == {"f": ["b.py"]}


def test_builder_failure_is_stored_and_handed_out(store):
    store.store_file_chunks("ag", "a.py", [chunk("f")])
    store.store_file_chunks("ag", "a.py", [chunk("g", start=None)])
    assert store._global_index == {"f": ["a.py"]}
    flow = store.retrieve_file_context("ag", "a.py")["code_flow"]
    assert list(flow) == ["error", "tree", "index"] and flow["tree"] is None


def test_failing_token_count_writes_index_but_no_record(store):
    with pytest.raises(TypeError):
        store.store_file_chunks("ag", "a.py", [chunk("f", tokens="many")])
    assert store._global_index == {"f": ["a.py"]}
    assert contexts(store) == []


def test_lookup_after_store_is_fresh_and_counts_access(store, source):
    source("a.py", "line\n")
    store.store_file_chunks("ag", "a.py", [chunk()])
    for count in (2, 3):
        answer = store.retrieve_file_context("ag", "./a.py")
        assert list(answer) == ["status", "freshness", "file_path", "code_flow", "storage_mode", "message"]
        assert answer["status"] == "cache_hit" and answer["freshness"] == "fresh"
        assert answer["message"] == "Code Mem retrieved. Status: fresh"
        assert answer["storage_mode"] is None and answer["file_path"] == "a.py"
        assert contexts(store)[0]["access_count"] == count


@pytest.mark.parametrize("change, freshness", [
    (lambda p: p.write_bytes(b"one\r\ntwo\r\n"), "fresh"),
    (lambda p: p.write_bytes(b"one\rtwo\r"), "fresh"),
    (lambda p: p.write_bytes(b"one\ntwO\n"), "stale"),
    (lambda p: p.unlink(), "missing"),
    (lambda p: (p.unlink(), p.mkdir()), "unknown"),
    (lambda p: (p.unlink(), os.mkfifo(p)), "unknown"),
    (lambda p: (p.unlink(), os.symlink("/dev/zero", p)), "unknown"),
    (lambda p: (p.unlink(), os.symlink("nowhere", p)), "missing"),
])
def test_freshness(store, source, tmp_path, change, freshness):
    source("a.py", b"one\ntwo\n")
    store.store_file_chunks("ag", "a.py", [chunk()])
    change(tmp_path / "a.py")
    answer = store.retrieve_file_context("ag", "a.py")
    assert answer["freshness"] == freshness
    assert answer["message"] == "Code Mem retrieved. Status: " + freshness
    assert contexts(store)[0]["access_count"] == 2


# Root reads every file, so the store runs in a child that gives up root (for the user nobody)
# before it looks at a file it may not read. What the call loads, it loads on a first round while
# the child may still read everything (the interpreter may live under a folder closed to others).
UNREADABLE_FILE = """
    import json, os, sys
    from tollmark_mcp.cairn_coding import ctxcache

    def freshness(folder, mode):
        os.chdir(folder)
        with open("a.py", "w") as f:
            f.write("import os\\n")
        store = ctxcache.CodingContextStore(root_path="root")
        store.store_file_chunks("ag", "a.py", [{"name": "f", "start_line": 1, "end_line": 1}])
        os.chmod("a.py", mode)
        try:
            open("a.py", "rb").close()
            readable = True
        except PermissionError:
            readable = False
        return [readable, store.retrieve_file_context("ag", "a.py")["freshness"]]

    first, second = (os.path.join(sys.argv[1], name) for name in ("first", "second"))
    os.mkdir(first)
    os.mkdir(second)
    answers = [freshness(first, 0o644)]
    if os.geteuid() == 0:
        os.chown(second, 65534, 65534)
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    answers.append(freshness(second, 0))
    print(json.dumps(answers))
"""


def test_unreadable_file_is_unknown():
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)  # the unprivileged child must pass through it
        answers = json.loads(verdict(run_python(UNREADABLE_FILE, argv=[work])))
    assert answers == [[True, "fresh"], [False, "unknown"]]


@pytest.mark.parametrize("make", [lambda p: p.mkdir(), lambda p: os.mkfifo(p), lambda p: None])
def test_store_hashes_regular_files_only(store, tmp_path, make):
    make(tmp_path / "odd")
    store.store_file_chunks("ag", "odd", [chunk()])
    assert contexts(store)[0]["content_hash"] == ""


def test_missing_then_created_is_stale(store, tmp_path):
    store.store_file_chunks("ag", "later.py", [chunk()])
    assert store.retrieve_file_context("ag", "later.py")["freshness"] == "missing"
    (tmp_path / "later.py").write_text("now")
    assert store.retrieve_file_context("ag", "later.py")["freshness"] == "stale"


def test_lookup_miss(store):
    store.store_file_chunks("ag", "A.py", [chunk()])
    before = (store.agents_path / "ag" / "file_contexts.json").read_text()
    answer = store.retrieve_file_context("ag", "./a.py")
    assert answer == {"status": "cache_miss", "file_path": "a.py",
                      "message": "File not found in coding context cache."}
    assert list(answer) == ["status", "file_path", "message"]
    assert (store.agents_path / "ag" / "file_contexts.json").read_text() == before


@pytest.mark.parametrize("skeleton, expected", [(None, {}), ("[1]", [1]), ('"\\u00e9"', "\u00e9")])
def test_lookup_decodes_the_stored_skeleton(store, skeleton, expected):
    record = {"file_path": "a.py", "storage_mode": "full"}
    if skeleton is not None:
        record["compact_skeleton"] = skeleton
    store._save_agent_data("ag", "file_contexts", [record])
    answer = store.retrieve_file_context("ag", "a.py")
    assert answer["code_flow"] == expected and answer["storage_mode"] == "full"


@pytest.mark.parametrize("skeleton, error", [("{bad", json.JSONDecodeError), (5, TypeError)])
def test_damaged_skeleton_raises_after_accounting(store, skeleton, error):
    store._save_agent_data("ag", "file_contexts", [{"file_path": "a.py", "compact_skeleton": skeleton}])
    with pytest.raises(error):
        store.retrieve_file_context("ag", "a.py")
    assert contexts(store)[0]["access_count"] == 1


def test_lookup_accounting_error_is_swallowed(store):
    store._save_agent_data("ag", "file_contexts", [{"file_path": "a.py", "access_count": "x"}])
    answer = store.retrieve_file_context("ag", "a.py")
    assert answer["status"] == "cache_hit" and answer["freshness"] == "missing"
    assert contexts(store)[0]["access_count"] == "x"


def test_record_matching_takes_the_first_normalised_match(store):
    store._save_agent_data("ag", "file_contexts", [{"file_path": "x/../a.py", "n": 1}, {"file_path": "a.py", "n": 2}])
    store.retrieve_file_context("ag", "a.py")
    assert [r.get("access_count") for r in contexts(store)] == [1, None]


@pytest.mark.parametrize("limit, offset, expected", [
    (50, 0, list(range(50))), (50, 50, list(range(50, 60))), (50, 100, []), (0, 0, []),
    (3, -5, [55, 56, 57]), (-58, 0, [0, 1]), (2, -100, []), (102, -100, [0, 1]), (10**30, 58, [58, 59]), (2.9, 1.2, [1, 2]),
    (True, False, [0]), (5, -1, []), (10**30, -(10**30), []),
])
def test_list_code_mems_pages(store, limit, offset, expected):
    store._save_agent_data("ag", "file_contexts", [{"file_path": f"f{i}.py", "language": "py"} for i in range(60)])
    page = store.list_code_mems("ag", limit, offset)
    assert page["total"] == 60
    assert page["items"] == [{"file_path": f"f{i}.py", "language": "py"} for i in expected]


def test_list_code_mems_defaults_and_missing_keys(store):
    store._save_agent_data("ag", "file_contexts", [{"language": "go"}, {"file_path": "b"}])
    assert store.list_code_mems("ag") == {"total": 2, "items": [{"file_path": None, "language": "go"},
                                                                {"file_path": "b", "language": None}]}
    assert store.list_code_mems("new") == {"total": 0, "items": []}
    assert (store.agents_path / "new" / "settings.json").exists()


def test_delete_code_mem(store):
    store.store_file_chunks("ag", "a.py", [chunk("f")])
    store.store_file_chunks("ag", "b.py", [chunk("f")])
    path = store.agents_path / "ag" / "file_contexts.json"
    before = path.stat().st_mtime_ns, path.read_text()
    assert store.delete_code_mem("ag", "c.py") is False
    assert (path.stat().st_mtime_ns, path.read_text()) == before
    assert store.delete_code_mem("ag", "x/../a.py") is True
    assert store.retrieve_file_context("ag", "a.py")["status"] == "cache_miss"
    assert store._global_index == {"f": ["b.py"]}


def test_delete_code_mem_drops_every_match(store):
    store._save_agent_data("ag", "file_contexts", [{"file_path": "a.py"}, {"file_path": "b"}, {"file_path": "./a.py"}])
    assert store.delete_code_mem("ag", "a.py") is True
    assert contexts(store) == [{"file_path": "b"}]


@pytest.mark.parametrize("call", [
    lambda s: s.store_file_chunks("ag", "a.py", [chunk()]),
    lambda s: s.retrieve_file_context("ag", "a.py"),
    lambda s: s.list_code_mems("ag"),
    lambda s: s.delete_code_mem("ag", "a.py"),
])
def test_null_agent_file_makes_each_operation_fail(store, call):
    store._ensure_agent("ag")
    (store.agents_path / "ag" / "file_contexts.json").write_text("null")
    with pytest.raises(TypeError):
        call(store)


@pytest.mark.parametrize("path", ["a\0.py", "a\ud800.py"])
def test_paths_that_name_no_file(store, path):
    store.store_file_chunks("ag", path, [chunk()])
    assert contexts(store)[0]["content_hash"] == ""
    assert store.retrieve_file_context("ag", path)["freshness"] == "missing"
    assert store.get_detailed_cache_stats("ag")["freshness"]["missing"] == 1
    assert store.invalidate_stale("ag")["invalidated"] == 1


def test_undecodable_file_name(store, tmp_path):
    (tmp_path / os.fsdecode(b"a\xff.py")).write_bytes(b"x\xff\r\n")
    store.store_file_chunks("ag", "a\udcff.py", [chunk()])
    import hashlib
    assert contexts(store)[0]["content_hash"] == hashlib.sha256("x\ufffd\n".encode()).hexdigest()
    assert store.retrieve_file_context("ag", "a\udcff.py")["freshness"] == "fresh"
