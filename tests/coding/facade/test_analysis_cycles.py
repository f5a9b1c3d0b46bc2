"""Circular-dependency check: graph building, visit order, deep and dense graphs."""

import string

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from analysis_model import cycles_of as reference_cycles
from analysis_support import AGENT, FakeStore, import_graph_contexts, put_contexts


def check(facade, graph):
    put_contexts(facade, import_graph_contexts(graph))
    return facade.circular_dependency_check(AGENT)


@pytest.mark.parametrize("graph, cycles", [
    ({}, []),
    ({"a": ["b"], "b": ["a"]}, [["a", "b", "a"]]),
    ({"a": ["b"], "b": ["c"], "c": ["a"]}, [["a", "b", "c", "a"]]),
    ({"a": ["a.x"]}, [["a", "a"]]),
    ({"json": ["json"]}, [["json", "json"]]),
    # a back edge listed twice (a.x and a) records its cycle twice
    ({"a": ["b"], "b": ["a.x", "a"]}, [["a", "b", "a"], ["a", "b", "a"]]),
    # outside packages and relative imports are nodes, never keys
    ({"a": ["os", "os.path", ".utils"], "b": ["a"]}, []),
    # keys visited from an earlier root are not roots again
    ({"a": ["b"], "b": []}, []),
])
def test_cycles_found_in_search_order(facade, graph, cycles):
    answer = check(facade, graph)
    assert answer == {
        "has_circular_deps": bool(cycles),
        "cycles_found": cycles,
        "graph_type": "DCG" if cycles else "DAG",
        "module_count": len(graph),
    }
    assert list(answer) == ["has_circular_deps", "cycles_found", "graph_type", "module_count"]


def test_same_module_name_keeps_first_place_and_later_edges(facade):
    put_contexts(facade, [
        {"file_path": "x/utils.py", "chunks": [{"content": "import a"}]},
        {"file_path": "a.py", "chunks": [{"content": "import utils"}]},
        {"file_path": "y/utils.py", "chunks": [{"content": "import b"}]},
    ])
    answer = facade.circular_dependency_check(AGENT)
    # utils -> b (the later file), so no cycle through a; two keys.
    assert answer["module_count"] == 2
    assert answer["cycles_found"] == []


def test_agent_without_data_gets_empty_graph_and_folder(facade, tmp_path):
    assert facade.circular_dependency_check("newcomer")["module_count"] == 0
    assert (tmp_path / ".cairn_coding" / "agents" / "newcomer" / "file_contexts.json").exists()


def test_argument_kind_checked_before_the_store(facade):
    facade.store = FakeStore([])
    with pytest.raises(TypeError, match=r"Argument 'agent_id' has incorrect type \(expected str, got int\)"):
        facade.circular_dependency_check(5)
    assert facade.store.calls == []


def test_store_calls_one_load_then_one_lookup_per_file(facade):
    facade.store = FakeStore(import_graph_contexts({"a": ["b"], "b": []}))
    facade.circular_dependency_check(AGENT)
    assert facade.store.calls == [("_load_agent_data", AGENT, "file_contexts"),
                                  ("get_file_imports", AGENT, "pkg/a.py"),
                                  ("get_file_imports", AGENT, "pkg/b.py")]


@pytest.mark.parametrize("records, error", [([{"raw": "x"}], KeyError), ([{"module": None}], AttributeError)])
def test_import_record_without_text_module_raises(facade, records, error):
    class Store(FakeStore):
        def get_file_imports(self, agent_id, file_path):
            return records

    facade.store = Store([{"file_path": "a.py"}])
    with pytest.raises(error):
        facade.circular_dependency_check(AGENT)


def test_chain_of_ten_thousand_modules_closing_on_itself(facade):
    n = 10_000
    graph = {f"m{i}": [f"m{(i + 1) % n}"] for i in range(n)}
    facade.store = FakeStore(import_graph_contexts(graph))
    answer = facade.circular_dependency_check(AGENT)
    assert answer["cycles_found"] == [[f"m{i}" for i in range(n)] + ["m0"]]
    assert answer["module_count"] == n


def test_two_hundred_modules_all_importing_each_other(facade):
    names = [f"m{i}" for i in range(200)]
    graph = {name: [other for other in names if other != name] for name in names}
    facade.store = FakeStore(import_graph_contexts(graph))
    answer = facade.circular_dependency_check(AGENT)
    assert answer["cycles_found"] == reference_cycles(graph)


names = st.sampled_from(list(string.ascii_lowercase[:7]) + ["os", ".rel"])


# Each example replaces the facade's store, so sharing the function's facade is sound.
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.dictionaries(st.sampled_from(string.ascii_lowercase[:7]),
                       st.lists(st.tuples(names, st.sampled_from(["", ".x", ".y"])), max_size=5),
                       max_size=7))
def test_matches_the_recursive_search(facade, raw):
    graph = {k: list(dict.fromkeys(a + b for a, b in v)) for k, v in raw.items()}
    fac = facade
    fac.store = FakeStore(import_graph_contexts(graph))
    expected_graph = {k: [m.split(".")[0] for m in v] for k, v in graph.items()}
    expected = reference_cycles(expected_graph)
    answer = fac.circular_dependency_check(AGENT)
    assert answer["cycles_found"] == expected
    assert answer["module_count"] == len(graph)
