"""The shared JSON codec held against the host's json module, byte for byte and kind for kind."""

import collections
import datetime
import enum
import json
import math
import string
import sys

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

INDENTS = (None, 0, 2, 4)
OPTIONS = [(indent, sort_keys, default_str)
           for indent in INDENTS for sort_keys in (False, True) for default_str in (False, True)]


def host_dumps(obj, indent=None, sort_keys=False, default_str=False):
    return json.dumps(obj, indent=indent, sort_keys=sort_keys, default=str if default_str else None)


def outcome(fn, *args):
    """('ok', result) or ('raises', kind, message) for one call."""
    try:
        return ("ok", fn(*args))
    except Exception as e:  # noqa: BLE001 - every kind is compared with the host's
        if isinstance(e, json.JSONDecodeError):
            return ("raises", type(e), e.msg, e.pos, e.lineno, e.colno)
        return ("raises", type(e), str(e))


def typed(x):
    """A form of x that tells int from float from bool, keeps dict order and compares NaN equal."""
    if isinstance(x, dict):
        return ("dict", [(typed(k), typed(v)) for k, v in x.items()])
    if isinstance(x, list):
        return ("list", [typed(v) for v in x])
    if isinstance(x, float):
        return ("float", repr(x))
    return (type(x).__name__, x)


def read_outcome(fn, text):
    result = outcome(fn, text)
    if result[0] != "ok":
        return result
    # From 3.13 on the host reads nesting deeper than the recursion limit (its scanner counts
    # against the C stack bound instead); typed() walks such a result one frame per level.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20_000))
    try:
        return ("ok", typed(result[1]))
    finally:
        sys.setrecursionlimit(limit)


def assert_dumps_like_host(native, obj, options=OPTIONS):
    for indent, sort_keys, default_str in options:
        want = outcome(host_dumps, obj, indent, sort_keys, default_str)
        got = outcome(native.json_dumps, obj, indent, sort_keys, default_str)
        assert got == want, f"indent={indent} sort_keys={sort_keys} default_str={default_str}"


def assert_loads_like_host(native, text):
    assert read_outcome(native.json_loads, text) == read_outcome(json.loads, text), repr(text)


# --- writer -------------------------------------------------------------------------------------

class ReprInt(int):
    def __repr__(self):
        return "ReprInt()"


class ReprFloat(float):
    def __repr__(self):
        return "ReprFloat()"


class TextSub(str):
    pass


class ListSub(list):
    pass


class ReversedList(list):
    def __iter__(self):
        return reversed(list(super().__iter__()))


class DictSub(dict):
    pass


class ItemsDict(dict):
    def items(self):
        return [("only", 1)]


class Colour(enum.IntEnum):
    RED = 1


class Shade(enum.StrEnum):
    DARK = "dark\n"


Point = collections.namedtuple("Point", "x y")


class Opaque:
    def __str__(self):
        return "opaque \u00e9\n"


