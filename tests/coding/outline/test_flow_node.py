"""Flow nodes: construction rules, children, record form."""
import math
import re

import pytest

from tollmark_mcp.cairn_coding.codeoutline import FlowNode


def test_new_node_attributes():
    node = FlowNode("start", "File: a.py", 1)
    assert re.fullmatch(r"[0-9a-f]{8}", node.id)
    assert (node.type, node.content, node.line_number) == ("start", "File: a.py", 1)
    assert node.children == [] and node.parent_id is None and node.scope_variables == []


def test_ids_are_random():
    assert len({FlowNode("t", "c", 1).id for _ in range(200)}) == 200


@pytest.mark.parametrize(
    "given, stored",
    [(2.9, 2), (-2.9, -2), (True, 1), (False, 0), (4.0, 4), (10**30, 10**30), (7, 7)],
)
def test_line_number_truncates_toward_zero(given, stored):
    node = FlowNode("t", "c", given)
    assert node.line_number == stored and type(node.line_number) is int


@pytest.mark.parametrize(
    "given, error",
    [(math.nan, ValueError), (math.inf, OverflowError), (-math.inf, OverflowError)],
)
def test_line_number_not_finite_fails_like_the_host(given, error):
    with pytest.raises(error):
        FlowNode("t", "c", given)


@pytest.mark.parametrize(
    "args, message",
    [
        (("t", "c", None), "Argument 'line_number' has incorrect type (expected int, got NoneType)"),
        (("t", "c", "4"), "Argument 'line_number' has incorrect type (expected int, got str)"),
        (("t", "c", [1]), "Argument 'line_number' has incorrect type (expected int, got list)"),
        ((1, "c", 1), "Argument 'node_type' has incorrect type (expected str, got int)"),
        (("t", None, 1), "Argument 'content' has incorrect type (expected str, got NoneType)"),
        (("t", "c", 1, ("a",)),
         "Argument 'scope_variables' has incorrect type (expected list, got tuple)"),
        # the line is tested before the texts
        ((None, None, None), "Argument 'line_number' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_argument_kinds(args, message):
    with pytest.raises(TypeError) as e:
        FlowNode(*args)
    assert str(e.value) == message


def test_scope_variables_keeps_a_non_empty_list_and_replaces_an_empty_one():
    mine = ["x"]
    assert FlowNode("t", "c", 1, mine).scope_variables is mine
    empty = []
    node = FlowNode("t", "c", 1, scope_variables=empty)
    assert node.scope_variables == [] and node.scope_variables is not empty


def test_add_child_links_without_checks():
    parent, child = FlowNode("p", "", 1), FlowNode("c", "", 2)
    parent.add_child(child)
    parent.add_child(child)
    assert child.parent_id == parent.id
    assert parent.children == [child, child]


def test_add_child_accepts_any_object():
    class Anything:
        pass

    parent, other = FlowNode("p", "", 1), Anything()
    parent.add_child(child=other)
    assert other.parent_id == parent.id and parent.children == [other]


def test_record_form():
    scope = ["v"]
    root = FlowNode("start", "File: x", 1)
    child = FlowNode("processing", "body", 3, scope)
    root.add_child(child)
    rec = root.to_dict()
    assert list(rec) == ["id", "type", "content", "line", "scope", "children"]
    assert rec["children"] == [
        {"id": child.id, "type": "processing", "content": "body", "line": 3, "scope": ["v"],
         "children": []}
    ]
    assert rec["children"][0]["scope"] is scope  # the node's own list
    assert "parent_id" not in rec["children"][0]
    assert root.to_dict() is not rec


def test_record_reads_replaced_attributes_and_foreign_children():
    class Foreign:
        def to_dict(self):
            return "foreign"

    root = FlowNode("start", "", 1)
    root.add_child(Foreign())
    root.content, root.line_number = "changed", "not checked"
    rec = root.to_dict()
    assert (rec["content"], rec["line"], rec["children"]) == ("changed", "not checked", ["foreign"])


class Marked(FlowNode):
    pass


class Shadowing(FlowNode):
    content = property(lambda self: "shadowed")


class OwnRecord(FlowNode):
    def to_dict(self):
        return {"own": self.line_number}


def test_record_of_subclass_nodes():
    root = Marked("start", "r", 1)
    for child in (Marked("p", "m", 2), Shadowing("p", "s", 3), OwnRecord("p", "o", 4)):
        root.add_child(child)
    assert [c.get("content", c.get("own")) for c in root.to_dict()["children"]] == ["m", "shadowed", 4]


@pytest.mark.parametrize("self", [None, 5, "node"])
def test_to_dict_called_with_another_object_raises(self):
    with pytest.raises(TypeError, match="doesn't apply to a"):
        FlowNode.to_dict(self)


def test_help_text():
    assert FlowNode.__doc__ == "Represents a node in the Code Flow Tree."
