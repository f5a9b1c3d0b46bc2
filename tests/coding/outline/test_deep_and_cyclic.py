"""Walks over very deep structures keep their order without failing; cycles raise instead of
spinning forever."""
import pytest

from tollmark_mcp.cairn_coding.codeoutline import (
    BSTIndex,
    BSTNode,
    FlowNode,
    _find_path_to_node,
    _search_bst_dict,
    retrieve_path,
)

DEPTH = 100_000


def test_flow_node_chain_to_dict():
    root = node = FlowNode("start", "0", 0)
    for i in range(1, DEPTH):
        child = FlowNode("processing", str(i), i)
        node.add_child(child)
        node = child
    node.add_child(FlowNode("end", "first leaf", DEPTH))
    node.add_child(FlowNode("end", "second leaf", DEPTH))
    rec = root.to_dict()
    for depth in range(DEPTH - 1):
        assert rec["line"] == depth and len(rec["children"]) == 1
        rec = rec["children"][0]
    assert [c["content"] for c in rec["children"]] == ["first leaf", "second leaf"]


def test_flow_node_subclass_chain_to_dict():
    class Step(FlowNode):
        pass

    root = node = Step("start", "0", 0)
    for i in range(1, DEPTH):
        child = Step("processing", str(i), i)
        node.add_child(child)
        node = child
    rec = root.to_dict()
    for _ in range(DEPTH - 1):
        rec = rec["children"][0]
    assert rec["line"] == DEPTH - 1 and rec["children"] == []


def ascending_chain(count):
    """A keyword tree as ascending inserts shape it: every node the right child of the last."""
    idx = BSTIndex()
    keys = [f"k{i:06d}" for i in range(count)]
    node = idx.root = BSTNode(keys[0], ["0"])
    for i, key in enumerate(keys[1:], 1):
        node.right = BSTNode(key, [str(i)])
        node = node.right
    return idx, keys


def test_keyword_tree_deep_chain():
    idx, keys = ascending_chain(DEPTH)
    assert list(idx.to_dict()) == keys
    assert idx.search(keys[-1]) == [str(DEPTH - 1)]
    idx.insert("zzz", "new")
    idx.insert(keys[-1], "again")
    assert idx.search("zzz") == ["new"]
    assert idx.search(keys[-1]) == [str(DEPTH - 1), "again"]
    assert list(idx.to_dict())[-1] == "zzz"


def test_keyword_tree_ascending_inserts_form_a_chain():
    idx = BSTIndex()
    for i in range(2000):
        idx.insert(f"{i:05d}", str(i))
    node, depth = idx.root, 0
    while node.right is not None:
        assert node.left is None
        node, depth = node.right, depth + 1
    assert depth == 1999 and list(idx.to_dict()) == [f"{i:05d}" for i in range(2000)]


def nested_tree(depth):
    root = node = {"id": "n0", "type": "start", "content": "c0", "line": 0, "children": []}
    for i in range(1, depth):
        child = {"id": f"n{i}", "type": "processing", "content": f"c{i}", "line": i, "children": []}
        node["children"].append(child)
        node = child
    return root


def test_path_search_on_a_deep_nested_tree():
    tree = nested_tree(DEPTH)
    path = _find_path_to_node(tree, f"n{DEPTH - 1}")
    assert len(path) == DEPTH
    assert path[0] == {"type": "start", "content": "c0", "line": 0}
    assert path[-1]["line"] == DEPTH - 1
    assert _find_path_to_node(tree, "absent") is None
    index = {"key": "q", "value": [f"n{DEPTH - 1}", "absent", "n1"], "left": None, "right": None}
    paths = retrieve_path(tree, index, "q")
    assert [len(p) for p in paths] == [DEPTH, 2]


def test_nested_keyword_record_deep_chain():
    node = None
    for i in reversed(range(DEPTH)):
        node = {"key": f"k{i:06d}", "value": [str(i)], "left": None, "right": node}
    assert _search_bst_dict(node, f"k{DEPTH - 1:06d}") == [str(DEPTH - 1)]
    assert _search_bst_dict(node, "zzz") == []


# --- cycles ----------------------------------------------------------------------------------

CYCLE = "cycle detected"


def test_flow_node_as_its_own_descendant():
    a, b = FlowNode("a", "", 1), FlowNode("b", "", 2)
    a.add_child(b)
    b.add_child(a)
    with pytest.raises(RecursionError, match=CYCLE):
        a.to_dict()
    a.children = [a]
    with pytest.raises(RecursionError, match=CYCLE):
        a.to_dict()


def test_a_shared_child_is_not_a_cycle():
    root, shared = FlowNode("r", "", 1), FlowNode("s", "", 2)
    root.add_child(shared)
    root.add_child(shared)
    assert [c["id"] for c in root.to_dict()["children"]] == [shared.id, shared.id]


def looped_index():
    idx = BSTIndex()
    for key in ["m", "c", "t"]:
        idx.insert(key, key)
    idx.root.left.right = idx.root  # "c".right leads back to the root
    return idx


@pytest.mark.parametrize(
    "walk",
    [
        lambda idx: idx.to_dict(),
        lambda idx: idx.search("d"),  # m -> c -> m -> c ...
        lambda idx: idx.insert("d", "x"),
        lambda idx: idx._flatten(idx.root, {}),
    ],
)
def test_keyword_tree_loop(walk):
    with pytest.raises(RecursionError, match=CYCLE):
        walk(looped_index())


def test_keyword_tree_node_under_itself():
    idx = BSTIndex()
    idx.insert("m", "1")
    idx.root.right = idx.root
    with pytest.raises(RecursionError, match=CYCLE):
        idx.search("z")
    with pytest.raises(RecursionError, match=CYCLE):
        idx.to_dict()


def test_self_containing_flow_record():
    tree = {"id": "a", "type": "t", "content": "", "line": 1, "children": []}
    tree["children"].append(tree)
    with pytest.raises(RecursionError, match=CYCLE):
        _find_path_to_node(tree, "missing")
    assert _find_path_to_node(tree, "a") == [{"type": "t", "content": "", "line": 1}]


def test_self_containing_keyword_record():
    node = {"key": "m", "value": [], "left": None, "right": None}
    node["right"] = node
    with pytest.raises(RecursionError, match=CYCLE):
        _search_bst_dict(node, "z")
    with pytest.raises(RecursionError, match=CYCLE):
        retrieve_path({}, node, "z")
