"""Dependency graph: imports, importers, calls both ways, packages, uncalled functions, depth."""

import pytest

from analysis_support import AGENT, FakeStore, chunk, put_contexts

TOO_MANY = {"status": "error", "message": "Too many file paths. Please limit to 10 files per call."}


def call(target, line=1, **more):
    return dict(target=target, line=line, **more)


CONTEXTS = [
    {"file_path": "src/utils.py", "external_imports": ["numpy", "requests", "numpy"], "chunks": [
        chunk("imports", type="module", start_line=1, content="import helpers\nfrom os.path import join\n"),
        chunk("load", start_line=3, calls=[call("helpers.read", 4, signature="read(p)")]),
        chunk("Cache.get", type="method", start_line=8, content="self.store.fetch (k)\nmyself.a.b(\nself.x.y.z("),
        chunk("Cache.put", type="method", start_line=12, calls=[call("self.get", 13)]),
        chunk("walk", start_line=15, calls=[call("walk", 16)]),
        chunk("Cache", type="class", start_line=7, content="self.store.save(x)"),
        chunk("lonely", start_line=20),
        chunk("spare", start_line=22),
    ]},
    {"file_path": "src/helpers.py", "chunks": [
        chunk("top", type="module", start_line=1, content="import shared\nimport utils\n"),
        chunk("read", start_line=3, calls=[call("utils.spare", 4), call("utils.spare", 5),
                                           call("utilsx.lonely", 6), call("pkg.utils.lonely", 7)]),
    ]},
    {"file_path": "src/shared.py", "chunks": [chunk("s", type="module", content="import json\n")]},
    {"file_path": "tools/cli.py", "chunks": [chunk("main", calls=[call("utils", 9), call("tools.load", 10)])]},
]


@pytest.fixture
def cached(facade):
    put_contexts(facade, CONTEXTS)
    return facade


def test_record_of_a_cached_file(cached):
    answer = cached.dependency_graph(AGENT, ["src/./utils.py"])
    assert list(answer) == ["status", "results"] and answer["status"] == "ok"
    record = answer["results"]["src/./utils.py"]
    assert list(record) == ["status", "file", "file_path", "imports", "imported_by", "calls_to", "called_by",
                            "external_packages", "unused_functions", "graph_summary"]
    assert record["file"] == "utils.py" and record["file_path"] == "src/utils.py"
    assert record["imports"] == ["helpers", "os.path"]
    assert record["imported_by"] == ["src/helpers.py"]
    assert record["calls_to"] == [
        {"target": "helpers.read", "from": "load", "line": 4, "signature": "read(p)",
         "parameters_passed": "", "return_used_as": ""},
        # synthesised from a method body without calls, each on the chunk's first line: a match may
        # start inside a word (myself), a chained call (self.x.y.z) gives none
        {"target": "store.fetch", "from": "Cache.get", "line": 8, "signature": "",
         "parameters_passed": "", "return_used_as": ""},
        {"target": "a.b", "from": "Cache.get", "line": 8, "signature": "",
         "parameters_passed": "", "return_used_as": ""},
        {"target": "self.get", "from": "Cache.put", "line": 13, "signature": "",
         "parameters_passed": "", "return_used_as": ""},
        {"target": "walk", "from": "walk", "line": 16, "signature": "",
         "parameters_passed": "", "return_used_as": ""},
    ]
    assert record["called_by"] == [
        {"caller": "read", "caller_file": "helpers.py", "line": 4},
        {"caller": "read", "caller_file": "helpers.py", "line": 5},
        {"caller": "main", "caller_file": "cli.py", "line": 9},
    ]
    assert record["external_packages"] == {"numpy": {"version": "unknown", "installed": True},
                                           "requests": {"version": "unknown", "installed": True}}
    # get: called as self.get; walk: calls itself; spare: utils.spare from another file
    assert record["unused_functions"] == [
        {"function": "load", "line": 3, "reason": "no_external_callers"},
        {"function": "Cache.put", "line": 12, "reason": "no_external_callers"},
        {"function": "lonely", "line": 20, "reason": "no_external_callers"},
    ]
    assert record["graph_summary"] == "utils.py depends on 2 modules and is used by 1 modules"


