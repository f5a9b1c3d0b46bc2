"""Path retrieval over the record forms, and language detection."""
import pytest

from tollmark_mcp.cairn_coding.codeoutline import (
    ContextTreeBuilder,
    _find_path_to_node,
    _search_bst_dict,
    detect_language,
    retrieve_path,
)


@pytest.mark.parametrize(
    "path, language",
    [
        ("main.py", "python"), ("APP.JS", "javascript"), ("types.d.ts", "typescript"),
        ("index.html", "html"), ("script.PY", "python"), ("a.b.PY", "python"),
        ("src/x/main.py", "python"), ("page.htm", "other"), ("x.tsx", "other"),
        ("archive.tar.gz", "other"), ("Makefile", "other"), ("file.", "other"), (".py", "other"),
        ("..py", "other"), ("dir.d/file", "other"), ("", "other"), ("a\\b.py", "python"),
    ],
)
def test_detect_language(path, language):
    assert detect_language(path) == language


def test_detect_language_argument_kind():
    with pytest.raises(TypeError) as e:
        detect_language(None)
    assert str(e.value) == "Argument 'file_path' has incorrect type (expected str, got NoneType)"


def leaf(key, value, left=None, right=None):
    return {"key": key, "value": value, "left": left, "right": right}


@pytest.fixture
def built():
    chunks = [{"name": "f", "keywords": ["shared"], "start_line": 2},
              {"name": "g", "keywords": ["shared"], "start_line": 5, "end_line": 8}]
    rec = ContextTreeBuilder().build(chunks, "m.py")
    f_id, g_id = (c["id"] for c in rec["tree"]["children"][:2])
    index = leaf("f", [f_id], right=leaf("shared", [f_id, g_id], left=leaf("g", [g_id])))
    return rec["tree"], index, f_id, g_id


def test_paths_on_a_built_tree(built):
    tree, index, f_id, g_id = built
    start = {"type": "start", "content": "File: m.py", "line": 1}
    assert retrieve_path(tree, index, "shared") == [
        [start, {"type": "processing", "content": "", "line": 2}],
        [start, {"type": "processing", "content": "", "line": 5}],
    ]
    assert retrieve_path(tree, index, "absent") == []
    assert _find_path_to_node(tree, tree["id"]) == [start]


def test_ids_no_node_carries_are_left_out(built):
    tree, _, f_id, _ = built
    assert len(retrieve_path(tree, leaf("k", ["nope", f_id, "nope"]), "k")) == 1


@pytest.mark.parametrize("tree", [{}, {"id": "x"}, {"any": 1}])
def test_empty_index_answers_no_paths(tree):
    assert retrieve_path(tree, {}, "q") == []


def test_given_path_is_copied_not_changed(built):
    tree, _, f_id, _ = built
    given = ["before"]
    path = _find_path_to_node(tree, f_id, given)
    assert path[0] == "before" and len(path) == 3 and given == ["before"]
    assert _find_path_to_node(tree, "none", given) is None and given == ["before"]


def test_search_bst_dict():
    stored = ["1"]
    tree = leaf("m", stored, left=leaf("B", ["2"]), right=leaf("z", None))
    assert _search_bst_dict(tree, "m") is stored
    assert _search_bst_dict(tree, "B") == ["2"]
    assert _search_bst_dict(tree, "z") is None
    assert _search_bst_dict(tree, "b") == [] and _search_bst_dict(tree, "y") == []
    assert _search_bst_dict(None, "a") == [] and _search_bst_dict({}, "a") == []


def test_depth_first_pre_order():
    def node(i, children):
        return {"id": i, "type": "t", "content": i, "line": 0, "children": children}

    tree = node("r", [node("a", [node("x", [])]), node("x", [])])  # two nodes carry "x"
    assert [s["content"] for s in _find_path_to_node(tree, "x")] == ["r", "a", "x"]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: _search_bst_dict(leaf("m", "ids"), "m"), TypeError, "Expected list, got str"),
        (lambda: _search_bst_dict({"value": []}, "m"), KeyError, "'key'"),
        (lambda: _search_bst_dict({"key": "m", "value": []}, "z"), KeyError, "'right'"),
        (lambda: _search_bst_dict(leaf("m", [], right=["x"]), "z"), TypeError,
         "Argument 'node' has incorrect type (expected dict, got list)"),
        (lambda: _search_bst_dict([], "m"), TypeError,
         "Argument 'node' has incorrect type (expected dict, got list)"),
        (lambda: _search_bst_dict(None, 1), TypeError,
         "Argument 'key' has incorrect type (expected str, got int)"),
        (lambda: _search_bst_dict(leaf(5, []), "m"), TypeError,
         "'<' not supported between instances of 'str' and 'int'"),
        (lambda: retrieve_path({}, leaf("q", None), "q"), TypeError, "'NoneType' object is not iterable"),
        (lambda: retrieve_path({"id": "r", "type": "t", "content": "", "line": 0}, leaf("q", [3]), "q"),
         TypeError, "Argument 'target_id' has incorrect type (expected str, got int)"),
        (lambda: retrieve_path({}, leaf("q", ["a"]), "q"), KeyError, "'type'"),
        (lambda: retrieve_path([], {}, "q"), TypeError,
         "Argument 'tree_data' has incorrect type (expected dict, got list)"),
        (lambda: retrieve_path({}, None, "q"), TypeError,
         "Argument 'index_data' has incorrect type (expected dict, got NoneType)"),
        (lambda: retrieve_path({}, {}, None), TypeError,
         "Argument 'query' has incorrect type (expected str, got NoneType)"),
        (lambda: _find_path_to_node({"type": "t", "content": "", "line": 0}, "x"), KeyError, "'id'"),
        (lambda: _find_path_to_node({"id": "r", "type": "t", "content": "", "line": 0}, "x"),
         TypeError, "'NoneType' object is not iterable"),  # a missing "children" cannot be walked
        (lambda: _find_path_to_node(
            {"id": "r", "type": "t", "content": "", "line": 0, "children": ["c"]}, "x"),
         TypeError, "Argument 'current_node' has incorrect type (expected dict, got str)"),
        (lambda: _find_path_to_node({}, "x", ()), TypeError,
         "Argument 'current_path' has incorrect type (expected list, got tuple)"),
    ],
)
def test_failures(call, error, message):
    with pytest.raises(error) as e:
        call()
    assert str(e.value) == message


def test_a_flat_index_map_is_not_the_nested_form(built):
    tree, _, _, _ = built
    with pytest.raises(KeyError):
        retrieve_path(tree, {"f": ["id"]}, "f")


def test_help_texts():
    assert retrieve_path.__doc__ == (
        "\n    Reconstruct path from Root to matching Nodes using the BST Index."
        "\n    Returns a list of node chains (one chain per match).\n    "
    )
    assert detect_language.__doc__ == "Auto-detect language from file extension."
