"""The vector self-check: its transcript, its failure handling and the clean-up question, against
scripted stores, then end to end against the local store and the loopback embedding service."""
import builtins
import importlib.util
import os
import pathlib
import sys

import pytest

RULE = "=" * 60
DATA = ".cairn_test_data"


@pytest.fixture(scope="module")
def trial():
    saved = list(sys.path)
    import tollmark_mcp.cairn.embedtrial as module

    sys.path[:] = saved  # loading put the package folder first; keep this process's path as it was
    return module


class ScriptedStore:
    """Stands in for the memory store: answers searches from tables keyed by query (a callable
    is called, an exception instance is raised)."""

    def __init__(self, keyword=None, hybrid=None, stats=None, on_add=None):
        self.keyword, self.hybrid, self.stats, self.on_add = keyword or {}, hybrid or {}, stats, on_add
        self.added = []

    def __call__(self, root_path, enable_vectors):
        self.root_path, self.enable_vectors = root_path, enable_vectors
        os.makedirs(root_path, exist_ok=True)
        return self

    @staticmethod
    def _answer(value):
        if isinstance(value, BaseException):
            raise value
        return value() if callable(value) else value

    def add_memory(self, **kwargs):
        self.added.append(kwargs)
        if self.on_add:
            self._answer(self.on_add)
        return f"{len(self.added)}234567890-rest"

    def search_memory(self, agent_id, query, top_k):
        assert (agent_id, top_k) == ("test-vector-agent", 3)
        return self._answer(self.keyword.get(query, []))

    def hybrid_search_memory(self, agent_id, query, top_k):
        assert (agent_id, top_k) == ("test-vector-agent", 3)
        return self._answer(self.hybrid.get(query, []))

    def get_vector_stats(self, agent_id):
        return self._answer(self.stats)


@pytest.fixture
def run(trial, monkeypatch, tmp_path, capsys):
    """run(store, answer="n"): main() against the scripted store; returns (stdout, stderr, prompts)."""
    monkeypatch.chdir(tmp_path)

    def go(store, answer="n"):
        prompts = []

        def fake_input(prompt=""):
            prompts.append(prompt)
            if isinstance(answer, BaseException):
                raise answer
            return answer

        monkeypatch.setattr(trial, "LocalMemoryStore", store)
        monkeypatch.setattr(builtins, "input", fake_input)
        try:
            trial.main()
        finally:
            captured = capsys.readouterr()
            go.out, go.err, go.prompts = captured.out, captured.err, prompts
        return captured.out, captured.err, prompts

    return go


def banner(title):
    return ["", RULE, title, RULE]


TEST1 = [*banner("  Cairn Local - Vector Storage Engine Tests"), *banner("Test 1: Memory Store with Vector Search"),
         "✓ Memory store created", "  Root path: ./.cairn_test_data", "  Vectors enabled: True", "",
         "  Adding 5 test memories...",
         "  ✓ Added: 12345678... - personal information", "  ✓ Added: 22345678... - technical preferences",
         "  ✓ Added: 32345678... - personal preferences", "  ✓ Added: 42345678... - employment",
         "  ✓ Added: 52345678... - UI preferences"]
CLOSING = ["", "[Note: Test data is in .cairn_test_data/]"]


