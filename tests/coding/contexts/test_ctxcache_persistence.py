"""Coding root layout, configuration, registry and index files, agent files and the store lock."""
import json
import os
import pathlib
import threading

import pytest

from ctxcache_support import agent_json, root_json
from isolated import run_python


def test_construction_creates_the_layout(store, root):
    assert sorted(p.name for p in root.iterdir()) == ["agents", "chunks.json", "config.json", "index"]
    assert (root / "chunks.json").read_text() == "{}"
    assert list((root / "index").iterdir()) == []
    config = json.loads((root / "config.json").read_text())
    assert list(config) == ["version", "created_at", "stale_days_threshold", "module"]
    assert (config["version"], config["stale_days_threshold"], config["module"]) == ("1.0.0", 30, "cairn_coding")
    assert (root / "config.json").read_text() == root_json(config)
    assert store._config == config and store._global_index == {}


def test_construction_creates_missing_parent_folders(ctxcache, tmp_path):
    ctxcache.CodingContextStore(str(tmp_path / "a" / "b" / "root"))
    assert (tmp_path / "a" / "b" / "root" / "chunks.json").read_text() == "{}"
    assert (tmp_path / "a" / "b" / "root" / "agents").is_dir()


def test_members_are_instance_attributes_in_order(store, root):
    assert list(vars(store)) == ["root_path", "agents_path", "index_path", "chunks_path", "config_path",
                                 "_lock", "global_index_path", "_config", "_global_index"]
    assert store.root_path == root and isinstance(store.root_path, pathlib.Path)
    assert store.agents_path == root / "agents"
    assert store.global_index_path == root / "index" / "global_index.json"
    assert type(store._lock) is type(threading.RLock())


def test_second_store_changes_no_file(ctxcache, store, root):
    (root / "chunks.json").write_text('{"k": 1}')
    before = {p.name: p.read_bytes() for p in root.iterdir() if p.is_file()}
    ctxcache.CodingContextStore(str(root))
    assert {p.name: p.read_bytes() for p in root.iterdir() if p.is_file()} == before


def test_relative_root_keeps_parent_segments(ctxcache, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "x").mkdir()
    s = ctxcache.CodingContextStore("./x/../r/./c")
    assert str(s.root_path) == f"{tmp_path}/x/../r/c"
    assert (tmp_path / "r" / "c" / "chunks.json").exists()


