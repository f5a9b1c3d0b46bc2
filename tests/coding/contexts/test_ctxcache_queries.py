"""Import look-ups, importer search and symbol references."""
import pytest

from ctxcache_support import chunk


def imports_of(store, *contents, start=(3,)):
    chunks = [{"content": c, "start_line": s} for c, s in zip(contents, list(start) * len(contents))]
    store._save_agent_data("ag", "file_contexts", [{"file_path": "m.py", "chunks": chunks}])
    return store.get_file_imports("ag", "./m.py")


@pytest.mark.parametrize("content, expected", [
    ("from . import x", [("from . import", ".", "from_import")]),
    ("from .pkg.mod import x", [("from .pkg.mod import", ".pkg.mod", "from_import")]),
    ("import a.b as c", [("import a.b", "a.b", "direct_import")]),
    ("import a, b", [("import a", "a", "direct_import")]),
    ("from pkg\nimport name", [("from pkg\nimport", "pkg", "from_import")]),
    ("reimport x", [("import x", "x", "direct_import")]),
    ("line:12 from pkg import name", [("line:12 from pkg import", "pkg", "from_import")]),
    ("# import caf\u00e9\u0663", [("import caf\u00e9\u0663", "caf\u00e9\u0663", "direct_import")]),
    ("import\u3000uni", [("import\u3000uni", "uni", "direct_import")]),
    ("x = 1", []),
])
def test_import_pattern(store, content, expected):
    found = imports_of(store, content)
    assert [(i["raw"], i["module"], i["type"]) for i in found] == expected
    assert all(list(i) == ["raw", "module", "type", "line"] and i["line"] == 3 for i in found)


def test_first_occurrence_of_a_module_wins(store):
    store._save_agent_data("ag", "file_contexts", [{"file_path": "m.py", "chunks": [
        {"content": "import os", "start_line": 1}, {"content": "import os.path\nfrom os import x"}]}])
    assert store.get_file_imports("ag", "m.py") == [
        {"raw": "import os", "module": "os", "type": "direct_import", "line": 1},
        {"raw": "import os.path", "module": "os.path", "type": "direct_import", "line": 0}]


def test_imports_of_uncached_or_first_match(store):
    store._save_agent_data("ag", "file_contexts", [
        {"file_path": "x/../m.py", "chunks": [{"content": "import first"}]},
        {"file_path": "m.py", "chunks": [{"content": "import second"}]}, {"file_path": "n.py"}])
    assert [i["module"] for i in store.get_file_imports("ag", "m.py")] == ["first"]
    assert store.get_file_imports("ag", "n.py") == []
    assert store.get_file_imports("ag", "none.py") == []
    assert store.get_file_imports("other", "m.py") == []


def test_find_importers(store):
    store._save_agent_data("ag", "file_contexts", [
        {"file_path": "a.py", "chunks": [{"content": "x = 1"}, {"content": "  Import UTIL\n", "start_line": 4},
                                         {"content": "import util"}]},
        {"file_path": "b.py", "chunks": [{"content": "from pkg.util import x"}]},
        {"file_path": "c.py", "chunks": [{"content": "util = 1"}]},
        {"chunks": [{"content": "import position"}]}])
    found = store.find_importers("ag", "pkg.Util")
    assert found == [{"file_path": "a.py", "import_statement": "Import UTIL", "line": 4},
                     {"file_path": "b.py", "import_statement": "from pkg.util import x", "line": 0}]
    assert [f["file_path"] for f in store.find_importers("ag", "os")] == [""]
    assert [f["file_path"] for f in store.find_importers("ag", "nothing.")] == ["a.py", "b.py", ""]


def refs_setup(store):
    store._update_global_index("svc.py", ["user", "UserService"])
    store._save_agent_data("ag", "file_contexts", [
        {"file_path": "./svc.py", "chunks": [
            {"name": "UserService.get_user", "type": "method", "start_line": 3, "end_line": 9,
             "content": "def get_user(self): ...", "keywords": ["fetch"]},
            {"name": "helper", "content": "return get_user()"},
            {"name": "other", "keywords": ["GET_USER"], "content": "x" * 201}]},
        {"file_path": "plain.py", "chunks": [
            {"name": "get_user", "content": "pass"}, {"name": "z", "content": "get_user()"}]}])


def test_symbol_references(store):
    refs_setup(store)
    answer = store.find_symbol_references("ag", "Get_User")
    assert list(answer) == ["symbol", "total_references", "files_matched", "references"]
    assert answer["symbol"] == "Get_User"
    reasons = [(r["file_path"], r["chunk_name"], r["match_reason"]) for r in answer["references"]]
    assert reasons == [("./svc.py", "UserService.get_user", "usage"), ("./svc.py", "helper", "usage"),
                       ("./svc.py", "other", "keyword"), ("plain.py", "get_user", "definition")]
    assert (answer["total_references"], answer["files_matched"]) == (4, 2)
    first = answer["references"][0]
    assert first == {"file_path": "./svc.py", "chunk_name": "UserService.get_user", "chunk_type": "method",
                     "start_line": 3, "end_line": 9, "context": "def get_user(self): ...", "match_reason": "usage"}
    assert answer["references"][2]["context"] == "x" * 200 + "..."


def test_empty_symbol_matches_every_chunk(store):
    store._save_agent_data("ag", "file_contexts", [{"file_path": "a", "chunks": [{}, {"name": "n"}]}])
    refs = store.find_symbol_references("ag", "")["references"]
    assert [(r["chunk_name"], r["chunk_type"], r["match_reason"], r["context"]) for r in refs] == [
        ("unknown", "unknown", "definition", ""), ("n", "unknown", "usage", "")]


def test_symbol_query_reads_the_replaced_index(store):
    refs_setup(store)
    store._global_index = {}
    reasons = [r["chunk_name"] for r in store.find_symbol_references("ag", "get_user")["references"]]
    assert reasons == ["UserService.get_user", "other", "get_user"]


def test_preview_counts_code_points(store):
    store._save_agent_data("ag", "file_contexts", [{"file_path": "a", "chunks": [
        {"name": "s", "content": "\u00e9" * 200}, {"name": "s", "content": "\U0001f600" * 201}]}])
    refs = store.find_symbol_references("ag", "s")["references"]
    assert [r["context"] for r in refs] == ["\u00e9" * 200, "\U0001f600" * 200 + "..."]


@pytest.mark.parametrize("chunk_record", [{"name": 5}, {"keywords": [1]}, {"content": 3}, "text"])
def test_symbol_query_bad_chunk_raises(store, chunk_record):
    store._save_agent_data("ag", "file_contexts", [{"file_path": "a", "chunks": [chunk_record]}])
    with pytest.raises(AttributeError):
        store.find_symbol_references("ag", "x")


def test_queries_for_unknown_agent(store):
    assert store.find_importers("new", "os") == []
    assert store.find_symbol_references("new", "x") == {"symbol": "x", "total_references": 0,
                                                         "files_matched": 0, "references": []}
    assert (store.agents_path / "new" / "file_contexts.json").exists()


def test_stored_chunks_feed_the_symbol_query(store):
    store.store_file_chunks("ag", "s.py", [chunk("load_user", keywords=["user"], content="call save()")])
    refs = store.find_symbol_references("ag", "save")["references"]
    assert [(r["chunk_name"], r["match_reason"]) for r in refs] == []
    refs = store.find_symbol_references("ag", "user_save")["references"]
    assert refs == []
    store._update_global_index("s.py", ["save"])
    assert [r["match_reason"] for r in store.find_symbol_references("ag", "save")["references"]] == ["usage"]
