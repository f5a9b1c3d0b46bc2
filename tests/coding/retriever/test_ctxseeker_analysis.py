"""Query vocabulary and the four query-analysis helpers."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tollmark_mcp.cairn_coding import ctxseeker

from seeker_model import decompose, intent, line_numbers, text_bag
from seeker_words import CONCEPT_MAP

S = ctxseeker.CtxSeeker


def test_module_loads_its_collaborators_and_logger():
    assert ctxseeker.logger.name == "tollmark_mcp.cairn_coding.ctxseeker"
    assert callable(ctxseeker.retrieve_path)
    for name in ("RemoteEmbeddingClient", "CodingContextStore", "CtxVault"):
        assert isinstance(getattr(ctxseeker, name), type)


@pytest.mark.parametrize("token, parts", [
    ("getUserByID", {"get", "user", "by", "getuserbyid"}),
    ("XMLParser", {"parser", "xmlparser"}),
    ("MyClass.my_method", {"myclass.my", "method", "my", "class", "myclass.my_method"}),
    ("@login_required", {"login", "required", "login_required"}),
    ("__init__", {"init"}),
    ("a", {"a"}),
    ("@@", set()),
    ("", set()),
    ("Straße_Ölkanne", {"straße", "ölkanne", "stra", "lkanne", "straße_ölkanne"}),
    ("x_\u212aelvin", {"\u212aelvin".lower(), "x_\u212aelvin".lower(), "elvin"}),
    ("foo_ bar", {"foo", "bar", "foo_ bar"}),
    ("HTTP2Server", {"server", "http2server"}),
])
def test_decompose_compound(token, parts):
    assert S._decompose_compound(token) == parts == decompose(token)


@pytest.mark.parametrize("query, numbers", [
    ("what is on line 120", [120, 120]),
    ("Lines: 45 and 46", [45]),
    ("error at line42 in 2024", [42, 2024]),
    ("port 8080 and 65535", [8080]),
    ("deadline 300", [300]),
    ("LINE 7 and line:\t9", [7, 9]),
    ("id 0049999 and 050000", [49999]),
    ("line \u0663\u0660\u0660", [300, 300]),
])
def test_extract_line_numbers(query, numbers):
    assert S._extract_line_numbers(query) == numbers == line_numbers(query)


def test_huge_line_number_is_kept_exactly():
    digits = "9" * 9000
    assert S._extract_line_numbers("line " + digits) == [10 ** 9000 - 1]


@pytest.mark.parametrize("query, expected", [
    ("what is on line 120", "line"),
    ("lines 10-20", "symbol"),
    ("show me the config", "broad"),
    ("give an overview", "broad"),
    ("where is parse_config called", "usage"),
    ("which modules use it", "usage"),
    ("calls", "symbol"),
    ("called", "symbol"),
    ("how does token refresh work with redis", "concept"),
    ("parse_config", "symbol"),
    ("list routes", "broad"),
    ("", "symbol"),
])
def test_detect_query_intent(query, expected):
    assert S._detect_query_intent(query) == expected == intent(query)


@pytest.mark.parametrize("keywords, expected", [
    ({"auth"}, {"auth"} | CONCEPT_MAP["auth"]),
    ({"Auth"}, {"Auth"}),
    ({"jwt"}, {"jwt"}),
    ({"json"}, {"json", "jsonify", "response", "api", "parse", "data"}),
    ({"protect", "jwt"}, {"protect", "jwt", "security", "rate_limit", "throttle", "guard", "defend"}),
    (set(), set()),
])
def test_expand_concepts_one_level(make_seeker, keywords, expected):
    seeker = make_seeker()
    given = set(keywords)
    out = seeker._expand_concepts(given)
    assert out == expected and given == keywords and out is not given


def test_expand_concepts_reads_the_maps_through_the_object(make_seeker):
    seeker = make_seeker()
    seeker.CONCEPT_MAP = {"zz": {"yy"}}
    assert seeker._expand_concepts({"zz", "auth"}) == {"zz", "yy", "auth"}


@pytest.mark.parametrize("call, name, expected", [
    (lambda: S._decompose_compound(b"x"), "token", "str"),
    (lambda: S._extract_line_numbers(None), "query", "str"),
    (lambda: S._detect_query_intent(1), "query", "str"),
    (lambda: S._get_chunk_text_bag([]), "chunk", "dict"),
])
def test_helpers_check_their_argument(call, name, expected):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got "):
        call()


def test_expand_concepts_takes_exactly_a_set(make_seeker):
    with pytest.raises(TypeError, match=r"Argument 'keywords' has incorrect type \(expected set, got frozenset\)"):
        make_seeker()._expand_concepts(frozenset({"auth"}))


def test_text_bag():
    ck = {"keywords": ["getUserName", "Ölkanne"], "summary": "Parse the CONFIG_file; x2", "content": "def f(a1):",
          "name": "MyStore.save"}
    assert S._get_chunk_text_bag(ck) == {"getusername", "ölkanne", "parse", "the", "config_file", "x2", "def", "f",
                                         "a1", "mystore.save", "mystore", "save"}
    assert S._get_chunk_text_bag({}) == set()
    # Lower-casing can make ASCII letters from other ones (KELVIN SIGN lowers to k).
    assert S._get_chunk_text_bag({"summary": "\u212aey"}) == {"key"}


# Text with the characters that matter here: ASCII letters and punctuation, digits of other
# scripts, white space of other kinds, letters whose lower case is ASCII or longer, surrogates.
TEXT = st.lists(st.one_of(
    st.sampled_from(list("aZ_./-@ '\"\t\n\x1c09") + ["\u212a", "\u0130", "\u00df", "\u0663", "\u2003", "\ud800",
                                                       "line", "Lines", "XMLParser", "get_User", "123", "120"]),
    st.characters()), max_size=16).map("".join)


@settings(max_examples=400, deadline=None)
@given(TEXT)
def test_query_helpers_follow_the_host_on_any_text(text):
    assert S._decompose_compound(text) == decompose(text)
    assert S._extract_line_numbers(text) == line_numbers(text)
    assert S._detect_query_intent(text) == intent(text)


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(st.sampled_from(["keywords", "summary", "content", "name", "other"]),
                       st.one_of(TEXT, st.lists(TEXT, max_size=3)), max_size=5))
def test_text_bag_follows_the_host_on_any_text(chunk):
    if not isinstance(chunk.get("keywords", []), list):
        chunk["keywords"] = [chunk["keywords"]]
    for field in ("summary", "content", "name"):
        if isinstance(chunk.get(field), list):
            chunk[field] = " ".join(chunk[field])
    assert S._get_chunk_text_bag(chunk) == text_bag(chunk)
