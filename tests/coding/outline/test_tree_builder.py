"""Context tree builder: record forms, index keys, error forms, content cutting."""
import math

import pytest

from tollmark_mcp.cairn_coding import codeoutline
from tollmark_mcp.cairn_coding.codeoutline import BSTIndex, ContextTreeBuilder, FlowNode


def build(chunks, path=""):
    return ContextTreeBuilder().build(chunks, path)


def test_new_builder():
    b = ContextTreeBuilder()
    assert type(b.bst) is BSTIndex and b.bst.root is None and b.node_map == {}


def test_no_chunks_no_path():
    rec = build([])
    assert list(rec) == ["tree", "index"]
    tree = rec["tree"]
    assert (tree["type"], tree["content"], tree["line"], tree["scope"]) == ("start", "File: ", 1, [])
    [end] = tree["children"]
    assert (end["type"], end["content"], end["line"], end["children"]) == ("end", "End of File", 1, [])
    assert rec["index"] == {}


@pytest.mark.parametrize(
    "path, content",
    [("src/pkg/main.py", "File: main.py"), ("main.py", "File: main.py"), ("dir/", "File: "),
     ("C:\\work\\x.py", "File: C:\\work\\x.py"), ("a/b\udcff.py", "File: b\udcff.py")],
)
def test_start_node_names_the_base_name(path, content):
    assert build([], path)["tree"]["content"] == content


def test_one_chunk():
    b = ContextTreeBuilder()
    chunk = {"start_line": 3, "end_line": 9, "name": "f", "keywords": ["f", "g"],
             "content": "def f():\n    pass"}
    rec = b.build([chunk], "m.py")
    node, end = rec["tree"]["children"]
    assert (node["type"], node["content"], node["line"], node["children"]) == ("processing", "def f():", 3, [])
    assert end["line"] == 9
    assert rec["index"] == {"f": [node["id"]], "g": [node["id"]]}
    assert set(b.node_map) == {rec["tree"]["id"], node["id"]}
    assert all(type(n) is FlowNode for n in b.node_map.values())


@pytest.mark.parametrize(
    "chunk, content, line",
    [
        ({}, "", 0),  # neither summary nor content; start line defaults to 0
        ({"summary": "S" * 600, "content": "x"}, "S" * 600, 0),  # a summary is never cut
        ({"summary": "", "content": "first\nsecond"}, "first", 0),
        ({"summary": 0, "content": "c"}, "c", 0),  # a falsy summary falls back to the content
        ({"start_line": 4.0}, "", 4),
        ({"start_line": 4.9}, "", 4),
        ({"start_line": True}, "", 1),
    ],
)
def test_chunk_node(chunk, content, line):
    node = build([chunk])["tree"]["children"][0]
    assert (node["content"], node["line"]) == (content, line)


@pytest.mark.parametrize(
    "chunks, end_line",
    [([{"end_line": 5}, {"start_line": 1}], 0), ([{"end_line": 5}], 5), ([{"end_line": 5.5}], 5)],
)
def test_end_node_line_comes_from_the_last_chunk(chunks, end_line):
    assert build(chunks)["tree"]["children"][-1]["line"] == end_line


@pytest.mark.parametrize(
    "chunk, keys",
    [
        ({"keywords": "ab"}, ["a", "b"]),  # a text walks character by character
        ({"keywords": {"k1": 1, "k2": 2}}, ["k1", "k2"]),
        ({"keywords": ("x",), "name": "x"}, ["x"]),  # one id per key
        ({"keywords": ["x", "x"]}, ["x"]),
        ({"name": ""}, []),
        ({"name": None}, []),
    ],
)
def test_index_keys(chunk, keys):
    rec = build([chunk])
    node_id = rec["tree"]["children"][0]["id"]
    assert rec["index"] == {k: [node_id] for k in keys}


def test_second_build_keeps_the_first_index():
    b = ContextTreeBuilder()
    first = b.build([{"name": "alpha"}], "a.py")
    second = b.build([{"name": "beta"}], "b.py")
    first_id = first["tree"]["children"][0]["id"]
    assert second["index"]["alpha"] == [first_id]
    assert first_id not in {c["id"] for c in second["tree"]["children"]}
    assert len(b.node_map) == 4


@pytest.mark.parametrize(
    "chunk, message",
    [
        ({"content": 5}, "Argument 'content' has incorrect type (expected str, got int)"),
        ({"summary": 5}, "Argument 'content' has incorrect type (expected str, got int)"),
        ({"start_line": "4"}, "Argument 'line_number' has incorrect type (expected int, got str)"),
        ({"start_line": None}, "Argument 'line_number' has incorrect type (expected int, got NoneType)"),
        ({"end_line": "9"}, "Argument 'line_number' has incorrect type (expected int, got str)"),
        ({"keywords": [1]}, "Argument 'key' has incorrect type (expected str, got int)"),
        ({"name": ["n"]}, "Argument 'key' has incorrect type (expected str, got list)"),
        ({"keywords": None}, "'NoneType' object is not iterable"),
        ({"keywords": 3}, "'int' object is not iterable"),
        ({"start_line": math.nan}, "cannot convert float NaN to integer"),
        ({"start_line": math.inf}, "cannot convert float infinity to integer"),
        # which message wins when two fields are bad
        ({"content": 5, "start_line": "x"}, "Argument 'content' has incorrect type (expected str, got int)"),
        ({"summary": 5, "start_line": "x"}, "Argument 'line_number' has incorrect type (expected int, got str)"),
    ],
)
def test_error_form(chunk, message):
    assert build([chunk]) == {"error": message, "tree": None, "index": None}


