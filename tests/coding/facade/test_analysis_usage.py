"""Usage analysis: defined, externally used and unused functions, unused parameters."""

import re

import pytest

from analysis_support import AGENT, FakeStore, chunk, put_contexts

UTILS = "src/utils.py"


def analyse(facade, own_chunks, others=(), path=UTILS):
    contexts = [{"file_path": UTILS, "chunks": own_chunks}]
    contexts += [{"file_path": f"other{i}.py", "chunks": [chunk("caller", calls=calls)]}
                 for i, calls in enumerate(others)]
    put_contexts(facade, contexts)
    return facade.usage_analysis(AGENT, path)


def calls(*targets):
    return [{"target": t, "line": 1} for t in targets]


@pytest.mark.parametrize("path", ["src/missing.py", "./src//nothing.py"])
def test_file_not_indexed_names_the_path_as_given(facade, path):
    assert analyse(facade, [], path=path) == {"status": "error", "message": "File not indexed: " + path}


def test_agent_without_data_is_not_indexed_and_gets_its_folder(facade, tmp_path):
    assert facade.usage_analysis("nobody", "a.py")["status"] == "error"
    assert (tmp_path / ".cairn_coding" / "agents" / "nobody").is_dir()


def test_report_of_a_module(facade):
    own = [
        chunk("load", start_line=1),
        chunk("Cache", type="class", start_line=5),
        chunk("Cache.get", type="method", start_line=7),
        chunk("flush", start_line=12, calls=calls("flush")),
        chunk("Parser.parse", type="method", start_line=20),
        chunk("Parser.run", type="method", start_line=25, calls=calls("self.parse", "Parser.run")),
        chunk("lonely", start_line=30),
    ]
    answer = analyse(facade, own, others=[calls("utils.load", "utils.load", "utils.Cache.get"),
                                          calls("pkg.utils.flush", "utilsx.lonely", "utils")])
    defined = [{"name": c["name"], "line": c["start_line"]} for c in own if c["type"] != "class"]
    assert list(answer) == ["functions_defined", "functions_used_externally", "functions_unused",
                            "parameters_unused"]
    assert answer["functions_defined"] == defined
    assert answer["functions_used_externally"] == ["load", "get", "utils"]
    # Parser.run is called only by its recorded name, which the short-name test does not match.
    assert answer["functions_unused"] == [{"name": "Parser.run", "line": 25}, {"name": "lonely", "line": 30}]
    assert answer["parameters_unused"] == []


def test_calls_from_the_file_itself_never_count_as_external(facade):
    put_contexts(facade, [
        {"file_path": UTILS, "chunks": [chunk("load")]},
        {"file_path": "src/./utils.py", "chunks": [chunk("c", calls=calls("utils.load"))]},
    ])
    answer = facade.usage_analysis(AGENT, "src/./utils.py")
    assert answer["functions_used_externally"] == []
    assert answer["functions_unused"] == [{"name": "load", "line": 1}]


def test_chunks_of_other_types_give_empty_lists(facade):
    own = [chunk(n, type=t) for n, t in [("A", "class"), ("b", "block"), ("m", "module"), ("i", "import")]]
    answer = analyse(facade, own, others=[calls("utils.A")])
    assert answer == {"functions_defined": [], "functions_used_externally": ["A"],
                      "functions_unused": [], "parameters_unused": []}


def test_function_without_start_line_or_name(facade):
    record = {"name": "f", "type": "function", "content": "def f(a): pass", "parameters": [{"name": "a"}]}
    answer = analyse(facade, [record])
    assert answer["functions_defined"] == [{"name": "f", "line": None}]
    assert answer["parameters_unused"] == []  # the body is the whole content
    with pytest.raises(TypeError):
        analyse(facade, [{"type": "function"}])


def params(*names):
    return [{"name": n} for n in names]


@pytest.mark.parametrize("content, names, unused", [
    ("line:3 def f(self, cls, Self, CLS):\nline:4   pass\n", ["self", "cls", "Self", "CLS"], []),
    ("line:3 def f(Path):\nline:4   return 1\n", ["Path"], ["path"]),
    ("line:3 def f(x):\nline:4   return max(y) + x_1\n", ["x"], ["x"]),
    ("line:3 def f(x):\nline:4   return x + 1\n", ["x"], []),
    # no markers: the signature is part of the body
    ("def f(a, b):\n    pass\n", ["a", "b"], []),
    # a start marker without the next line's marker: the body is empty
    ("line:3 def f(a, self): return a\n", ["a", "self"], ["a"]),
    ("line:3 def f(line):\nline:4   return 0\n", ["line"], []),
    # the start marker is found anywhere, also in a comment
    ("def f(a):  # line:3 here\nline:4   pass\n", ["a"], ["a"]),
    # line:30 is not the marker of line 3, so there is no start marker and the whole text is the body
    ("line:30 def f(a):\nline:4   pass\n", ["a"], []),
    ("line:3 def f(a.b):\nline:4   return axb\n", ["a.b"], ["a.b"]),
    ("line:3 def f(*args, **kw):\nline:4   return g(*args)\n", ["*args", "**kw"], ["*args", "**kw"]),
])
def test_unused_parameters(facade, content, names, unused):
    own = [chunk("f", start_line=3, content=content, parameters=params(*names))]
    answer = analyse(facade, own)
    assert answer["parameters_unused"] == [{"function": "f", "param": p, "line": 3} for p in unused]


@pytest.mark.parametrize("name", ["*args", "", "a+b", "x|y", "(", "ü", "x" * 40])
def test_parameter_names_are_literal_whole_words(facade, name):
    body = f"line:4   return {name} and ({name}) + foo{name}bar\n"
    own = [chunk("f", start_line=3, content="line:3 def f():\n" + body, parameters=params(name))]
    found = re.search(r"\b" + re.escape(name.lower()) + r"\b", body.lower()) is not None
    unused = analyse(facade, own)["parameters_unused"]
    assert unused == ([] if found else [{"function": "f", "param": name.lower(), "line": 3}])


def test_one_load_and_argument_checks(facade):
    facade.store = FakeStore([{"file_path": "a.py", "chunks": []}])
    facade.usage_analysis(AGENT, "a.py")
    assert facade.store.calls == [("_load_agent_data", AGENT, "file_contexts")]
    for args, name in [((1, "a.py"), "agent_id"), ((AGENT, None), "file_path"), ((1, None), "agent_id")]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            facade.usage_analysis(*args)
    assert len(facade.store.calls) == 1
