"""Context summaries: re-index on miss or stale, the three forms, failures."""

import pytest

from analysis_support import AGENT, chunk, put_contexts


class StoringBuilder:
    """A memory builder that stores the file context only (no vectors), counting its calls."""

    def __init__(self, store, answer=None):
        self.store, self.answer, self.paths = store, answer, []

    def process_file_chunks(self, agent_id, file_path, chunks, language):
        self.paths.append(file_path)
        if self.answer is not None:
            return self.answer
        return self.store.store_file_chunks(agent_id, file_path, chunks, language)


@pytest.fixture
def built(facade):
    facade.builder = StoringBuilder(facade.store)
    return facade


def write(tmp_path, name, text):
    path = tmp_path / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return name


SOURCE = "import os\n\n\ndef alpha(x):\n    return x\n\n\nclass Beta:\n    pass\n"


def test_first_call_indexes_and_summarises(built, tmp_path):
    write(tmp_path, "pkg/mod.py", SOURCE)
    answer = built.summarize_context(AGENT, "pkg/./mod.py", "normal")
    assert built.builder.paths == ["pkg/mod.py"]
    assert answer["status"] == "ok" and answer["verbosity"] == "normal" and answer["freshness"] == "fresh"
    assert list(answer) == ["status", "verbosity", "file", "language", "code_flow", "freshness"]
    assert answer["file"] == "mod.py" and answer["language"] == "python"
    assert answer["code_flow"]


def test_stale_context_is_reindexed_fresh_one_is_not(built, tmp_path):
    write(tmp_path, "m.py", SOURCE)
    built.summarize_context(AGENT, "m.py")
    built.summarize_context(AGENT, "m.py")
    assert built.builder.paths == ["m.py"]
    write(tmp_path, "m.py", SOURCE + "\n\ndef gamma():\n    pass\n")
    assert "gamma" in built.summarize_context(AGENT, "m.py")["summary"]
    assert built.builder.paths == ["m.py", "m.py"]


def test_failed_reindex_keeps_the_stale_context(built, tmp_path):
    write(tmp_path, "m.py", SOURCE)
    built.summarize_context(AGENT, "m.py")
    write(tmp_path, "m.py", SOURCE + "# changed\n")
    built.builder.answer = {"status": "error", "message": "no"}
    answer = built.summarize_context(AGENT, "m.py", "normal")
    assert answer["freshness"] == "stale" and answer["status"] == "ok"
    write(tmp_path, "new.py", SOURCE)
    assert built.summarize_context(AGENT, "new.py") == {
        "status": "error", "message": "Could not retrieve context: new.py"}


def test_deleted_file_is_summarised_from_cache(built, tmp_path):
    write(tmp_path, "gone.py", SOURCE)
    built.summarize_context(AGENT, "gone.py")
    (tmp_path / "gone.py").unlink()
    answer = built.summarize_context(AGENT, "gone.py", "normal")
    assert answer["freshness"] == "missing"
    assert built.builder.paths == ["gone.py"]


def test_folder_path_is_reindexed_and_still_missing(built, tmp_path):
    (tmp_path / "pkg").mkdir()
    assert built.summarize_context(AGENT, "pkg/") == {
        "status": "error", "message": "Could not retrieve context: pkg"}
    assert built.builder.paths == []  # the cut failed before the builder was reached


def test_no_context_and_no_file(built):
    assert built.summarize_context(AGENT, "a/../nowhere.py") == {
        "status": "error", "message": "Could not retrieve context: nowhere.py"}
    assert built.builder.paths == []


def test_context_removed_between_lookup_and_load(facade):
    class Store:
        def retrieve_file_context(self, agent_id, path):
            return {"status": "cache_hit", "freshness": "fresh"}

        def _load_agent_data(self, agent_id, data_type):
            return [{"file_path": "other.py"}]

    facade.store = Store()
    assert facade.summarize_context(AGENT, "x.py") == {
        "status": "error", "message": "Context not found in store: x.py"}


def cached_summary(facade, chunks, verbosity="brief", **context):
    put_contexts(facade, [dict({"file_path": "app", "chunks": chunks}, **context)])
    return facade.summarize_context(AGENT, "app", verbosity)


@pytest.mark.parametrize("chunks, language, summary", [
    ([chunk("a"), chunk("b"), chunk("c"), chunk("z", type="block")], "lang",
     "app (lang): 4 chunks \u2014 3 functions, 1 blocks. Key: a, b, c"),
    ([], "lang", "app (lang): 0 chunks \u2014 . Key: "),
    ([chunk(f"f{i}") for i in range(11)], "py",
     "app (py): 11 chunks \u2014 11 functions. Key: " + ", ".join(f"f{i}" for i in range(8))),
    ([chunk("", type="class"), chunk("K", type="class"), chunk("m", type="method"), {"name": "n"}], None,
     "app (None): 4 chunks \u2014 2 classs, 1 methods, 1 blocks. Key: K"),
    ([chunk("a", type=3)], 1.5, "app (1.5): 1 chunks \u2014 1 3s. Key: "),
])
def test_brief_summary_text(facade, chunks, language, summary):
    answer = cached_summary(facade, chunks, language=language)
    assert answer == {"status": "ok", "verbosity": "brief", "file": "app", "language": language,
                      "summary": summary}
    assert list(answer) == ["status", "verbosity", "file", "language", "summary"]


def test_missing_language_reads_unknown(facade):
    answer = cached_summary(facade, [])
    assert answer["language"] == "unknown" and answer["summary"].startswith("app (unknown): ")


def test_detailed_form(facade):
    stored = [dict(chunk("a", content="x", summary="does a", keywords=["k"]), extra=1), {"name": "bare"}]
    answer = cached_summary(facade, stored, "detailed", language="py")
    assert answer == {"status": "ok", "verbosity": "detailed", "file": "app", "language": "py", "chunks": [
        {"name": "a", "type": "function", "content": "x", "summary": "does a", "keywords": ["k"]},
        {"name": "bare", "type": "", "content": "", "summary": "", "keywords": []},
    ], "total_chunks": 2}
    assert list(answer) == ["status", "verbosity", "file", "language", "chunks", "total_chunks"]
    assert [list(c) for c in answer["chunks"]] == [["name", "type", "content", "summary", "keywords"]] * 2


@pytest.mark.parametrize("verbosity", ["normal", "Brief", "DETAILED", "", "other"])
def test_other_verbosities_answer_the_normal_form(facade, verbosity):
    answer = cached_summary(facade, [], verbosity)
    assert answer["verbosity"] == "normal" and answer["freshness"] == "missing" and answer["code_flow"] == {}


def test_key_name_that_is_not_text_raises(facade):
    with pytest.raises(TypeError):
        cached_summary(facade, [chunk(5)])


@pytest.mark.parametrize("args, name", [((1, "a"), "agent_id"), ((AGENT, None), "file_path"),
                                        ((AGENT, "a", 2), "verbosity"),
                                        # several wrong: the first in parameter order is named
                                        ((1, None, 2), "agent_id"), ((AGENT, None, 2), "file_path")])
def test_argument_kinds(facade, args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        facade.summarize_context(*args)
