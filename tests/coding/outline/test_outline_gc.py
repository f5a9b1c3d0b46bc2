"""Reference cycles through the outline's native classes are freed by the cyclic collector."""
import gc
import weakref

import pytest

from isolated import blocks_kept, run_python
from tollmark_mcp.cairn_coding.codeoutline import BSTIndex, BSTNode, ContextTreeBuilder, FlowNode


def _own_child():
    node = FlowNode("start", "x", 1)
    node.add_child(node)
    return node


def _child_holds_parent():
    parent = FlowNode("start", "x", 1)
    child = FlowNode("processing", "y", 2)
    parent.add_child(child)
    child.add_child(parent)
    return parent


def _cycle_through_scope():
    node = FlowNode("processing", "x", 1, ["v"])
    node.scope_variables.append(node)
    return node


def _subclass_own_child():
    class Sub(FlowNode):
        pass

    node = Sub("start", "x", 1)
    node.add_child(node)
    return node


def _builder_after_build():
    builder = ContextTreeBuilder()
    chunks = [{"content": "def f():\n    return 1", "start_line": 1, "type": "function", "name": "f"}]
    builder.build(chunks, "a.py")
    builder.node_map["builder"] = builder
    return builder


def _bst_node_own_left():
    node = BSTNode("a", [])
    node.left = node
    return node


def _bst_index_in_its_value():
    index = BSTIndex()
    index.insert("k", "id")
    index.root.value.append(index)
    return index


@pytest.mark.parametrize(
    "make",
    [
        _own_child,
        _child_holds_parent,
        _cycle_through_scope,
        _subclass_own_child,
        _builder_after_build,
        _bst_node_own_left,
        _bst_index_in_its_value,
    ],
)
def test_dropped_cycle_is_collected(make):
    gc.collect()
    obj = make()
    ref = weakref.ref(obj)
    del obj
    gc.collect()
    assert ref() is None


def test_no_leak_over_many_cycles():
    def cycles(_):
        _child_holds_parent()
        _bst_node_own_left()

    assert blocks_kept(cycles, 3000) < 500


def test_live_nodes_keep_their_members_through_collections():
    root = FlowNode("start", "x", 1)
    child = FlowNode("end", "y", 2)
    root.add_child(child)
    root.add_child(root)
    gc.collect()
    assert root.children[0] is child and root.children[1] is root
    assert root.to_dict is not None and child.parent_id == root.id


def test_deep_chain_in_a_cycle_is_collected():
    # A long chain whose leaf points back at its root: the collector frees it whole without
    # running out of native stack.
    code = """
    import gc, weakref
    from tollmark_mcp.cairn_coding.codeoutline import BSTNode, FlowNode
    root = node = FlowNode("start", "0", 0)
    for i in range(1, 100_000):
        child = FlowNode("processing", str(i), i)
        node.add_child(child)
        node = child
    node.add_child(root)
    top = key = BSTNode("k0", [])
    for i in range(1, 100_000):
        key.right = BSTNode("k%d" % i, [])
        key = key.right
    key.right = top
    refs = [weakref.ref(root), weakref.ref(top)]
    del root, node, child, top, key
    gc.collect()
    assert all(r() is None for r in refs)
    print("ok")
    """
    done = run_python(code)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "ok"
