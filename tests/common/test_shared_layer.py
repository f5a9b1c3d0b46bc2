"""The shared layer's kernels held against the host's own library."""
import datetime
import hashlib
import math
import os
import pathlib
import posixpath

import pytest
from hypothesis import given, settings, strategies as st

from isolated import run_python

PATHS = ["", ".", "..", "/", "//", "///", "//a", "///a/b", "a//b/", "./a/./b/..", "../../x", "/../a",
         "a/b/../../..", "x/", "a/.b", ".bashrc", "a.b.c", "dir.d/file", "file.", "..x", "a/..",
         "/a/b/", "é/ü.PY", "a/b.tar.gz", "...", ".../x", "a/.../b"]

path_text = st.text(alphabet=st.sampled_from(list("ab./_é")), max_size=14)


@pytest.mark.parametrize("p", PATHS)
def test_path_rules_match_posixpath(native, p):
    assert native.normpath(p) == posixpath.normpath(p)
    assert native.basename(p) == posixpath.basename(p)
    assert native.dirname(p) == posixpath.dirname(p)
    assert native.splitext(p) == posixpath.splitext(p)
    assert native.pure_path(p) == str(pathlib.PurePosixPath(p))
    assert native.absolute_path(p) == str(pathlib.Path(p).absolute())


@settings(max_examples=300, deadline=None)
@given(path_text, path_text)
def test_path_rules_match_posixpath_randomised(native, p, q):
    assert native.normpath(p) == posixpath.normpath(p)
    assert native.splitext(p) == posixpath.splitext(p)
    assert native.dirname(p) == posixpath.dirname(p)
    assert native.pure_path(p) == str(pathlib.PurePosixPath(p))
    assert native.path_join(p, q) == posixpath.join(p, q)


def test_absolute_path_joins_working_folder(native, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert native.absolute_path("a/../b/./c") == str(tmp_path / "a/../b/c")
    assert native.absolute_path("") == str(tmp_path)


@pytest.mark.parametrize("value,expected", [
    (7, 7), (2.9, 2), (-2.9, -2), (True, 1), (False, 0), (10**30, 10**30), (2.0**70, 2**70),
])
def test_integer_parameters_truncate(native, value, expected):
    out = native.arg_int(value, "limit")
    assert out == expected and type(out) is int


@pytest.mark.parametrize("value,exc,text", [
    (None, TypeError, "Argument 'limit' has incorrect type (expected int, got NoneType)"),
    ("4", TypeError, "Argument 'limit' has incorrect type (expected int, got str)"),
    ([1], TypeError, "Argument 'limit' has incorrect type (expected int, got list)"),
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
    (float("inf"), OverflowError, "cannot convert float infinity to integer"),
])
def test_integer_parameters_refuse(native, value, exc, text):
    with pytest.raises(exc) as info:
        native.arg_int(value, "limit")
    assert str(info.value) == text


class StrChild(str):
    pass


class DictChild(dict):
    pass


@pytest.mark.parametrize("check,value,kind,got", [
    ("arg_str", StrChild("x"), "str", "StrChild"),
    ("arg_str", b"x", "str", "bytes"),
    ("arg_list", (1,), "list", "tuple"),
    ("arg_dict", DictChild(), "dict", "DictChild"),
    ("arg_float", "1.5", "float", "str"),
])
def test_exact_kinds_refuse_others(native, check, value, kind, got):
    with pytest.raises(TypeError) as info:
        getattr(native, check)(value, "file_path")
    assert str(info.value) == f"Argument 'file_path' has incorrect type (expected {kind}, got {got})"


def test_collaborator_results_are_checked(native):
    assert native.expect_dict(None) is None
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        native.expect_dict([])
    with pytest.raises(TypeError, match=r"^Expected list, got tuple$"):
        native.expect_list(())


def host_file_hash(raw: bytes) -> str:
    text = raw.decode("utf-8", errors="replace").replace("\r\n", "\n").replace("\r", "\n")
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


@pytest.mark.parametrize("raw", [
    b"", b"abc\n", b"a\r\nb\rc\n\r", b"\xff\xfe", b"\xe2\x82", b"\xf0\x9f\x98", b"ok \xed\xa0\x80 surrogate",
    b"\xc0\xaf overlong", "héllo wörld 😀\r\n".encode(), b"\r\r\n\n",
])
def test_file_text_hash_matches_host_reading(native, raw):
    assert native.file_text_hash(raw) == host_file_hash(raw)


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=64))
def test_file_text_hash_randomised(native, raw):
    assert native.file_text_hash(raw) == host_file_hash(raw)


@pytest.mark.parametrize("content", ["", "  a \t b\n\n c  ", "def f():\n    pass", "x\u3000y\u00a0z", "\u2028lone"])
def test_chunk_hash_id_collapses_whitespace(native, content):
    expected = hashlib.sha256(" ".join(content.split()).encode("utf-8")).hexdigest()
    assert native.chunk_hash_id(content) == expected


@pytest.mark.parametrize("agent,expected", [
    ("agent-1_x", "agent-1_x"), ("a/b..c", "a_b__c"), ("", ""), ("ünï ½²", "ünï_½²"), ("a\x00b", "a_b"),
])
def test_agent_id_rule(native, agent, expected):
    assert native.safe_agent_id(agent) == expected
    assert expected == "".join(c if c.isalnum() or c in "-_" else "_" for c in agent)


