"""Keyword tree: ordering, shared lists, flat pre-order form, argument kinds."""
import random

import pytest

from tollmark_mcp.cairn_coding.codeoutline import BSTIndex, BSTNode


def index_of(pairs):
    idx = BSTIndex()
    for key, node_id in pairs:
        idx.insert(key, node_id)
    return idx


def test_empty_index_answers_nothing():
    idx = BSTIndex()
    assert idx.root is None
    assert idx.search("anything") == []
    assert idx.to_dict() == {}


@pytest.mark.parametrize(
    "pairs, flat",
    [
        # repeated key: ids in first-insertion order, each once
        ([("b", "w"), ("a", "x"), ("c", "y"), ("b", "z"), ("b", "w")],
         [("b", ["w", "z"]), ("a", ["x"]), ("c", ["y"])]),
        # no rebalancing: ascending and descending chains keep insertion order
        ([("a", "1"), ("b", "2"), ("c", "3")], [("a", ["1"]), ("b", ["2"]), ("c", ["3"])]),
        ([("c", "1"), ("b", "2"), ("a", "3")], [("c", ["1"]), ("b", ["2"]), ("a", ["3"])]),
        # pre-order: node, whole left subtree, then right subtree
        ([("m", "1"), ("t", "2"), ("c", "3"), ("e", "4"), ("a", "5")],
         [("m", ["1"]), ("c", ["3"]), ("a", ["5"]), ("e", ["4"]), ("t", ["2"])]),
    ],
)
def test_flat_form_order(pairs, flat):
    assert list(index_of(pairs).to_dict().items()) == flat


@pytest.mark.parametrize(
    "first, second",
    [("B", "b"), ("ab", "abc"), ("Z", "a"), ("a", "\u00e9"), ("\uffff", "\U0001f600")],
)
def test_keys_order_by_code_point(first, second):
    idx = index_of([(second, "2"), (first, "1")])
    assert idx.root.key == second and idx.root.left.key == first and idx.root.right is None
    assert idx.search(first) == ["1"] and idx.search(second) == ["2"]


def test_search_and_flat_form_share_the_stored_lists():
    idx = index_of([("k", "1")])
    found = idx.search("k")
    found.append("2")
    assert idx.search("k") == ["1", "2"]
    one, two = idx.to_dict(), idx.to_dict()
    assert one is not two and one["k"] is two["k"] is found


def test_nodes_are_plain_attributes():
    node = BSTNode("k", None)
    assert (node.key, node.value, node.left, node.right) == ("k", None, None, None)
    node.value = ["x"]
    node.extra = 1
    idx = BSTIndex()
    idx.root = node
    assert idx.search("k") == ["x"]


def test_underscore_walks_start_below_a_given_node():
    idx = BSTIndex()
    root = BSTNode("m", ["1"])
    idx._insert_recursive(root, "a", "2")
    idx._insert_recursive(root, "a", "3")
    assert root.left.key == "a" and root.left.value == ["2", "3"]
    assert idx._search_recursive(root, "a") == ["2", "3"]
    assert idx._search_recursive(None, "a") == []
    flat = {"first": []}
    idx._flatten(root, flat)
    idx._flatten(None, flat)
    assert list(flat) == ["first", "m", "a"]
    assert idx.root is None  # the walks touch only the given subtree


@pytest.mark.parametrize("value", [None, ["x"]])
def test_search_answers_a_list_or_none(value):
    idx = BSTIndex()
    idx.root = BSTNode("k", value)
    assert idx.search("k") == value


@pytest.mark.parametrize("value, kind", [("ids", "str"), (("a",), "tuple"), (7, "int")])
def test_search_refuses_a_value_that_is_not_a_list(value, kind):
    idx = BSTIndex()
    idx.root = BSTNode("k", value)
    with pytest.raises(TypeError) as e:
        idx.search("k")
    assert str(e.value) == f"Expected list, got {kind}"


def test_a_key_that_is_not_text_fails_with_the_host_comparison_error():
    idx = BSTIndex()
    idx.root = BSTNode("k", [])
    idx.root.key = 5
    with pytest.raises(TypeError, match="not supported between instances of 'str' and 'int'"):
        idx.insert("a", "1")