SCALARS = [
    None, True, False, 0, -1, 2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64, -2**64, 10**30, -10**30,
    0.0, -0.0, 0.1, 1e-05, 0.0001, 1e16, 1e15, 1e22, 123456789.123, 2.0, 5e-324,
    1.7976931348623157e308, 2.2250738585072014e-308, float("nan"), float("inf"), float("-inf"),
]
TEXTS = [
    "", '"', "\\", "\n", "\r", "\t", "\b", "\f", "/", "\x00", "\x01", "\x1f", " ~", "\x7f", "\x80",
    "\u00e9", "\xff", "\u0100", "\u20ac", "\ufeff", "\uffff", "\U0001f600", "\U0010ffff",
    "\ud800", "\udfff", "\ud83d", "\ude00x", "\ud83d\ude00", "a\"b\\c\nd\u00e9\U0001f600\ud800",
    string.printable, "x" * 10000 + "\n" + "\u20ac" * 5000,
]
CONTAINERS = [
    [], {}, [[]], [{}], {"a": []}, {"a": {}}, [[], {}, [[], [{}]]], (), (1, "a"), ((),),
    [1, [2, [3, {"k": [4.5, None]}]]],
    {"b": 1, "a": [1, 2, {"d": None, "c": True}], "": {}},
    {True: 1, False: 2, None: 3, 7: 4, -2**70: 5, 1.5: 6, float("nan"): 7, float("inf"): 8, -0.0: 9},
    {"b": 1, "a": 2, "\u00e9": 3, "\U0001f600": 4, "\uffff": 5, "A": 6, "": 7, "ab": 8, "a\x00": 9},
    {2: "a", 1: "b", -3: "c"}, {True: 1, False: 0}, {0.5: 1, -1.5: 2},
]
SUBCLASSES = [
    ReprInt(5), [ReprInt(2**70)], ReprFloat(0.5), {ReprFloat(2.5): ReprInt(3)}, TextSub("t\u00e9"),
    {TextSub("k"): 1}, ListSub([1, 2]), ListSub(), ReversedList([1, 2, 3]), DictSub(b=1, a=2),
    DictSub(), ItemsDict(x=5), collections.OrderedDict([("z", 1), ("a", 2)]), Colour.RED,
    {Colour.RED: Colour.RED}, Shade.DARK, {Shade.DARK: 1}, Point(1, [2]), [Point(1, 2)],
]


@pytest.mark.parametrize("obj", SCALARS + TEXTS + CONTAINERS + SUBCLASSES, ids=repr)
def test_dumps_writes_what_the_host_writes(native, obj):
    assert_dumps_like_host(native, obj)


@pytest.mark.parametrize("width", ["a", "\u00e9", "\u20ac", "\U0001f600"], ids=["ascii", "latin1", "bmp", "astral"])
def test_escapes_land_right_at_every_place_in_a_block(native, width):
    # Text is escaped in blocks of 16 code units, with short tails: put each character that
    # needs escaping at every offset of texts up to three blocks long.
    specials = ['"', "\\", "\n", "\x00", "\x1f", "\x7f", "\x80", "\u00ff", "\u0100", "\ud800", "\U0010ffff"]
    texts = []
    for n in range(0, 40):
        base = "x" * n + width
        for at in range(len(base) + 1):
            for ch in specials:
                texts.append(base[:at] + ch + base[at:])
    assert native.json_dumps(texts) == json.dumps(texts)


def assert_same_text(got, want):
    """got == want for texts of megabytes, failing with where they part rather than a full diff."""
    if got == want:
        return
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    pytest.fail(f"texts part at {at} of {len(want)}: {got[max(0, at - 20):at + 40]!r} "
                f"!= {want[max(0, at - 20):at + 40]!r}")


@pytest.mark.parametrize("width", ["a", "\u00e9", "\u20ac", "\U0001f600"], ids=["ascii", "latin1", "bmp", "astral"])
def test_escapes_land_right_at_every_place_in_a_long_text(native, width):
    # Long texts are escaped 64 code units at a time while 128 are left, with runs between
    # escapes read again from the text: put each character that needs escaping at every offset
    # of a text several such steps long, alone and with a second one a run's length after it.
    specials = ['"', "\\", "\n", "\x00", "\x7f", "\x80", "\u00ff", "\u0100", "\ud800", "\U0010ffff"]
    base = "x" * 299 + width
    texts = []
    for ch in specials:
        for at in range(len(base)):
            texts.append(base[:at] + ch + base[at:])
            for gap in (1, 17, 64):
                texts.append(base[:at] + ch + base[at:at + gap] + ch + base[at + gap:])
    want = json.dumps(texts)
    assert_same_text(native.json_dumps(texts), want)
    assert_same_text(native.json_dumps_bytes(texts).decode("ascii"), want)