@pytest.mark.parametrize("depth", [1, 0, 1.9, True, -3])
def test_depth_one_or_less_gives_no_transitive_imports(cached, depth):
    assert "transitive_imports" not in cached.dependency_graph(AGENT, ["src/utils.py"], depth)["results"]["src/utils.py"]


def test_depth_two_follows_one_level(cached):
    records = [cached.dependency_graph(AGENT, ["src/utils.py"], depth=d)["results"]["src/utils.py"]
               for d in (2, 2.5, 7)]
    assert records[0] == records[1] == records[2]
    assert list(records[0])[-1] == "transitive_imports"
    # helpers resolves to src/helpers.py (whose imports include utils itself); os.path -> "path" does not resolve
    assert records[0]["transitive_imports"] == [{"via": "helpers", "module": "shared"},
                                                {"via": "helpers", "module": "utils"}]
    unresolved = cached.dependency_graph(AGENT, ["src/shared.py"], depth=2)["results"]["src/shared.py"]
    assert "transitive_imports" not in unresolved


def test_uncached_path_still_gets_importers_and_callers(cached):
    put_contexts(cached, CONTEXTS[1:])
    record = cached.dependency_graph(AGENT, ["src/utils.py"])["results"]["src/utils.py"]
    assert record["imports"] == [] and record["calls_to"] == [] and record["external_packages"] == {}
    assert record["unused_functions"] == []
    assert record["imported_by"] == ["src/helpers.py"]
    assert len(record["called_by"]) == 3
    assert record["graph_summary"].startswith("utils.py depends on 0 modules")


def test_results_keyed_by_the_path_as_given(cached):
    results = cached.dependency_graph(AGENT, ["src/utils.py", "src/shared.py", "src/./utils.py", "src/utils.py"])["results"]
    assert list(results) == ["src/utils.py", "src/shared.py", "src/./utils.py"]


def test_path_limit_and_empty_list(facade, tmp_path):
    facade.store = FakeStore([])
    assert facade.dependency_graph(AGENT, [f"f{i}.py" for i in range(11)]) == TOO_MANY
    assert facade.store.calls == []
    assert list(facade.dependency_graph(AGENT, [f"f{i}.py" for i in range(10)])["results"]) == [f"f{i}.py" for i in range(10)]
    facade.store = FakeStore([])
    assert facade.dependency_graph(AGENT, []) == {"status": "ok", "results": {}}
    assert facade.store.calls == [("_load_agent_data", AGENT, "file_contexts")]


def test_store_calls_in_order(facade):
    facade.store = FakeStore([{"file_path": "a.py", "chunks": [{"content": "import b\nimport c.d"}]},
                              {"file_path": "b.py", "chunks": [{"content": "import e"}]}])
    facade.dependency_graph(AGENT, ["./a.py"], 2)
    assert facade.store.calls == [("_load_agent_data", AGENT, "file_contexts"),
                                  ("get_file_imports", AGENT, "a.py"),
                                  ("find_importers", AGENT, "a"),
                                  ("get_file_imports", AGENT, "b.py")]


@pytest.mark.parametrize("args, name, kind", [
    ((1, []), "agent_id", "int"),
    ((AGENT, None), "file_paths", "NoneType"),
    ((AGENT, ("a.py",)), "file_paths", "tuple"),
    ((AGENT, [], "2"), "depth", "str"),
])
def test_argument_kinds(facade, args, name, kind):
    with pytest.raises(TypeError, match=fr"Argument '{name}' has incorrect type \(expected \w+, got {kind}\)"):
        facade.dependency_graph(*args)


@pytest.mark.parametrize("contexts, paths, error", [
    ([{"file_path": "b.py", "chunks": [{"calls": None}]}], ["a.py"], TypeError),
    ([{"file_path": "b.py", "chunks": [{"calls": [{"target": None}]}]}], ["a.py"], AttributeError),
    ([], [3], TypeError),
])
def test_malformed_data_fails_whole(facade, contexts, paths, error):
    facade.store = FakeStore(contexts)
    with pytest.raises(error):
        facade.dependency_graph(AGENT, paths)
