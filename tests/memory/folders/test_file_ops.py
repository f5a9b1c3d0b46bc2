"""Virtual file operations: read, write, delete and the per-folder counts."""
import json
import re

import pytest

MEMORY = {"id": "a1b2c3d4-rest", "content": "Ü and more", "metadata": {"k": 1}, "created_at": "2024-05-01T10:20:30"}


def test_read_memory_splits_the_path_and_answers_sorted_json(view_of):
    view = view_of(get_memory_by_id=dict(MEMORY))
    record = view.read_file("a", "/Context/episodic/2024-05-01T10-20-30_a1b2c3d4.json/")
    assert view.store.calls == [("get_memory_by_id", ("a", "a1b2c3d4"), {})]
    assert list(record) == ["content", "metadata", "type"]
    assert record["content"] == json.dumps(MEMORY, indent=2, sort_keys=True, default=str)
    assert record["metadata"] == {"k": 1} and record["type"] == "json"


def test_read_memory_text_is_the_hosts_json(view_of):
    entry = {"id": "x", "content": "Ü"}
    record = view_of(get_memory_by_id=entry).read_file("a", "context/episodic/x")
    assert record["content"].split("\n") == ["{", '  "content": "\\u00dc",', '  "id": "x"', "}"]
    assert record["metadata"] == {}


def test_read_json_writes_unserialisable_values_as_their_text(view_of):
    entry = {"z": frozenset([1]), "a": b"raw", "n": [float("nan"), 1e16, 0.0001, {}]}
    memory = view_of(get_memory_by_id=entry).read_file("a", "context/x/y")
    checkpoint = view_of(get_checkpoint_by_id=entry).read_file("a", "checkpoints/x/y")
    assert memory["content"] == json.dumps(entry, indent=2, sort_keys=True, default=str)
    assert checkpoint["content"] == json.dumps(entry, indent=2, default=str)  # keys in the entry's order
    assert checkpoint["type"] == "json"


def test_read_document_hands_back_the_stored_content(view_of):
    content = ["not", "text"]
    doc = {"id": "notes", "content": content, "content_type": "text"}
    view = view_of(get_document_by_id=doc)
    record = view.read_file("a", "documents/knowledge/notes.md")
    assert view.store.calls[0][1] == ("a", "notes")
    assert record["content"] is content and record["type"] == "text" and record["metadata"] == {}
    assert view_of(get_document_by_id={"id": "d"}).read_file("a", "documents/k/d") == {
        "content": "", "metadata": {}, "type": "markdown"}


@pytest.mark.parametrize("entry, text", [
    ({"created_at": "2024-05-01T10:20:30", "action": "sync"}, "2024-05-01T10:20:30 - sync\n\nDetails:\n{}"),
    ({"id": "only"}, " - \n\nDetails:\n{}"),
    ({"created_at": None, "action": 7, "details": {"b": ["é"], "a": 1.0}},
     'None - 7\n\nDetails:\n{\n  "b": [\n    "\\u00e9"\n  ],\n  "a": 1.0\n}'),
])
def test_read_log_text(view_of, entry, text):
    record = view_of(get_log_by_id=entry).read_file("a", "logs/activity/Log_t_abc.txt")
    assert record == {"content": text, "metadata": {}, "type": "text"}


def test_read_log_details_without_a_fallback_raise(view_of):
    with pytest.raises(TypeError):
        view_of(get_log_by_id={"details": {"s": {1}}}).read_file("a", "logs/activity/x")


@pytest.mark.parametrize("path", ["", "context", "context/episodic", "agents/a/stats.json", "other/x/y",
                                  "/context/episodic/"])
def test_read_without_an_entry_path_answers_none_without_a_store_call(view_of, path):
    view = view_of()
    assert view.read_file("a", path) is None
    assert view.store.calls == []


@pytest.mark.parametrize("answer", [None, {}, 0, ""])
def test_read_of_a_missing_entry_answers_none(view_of, answer):
    for op, path in [("get_memory_by_id", "context/e/x"), ("get_document_by_id", "documents/k/x"),
                     ("get_checkpoint_by_id", "checkpoints/s/x"), ("get_log_by_id", "logs/a/x")]:
        assert view_of(**{op: answer}).read_file("a", path) is None


