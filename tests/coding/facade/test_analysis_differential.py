"""The native analysis operations against the plain-Python model, on random cached data."""

import json

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import analysis_model as model
from analysis_support import AGENT, put_contexts

PATHS = ["src/a.py", "src/./b.py", "x/utils.py", "y/utils.py", "utils", ".env", "src/c.tar.py", ""]
NAMES = ["f", "g", "Cls.f", "Cls.g", "utils", "load", "a.b.c"]
TARGETS = ["f", "g", "self.f", "self.x.g", "utils.f", "utils.Cls.g", "utils", "utilsx.f", "pkg.utils.f",
           "Cls.f", "a.load", "b", "c.f", "load"]
CONTENT = ["import a", "from b.c import x", "import utils", "self.s.f (", "myself.t.g(", "self.a.b.c(",
           "line:1 ", "line:2\t", "line:10 ", "x + 1", "y", "max(line)", "A.B", "axb", "\u00fc"]
PARAMS = ["x", "y", "self", "Cls", "line", "a.b", "*args", "", "\u00fc"]

keys = st.fixed_dictionaries({}, optional={
    "type": st.sampled_from(["function", "method", "class", "module"]),
    "name": st.sampled_from(NAMES),
    "start_line": st.sampled_from([None, 1, 2, 3]),
    "content": st.lists(st.sampled_from(CONTENT), max_size=5).map("\n".join),
    "calls": st.lists(st.fixed_dictionaries({"target": st.sampled_from(TARGETS)},
                                            optional={"line": st.integers(0, 9)}), max_size=4),
    "parameters": st.lists(st.sampled_from(PARAMS).map(lambda n: {"name": n}), max_size=3),
})
contexts = st.lists(st.fixed_dictionaries(
    {"chunks": st.lists(keys, max_size=4)},
    optional={"file_path": st.sampled_from(PATHS),
              "external_imports": st.lists(st.sampled_from(["numpy", "os", "json"]), max_size=3)}),
    max_size=6)

SETTINGS = settings(max_examples=200, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])


def both(facade, cached, ours, plain):
    """Stores the contexts, then answers (ours, the model's), or the exception kinds when the model raises."""
    put_contexts(facade, cached)
    stored = json.loads(json.dumps(cached))
    try:
        expected = plain(model.PlainStore(lambda: json.loads(json.dumps(stored))))
    except (TypeError, AttributeError, KeyError) as e:
        with pytest.raises(type(e)):
            ours()
        return None, None
    answer = ours()
    # json text keeps key order, which == on dicts does not compare
    assert json.dumps(answer) == json.dumps(expected)
    return answer, expected


@SETTINGS
@given(cached=contexts, path=st.sampled_from(PATHS))
def test_usage_analysis_matches_the_model(facade, cached, path):
    ours, expected = both(facade, cached, lambda: facade.usage_analysis(AGENT, path),
                          lambda store: model.usage(store, path))
    assert ours == expected


@SETTINGS
@given(cached=contexts, paths=st.lists(st.sampled_from(PATHS), max_size=4), depth=st.sampled_from([1, 2]))
def test_dependency_graph_matches_the_model(facade, cached, paths, depth):
    ours, expected = both(facade, cached, lambda: facade.dependency_graph(AGENT, paths, depth),
                          lambda store: model.dependency_graph(store, paths, depth))
    assert ours == expected


@SETTINGS
@given(cached=contexts)
def test_cycle_check_matches_the_model(facade, cached):
    ours, expected = both(facade, cached, lambda: facade.circular_dependency_check(AGENT), model.cycles)
    assert ours == expected
