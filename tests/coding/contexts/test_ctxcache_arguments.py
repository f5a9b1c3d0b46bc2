"""Argument kinds and names of every operation of the store."""
import pytest


def test_constructor_root_must_be_text(ctxcache, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match=r"^Argument 'root_path' has incorrect type \(expected str, got PosixPath\)$"):
        ctxcache.CodingContextStore(tmp_path / "r")
    assert list(tmp_path.iterdir()) == []


CALLS = [
    ("store_file_chunks", ("ag", "a.py", [], "auto", ""), ["agent_id", "file_path", "chunks", "language", "session_id"]),
    ("retrieve_file_context", ("ag", "a.py"), ["agent_id", "file_path"]),
    ("list_code_mems", ("ag", 1, 0), ["agent_id", "limit", "offset"]),
    ("delete_code_mem", ("ag", "a.py"), ["agent_id", "file_path"]),
    ("cache_chunk", ({},), ["chunk_data"]),
    ("get_cached_chunk", ("h",), ["hash_id"]),
    ("record_session_activity", ("ag", "s", "store", "a.py", 1),
     ["agent_id", "session_id", "action", "file_path", "tokens"]),
    ("get_token_savings_report", ("ag",), ["agent_id"]),
    ("get_detailed_cache_stats", ("ag",), ["agent_id"]),
    ("get_usage_report", ("ag",), ["agent_id"]),
    ("get_file_imports", ("ag", "a.py"), ["agent_id", "file_path"]),
    ("find_importers", ("ag", "m"), ["agent_id", "module_name"]),
    ("find_symbol_references", ("ag", "s"), ["agent_id", "symbol"]),
    ("invalidate_with_vectors", ("ag", "a.py"), ["agent_id", "file_path"]),
    ("invalidate_stale", ("ag",), ["agent_id"]),
    ("cleanup_stale_contexts", ("ag", 1), ["agent_id", "days_threshold"]),
    ("delete_agent_data", ("ag",), ["agent_id"]),
    ("_update_global_index", ("a.py", []), ["file_path", "symbols"]),
    ("_remove_from_global_index", ("a.py",), ["file_path"]),
    ("_get_agent_path", ("ag",), ["agent_id"]),
    ("_ensure_agent", ("ag",), ["agent_id"]),
    ("_load_agent_data", ("ag", "file_contexts"), ["agent_id", "data_type"]),
    ("_save_agent_data", ("ag", "notes", []), ["agent_id", "data_type", "data"]),
    ("_save_chunks", ({},), ["chunks"]),
]
KIND = {"agent_id": "str", "file_path": "str", "chunks": "list", "language": "str", "session_id": "str",
        "limit": "int", "offset": "int", "chunk_data": "dict", "hash_id": "str", "action": "str", "tokens": "int",
        "module_name": "str", "symbol": "str", "days_threshold": "int", "symbols": "list", "data_type": "str",
        "data": "list"}
WRONG = {"str": [b"x", 1, None, ["x"]], "list": [(), "x", None], "dict": [[], None], "int": ["1", None, [1]]}


@pytest.mark.parametrize("name, good, params", CALLS, ids=[c[0] for c in CALLS])
def test_wrong_kinds_raise_naming_the_argument(store, root, name, good, params):
    before = sorted(str(p) for p in root.rglob("*"))
    for i, param in enumerate(params):
        kind = "dict" if name == "_save_chunks" else KIND[param]
        for wrong in WRONG[kind]:
            if param == "days_threshold" and wrong is None:
                continue
            args = list(good)
            args[i] = wrong
            expected = f"Argument '{param}' has incorrect type (expected {kind}, got {type(wrong).__name__})"
            with pytest.raises(TypeError) as info:
                getattr(store, name)(*args)
            assert str(info.value) == expected
    assert sorted(str(p) for p in root.rglob("*")) == before


@pytest.mark.parametrize("name, good, params", CALLS, ids=[c[0] for c in CALLS])
def test_parameters_can_be_named(store, name, good, params):
    """Each name reaches its own parameter: a wrong kind passed under one name is reported under
    that name, with the named arguments given in reverse order."""
    getattr(store, name)(**dict(reversed(list(zip(params, good)))))
    for param in params:
        wrong = WRONG["dict" if name == "_save_chunks" else KIND[param]][0]
        named = dict(zip(params, good), **{param: wrong})
        with pytest.raises(TypeError, match=f"^Argument '{param}' has incorrect type "):
            getattr(store, name)(**dict(reversed(list(named.items()))))


def test_defaults(store):
    store.store_file_chunks(agent_id="ag", file_path="a.py", chunks=[])
    [record] = store._load_agent_data("ag", "file_contexts")
    assert (record["language"], record["session_id"]) == ("auto", "")
    store.record_session_activity("ag", "s", "store", "a.py")
    assert store._load_agent_data("ag", "coding_sessions")[0]["tokens_stored"] == 0
    store._global_index = {"k": ["a.py"]}
    store._remove_from_global_index("a.py")
    assert (store.root_path / "index" / "global_index.json").read_text() == "{}"


def test_subclass_of_text_is_refused(store):
    class Text(str):
        pass

    with pytest.raises(TypeError, match="got Text"):
        store.retrieve_file_context(Text("ag"), "a.py")


@pytest.mark.parametrize("value, error", [(float("nan"), ValueError), (float("inf"), OverflowError),
                                          (float("-inf"), OverflowError)])
def test_non_finite_integers_fail_with_the_conversion_error(store, value, error):
    with pytest.raises(error):
        store.list_code_mems("ag", value)