# Code points on either side of every bound the block scan draws: the plain range 0x20..0x7e,
# one byte, two bytes, the surrogates and beyond.
EDGE_CHARS = ["\x1f", " ", "!", "~", "\x7f", "\x80", "\xff", "\u0100", "\u017f", "\u0180", "\u7fff",
              "\u8000", "\ud7ff", "\ud800", "\udbff", "\udc00", "\udfff", "\ue000", "\uffff",
              "\U00010000", "\U0001ffff", "\U00027fff", "\U00028000", "\U0010ffff"]


@pytest.mark.parametrize("width", ["a", "\u00e9", "\u20ac", "\U0001f600"], ids=["ascii", "latin1", "bmp", "astral"])
def test_runs_of_escapes_and_edge_code_points_are_written_like_the_host(native, width):
    # Specials back to back (a block with every unit special, runs across a block edge) and plain
    # runs between them of every length, at every width of text.
    texts = []
    for ch in EDGE_CHARS + ['"', "\\", "\n"]:
        for n in (1, 2, 15, 16, 17, 31, 32, 33, 48):
            texts.append(width + ch * n)
            texts.append(ch * n + width)
        for gap in range(0, 18):
            texts.append(width + (ch + "x" * gap) * 5)
    texts.append("".join(EDGE_CHARS) * 3 + width)
    assert native.json_dumps(texts) == json.dumps(texts)
    assert native.json_dumps({t: t for t in texts}) == json.dumps({t: t for t in texts})


@pytest.mark.parametrize("width", ["a", "\u00e9", "\u20ac", "\U0001f600"], ids=["ascii", "latin1", "bmp", "astral"])
def test_many_short_texts_are_written_like_the_host(native, width):
    # Texts shorter than a block, by the thousand: their ends fall all over the allocator's
    # pages, so tails both next to and far from a page end are taken.
    texts = [(width + "\"x\n" * k)[: 1 + (i % 15)] for i in range(20000) for k in (i % 6,)]
    texts = [t + str(i) for i, t in enumerate(texts)]
    assert native.json_dumps(texts) == json.dumps(texts)


# Both output forms: the str written in place and the std::string other modules take (as bytes).
OUTPUT_FORM_CASES = [
    None, 0, "", "x", [], {}, {"a": [1, 2.5, None, True]}, "\u00e9\U0001f600\ud800\n",
    ["x" * 5000 + "\"" + "\u20ac" * 3000] * 40,
    list(range(200000)),
    {f"key {i} \u00e9": [i / 3, f"v\"{i}\"", {"n": i}] for i in range(20000)},
]


@pytest.mark.parametrize("obj", OUTPUT_FORM_CASES, ids=range(len(OUTPUT_FORM_CASES)))
@pytest.mark.parametrize("indent", [None, 2])
def test_both_output_forms_write_what_the_host_writes(native, obj, indent):
    want = json.dumps(obj, indent=indent)
    text = native.json_dumps(obj, indent)
    assert type(text) is str and text == want and text.isascii()
    assert native.json_dumps_bytes(obj, indent) == want.encode("ascii")


@pytest.mark.parametrize("obj", OUTPUT_FORM_CASES, ids=range(len(OUTPUT_FORM_CASES)))
@pytest.mark.parametrize("scale", [0.0001, 0.5, 1, 1.02, 10], ids=lambda s: f"expected x{s}")
def test_room_made_for_an_expected_size_changes_nothing(native, obj, scale):
    # A caller may say how long it expects the text to be (the size of the file it replaces):
    # far too little, about right or far too much, the text is the same.
    want = json.dumps(obj, indent=2)
    expected = max(1, int(len(want) * scale))
    assert_same_text(native.json_dumps_bytes(obj, 2, expected_size=expected).decode("ascii"), want)
    assert_same_text(native.json_dumps(obj, 2, expected_size=expected), want)


def self_holding_list():
    a = ["x"]
    a.append(a)
    return a


@pytest.mark.parametrize("make, kind", [(lambda: [1, object()], TypeError), (lambda: {(1, 2): 3}, TypeError),
                                        (self_holding_list, ValueError)], ids=["value", "key", "circular"])
