"""Indexing through the chunker and the builder, removal, listing and the older names."""
import pytest


def builder_calls(doubles):
    return [c for c in doubles.log if c.key() == ("builder", "process_file_chunks")]


@pytest.fixture
def f(doubles):
    doubles.answer("builder", "process_file_chunks", lambda **kw: {"status": "ok", "n": len(kw["chunks"])})
    return doubles.facade("r")


def test_given_chunks_reach_the_builder_unchanged_without_reading(f, doubles, chunker):
    chunks = [{"name": "x"}]  # no summary: the fill is only for chunks the facade cuts itself
    assert f.index_file("agent", "does/not/exist.py", chunks) == {"status": "ok", "n": 1}
    assert chunker.log == [("detect_language", ("does/not/exist.py",))]
    (call,) = builder_calls(doubles)
    assert call.args == ()
    assert call.kwargs == {"agent_id": "agent", "file_path": "does/not/exist.py", "chunks": chunks,
                           "language": "python"}
    assert call.kwargs["chunks"] is chunks and chunks == [{"name": "x"}]
    assert f._perf_tracker["indexing"]["count"] == 1


def test_empty_chunk_list_is_not_none(f, doubles, chunker):
    f.index_file("agent", "missing.py", [])
    assert builder_calls(doubles)[0].kwargs["chunks"] == []
    assert chunker.steps() == ["detect_language"]


def test_cut_chunks_get_summaries(f, doubles, chunker, source, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path = source("m.py", "def parse(): pass\n")
    chunker.language = "lang-x"
    chunker.records = [
        {"name": "parse", "summary": ""},
        {"name": "init", "summary": None},
        {"name": None, "summary": "kept as is"},
        {"content": "x"},
        {"name": None},
        {"name": 7, "summary": 0},
    ]
    f.index_file("agent", path)
    chunks = builder_calls(doubles)[0].kwargs["chunks"]
    assert [c["summary"] for c in chunks] == [
        "Code unit: parse", "Code unit: init", "kept as is", "Code unit: unnamed", "Code unit: None",
        "Code unit: 7"]
    assert chunker.steps() == ["detect_language", "get_chunker", "chunk_file"] + ["to_dict"] * 6
    assert chunker.log[1] == ("get_chunker", ("lang-x",))
    assert chunker.log[2] == ("chunk_file", ("def parse(): pass\n", path))
    assert builder_calls(doubles)[0].kwargs["language"] == "lang-x"


@pytest.mark.parametrize("raw", [
    b"a\r\nb\rc\n",
    b"caf\xc3\xa9 \xff\xfe tail\r\n",
    b"\xe2\x82 broken \xf0\x9f\x98",
    b"",
])
def test_file_text_is_read_as_the_host_reads_source(f, chunker, source, tmp_path, monkeypatch, raw):
    monkeypatch.chdir(tmp_path)
    path = source("t.txt", raw)
    f.index_file("agent", path)
    with open(tmp_path / path, encoding="utf-8", errors="replace") as fh:
        expected = fh.read()
    assert chunker.log[2] == ("chunk_file", (expected, path))


def test_missing_file_answers_the_error_record(f, doubles, chunker):
    assert f.index_file("agent", "nope/missing.py") == {
        "status": "error", "message": "File not found for auto-chunking: nope/missing.py"}
    assert chunker.steps() == ["detect_language"]
    assert builder_calls(doubles) == []
    assert f._perf_tracker["indexing"]["count"] == 0


@pytest.mark.parametrize("step", ["get_chunker", "chunk_file", "to_dict"])
def test_ordinary_chunker_failures_become_the_error_record(f, doubles, chunker, source, tmp_path,
                                                           monkeypatch, step):
    monkeypatch.chdir(tmp_path)
    chunker.records = [{"name": "a"}]
    chunker.fail[step] = ValueError("bad")
    assert f.index_file("agent", source()) == {"status": "error", "message": "Auto-chunking failed: bad"}
    assert builder_calls(doubles) == []
    assert f._perf_tracker["indexing"]["count"] == 0


def test_a_folder_fails_with_the_host_read_error(f, chunker, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "pkg").mkdir()
    with pytest.raises(OSError) as host:
        open("pkg", encoding="utf-8")
    assert f.index_file("agent", "pkg") == {"status": "error", "message": "Auto-chunking failed: " + str(host.value)}


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3)])
def test_interruptions_pass_through(f, chunker, source, tmp_path, monkeypatch, exc):
    monkeypatch.chdir(tmp_path)
    chunker.records = [{"name": "a"}]
    chunker.fail["chunk_file"] = exc
    with pytest.raises(type(exc)):
        f.index_file("agent", source())


def test_language_detection_failure_propagates_even_with_chunks(f, chunker):
    chunker.fail["detect_language"] = LookupError("no language")
    with pytest.raises(LookupError):
        f.index_file("agent", "a.py", [])