def test_error_form_for_a_chunk_without_key_lookup():
    rec = build([7])
    assert list(rec) == ["error", "tree", "index"] and rec["tree"] is None
    assert rec["error"] == "'int' object has no attribute 'get'"


def test_a_failed_build_keeps_what_earlier_chunks_added():
    b = ContextTreeBuilder()
    rec = b.build([{"name": "ok"}, {"name": "half", "keywords": None}])
    assert "error" in rec
    assert list(b.bst.to_dict()) == ["ok"]
    assert len(b.node_map) == 3  # start node, both chunk nodes


def test_chunks_may_be_any_mapping_with_get():
    class Record:
        def get(self, key, default=None):
            return {"name": "n", "start_line": 2}.get(key, default)

    rec = build([Record()])
    assert rec["tree"]["children"][0]["line"] == 2 and list(rec["index"]) == ["n"]


def test_interruptions_pass_through():
    class Interrupting(dict):
        def get(self, key, default=None):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        build([Interrupting()])


@pytest.mark.parametrize(
    "args, message",
    [
        (((),), "Argument 'chunks' has incorrect type (expected list, got tuple)"),
        (([], None), "Argument 'file_path' has incorrect type (expected str, got NoneType)"),
        (([], b"x"), "Argument 'file_path' has incorrect type (expected str, got bytes)"),
    ],
)
def test_argument_kinds_raise(args, message):
    with pytest.raises(TypeError) as e:
        ContextTreeBuilder().build(*args)
    assert str(e.value) == message


def test_keyword_call():
    rec = ContextTreeBuilder().build(chunks=[], file_path="k.py")
    assert rec["tree"]["content"] == "File: k.py"


# --- cutting content ---------------------------------------------------------------------------

L600, L500 = "x" * 600, "y" * 500
DOC = '    """Doc."""  '


@pytest.mark.parametrize(
    "content, expected",
    [
        ("", ""),
        ("   \t ", ""),
        (L600, "x" * 500),  # one line: cut, no "..."
        (L600 + "\nsecond", "x" * 500 + "..."),
        (L500 + "\nsecond", L500),
        ("def f():\n" + DOC + "\n    pass", 'def f(): """Doc."""'),
        ("\nsecond", ""),
        ("\n" + DOC, ' """Doc."""'),
        ("  a  \r\nb", "a"),
        ("a\x1cb", "a"),  # every boundary of the host's splitlines
        ("a\u2028" + DOC, 'a """Doc."""'),
        ("a\x85b", "a"),
        ("a\x0b" + DOC, 'a """Doc."""'),
        ("\u3000a\u00a0\nb", "a"),  # Unicode white space is trimmed
        ("a\n" + DOC + "\n" + DOC, 'a """Doc."""'),  # only the second line counts
        ("a\nb\n" + DOC, "a"),
    ],
)
def test_truncate_content(content, expected):
    assert ContextTreeBuilder()._truncate_content(content) == expected


@pytest.mark.parametrize("length", [499, 500, 501])
@pytest.mark.parametrize("second_line", ["", "\nnext"])
def test_build_cuts_content_as_truncate_content_does_by_default(length, second_line):
    # A chunk without a summary stands in its node cut to 500 characters: one line is cut bare,
    # a longer text of more lines gets "..." after the cut.
    content = "c" * length + second_line
    shown = build([{"content": content}])["tree"]["children"][0]["content"]
    expected = "c" * min(length, 500) + ("..." if second_line and length > 500 else "")
    assert shown == expected == ContextTreeBuilder()._truncate_content(content)


@pytest.mark.parametrize(
    "content, max_length, expected",
    [
        ("abcdef", 3, "abc"),
        ("abcdef", 2.7, "ab"),
        ("abcdef", True, "a"),
        ("abcdef", -2, "abcd"),
        ("abc\nd", -1, "ab..."),  # a negative length always adds "..." on more lines
        ("abc\nd", 0, "..."),
        ("\U0001f600\U0001f600\U0001f600", 2, "\U0001f600\U0001f600"),  # code points, not bytes
    ],
)
def test_truncate_content_lengths(content, max_length, expected):
    assert ContextTreeBuilder()._truncate_content(content, max_length=max_length) == expected


@pytest.mark.parametrize(
    "args, message",
    [
        ((None,), "Argument 'content' has incorrect type (expected str, got NoneType)"),
        (("a", "5"), "Argument 'max_length' has incorrect type (expected int, got str)"),
        (("a", None), "Argument 'max_length' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_truncate_content_argument_kinds(args, message):
    with pytest.raises(TypeError) as e:
        ContextTreeBuilder()._truncate_content(*args)
    assert str(e.value) == message


def test_help_texts():
    assert codeoutline.__doc__ == (
        "\nCairn Coding - Code Flow Logic & Indexing\n\n"
        "Generates a structured Code Flow Tree (Start, Input, Processing, Decision, Iteration, "
        "Output, End)\nand a BST-based Symbol Index for efficient O(log n) retrieval.\n"
    )
    assert ContextTreeBuilder.__doc__ == (
        "\n    Builds a Code Flow Tree and BST Index from pre-chunked data.\n    "
    )
    assert ContextTreeBuilder.build.__doc__ == (
        "\n        Build the Code Flow structure and Index from chunks."
        "\n        Returns a dict with 'tree' and 'index'.\n        "
    )
    assert ContextTreeBuilder._truncate_content.__doc__ == "Keep content concise but informative."