def test_failures_after_a_large_start_raise_in_both_output_forms(native, make, kind):
    # The failure comes once the output has grown past its first buffer.
    obj = ["x" * 100000, make()]
    with pytest.raises(kind):
        json.dumps(obj)
    with pytest.raises(kind):
        native.json_dumps(obj)
    with pytest.raises(kind):
        native.json_dumps_bytes(obj)


def circular_list():
    a = [1]
    a.append(a)
    return a


def circular_dict():
    d = {"a": {}}
    d["a"]["b"] = [d]
    return d


class Failing:
    def __str__(self):
        raise ValueError("no text")


class UnhashableKeyDict(dict):
    def items(self):
        return [([1], 1)]


FAILURES = [
    ({(1, 2): 1}, "key of a kind json refuses"),
    ({datetime.date(2020, 1, 1): 1}, "key type named in full on one line, briefly with an indent"),
    ({b"k": 1}, "default does not apply to keys"),
    (UnhashableKeyDict(x=1), "key that no dict could hold, from a subclass's items()"),
    ([object()], "value without a default"),
    ({"a": {1, 2}}, "set value"),
    (datetime.datetime(2024, 5, 1, 12, 30), "datetime value"),
    ({1: "a", "b": 2}, "keys that do not sort together"),
    ({"x": [{None: 1, "y": 2}]}, "None and str keys nested"),
    (circular_list(), "list that holds itself"),
    (circular_dict(), "dict reached again through a list"),
    ([Failing()], "str() of the value raises"),
]


@pytest.mark.parametrize("obj,why", FAILURES, ids=[w for _, w in FAILURES])
def test_dumps_fails_like_the_host(native, obj, why):
    assert_dumps_like_host(native, obj)


def test_shared_values_are_not_circular(native):
    leaf = [1, {"a": []}]
    obj = {"x": leaf, "y": [leaf, leaf], "z": (leaf,)}
    assert_dumps_like_host(native, obj)


@pytest.mark.parametrize("indent", [None, 2])
def test_deep_nesting_raises_recursion_error(native, indent):
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        native.json_dumps(deep, indent)
    deep = {}
    for _ in range(100000):
        deep = {"k": deep}
    with pytest.raises(RecursionError):
        native.json_dumps(deep, indent)


def test_deep_nesting_under_a_raised_recursion_limit_raises_instead_of_crashing(native):
    deep = []
    for _ in range(200000):
        deep = [deep]
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        with pytest.raises(RecursionError):
            native.json_dumps(deep)
    finally:
        sys.setrecursionlimit(limit)


def test_nesting_within_the_limit_is_written(native):
    deep = "end"
    for i in range(300):
        deep = [deep] if i % 2 else {"k": deep}
    assert_dumps_like_host(native, deep)


def test_mutation_by_default_str_does_not_crash(native):
    holder = []

    class Shrinker:
        def __str__(self):
            holder.clear()
            return "shrunk"

    holder.extend([Shrinker(), 1, 2, 3])
    assert native.json_dumps(holder, None, False, True) == '["shrunk"]'


def test_int_beyond_the_digit_limit_raises_like_the_host(native):
    big = 10**5000
    assert outcome(native.json_dumps, [big]) == outcome(json.dumps, [big])


def surrogate_text():
    return st.text(st.characters(codec=None, exclude_categories=()), max_size=20)


def json_values(keys):
    scalars = (st.none() | st.booleans() | st.integers() | st.integers(min_value=-2**80, max_value=2**80)
               | st.floats(allow_nan=True, allow_infinity=True) | surrogate_text())
    return st.recursive(
        scalars,
        lambda inner: st.lists(inner, max_size=6) | st.tuples(inner, inner)
        | st.dictionaries(keys, inner, max_size=6),
        max_leaves=40,
    )


TEXT_KEYS = surrogate_text()
ANY_KEYS = (TEXT_KEYS | st.none() | st.booleans() | st.integers()
            | st.floats(allow_nan=True, allow_infinity=True))