def test_default_root_is_under_the_working_folder(ctxcache, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = ctxcache.CodingContextStore()
    assert s.root_path == tmp_path / ".cairn_coding"


@pytest.mark.parametrize("text, expected", [("[1, 2]", [1, 2]), ('{"a": 1}', {"a": 1}), ("null", None)])
def test_config_of_any_json_kind_is_taken_unchanged(ctxcache, root, text, expected):
    root.mkdir()
    (root / "config.json").write_text(text)
    assert ctxcache.CodingContextStore(str(root))._config == expected
    assert (root / "config.json").read_text() == text


@pytest.mark.parametrize("content, error", [(b"{oops", json.JSONDecodeError), (b'"\xff"', UnicodeDecodeError)])
def test_damaged_config_fails_construction(ctxcache, root, content, error):
    root.mkdir()
    (root / "config.json").write_bytes(content)
    with pytest.raises(error):
        ctxcache.CodingContextStore(str(root))
    assert (root / "config.json").read_bytes() == content


@pytest.mark.parametrize("text, expected", [
    ("", {}), ("{unfinished", {}), ("\ufeff{}", {}), ("null", None), ('{"h": {"a": 1}}', {"h": {"a": 1}}),
])
def test_registry_and_index_reads(store, root, text, expected):
    for path, load in [(root / "chunks.json", store._load_chunks),
                       (root / "index" / "global_index.json", store._load_global_index)]:
        path.write_text(text, encoding="utf-8")
        assert load() == expected
        assert path.read_text(encoding="utf-8") == text  # not repaired by reading


@pytest.mark.parametrize("text, kind", [("[]", "list"), ("3", "int"), ('"x"', "str")])
def test_registry_of_another_kind_raises(store, root, text, kind):
    (root / "chunks.json").write_text(text)
    with pytest.raises(TypeError, match=f"^Expected dict, got {kind}$"):
        store._load_chunks()


def test_registry_that_is_not_utf8_raises(store, root):
    (root / "chunks.json").write_bytes(b'{"a": "\xff"}')
    with pytest.raises(UnicodeDecodeError):
        store._load_chunks()


def test_damaged_index_reads_as_empty_at_construction(ctxcache, root):
    (root / "index").mkdir(parents=True)
    (root / "index" / "global_index.json").write_text("{broken")
    assert ctxcache.CodingContextStore(str(root))._global_index == {}


def test_save_chunks_and_index_layout(store, root):
    registry = {"h": {"name": "n\u00e9", "keywords": ["a"]}}
    store._save_chunks(registry)
    assert (root / "chunks.json").read_text() == root_json(registry)
    store._save_chunks({})
    assert (root / "chunks.json").read_text() == "{}"


def test_update_global_index(store, root):
    store._update_global_index("b.py", ["A"])
    store._update_global_index("src/./a.py", ["A", "B", "A"])
    assert store._global_index == {"A": ["b.py", "src/a.py"], "B": ["src/a.py"]}
    assert (root / "index" / "global_index.json").read_text() == root_json(store._global_index)


def test_reindexing_moves_the_file_and_drops_emptied_symbols(store):
    store._update_global_index("a.py", ["A", "B", "C"])
    store._update_global_index("b.py", ["A", "C"])
    store._update_global_index("a.py", ["C", "A", "D"])
    assert store._global_index == {"A": ["b.py", "a.py"], "C": ["b.py", "a.py"], "D": ["a.py"]}
    store._update_global_index("a.py", ["B"])
    assert list(store._global_index.items()) == [("A", ["b.py"]), ("C", ["b.py"]), ("B", ["a.py"])]
    store._update_global_index("a.py", [])
    assert store._global_index == {"A": ["b.py"], "C": ["b.py"]}


def test_remove_from_index_save_flag(store, root):
    index_file = root / "index" / "global_index.json"
    store._global_index = {"A": [], "B": ["x.py", "y.py"]}
    store._remove_from_global_index("nothing.py", save=False)
    assert not index_file.exists()
    store._remove_from_global_index("./x.py", False)
    assert store._global_index == {"A": [], "B": ["y.py"]} and not index_file.exists()
    store._remove_from_global_index("nothing.py")
    assert index_file.read_text() == root_json({"A": [], "B": ["y.py"]})


def test_replaced_global_index_is_what_every_operation_sees(store, root):
    store._update_global_index("a.py", ["user"])
    store._global_index = {}
    store._save_global_index()
    assert (root / "index" / "global_index.json").read_text() == "{}"
    store._update_global_index("b.py", ["x"])
    assert store._global_index == {"x": ["b.py"]}


@pytest.mark.parametrize("agent_id, folder", [
    ("a.b", "a_b"), ("a_b", "a_b"), ("a b", "a_b"), ("../x", "___x"),
    ("\u00e9l\u00e8ve\u0663\u00bd", "\u00e9l\u00e8ve\u0663\u00bd"), ("\u4e2d-_", "\u4e2d-_"),
])
def test_agent_id_rule(store, agent_id, folder):
    assert store._get_agent_path(agent_id) == store.agents_path / folder
    assert not (store.agents_path / folder).exists()


def test_first_load_creates_the_agent_defaults(store):
    assert store._load_agent_data("ag", "file_contexts") == []
    folder = store.agents_path / "ag"
    assert sorted(p.name for p in folder.iterdir()) == ["coding_sessions.json", "file_contexts.json", "settings.json"]
    assert (folder / "file_contexts.json").read_text() == "[]"
    assert (folder / "coding_sessions.json").read_text() == "[]"
    settings = json.loads((folder / "settings.json").read_text())
    assert list(settings) == ["created_at"]
    assert (folder / "settings.json").read_text() == agent_json(settings)
    store._load_agent_data("ag", "coding_sessions")
    assert json.loads((folder / "settings.json").read_text()) == settings


def test_settings_is_not_a_list(store):
    with pytest.raises(TypeError, match="^Expected list, got dict$"):
        store._load_agent_data("ag", "settings")


def test_unknown_data_type_reads_empty_and_saves_its_own_file(store):
    assert store._load_agent_data("ag", "notes") == []
    assert not (store.agents_path / "ag" / "notes.json").exists()
    store._save_agent_data("ag", "notes", [{"when": {1, 2}.__class__}])
    assert (store.agents_path / "ag" / "notes.json").read_text() == agent_json([{"when": set}])


def test_agent_file_round_trip_layout(store):
    data = [{"b": 1, "a": "\u00e9\U0001f600", "f": 1.5, "n": None, "t": True, "o": object}]
    store._save_agent_data("ag", "file_contexts", data)
    assert (store.agents_path / "ag" / "file_contexts.json").read_text() == agent_json(data)


@pytest.mark.parametrize("text, outcome", [
    ("[broken", json.JSONDecodeError), ("null", None), ("{}", TypeError), ("", json.JSONDecodeError),
])
def test_damaged_agent_file(store, text, outcome):
    store._ensure_agent("ag")
    (store.agents_path / "ag" / "file_contexts.json").write_text(text)
    if outcome is None:
        assert store._load_agent_data("ag", "file_contexts") is None
    else:
        with pytest.raises(outcome):
            store._load_agent_data("ag", "file_contexts")
    store._save_agent_data("ag", "file_contexts", [])
    assert store._load_agent_data("ag", "file_contexts") == []


def test_loaded_list_belongs_to_the_caller(store):
    store._save_agent_data("ag", "file_contexts", [{"file_path": "a.py"}])
    first = store._load_agent_data("ag", "file_contexts")
    first.clear()
    assert store._load_agent_data("ag", "file_contexts") == [{"file_path": "a.py"}]


def test_agent_folder_needs_the_agents_folder(store, root):
    os.rmdir(root / "agents")
    with pytest.raises(FileNotFoundError):
        store._load_agent_data("ag", "file_contexts")


@pytest.mark.parametrize("data_type", ["../escape", "a/b", "/abs", ".", "..", "nul\0byte"])
def test_data_type_that_leaves_the_agent_folder_is_refused(store, root, data_type):
    before = sorted(str(p) for p in root.rglob("*"))
    for call in (lambda: store._load_agent_data("ag", data_type),
                 lambda: store._save_agent_data("ag", data_type, [])):
        with pytest.raises(ValueError):
            call()
    assert sorted(str(p) for p in root.rglob("*")) == before


def test_failed_save_leaves_the_old_file(store):
    store._save_agent_data("ag", "file_contexts", [1])
    path = store.agents_path / "ag" / "file_contexts.json"

    class Boom:
        def __str__(self):
            raise RuntimeError("cannot write")

    with pytest.raises(RuntimeError):
        store._save_agent_data("ag", "file_contexts", [Boom()])
    assert path.read_text() == agent_json([1])
    with pytest.raises(TypeError):
        store._save_chunks({"h": object()})
    assert (store.root_path / "chunks.json").read_text() == "{}"
    assert sorted(p.name for p in path.parent.iterdir()) == ["coding_sessions.json", "file_contexts.json",
                                                            "settings.json"]


def test_save_waits_for_the_store_lock(store, root):
    store._global_index = {"k": ["a.py"]}
    store._lock.acquire()
    try:
        worker = threading.Thread(target=store._save_global_index)
        worker.start()
        worker.join(0.2)
        assert worker.is_alive()
        assert not (root / "index" / "global_index.json").exists()
    finally:
        store._lock.release()
    worker.join(10)
    assert not worker.is_alive()
    assert (root / "index" / "global_index.json").read_text() == root_json({"k": ["a.py"]})


def test_module_names(ctxcache):
    from tollmark_mcp.cairn_coding import chunking_engine, codeoutline

    assert ctxcache.ContextTreeBuilder is codeoutline.ContextTreeBuilder
    assert ctxcache.BSTIndex is codeoutline.BSTIndex
    assert ctxcache.ChunkingEngine is chunking_engine.ChunkingEngine
    assert ctxcache.STALE_DAYS_THRESHOLD == 30 and type(ctxcache.STALE_DAYS_THRESHOLD) is int


def test_load_needs_the_chunking_engine():
    code = ("import sys; sys.modules['tollmark_mcp.cairn_coding.chunking_engine'] = None\n"
            "try:\n    import tollmark_mcp.cairn_coding.ctxcache\nexcept ImportError:\n    print('refused')")
    out = run_python(code)
    assert out.stdout.strip() == "refused", out.stderr


def test_replaced_builder_global_is_used(ctxcache, store, monkeypatch):
    class Builder:
        def build(self, chunks, file_path):
            return {"tree": None, "index": {"only": []}}

    monkeypatch.setattr(ctxcache, "ContextTreeBuilder", Builder)
    store.store_file_chunks("ag", "a.py", [])
    assert store._global_index == {"only": ["a.py"]}