def test_a_full_run_transcript(run):
    store = ScriptedStore(
        keyword={
            "Python programming": [{"lossless_restatement": "x" * 60, "score": 0.98765}, {"score": 1}],
            "What is Marlo's favorite color?": [],
            "dark mode preferences": None,
            "Where does Marlo work?": lambda: iter([{"lossless_restatement": "short", "score": True}]),
        },
        hybrid={
            "user's programming language preference": [
                {"lossless_restatement": "a", "hybrid_score": 0.5, "semantic_score": 0.25, "keyword_score": 1}],
            "personal details about the user": [
                {"lossless_restatement": "b", "hybrid_score": 0, "score": 0.3335}, {"lossless_restatement": "c"}],
            "what theme does the user like": ValueError("no vectors"),
            "employment information": [{"lossless_restatement": "d", "hybrid_score": 0.1}, "not a record"],
        },
        stats={"agent_id": "test-vector-agent", "n": [1, "two"]},
    )
    out, err, prompts = run(store)
    assert out.split("\n") == [
        *TEST1,
        *banner("Test 2: Keyword Search"),
        "", "  Query: 'Python programming'", f"    1. [0.988] {'x' * 50}...", "    2. [1.000] ...",
        "", "  Query: 'What is Marlo's favorite color?'", "    No results found",
        "", "  Query: 'dark mode preferences'", "    No results found",
        "", "  Query: 'Where does Marlo work?'", "    1. [1.000] short...",
        *banner("Test 3: Hybrid Search (Semantic + Keyword)"),
        "", "  Query: 'user's programming language preference'", "    1. [H:0.500 S:0.250 K:1.000] a...",
        "", "  Query: 'personal details about the user'", f"    1. [score:{format(0.3335, '.3f')}] b... (keyword fallback)",
        "    2. [score:0.000] c... (keyword fallback)",
        "", "  Query: 'what theme does the user like'", "    Error: no vectors",
        "    (Hybrid search may require numpy and a working embedding API)",
        "", "  Query: 'employment information'", "    1. [H:0.100 S:0.000 K:0.000] d...",
        "    Error: 'str' object has no attribute 'get'",
        "    (Hybrid search may require numpy and a working embedding API)",
        *banner("Test 4: Vector Statistics"),
        "  Vector stats: {'agent_id': 'test-vector-agent', 'n': [1, 'two']}",
        "", RULE, "  All tests completed!", RULE,
        *CLOSING, "",
    ]
    assert err == "" and prompts == ["Clean up test data? (y/n): "]
    assert store.added[1] == {"agent_id": "test-vector-agent", "content": "User likes Python programming",
                              "lossless_restatement": "Marlo expressed that she enjoys programming in Python",
                              "keywords": ["Python", "programming", "preferences"], "topic": "technical preferences"}
    assert (store.root_path, store.enable_vectors) == ("./.cairn_test_data", True)


@pytest.mark.parametrize("answer, message, last_error_line", [
    (RuntimeError("index broken"), "index broken", "RuntimeError: index broken"),
    # raised while the result is printed, with no host frame below the checks
    ([{"score": "high"}], "Unknown format code 'f' for object of type 'str'",
     "ValueError: Unknown format code 'f' for object of type 'str'"),
    ([{"lossless_restatement": 7}], "'int' object is not subscriptable",
     "TypeError: 'int' object is not subscriptable"),
])
def test_a_failed_keyword_search_ends_the_run_but_still_asks(run, answer, message, last_error_line):
    out, err, prompts = run(ScriptedStore(keyword={"Python programming": answer}))
    lines = out.split("\n")
    assert lines[-6] == "  Query: 'Python programming'"
    assert lines[-4:] == [f"✗ Test failed with error: {message}", *CLOSING, ""]
    assert "Test 3" not in out and "All tests completed!" not in out
    assert err.endswith(last_error_line + "\n")
    if isinstance(answer, BaseException):
        assert err.startswith("Traceback (most recent call last):")
    assert prompts == ["Clean up test data? (y/n): "]


def test_a_failing_stats_request_is_reported_and_the_run_completes(run):
    out, _, _ = run(ScriptedStore(stats=KeyError("agent")))
    assert "  Error getting stats: 'agent'\n\n" + RULE + "\n  All tests completed!" in out


@pytest.mark.parametrize("answer, removed", [("y", True), (" Y \t", True), ("yes", False), ("n", False), ("", False)])
def test_the_clean_up_answer(run, tmp_path, answer, removed):
    out, _, _ = run(ScriptedStore(), answer)
    assert (tmp_path / DATA).exists() is not removed
    assert out.endswith("\n✓ Test data cleaned up\n") is removed


def test_an_interrupt_still_asks_the_question_and_then_ends_the_run(run, tmp_path):
    with pytest.raises(KeyboardInterrupt):
        run(ScriptedStore(on_add=KeyboardInterrupt()), "y")
    assert run.prompts == ["Clean up test data? (y/n): "]
    assert not (tmp_path / DATA).exists() and "Test failed" not in run.out


def test_end_of_input_at_the_question_ends_the_run_with_it(run, tmp_path):
    with pytest.raises(EOFError):
        run(ScriptedStore(), EOFError())
    assert (tmp_path / DATA).exists()


def test_clean_up_without_test_data_prints_nothing(trial, monkeypatch, tmp_path, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "elsewhere").mkdir()
    trial.cleanup_test_data()
    assert capsys.readouterr().out == "" and (tmp_path / "elsewhere").exists()


def test_the_module_surface(trial):
    assert trial.TEST_AGENT_ID == "test-vector-agent"
    assert trial.cairn_path == pathlib.Path(trial.__file__).parent.absolute()
    assert [trial.test_memory_store_with_vectors.__doc__, trial.test_keyword_search.__doc__,
            trial.test_hybrid_search.__doc__, trial.test_vector_stats.__doc__, trial.cleanup_test_data.__doc__] == [
        "Test the memory store with vector search capabilities.", "Test keyword-based search.",
        "Test hybrid search combining semantic and keyword.", "Test vector statistics.", "Clean up test data."]
    with pytest.raises(TypeError, match="test_vector_stats"):
        trial.test_vector_stats()
    trial.test_vector_stats(store=ScriptedStore(stats="fine"))