class Subtext(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda i: i.insert(1, "x"), "Argument 'key' has incorrect type (expected str, got int)"),
        (lambda i: i.insert(Subtext("k"), "x"),
         "Argument 'key' has incorrect type (expected str, got Subtext)"),
        (lambda i: i.insert("k", None),
         "Argument 'node_id' has incorrect type (expected str, got NoneType)"),
        (lambda i: i.search(b"k"), "Argument 'key' has incorrect type (expected str, got bytes)"),
        (lambda i: i._insert_recursive(BSTNode("a", []), "k", 3),
         "Argument 'node_id' has incorrect type (expected str, got int)"),
        (lambda i: i._search_recursive(None, None),
         "Argument 'key' has incorrect type (expected str, got NoneType)"),
        (lambda i: i._flatten(None, []),
         "Argument 'flat_index' has incorrect type (expected dict, got list)"),
        (lambda i: BSTNode(None, []), "Argument 'key' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_argument_kinds(call, message):
    idx = BSTIndex()
    with pytest.raises(TypeError) as e:
        call(idx)
    assert str(e.value) == message
    assert idx.root is None


@pytest.mark.parametrize(
    "call",
    [lambda o: BSTIndex.search(o, "k"), lambda o: BSTIndex.insert(o, "k", "1"), BSTIndex.to_dict],
)
@pytest.mark.parametrize("other", [None, BSTNode("k", [])])
def test_methods_called_with_another_object_raise(call, other):
    with pytest.raises(TypeError):
        call(other)


def test_keyword_arguments_use_the_interface_names():
    idx = BSTIndex()
    idx.insert(key="k", node_id="1")
    assert idx.search(key="k") == ["1"]
    assert BSTNode(key="a", value=1).value == 1


def test_help_texts():
    assert BSTNode.__doc__ == "Node for the Binary Search Tree Index."
    assert BSTIndex.__doc__ == "Binary Search Tree for O(log n) symbol lookup."
    assert BSTIndex.search.__doc__ == "Return list of FlowNode IDs for the given symbol."
    assert BSTIndex.to_dict.__doc__ == "Serialize BST to flat dictionary (Symbol -> NodeIDs)."


# --- keys shared by many ids, lists changed from outside ----------------------------------------


class ModelNode:
    def __init__(self, key, value):
        self.key, self.value, self.left, self.right = key, value, None, None


class ModelIndex:
    """The keyword tree as plain Python: the reference for shape, list order and each id once."""

    def __init__(self):
        self.root = None

    def insert(self, key, node_id):
        if self.root is None:
            self.root = ModelNode(key, [node_id])
            return
        node = self.root
        while True:
            if key == node.key:
                if node_id not in node.value:
                    node.value.append(node_id)
                return
            side = "left" if key < node.key else "right"
            if getattr(node, side) is None:
                setattr(node, side, ModelNode(key, [node_id]))
                return
            node = getattr(node, side)

    def node(self, key):
        node = self.root
        while node is not None and node.key != key:
            node = node.left if key < node.key else node.right
        return node

    def to_dict(self):
        flat, stack = {}, [self.root]
        while stack:
            node = stack.pop()
            if node is not None:
                flat[node.key] = node.value
                stack += [node.right, node.left]
        return flat


def real_node(idx, key):
    node = idx.root
    while node is not None and node.key != key:
        node = node.left if key < node.key else node.right
    return node


class EqualsText:
    """A list element that the host's `in` finds equal to one text."""

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return other == self.text

    __hash__ = None


# Changes a caller can make to a key's list between inserts, applied alike to both trees.
OUTSIDE_CHANGES = [
    lambda ids, new: ids.append(new),
    lambda ids, new: ids.insert(0, new),
    lambda ids, new: ids.remove(ids[-1]) if ids else None,
    lambda ids, new: ids.pop(0) if ids else None,
    lambda ids, new: ids.__setitem__(0, new) if ids else None,
    lambda ids, new: ids.clear(),
    lambda ids, new: ids.reverse(),
    lambda ids, new: ids.append(EqualsText(new)),
]


@pytest.mark.parametrize("seed", range(4))
def test_shared_keys_match_a_plain_model(seed):
    # Rounds of inserts, each bringing new keys, over few keys with many ids each (so lists grow
    # long); ids are rebuilt on every use (equal, not identical texts) and of every character
    # width. Between rounds the lists are read, changed in every way a caller can, or replaced.
    # The tree's shape, its lists' contents and order must follow the model, and a list once seen
    # stays the very list the tree keeps.
    rng = random.Random(seed)
    widths = ["", "\u00e9", "\u4e00", "\U0001f600"]

    def new_id():
        return f"{rng.choice(widths)}{rng.randrange(40):02d}"

    real, model = BSTIndex(), ModelIndex()
    keys, seen = ["m", "\u00e9"], {}
    for round_no in range(10):
        keys += [f"r{round_no}", f"\U0001f600{round_no}"]
        for _ in range(rng.randrange(50, 300)):
            key, node_id = rng.choice(keys), new_id()
            real.insert(key, node_id)
            model.insert(key, "".join(node_id))  # an equal text, another object
        for _ in range(rng.randrange(1, 8)):
            key = rng.choice(keys)
            found, node = real.search(key), model.node(key)
            assert found == (node.value if node else [])
            if node is None:
                continue
            assert seen.setdefault(key, found) is found
            if rng.random() < 0.2:
                replacement = [new_id() for _ in range(rng.randrange(12))]
                real_node(real, key).value = list(replacement)
                node.value = replacement
                seen.pop(key)
            else:
                change, new = rng.choice(OUTSIDE_CHANGES), new_id()
                change(found, new)
                change(node.value, new)
        if rng.random() < 0.5:
            assert list(real.to_dict().items()) == list(model.to_dict().items())
    flat = real.to_dict()
    assert list(flat.items()) == list(model.to_dict().items())
    assert all(flat[key] is ids for key, ids in seen.items())


def test_many_ids_under_one_key_keep_first_insertion_order():
    # One key that every id shares, each id inserted twice: kept once, in first-insertion order,
    # then read as the tree's own list; a removed id inserted again comes back at the end.
    idx = BSTIndex()
    ids = [f"n{i}" for i in range(1000)]
    for node_id in ids + ids[::-1]:
        idx.insert("shared", node_id)
        idx.insert(node_id, node_id)
    assert idx.search("shared") == ids
    assert idx.to_dict()["shared"] is idx.root.value
    idx.root.value.remove("n5")
    idx.insert("shared", "n5")
    idx.insert("shared", "n6")
    assert idx.search("shared") == ids[:5] + ids[6:] + ["n5"]
