"""The retriever's word tables hold exactly the words they are written with in seeker_words."""

import pytest

from tollmark_mcp.cairn_coding import ctxseeker

import seeker_words as words

S = ctxseeker.CtxSeeker


def test_written_tables_keep_their_sizes_and_shared_words():
    # Guards the transcription itself: the counts each table is given with, and the words two share.
    assert [len(words.STOP_WORDS), len(words.BROAD_INTENT_SIGNALS), len(words.CONCEPT_MAP), len(words.SYNONYM_MAP),
            len(words.FILE_EXTENSIONS)] == [81, 10, 25, 17, 37]
    assert words.STOP_WORDS & words.BROAD_INTENT_SIGNALS == {"all", "every", "list", "show"}
    assert len(words.CONCEPT_MAP["security"]) == 26 and sum(map(len, words.SYNONYM_MAP.values())) == 78
    assert not set(words.CONCEPT_MAP) & set(words.SYNONYM_MAP)


@pytest.mark.parametrize("table, written", [
    (ctxseeker._STOP_WORDS, words.STOP_WORDS),
    (ctxseeker._BROAD_INTENT_SIGNALS, words.BROAD_INTENT_SIGNALS),
])
def test_word_sets_are_exact(table, written):
    assert type(table) is set and table == written


@pytest.mark.parametrize("table, written", [(S.CONCEPT_MAP, words.CONCEPT_MAP), (S.SYNONYM_MAP, words.SYNONYM_MAP)],
                         ids=["CONCEPT_MAP", "SYNONYM_MAP"])
def test_word_maps_are_exact_in_key_order(table, written):
    assert type(table) is dict and list(table) == list(written)
    assert all(type(related) is set for related in table.values())
    assert table == written


NOT_SOURCE = [".pyc", ".pyi", ".mjs", ".cc", ".hh", ".htm", ".jsonl", ".yamll", ".rst", ".ini", ".cfg", ".kts",
              ".rs2", ".zsh", ".ps1", ".bat", ".R1", ".", ".p", ".j"]


@pytest.mark.parametrize("ext", sorted(words.FILE_EXTENSIONS) + NOT_SOURCE)
def test_file_extensions_are_exact(make_seeker, ext):
    seeker = make_seeker()
    seeker._hybrid_search_chunks = lambda *args, **kwargs: []
    named = ext in words.FILE_EXTENSIONS
    assert seeker.search("a", "fix x" + ext)["filter"] == ("x" + ext if named else None)
    assert seeker.search("a", "fix X" + ext.upper())["filter"] == ("X" + ext.upper() if named else None)