@pytest.mark.parametrize("name, token", [
    ("2024-05-01T10-20-30_a1b2c3d4.json", "a1b2c3d4"), ("Checkpoint_2024-05-01T10-20-30_a1b2c3d4.json", "a1b2c3d4"),
    ("Log_2024-05-01T10-20-30_a1b2c3d4.txt", "a1b2c3d4"), ("Doc_a1b2c3d4.md", "a1b2c3d4"), ("notes.md", "notes"),
    ("a_b_c", "c"), ("ends_", ""), ("a.b_c.d.e", "c"), ("plain", "plain"),
])
def test_id_tokens_of_file_names(view_of, name, token):
    view = view_of(get_memory_by_id=None, delete_memory=True)
    view.read_file("a", f"context/episodic/{name}")
    view.delete_file("a", f"context/episodic/{name}")
    assert [c[1][1] for c in view.store.calls] == [token, token]


def test_read_takes_the_third_segment_and_delete_the_last(view_of):
    view = view_of(get_memory_by_id=None, delete_memory="answer")
    view.read_file("a", "context/episodic/x/y_abcd.json")
    assert view.delete_file("a", "context/episodic/x/y_abcd.json") == "answer"
    assert view.store.calls == [("get_memory_by_id", ("a", "x"), {}), ("delete_memory", ("a", "abcd"), {})]


@pytest.mark.parametrize("path, op", [("context/e/x_1", "delete_memory"), ("DOCUMENTS/k/x_1", "delete_document"),
                                      ("checkpoints/s/x_1", "delete_checkpoint"), ("logs/a/x_1", "delete_log")])
def test_delete_hands_back_the_stores_answer(view_of, path, op):
    view = view_of(**{op: 0})
    assert view.delete_file("ag", path) == 0
    assert view.store.calls == [(op, ("ag", "1"), {})]


@pytest.mark.parametrize("path", ["checkpoints/sessions", "", "agents/a/stats.json", "x/y/z"])
def test_delete_without_an_entry_path_answers_false(view_of, path):
    view = view_of()
    assert view.delete_file("a", path) is False
    assert view.store.calls == []


def test_write_memory_passes_the_sub_folder_unchanged(view_of):
    view = view_of(add_memory="new-id")
    assert view.write_file("a", "context/Semantic/anything.json", "text") == "new-id"
    [(op, args, kwargs)] = view.store.calls
    assert (op, args) == ("add_memory", ())
    assert list(kwargs.items()) == [("agent_id", "a"), ("content", "text"), ("memory_type", "Semantic"),
                                    ("metadata", {})]


def test_write_metadata_is_the_given_dict_unless_empty(view_of):
    meta = {"k": "v"}
    view = view_of(add_memory=None)
    assert view.write_file("a", "context/episodic", "t", meta) is None
    assert view.store.calls[0][2]["metadata"] is meta
    empty = {}
    view.write_file("a", "context/episodic", "t", empty)
    assert view.store.calls[1][2]["metadata"] == {} and view.store.calls[1][2]["metadata"] is not empty


def test_write_document_names_and_folder(view_of):
    view = view_of(add_document="d")
    view.write_file("a", "documents/knowledge/notes.md/extra", "body")
    view.write_file("a", "documents/knowledge", "body", metadata=None)
    named, unnamed = (c[2] for c in view.store.calls)
    assert list(named.items()) == [("agent_id", "a"), ("filename", "notes.md"), ("content", "body"),
                                   ("folder", "knowledge"), ("metadata", {})]
    assert re.fullmatch(r"doc_\d{8}_\d{6}\.md", unnamed["filename"]) and unnamed["folder"] == "knowledge"


@pytest.mark.parametrize("path", ["context", "", "logs/activity/x.txt", "checkpoints/snapshots/x", "agents/a/b"])
def test_write_elsewhere_answers_none_without_a_store_call(view_of, path):
    view = view_of()
    assert view.write_file("a", path, "c") is None
    assert view.store.calls == []


