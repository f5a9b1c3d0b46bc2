"""The analyses read the store's own parsed list where the store is the package's: whatever a caller
then does to an answer (every list and dict in it changed) reaches neither the store's list nor the
next answer, also where the stored records hold lists and dicts where texts and numbers belong."""
import copy

import pytest

from analysis_support import AGENT, chunk, put_contexts
from scrambling import scramble

ODD = {"odd": ["kept"]}  # a stored value of a kind the chunker never writes


def contexts():
    own = [chunk("f", start_line=[1], calls=[{"target": "b.g", "line": [3], "signature": ODD}],
                 parameters=[{"name": "x"}], content="def f(x):\n    return 1\n"),
           chunk("unused", start_line=ODD)]
    other = [chunk("g", calls=[{"target": "a.f", "line": ODD}])]
    return [{"file_path": "src/a.py", "chunks": own, "external_imports": ["numpy"]},
            {"file_path": "src/b.py", "chunks": other}]


@pytest.mark.parametrize("analysis", [
    lambda f: f.usage_analysis(AGENT, "src/a.py"),
    lambda f: f.dependency_graph(AGENT, ["src/a.py", "src/b.py"], 2),
    lambda f: f.circular_dependency_check(AGENT),
], ids=["usage", "dependency graph", "cycles"])
def test_a_changed_answer_changes_nothing_the_store_keeps(facade, analysis):
    put_contexts(facade, contexts())
    first = analysis(facade)
    kept = copy.deepcopy(first)
    scramble(first)
    assert analysis(facade) == kept
    assert facade.store._load_agent_data(AGENT, "file_contexts") == contexts()