HYPOTHESIS = settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@HYPOTHESIS
@given(json_values(TEXT_KEYS))
def test_random_values_are_written_like_the_host(native, obj):
    assert_dumps_like_host(native, obj, [(None, False, False), (2, False, True), (None, True, False),
                                         (2, True, True), (0, False, False)])


@HYPOTHESIS
@given(json_values(ANY_KEYS))
def test_random_values_with_any_key_kinds_are_written_like_the_host(native, obj):
    assert_dumps_like_host(native, obj, [(None, False, False), (2, False, True), (None, True, False),
                                         (2, True, True)])


@settings(max_examples=3000, deadline=None)
@given(st.floats())
@example(1e16)
@example(9007199254740993.0)
def test_random_floats_are_written_as_repr(native, x):
    assert native.json_dumps([x, {x: x}]) == json.dumps([x, {x: x}])


# --- reader -------------------------------------------------------------------------------------

DOCUMENTS = [
    "0", "-0", "-0.0", "1", "-1", "1.0", "1e5", "1E5", "1e-5", "-1.5e+3", "0.1", "5e-324", "4.9e-324",
    "2.2250738585072011e-308", "1.7976931348623157e308", "123456789012345678901234567890.5",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "-18446744073709551616",
    "1000000000000000000000000000000", "-1000000000000000000000000000000",
    "1e400", "-1e400", "1e-400", "NaN", "Infinity", "-Infinity", "[NaN, Infinity, -Infinity]",
    "true", "false", "null", '""', '"a"',
    r'"\" \\ \/ \b \f \n \r \t \u0000 \u001f \u007f \u00e9 \u20ac \uffff"',
    r'"\ud83d\ude00"', r'"\uD83D\uDE00"', r'"\ud800"', r'"\udfff"', r'"\ud800x"', r'"\ud800\u0041"',
    r'"\ude00\ud83d"', r'"x\ud83d"', '"\u00e9\u20ac\U0001f600"', '"\x7f"',
    "[]", "{}", "[[]]", '{"a": {}}', " \t\n\r[ 1 , 2 ] \r\n\t ", '{"a": 1, "b": [true, false, null]}',
    '{"a": 1, "b": 2, "a": 3}', '{"a": 1, "a": {"a": 2, "a": 3}}', '{"": 0, "x": ""}',
    '[1, 1.0, -0, -0.0, 1e0, 10, 1.5e300]', '{"k\u00e9": 1, "k\\u00e9": 2}',
]


@pytest.mark.parametrize("text", DOCUMENTS, ids=repr)
def test_loads_builds_what_the_host_builds(native, text):
    assert_loads_like_host(native, text)


MALFORMED = [
    "", " ", "\ufeff1", "\ufeff[]", "[", "]", "[1,]", "[1 2]", "{", '{"a"}', '{"a":}', '{"a":1,}', "{1: 2}",
    "{'a': 1}", '"abc', '"\\x"', '"\\u12"', '"\\u12g4"', '"a\nb"', '"\x00"', '"\x1f"', "tru", "nul",
    "truex", "01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10", "1 2", "[] []", "[1]x", "\f1", "1\v",
    "nan", "inf", "-NaN", "[1, 2", '{"a": [1, {"b": }]}', "\n\n  [1,\n  ]", "\u00e9", '"\u00e9" x',
    "[" * 2000 + "]" * 2000, "[" * 100000 + "]" * 100000, '{"a":' * 100000 + "1" + "}" * 100000,
]


@pytest.mark.parametrize("text", MALFORMED, ids=lambda t: repr(t[:40]))
def test_loads_fails_like_the_host(native, text):
    assert_loads_like_host(native, text)


def test_loads_takes_utf8_bytes(native):
    assert native.json_loads('{"\u00e9": ["\U0001f600"]}'.encode()) == {"\u00e9": ["\U0001f600"]}