@pytest.mark.parametrize("path", [
    "context/./x", "context/../x", "context//x", "context/a\\b/x", "context/a\x00b",
    "documents/../x", "documents/knowledge/..", "documents/knowledge/.", "documents/knowledge//x",
    "documents/knowledge/..\\..\\etc", "documents/knowledge/a\x00.md", "documents/./notes.md",
])
def test_write_refuses_segments_that_cannot_name_a_folder_or_file(view_of, path):
    view = view_of(add_memory="id", add_document="id")
    assert view.write_file("a", path, "c") is None
    assert view.store.calls == []


def test_write_answer_must_be_text_or_none_and_the_entry_is_added_first(view_of):
    view = view_of(add_memory=42)
    with pytest.raises(TypeError, match="Expected str, got int"):
        view.write_file("a", "context/episodic", "c")
    assert len(view.store.calls) == 1


@pytest.mark.parametrize("kwargs, name", [
    ({"agent_id": None}, "agent_id"), ({"virtual_path": 1}, "virtual_path"), ({"content": None}, "content"),
    ({"metadata": []}, "metadata"),
])
def test_write_argument_kinds(view_of, kwargs, name):
    args = {"agent_id": "a", "virtual_path": "context/e", "content": "c", **kwargs}
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        view_of().write_file(**args)


def test_stats_ask_ten_counts_in_order(view_of):
    counts = iter(range(1, 11))
    view = view_of(**{op: (lambda *a: next(counts)) for op in
                      ("count_memories", "count_documents", "count_checkpoints", "count_logs")})
    stats = view.get_stats("ag")
    assert [(c[0], c[1]) for c in view.store.calls] == [
        ("count_memories", ("ag", "episodic")), ("count_memories", ("ag", "semantic")),
        ("count_memories", ("ag", "procedural")), ("count_memories", ("ag", "working")),
        ("count_documents", ("ag", "knowledge")), ("count_documents", ("ag", "references")),
        ("count_checkpoints", ("ag", "snapshots")), ("count_checkpoints", ("ag", "sessions")),
        ("count_logs", ("ag", "activity")), ("count_logs", ("ag", "errors"))]
    assert list(stats.items()) == [
        ("agent_id", "ag"),
        ("context", {"episodic": 1, "semantic": 2, "procedural": 3, "working": 4}),
        ("documents", {"knowledge": 5, "references": 6}),
        ("checkpoints", {"snapshots": 7, "sessions": 8}),
        ("logs", {"activity": 9, "errors": 10}),
        ("total_memories", 10), ("total_documents", 11)]


def test_stats_of_an_empty_store_and_a_count_that_is_no_number(view_of):
    zeros = {op: 0 for op in ("count_memories", "count_documents", "count_checkpoints", "count_logs")}
    stats = view_of(**zeros).get_stats("a")
    assert stats["total_memories"] == 0 and stats["total_documents"] == 0
    view = view_of(**{**zeros, "count_memories": "3"})
    with pytest.raises(TypeError):
        view.get_stats("a")
    assert len(view.store.calls) == 10


from hypothesis import given, settings, strategies as st  # noqa: E402

_json_values = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=True), st.text(max_size=20),
              st.binary(max_size=4), st.frozensets(st.integers(), max_size=2)),
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(st.text(max_size=6), inner, max_size=4)),
    max_leaves=15)


@settings(max_examples=200, deadline=None)
@given(st.dictionaries(st.text(max_size=8), _json_values, min_size=1, max_size=6))
def test_read_json_texts_are_the_hosts(fm, scripted, entry):
    view = fm.LocalFolderMap(scripted(get_memory_by_id=entry, get_checkpoint_by_id=entry))
    memory = view.read_file("a", "context/e/x")
    checkpoint = view.read_file("a", "checkpoints/s/x")
    assert memory["content"] == json.dumps(entry, indent=2, sort_keys=True, default=str)
    assert checkpoint["content"] == json.dumps(entry, indent=2, default=str)