def test_builder_answer_kinds(f, doubles, chunker):
    doubles.answer("builder", "process_file_chunks", None)
    assert f.index_file("agent", "a.py", []) is None
    doubles.answer("builder", "process_file_chunks", ["not", "a", "dict"])
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        f.index_file("agent", "a.py", [])
    assert f._perf_tracker["indexing"]["count"] == 2  # timed before the kind is checked
    doubles.answer("builder", "process_file_chunks", RuntimeError("builder down"))
    with pytest.raises(RuntimeError, match="builder down"):
        f.index_file("agent", "a.py", [])
    assert f._perf_tracker["indexing"]["count"] == 2


@pytest.mark.parametrize("args, name", [
    (("agent", "a.py", ({"name": "x"},)), "chunks"),
    (("agent", "a.py", {}), "chunks"),
    ((1, "a.py", None), "agent_id"),
    (("agent", None, None), "file_path"),
])
@pytest.mark.parametrize("operation", ["index_file", "reindex_file", "_ingest_file", "create_mem", "update_mem"])
def test_ingest_argument_kinds(f, doubles, chunker, operation, args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        getattr(f, operation)(*args)
    assert chunker.log == [] and doubles.log == []


@pytest.mark.parametrize("operation, target", [
    ("index_file", "_ingest_file"), ("reindex_file", "_ingest_file"),
    ("create_mem", "index_file"), ("update_mem", "reindex_file"),
])
def test_names_forward_to_the_object_own_operation(f, operation, target):
    seen = []
    setattr(f, target, lambda *args, **kw: seen.append((args, kw)) or {"via": target})
    chunks = [{"a": 1}]
    assert getattr(f, operation)("agent", "p.py", chunks) == {"via": target}
    assert getattr(f, operation)(agent_id="agent", file_path="p.py") == {"via": target}
    assert seen == [(("agent", "p.py", chunks), {}), (("agent", "p.py", None), {})]
    setattr(f, target, lambda *args: 5)
    with pytest.raises(TypeError, match=r"^Expected dict, got int$"):
        getattr(f, operation)("agent", "p.py")


def test_index_and_reindex_make_the_same_builder_call(f, doubles, chunker):
    f.index_file("agent", "a.py", [{"x": 1}])
    f.reindex_file("agent", "a.py", [{"x": 1}])
    first, second = builder_calls(doubles)
    assert first.kwargs == second.kwargs


def test_removal_forwards_to_the_store(f, doubles):
    doubles.answer("store", "delete_code_mem", "whatever")
    assert f.remove_index("agent", "./a.py") == "whatever"
    seen = []
    f.remove_index = lambda *args: seen.append(args) or False
    assert f.delete_mem("agent", "b.py") is False
    assert seen == [("agent", "b.py")]
    assert [(c.method, c.args) for c in doubles.log] == [("delete_code_mem", ("agent", "./a.py"))]
    with pytest.raises(TypeError, match="file_path"):
        f.delete_mem("agent", 3)


@pytest.mark.parametrize("limit, offset, expected", [
    (50, 0, (50, 0)), (2.9, -1.5, (2, -1)), (True, False, (1, 0)), (10**30, 0, (10**30, 0)),
])
def test_listing_converts_numbers(f, doubles, limit, offset, expected):
    doubles.answer("store", "list_code_mems", {"total": 0, "items": []})
    assert f.list_indexed_files("agent", limit, offset) == {"total": 0, "items": []}
    assert f.list_mems("agent", limit, offset) == {"total": 0, "items": []}
    calls = [c.args for c in doubles.log]
    assert calls == [("agent",) + expected] * 2
    assert all(type(a) is int for a in calls[0][1:])


def test_listing_refusals(f, doubles):
    with pytest.raises(TypeError, match=r"Argument 'limit' has incorrect type \(expected int, got str\)"):
        f.list_indexed_files("agent", "2")
    with pytest.raises(TypeError, match="offset"):
        f.list_mems("agent", 2, None)
    doubles.answer("store", "list_code_mems", [1])
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        f.list_indexed_files("agent")


def test_index_search_list_and_remove_end_to_end(facade, source):
    path = source("pkg/tokens.py", "def tokenize(text):\n    return text.split()\n\n\n"
                                   "def join_tokens(parts):\n    return ' '.join(parts)\n")
    answer = facade.index_file("agent", path)
    assert answer["status"] == "ok"
    page = facade.list_indexed_files("agent")
    assert page == {"total": 1, "items": [{"file_path": "pkg/tokens.py", "language": "python"}]}
    assert facade.store.retrieve_file_context("agent", "pkg//tokens.py")["status"] == "cache_hit"
    hits = facade.search_codebase("agent", "tokenize text")
    assert hits["status"] == "search_results" and hits["count"] >= 1
    assert hits["results"][0]["file_path"] == "pkg/tokens.py"
    vectors = dict(facade.embedvault._load_vectors("agent"))
    assert len(vectors) == 2
    assert facade.remove_index("agent", "./pkg/tokens.py") is True
    assert facade.remove_index("agent", "pkg/tokens.py") is False
    assert facade.list_mems("agent") == {"total": 0, "items": []}
    assert dict(facade.embedvault._load_vectors("agent")) == vectors  # removal keeps the vectors