# ---- in a fresh interpreter -------------------------------------------------------------------

SHOW_PATH = """
import sys
before = list(sys.path)
import tollmark_mcp.cairn.embedtrial as t
parent = str(t.cairn_path.parent)
print(sys.path == before, sys.path[0] == parent, sys.path.count(parent))
"""


def test_loading_puts_the_package_folder_first_unless_it_is_on_the_path(run_python, tmp_path, package_root):
    fresh = run_python(SHOW_PATH, cwd=tmp_path)
    present = run_python(SHOW_PATH, cwd=tmp_path, path_last=[package_root / "tollmark_mcp"])
    assert (fresh.stdout, present.stdout) == ("False True 1\n", "True False 1\n"), fresh.stderr + present.stderr


def test_loading_without_the_store_fails_before_printing(run_python, tmp_path):
    out = run_python("import sys; sys.modules['cairn'] = None\nimport tollmark_mcp.cairn.embedtrial", cwd=tmp_path)
    assert out.returncode != 0 and out.stdout == ""
    assert out.stderr.splitlines()[-1] == "ModuleNotFoundError: import of cairn halted; None in sys.modules"


def test_the_console_command_runs_the_main_branch_even_after_an_import(run_python, tmp_path):
    out = run_python("""
        import tollmark_mcp.cairn.embedtrial   # an ordinary load runs nothing
        import cairn

        class Store:
            def __init__(self, root_path, enable_vectors):
                self.root_path, self.enable_vectors = root_path, enable_vectors
            def add_memory(self, **kw): return "abcdefgh-1"
            def search_memory(self, *a, **k): return []
            def hybrid_search_memory(self, *a, **k): return []
            def get_vector_stats(self, agent_id): return {}

        cairn.LocalMemoryStore = Store
        print("LOADED")
        from tollmark_mcp.cairn._console import embedtrial
        embedtrial()
    """, cwd=tmp_path, stdin="n\n")
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("LOADED\n\n" + RULE + "\n  Cairn Local")
    assert out.stdout.endswith("  All tests completed!\n" + RULE + "\n" + "\n".join(CLOSING) + "\n"
                               "Clean up test data? (y/n): ")


def _vault_available():
    return importlib.util.find_spec("tollmark_mcp.cairn.embedvault") is not None


@pytest.fixture(scope="module")
def embedding_service(tmp_path_factory):
    host = pathlib.Path(__file__).resolve().parents[2] / "host"
    sys.path.append(str(host))
    try:
        from embedding_service import EmbeddingService
    finally:
        sys.path.remove(str(host))
    with EmbeddingService(dimension=16) as svc:
        yield svc, svc.ca_pem(tmp_path_factory.mktemp("ca") / "ca.pem")


@pytest.mark.skipif(not _vault_available(), reason="the memory vector vault is not built")
def test_end_to_end_against_the_local_store_and_the_loopback_service(run_python, tmp_path, embedding_service):
    svc, ca = embedding_service
    env = {"REMOTE_EMBEDDING_URL": svc.rest_url, "SSL_CERT_FILE": ca, "REMOTE_EMBEDDING_DIMENSION": "16"}
    for name in ("EMBEDDING_API_URL", "TOLLMARK_API_URL", "EMBEDDING_API_KEY", "TOLLMARK_API_KEY", "HF_TOKEN"):
        env[name] = ""
    command = "from tollmark_mcp.cairn._console import embedtrial\nembedtrial()"
    kept = run_python(command, cwd=tmp_path, stdin="n\n", env=env)
    assert kept.returncode == 0, kept.stderr
    out = kept.stdout
    assert f"  Root path: {tmp_path / DATA}\n  Vectors enabled: True\n" in out
    assert out.count("  ✓ Added: ") == 5 and "Test failed" not in out and "Error" not in out
    hybrid = out.split("Test 3")[1].split("Test 4")[0]
    assert hybrid.count("[H:") >= 4
    assert "'vector_count': 5" in out and "All tests completed!" in out
    assert (tmp_path / DATA / "agents" / "test-vector-agent" / "vectors.json").is_file()

    removed = run_python(command, cwd=tmp_path, stdin="y\n", env=env)
    assert removed.returncode == 0, removed.stderr
    assert removed.stdout.endswith("\n✓ Test data cleaned up\n") and not (tmp_path / DATA).exists()