def test_timestamps_have_the_host_form(native):
    before = datetime.datetime.now()
    stamp = native.now_isoformat()
    after = datetime.datetime.now()
    parsed = datetime.datetime.fromisoformat(stamp)
    assert before <= parsed <= after
    assert stamp == parsed.isoformat()  # microseconds only when not zero
    cut = datetime.datetime.fromisoformat(native.days_ago_isoformat(1.5))
    assert abs((datetime.datetime.now() - cut) - datetime.timedelta(days=1.5)) < datetime.timedelta(seconds=5)


@pytest.mark.parametrize("days", [0, 1, 30, -1, 59, 366, 1461, 36524, 146097, 700000, -2900000, True])
def test_a_cut_off_whole_days_ago_counted_natively_is_the_hosts(native, days):
    """Whole days move the date and keep the wall-clock time, as naive datetime arithmetic does
    (the count used while the interpreter tears down)."""
    before = (datetime.datetime.now() - datetime.timedelta(days=days)).isoformat()
    stamp = native.whole_days_ago_isoformat(days)
    after = (datetime.datetime.now() - datetime.timedelta(days=days)).isoformat()
    assert before <= stamp <= after
    assert stamp == datetime.datetime.fromisoformat(stamp).isoformat()


@pytest.mark.parametrize("days", [800000, -3000000])
def test_a_cut_off_out_of_range_is_left_to_the_host(native, days):
    with pytest.raises(OverflowError):
        datetime.datetime.now() - datetime.timedelta(days=days)
    assert native.whole_days_ago_isoformat(days) is None


def test_atomic_write_replaces_whole_file_and_leaves_no_temporaries(native, tmp_path):
    target = tmp_path / "data.json"
    native.atomic_write(str(target), b"first")
    native.atomic_write(target, b"second, longer")
    assert target.read_bytes() == b"second, longer"
    assert os.listdir(tmp_path) == ["data.json"]
    assert native.read_file(str(target)) == b"second, longer"


def test_atomic_write_failure_leaves_target_untouched(native, tmp_path):
    target = tmp_path / "keep.json"
    target.write_bytes(b"old")
    (tmp_path / "sub").mkdir()
    with pytest.raises(IsADirectoryError):
        native.atomic_write(str(tmp_path / "sub"), b"x")
    with pytest.raises(FileNotFoundError) as info:
        native.atomic_write(str(tmp_path / "missing" / "x.json"), b"x")
    assert info.value.filename.startswith(str(tmp_path / "missing"))
    assert target.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["keep.json", "sub"]


def test_paths_with_nul_fail_like_the_host(native, tmp_path):
    with pytest.raises(ValueError, match="embedded null byte"):
        native.read_file(str(tmp_path / "a\x00b"))
    with pytest.raises(ValueError, match="embedded null byte"):
        native.atomic_write(str(tmp_path / "a\x00b"), b"x")
    with pytest.raises(ValueError, match="embedded null byte"):
        open(str(tmp_path / "a\x00b"))


def test_read_errors_are_the_hosts(native, tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        native.read_file(str(tmp_path / "nope"))
    assert info.value.errno == 2 and info.value.filename == str(tmp_path / "nope")
    with pytest.raises(IsADirectoryError):
        native.read_file(str(tmp_path))


def test_long_output_is_not_cut(native, capsys):
    native.write_stderr("x" * 5000 + "\n")
    native.write_stdout("y" * 3000)
    out, err = capsys.readouterr()
    assert err == "x" * 5000 + "\n" and out == "y" * 3000


def test_module_survives_a_second_import_name():
    """The package folder itself on the path makes `_testing` a top-level package as well."""
    code = (
        "import sys, tollmark_mcp, tollmark_mcp._testing._commoncheck as a\n"
        "sys.path.insert(0, tollmark_mcp.__path__[0])\n"
        "import _testing._commoncheck as b\n"
        "assert a is not b and b.__name__ == '_testing._commoncheck'\n"
        "assert a.normpath is b.normpath and a.LOADED_AS == 'tollmark_mcp._testing._commoncheck'\n"
        "print('ok')\n"
    )
    out = run_python(code, cwd="/")
    assert out.stdout.strip() == "ok", out.stderr


def test_uuid4_text_is_a_random_version_4_uuid(native):
    import uuid

    seen = {native.uuid4_text() for _ in range(200)}
    assert len(seen) == 200
    for text in seen:
        u = uuid.UUID(text)
        assert str(u) == text and u.version == 4 and u.variant == uuid.RFC_4122


@pytest.mark.parametrize("value,expected", [
    (1, 1.0), (True, 1.0), (2.5, 2.5), (__import__("fractions").Fraction(1, 4), 0.25),
    (__import__("decimal").Decimal("0.5"), 0.5),
])
def test_fractional_parameters_take_any_number(native, value, expected):
    assert native.arg_float(value, "importance") == expected


def test_atomic_rewrite_keeps_permissions(native, tmp_path):
    target = tmp_path / "private.json"
    target.write_bytes(b"{}")
    target.chmod(0o600)
    native.atomic_write(str(target), b"[]")
    assert target.read_bytes() == b"[]" and (target.stat().st_mode & 0o777) == 0o600
