"""The stand-in chunker: language names, deterministic cuts and the full chunk record."""
import hashlib

import pytest

from tollmark_mcp.cairn_coding.chunking_engine import ChunkingEngine, detect_language

KEYS = ["hash_id", "name", "type", "start_line", "end_line", "content", "summary", "keywords",
        "token_count", "calls", "parameters", "language"]

PY_SOURCE = '''import os

X = 1


@decorator
def first(a, b=2, *rest, key, **more):
    """Adds things."""
    return helper(a) + os.path.join(b)

class Second:
    def method(self):
        self.other()
# trailing comment
'''


@pytest.mark.parametrize(
    "path, language",
    [("a.py", "python"), ("x/b.JS", "javascript"), ("c.ts", "typescript"), ("d.html", "html"),
     ("README", "text"), ("notes.unknown", "text")],
)
def test_detect_language(path, language):
    assert detect_language(path) == language


def records(content, language="python"):
    return [c.to_dict() for c in ChunkingEngine.get_chunker(language).chunk_file(content, "f")]


def test_python_top_level_definitions():
    chunks = records(PY_SOURCE)
    assert [(c["name"], c["type"], c["start_line"], c["end_line"]) for c in chunks] == [
        ("module_1", "module", 1, 3), ("first", "function", 6, 9),
        ("Second", "class", 11, 13), ("module_14", "module", 14, 14)]
    first = chunks[1]
    assert first["content"].startswith("@decorator\ndef first")
    assert first["summary"] == "Adds things."
    assert [c["target"] for c in first["calls"]] == ["helper", "os.path.join"]
    assert [p["name"] for p in first["parameters"]] == ["a", "b", "rest", "key", "more"]
    assert chunks[2]["calls"][0]["target"] == "self.other"


def test_record_keys_and_hash():
    for chunk in records(PY_SOURCE) + records("a\n\nb", "text"):
        assert list(chunk) == KEYS
        normal = " ".join(chunk["content"].split())
        assert chunk["hash_id"] == hashlib.sha256(normal.encode("utf-8")).hexdigest()
        assert all(type(k) is str for k in chunk["keywords"]) and type(chunk["token_count"]) is int


def test_blank_line_blocks():
    chunks = records("a\nb\n\n\n  c\n \nd\n", "javascript")
    assert [(c["start_line"], c["end_line"], c["type"]) for c in chunks] == [
        (1, 2, "block"), (5, 5, "block"), (7, 7, "block")]
    assert chunks[0]["language"] == "javascript"


def test_python_that_does_not_parse_falls_back_to_blocks():
    assert [c["type"] for c in records("def (:\n\nx")] == ["block", "block"]


def test_cuts_are_deterministic():
    assert records(PY_SOURCE) == records(PY_SOURCE)
