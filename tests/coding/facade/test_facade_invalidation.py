"""Cache invalidation by file, by staleness and wholly, with the chunk vectors."""
import json

import pytest

SHARED = "def shared_helper(value):\n    return value * 2\n"
A_TEXT = "def alpha_only():\n    return 'a'\n\n\n" + SHARED
B_TEXT = "def beta_only():\n    return 'b'\n\n\n" + SHARED


def vector_keys(facade, agent):
    return set(facade.embedvault._load_vectors(agent))


def hash_ids(facade, agent, path):
    (ctx,) = [c for c in facade.store._load_agent_data(agent, "file_contexts") if c["file_path"] == path]
    return [c["hash_id"] for c in ctx["chunks"]]


@pytest.fixture
def two_files(facade, source):
    """Agent "a" has a.py and b.py, which share one identical function."""
    a, b = source("a.py", A_TEXT), source("b.py", B_TEXT)
    assert facade.index_file("a", a)["status"] == "ok"
    assert facade.index_file("a", b)["status"] == "ok"
    return a, b


def shared_id(facade):
    return (set(hash_ids(facade, "a", "a.py")) & set(hash_ids(facade, "a", "b.py"))).pop()


def test_file_scope_keeps_vectors_another_file_still_uses(facade, two_files):
    ids_a, shared = hash_ids(facade, "a", "a.py"), shared_id(facade)
    answer = facade.invalidate_cache("a", "./a.py")
    assert answer == {"status": "invalidated", "scope": "file", "file_path": "./a.py", "vectors_cleaned": 2}
    keys = vector_keys(facade, "a")
    assert shared in keys  # b.py still holds the identical chunk
    assert not (set(ids_a) - {shared}) & keys
    assert facade.search_codebase("a", "shared_helper")["results"][0]["file_path"] == "b.py"


def test_stale_scope_keeps_shared_vectors(facade, two_files, tmp_path):
    shared = shared_id(facade)
    (tmp_path / "a.py").write_text("def changed():\n    pass\n")
    answer = facade.invalidate_cache("a", scope="stale", file_path="ignored.py")
    assert answer == {"status": "invalidated", "scope": "stale", "invalidated": 1, "files": ["a.py"],
                      "vectors_cleaned": 2}
    assert shared in vector_keys(facade, "a")
    assert facade.list_mems("a")["total"] == 1


def test_all_scope_removes_only_that_agent_from_the_symbol_index(facade, source, root):
    source("a.py", A_TEXT)
    source("c.py", "def gamma_fn():\n    return 3\n")
    facade.index_file("a", "a.py")
    facade.index_file("b", "c.py")
    index_before = json.loads((root / "index" / "global_index.json").read_text())
    assert any("c.py" in paths for paths in index_before.values())

    answer = facade.invalidate_cache("a", "a.py", "all")
    assert answer == {"status": "invalidated", "scope": "all", "invalidated": 1, "vectors_cleaned": 2}
    expected = {s: [p for p in paths if p != "a.py"] for s, paths in index_before.items()}
    expected = {s: paths for s, paths in expected.items() if paths}
    assert facade.store._global_index == expected
    assert json.loads((root / "index" / "global_index.json").read_text()) == expected
    assert expected  # agent b's symbols survive
    assert facade.list_mems("a") == {"total": 0, "items": []}
    assert vector_keys(facade, "a") == set()
    assert facade.search_codebase("a", "alpha_only")["results"] == []
    assert facade.list_mems("b")["total"] == 1 and vector_keys(facade, "b")


def test_all_scope_keeps_symbols_another_writer_stored_meanwhile(facade, source, root):
    """Another store object (as another process) stores agent b's file after the facade's store
    read the index: the full invalidation of agent a starts from the index file as it is now, so
    b's symbols stay in it."""
    from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore

    facade.index_file("a", source("a.py", A_TEXT))
    other = CodingContextStore(root_path=str(root))
    other.store_file_chunks("b", "b.py", [{"name": "beta_sym", "content": "def beta_sym(): pass"}])
    before = json.loads((root / "index" / "global_index.json").read_text())
    assert before["beta_sym"] == ["b.py"]

    facade.invalidate_cache("a", None, "all")
    expected = {s: [p for p in paths if p != "a.py"] for s, paths in before.items()}
    expected = {s: paths for s, paths in expected.items() if paths}
    assert json.loads((root / "index" / "global_index.json").read_text()) == expected == facade.store._global_index
    assert expected["beta_sym"] == ["b.py"]


def rewrite_like_the_store(doubles, store):
    """The store double answers _rewrite_global_index(change) by replacing its index with
    change(index), as the store does (under its locks, from the file's current content)."""
    doubles.answer("store", "_rewrite_global_index",
                   lambda change: setattr(store, "_global_index", change(store._global_index)))


