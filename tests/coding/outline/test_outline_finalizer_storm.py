"""The outline's classes and path retrieval under a storm of the caller's finalizers.

A finalizer may run at any allocation inside an operation and act on the very object the operation
works on: replace a member (a builder's bst or node_map, an index's root, a node's children or
value), run __init__ again, call a mutator (insert, add_child, build), or reach a node's keyword ids
through another call (search, to_dict). The running operation must end with an answer or the
exception a plain class would raise, never a crash."""
import pytest

from finalizer_storm import storm

COMMON = r'''
from tollmark_mcp.cairn_coding.codeoutline import (
    BSTIndex, BSTNode, ContextTreeBuilder, FlowNode, _find_path_to_node, _search_bst_dict, retrieve_path)

def chunks(n=6):
    return [{"name": f"fn{k}", "content": f"def fn{k}():\n    \"\"\"Doc {k}.\"\"\"\n    return {k}",
             "start_line": 3 * k + 1, "end_line": 3 * k + 3, "keywords": ["fn", f"k{k % 3}", "shared"]}
            for k in range(n)]
'''

BUILDER = COMMON + r'''
def make():
    builder = ContextTreeBuilder()
    builder.build(chunks(3), "first.py")
    return builder

ACTIONS = {
    "bst replaced": lambda b: setattr(b, "bst", BSTIndex()),
    "node_map replaced": lambda b: setattr(b, "node_map", {}),
    "node_map cleared": lambda b: b.node_map.clear(),
    "__init__ again": lambda b: b.__init__(),
    "build again": lambda b: b.build(chunks(2), "other.py"),
    "keywords read": lambda b: b.bst.to_dict(),
    "keyword inserted": lambda b: b.bst.insert("shared", "late0000"),
}

OPS = {
    "build": lambda b: b.build(chunks(), "src/mod.py"),
    "_truncate_content": lambda b: b._truncate_content("line one\n    \"\"\"doc\"\"\"\nmore", 12),
}
'''

INDEX = COMMON + r'''
def make():
    index = BSTIndex()
    for k in range(12):
        index.insert(f"key{(k * 7) % 12}", f"id{k}")
        index.insert(f"key{(k * 5) % 12}", f"other{k}")
    return index

def every_id(lists):  # each id of each list, read: a list with an empty slot ends the process
    return [str(i) for ids in lists for i in ids]

def root_value(index):
    return index.root.value

def root_value_replaced(index):
    index.root.value = ["replaced"]

ACTIONS = {
    "root replaced": lambda x: setattr(x, "root", BSTNode("key5", ["r"])),
    "root dropped": lambda x: setattr(x, "root", None),
    "__init__ again": lambda x: x.__init__(),
    "insert": lambda x: x.insert("key3", "late"),
    "search": lambda x: x.search("key7"),
    "to_dict": lambda x: x.to_dict(),
    "root value read": root_value,
    "root value replaced": root_value_replaced,
    "root children replaced": lambda x: (setattr(x.root, "left", None), setattr(x.root, "right", None)),
}

OPS = {
    "insert": lambda x: [x.insert(f"key{k}", "new") for k in range(12)],
    "insert new keys": lambda x: [x.insert(f"new{k}", "new") for k in range(6)],
    "search": lambda x: every_id([x.search(f"key{k}") for k in range(12)]),
    "to_dict": lambda x: every_id(x.to_dict().values()),
    "_insert_recursive": lambda x: x._insert_recursive(x.root, "key9", "deep"),
    "_search_recursive": lambda x: every_id([x._search_recursive(x.root, "key2")]),
    "_flatten": lambda x: x._flatten(x.root, {}),
    "node value": lambda x: every_id([x.root.value]),
}
'''

FLOW = COMMON + r'''
def make():
    top = FlowNode("start", "File: a.py", 1)
    for k in range(6):
        child = FlowNode("processing", f"step {k}", k + 2, [f"v{k}"])
        for j in range(3):
            child.add_child(FlowNode("processing", f"inner {k}.{j}", 10 * k + j))
        top.add_child(child)
    return top

def first_child_emptied(node):
    node.children[0].children = []

ACTIONS = {
    "children replaced": lambda n: setattr(n, "children", []),
    "grandchildren replaced": first_child_emptied,
    "children cleared": lambda n: n.children.clear(),
    "id replaced": lambda n: setattr(n, "id", "ffffffff"),
    "scope replaced": lambda n: setattr(n, "scope_variables", ["z"]),
    "content replaced": lambda n: setattr(n, "content", "changed"),
    "__init__ again": lambda n: n.__init__("end", "again", 9),
    "child added": lambda n: n.add_child(FlowNode("end", "late", 99)),
}

OPS = {
    "to_dict": lambda n: n.to_dict(),
    "add_child": lambda n: n.add_child(FlowNode("end", "End of File", 40)),
}
'''

RECORDS = COMMON + r'''
class Records:
    def __init__(self):
        built = ContextTreeBuilder().build(chunks(8), "a.py")
        self.tree, self.index = built["tree"], built["index"]
        self.bst = {"key": "m", "value": ["x"], "left": {"key": "a", "value": ["y"], "left": {}, "right": {}},
                    "right": {"key": "z", "value": ["w"], "left": {}, "right": {}}}

def make():
    return Records()

def children_replaced(r):
    r.tree["children"] = []
    for child in list(r.tree.get("children", [])):
        child["children"] = []

def deep_replaced(r):
    for child in r.tree["children"]:
        child["children"] = []
        child["id"] = "gone"

ACTIONS = {
    "tree children replaced": children_replaced,
    "deep nodes replaced": deep_replaced,
    "tree cleared": lambda r: r.tree.clear(),
    "index replaced": lambda r: r.index.clear(),
    "keyword tree cut": lambda r: (r.bst.__setitem__("left", {}), r.bst.__setitem__("value", [])),
}

OPS = {
    "retrieve_path": lambda r: retrieve_path(r.tree, {"key": "shared", "value": [c["id"] for c in r.tree["children"]],
                                                       "left": {}, "right": {}}, "shared"),
    "_find_path_to_node": lambda r: _find_path_to_node(r.tree, r.tree["children"][-2]["id"], ["p"]),
    "_search_bst_dict": lambda r: _search_bst_dict(r.bst, "a"),
}
'''

CASES = [(BUILDER, op) for op in ["build", "_truncate_content"]] + \
        [(INDEX, op) for op in ["insert", "insert new keys", "search", "to_dict", "_insert_recursive",
                                "_search_recursive", "_flatten", "node value"]] + \
        [(FLOW, op) for op in ["to_dict", "add_child"]] + \
        [(RECORDS, op) for op in ["retrieve_path", "_find_path_to_node", "_search_bst_dict"]]

NAMES = {BUILDER: "builder", INDEX: "index", FLOW: "flow", RECORDS: "records"}


@pytest.mark.parametrize("setup, op", CASES, ids=[f"{NAMES[s]}-{op}" for s, op in CASES])
def test_operation_outlives_finalizers_acting_on_its_object(setup, op):
    outcomes = storm(setup, op, most=30)
    for action, seen in outcomes.items():
        # Only what a plain class would raise: a record taken away under the walk is a KeyError or
        # TypeError as the walk meets it, and a dropped root has no attributes.
        assert set(seen["errors"]) <= {"AttributeError", "KeyError", "TypeError"}, (action, seen)