@pytest.mark.parametrize("data,why", [
    (b'"\xff"', "byte that never starts a character"),
    (b'"\xc3"', "character cut short"),
    (b'"\xed\xa0\x80"', "surrogate encoded as UTF-8"),
    (b'"\xc0\xaf"', "overlong form of '/'"),
])
def test_loads_refuses_invalid_utf8_as_the_host_decoder_does(native, data, why):
    with pytest.raises(UnicodeDecodeError):
        native.json_loads(data)


def test_nesting_within_the_limit_is_read(native):
    text = "[" * 300 + "1" + "]" * 300
    assert_loads_like_host(native, text)


def test_repeated_keys_share_one_string(native):
    rows = native.json_loads('[{"name": 1}, {"name": 2}]')
    (k1,), (k2,) = rows[0], rows[1]
    assert k1 is k2


def test_big_documents_are_read_like_the_host(native):
    rows = [{"id": i, "text": "line\n\u00e9" * (i % 7), "score": i / 7, "tags": [str(i)] * (i % 3)}
            for i in range(20000)]
    for text in (json.dumps(rows), json.dumps(rows, indent=2), json.dumps(rows, ensure_ascii=False)):
        assert_loads_like_host(native, text)


@HYPOTHESIS
@given(json_values(TEXT_KEYS))
def test_random_documents_are_read_like_the_host(native, obj):
    texts = [json.dumps(obj), json.dumps(obj, indent=2)]
    try:
        texts.append(json.dumps(obj, ensure_ascii=False).encode("utf-8"))
    except UnicodeEncodeError:
        pass  # a lone surrogate has no UTF-8 form
    for text in texts:
        assert read_outcome(native.json_loads, text) == read_outcome(json.loads, text)


NUMBER_TEXT = st.from_regex(
    r"\A-?(0|[1-9][0-9]{0,30})(\.[0-9]{1,30})?([eE][-+]?[0-9]{1,3})?\Z", fullmatch=True)


@settings(max_examples=3000, deadline=None)
@given(NUMBER_TEXT | st.floats(allow_nan=False, allow_infinity=False).map(repr)
       | st.floats(allow_nan=False, allow_infinity=False).map(lambda x: f"{x:.25e}"))
@example("2.2250738585072011e-308")
@example("9007199254740993")
@example("9007199254740993.0")
@example("0.1e-400")
def test_random_numbers_are_read_like_the_host(native, text):
    assert_loads_like_host(native, text)
    assert_loads_like_host(native, f"[{text}, {{\"n\": {text}}}]")


JSONISH = st.text(alphabet='[]{}",:0123456789.eE+- tfnrulsaINy\t\n\\/u\u00e9\x01', max_size=30)


@settings(max_examples=3000, deadline=None)
@given(JSONISH)
def test_random_text_is_read_like_the_host(native, text):
    assert_loads_like_host(native, text)


@settings(max_examples=1500, deadline=None)
@given(json_values(TEXT_KEYS), st.data())
def test_damaged_documents_fail_like_the_host(native, obj, data):
    text = json.dumps(obj, indent=data.draw(st.sampled_from([None, 1])))
    at = data.draw(st.integers(0, len(text)))
    action = data.draw(st.sampled_from(["drop", "insert", "replace", "cut"]))
    char = data.draw(st.sampled_from(list('[]{}",:0 \\ue.-\x00\u00e9')))
    if action == "drop":
        text = text[:at] + text[at + 1:]
    elif action == "insert":
        text = text[:at] + char + text[at:]
    elif action == "replace":
        text = text[:at] + char + text[at + 1:]
    else:
        text = text[:at]
    assert_loads_like_host(native, text)


def test_round_trip_keeps_kinds(native):
    obj = {"i": 1, "f": 1.0, "b": True, "n": None, "big": -2**100, "nan": math.nan, "s": "\ud800"}
    back = native.json_loads(native.json_dumps(obj, 2))
    assert typed(back) == typed(obj)