def test_all_scope_calls_and_counts(doubles):
    contexts = [
        {"file_path": "x/../a.py", "chunks": [{"hash_id": "h1"}, {"hash_id": ""}, {}, {"hash_id": "h2"}]},
        {"file_path": "b.py", "chunks": [{"hash_id": "h1"}]},
        {"file_path": "c.py"},
    ]
    doubles.answer("store", "_load_agent_data", contexts)
    f = doubles.facade("r")
    f.store._global_index = {"sym_a": ["a.py"], "sym_ab": ["a.py", "z.py"], "sym_z": ["z.py"], "odd": "a.py"}
    rewrite_like_the_store(doubles, f.store)
    assert f.invalidate_cache("agent", scope="all") == {
        "status": "invalidated", "scope": "all", "invalidated": 3, "vectors_cleaned": 3}
    # The index's rewrite is handed a function (checked by its effect below).
    assert [(c.owner, c.method, c.args if c.method != "_rewrite_global_index" else ()) for c in doubles.log] == [
        ("store", "_load_agent_data", ("agent", "file_contexts")),
        ("embedvault", "delete_vectors", ("agent", ["h1", "h2", "h1"])),
        ("store", "_save_agent_data", ("agent", "file_contexts", [])),
        ("store", "_rewrite_global_index", ()),
    ]
    assert f.store._global_index == {"sym_ab": ["z.py"], "sym_z": ["z.py"], "odd": "a.py"}


def test_all_scope_for_an_agent_without_files(doubles):
    doubles.answer("store", "_load_agent_data", [])
    f = doubles.facade("r")
    f.store._global_index = {"s": ["other.py"]}
    rewrite_like_the_store(doubles, f.store)
    assert f.invalidate_cache("agent", scope="all") == {
        "status": "invalidated", "scope": "all", "invalidated": 0, "vectors_cleaned": 0}
    assert [c.method for c in doubles.log] == ["_load_agent_data", "_save_agent_data", "_rewrite_global_index"]
    assert f.store._global_index == {"s": ["other.py"]}


@pytest.mark.parametrize("store_answer, status, vault_keys", [
    ({"removed": False, "hash_ids": []}, "not_found", None),
    ({"removed": True, "hash_ids": []}, "invalidated", None),
    ({"removed": True, "hash_ids": ["h1", "h2", "h1"], "file_path": "a.py"}, "invalidated", ["h1", "h2", "h1"]),
    ({"removed": True, "hash_ids": ["h1", "kept", "h2"]}, "invalidated", ["h1", "h2"]),
    ({"removed": True, "hash_ids": ["kept", "alt"]}, "invalidated", None),
])
def test_file_scope_calls(doubles, store_answer, status, vault_keys):
    doubles.answer("store", "invalidate_with_vectors", store_answer)
    doubles.answer("store", "_load_agent_data",
                   [{"file_path": "o.py", "chunks": [{"hash_id": "kept"}, {"embedding_id": "alt"}]}])
    f = doubles.facade("r")
    assert f.invalidate_cache("agent", "a.py") == {
        "status": status, "scope": "file", "file_path": "a.py", "vectors_cleaned": len(store_answer["hash_ids"])}
    deletes = [c.args for c in doubles.log if c.method == "delete_vectors"]
    assert deletes == ([] if vault_keys is None else [("agent", vault_keys)])
    assert doubles.log[0].args == ("agent", "a.py")


def test_stale_scope_with_nothing_stale_does_not_touch_the_vault(doubles):
    doubles.answer("store", "invalidate_stale", {"invalidated": 0, "hash_ids": [], "files": []})
    f = doubles.facade("r")
    assert f.invalidate_cache("agent", scope="stale") == {
        "status": "invalidated", "scope": "stale", "invalidated": 0, "files": [], "vectors_cleaned": 0}
    assert [c.method for c in doubles.log] == ["invalidate_stale"]


@pytest.mark.parametrize("kwargs, scope_text", [
    ({}, "file"),
    ({"file_path": ""}, "file"),
    ({"file_path": "a.py", "scope": "ALL"}, "ALL"),
    ({"scope": "Stale"}, "Stale"),
    ({"scope": ""}, ""),
    ({"scope": "everything"}, "everything"),
])
def test_unknown_scopes_and_file_scope_without_a_path(doubles, kwargs, scope_text):
    f = doubles.facade("r")
    assert f.invalidate_cache("agent", **kwargs) == {
        "status": "error", "message": f"Invalid scope '{scope_text}'. Use 'file', 'stale', or 'all'."}
    assert doubles.log == []


@pytest.mark.parametrize("args, name", [
    ((1,), "agent_id"), (("a", 3), "file_path"), (("a", None, None), "scope"), (("a", None, b"all"), "scope"),
])
def test_argument_kinds(doubles, args, name):
    f = doubles.facade("r")
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        f.invalidate_cache(*args)
    with pytest.raises(TypeError):
        f.invalidate_cache("a", None, "all", "extra")
    assert doubles.log == []
