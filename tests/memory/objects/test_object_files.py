"""Object files: layout, write-once storage, reads that check what they read, confinement."""
import json
import os
import zlib

import pytest

STAMP = "2024-05-01T09:30:00"


def test_fresh_root_layout(bv, tmp_path):
    store = bv.BlobVault(str(tmp_path / "s"))
    for sub in ("objects", "refs/heads", "refs/tags", "refs/agents"):
        assert (tmp_path / "s" / sub).is_dir()
    assert (tmp_path / "s" / "HEAD").read_text() == "ref: refs/heads/main\n"
    assert store.refs_path == os.path.join(store.root_path, "refs")
    (tmp_path / "s" / "HEAD").write_text("whatever")
    bv.BlobVault(str(tmp_path / "s"))
    assert (tmp_path / "s" / "HEAD").read_text() == "whatever"


def test_root_is_made_absolute_and_normalised(bv, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    store = bv.BlobVault("a/./b/../c//d")
    assert store.root_path == str(tmp_path / "a" / "c" / "d")
    assert bv.BlobVault().root_path == str(tmp_path / ".cairn")
    monkeypatch.chdir(tmp_path / "a")
    assert store.objects_path == str(tmp_path / "a" / "c" / "d" / "objects")  # later chdir does not move it


def test_root_under_a_file_raises_the_platform_error(bv, tmp_path):
    (tmp_path / "f").write_text("x")
    with pytest.raises(NotADirectoryError):
        bv.BlobVault(str(tmp_path / "f" / "s"))


def test_store_writes_once_and_file_holds_the_canonical_text(bv, store, host):
    blob = bv.MemoryBlob("once", created_at=STAMP)
    sha = store.store_blob(blob)
    path = host.object_file(store, sha)
    assert store._object_path(sha) == path
    text = host.stored_text(store, sha)
    assert text == host.text(blob.to_dict()) and host.id(json.loads(text)) == sha
    first = os.stat(path)
    assert store.store_blob(blob) == sha
    again = os.stat(path)
    assert (first.st_ino, first.st_mtime_ns) == (again.st_ino, again.st_mtime_ns)
    assert os.listdir(os.path.dirname(path)) == [sha[2:]]  # no temporary left behind


def test_stored_bytes_are_the_host_zlib_stream(bv, store, host):
    blob = bv.MemoryBlob("bytes", created_at=STAMP)
    sha = store.store_blob(blob)
    with open(host.object_file(store, sha), "rb") as f:
        assert f.read() == zlib.compress(host.text(blob.to_dict()).encode())


def test_write_object_replaces_an_existing_file(bv, store):
    sha = store.store_blob(bv.MemoryBlob("old", created_at=STAMP))
    assert store.write_object({"type": "blob", "content": "new"}, sha) == sha
    assert store.read_object(sha) == {"content": "new", "type": "blob"}
    assert store.get_blob(sha).content == "new"


def test_write_object_with_unserialisable_value_creates_nothing(store, host):
    before = host.snapshot(store.root_path)
    with pytest.raises(TypeError):
        store.write_object({"x": {1}}, "ab" + "c" * 62)
    assert host.snapshot(store.root_path) == before


def test_get_operations_check_the_kind(bv, store, tmp_path):
    sha = store.store_blob(bv.MemoryBlob("b", created_at=STAMP))
    assert store.get_tree(sha) is None and store.get_commit(sha) is None
    assert store.get_blob(sha) == bv.MemoryBlob("b", created_at=STAMP)
    missing = "ff" + "0" * 62
    assert store.get_blob(missing) is None
    assert not os.path.exists(os.path.join(store.objects_path, "ff"))


@pytest.mark.parametrize("text, outcome", [
    ("null", None),
    ("{}", None),
    ('{"content": "x"}', None),           # no "type"
    ('{"type": "BLOB", "content": "x"}', None),  # kinds are compared case-sensitively
])
def test_stored_values_that_are_not_blobs(store, text, outcome):
    sha = "ab" + "1" * 62
    os.makedirs(os.path.join(store.objects_path, "ab"), exist_ok=True)
    with open(os.path.join(store.objects_path, "ab", sha[2:]), "wb") as f:
        f.write(zlib.compress(text.encode()))
    assert store.get_blob(sha) is outcome


def test_stored_array_is_a_type_error(store):
    sha = store.write_object({}, "ab" + "2" * 62)
    with open(os.path.join(store.objects_path, "ab", sha[2:]), "wb") as f:
        f.write(zlib.compress(b"[1, 2]"))
    with pytest.raises(TypeError, match="Expected dict, got list"):
        store.read_object(sha)


def test_object_exists_with_short_ids(store):
    assert store.object_exists("")  # the objects folder itself
    assert not store.object_exists("zz")
    os.makedirs(os.path.join(store.objects_path, "zz"))
    assert store.object_exists("zz")
    with pytest.raises(IsADirectoryError):
        store.read_object("zz")
    assert store._object_path("") == store.objects_path + os.sep


def test_numbers_read_back_with_their_kinds(bv, store):
    meta = {"big": 2**100, "neg": -(2**70), "f": 1.0, "e": 1e-05, "z": -0.0, "i": 1}
    sha = store.store_blob(bv.MemoryBlob("n", metadata=meta, created_at=STAMP))
    back = store.get_blob(sha).metadata
    assert back == meta and {k: type(v) for k, v in back.items()} == {k: type(v) for k, v in meta.items()}
    assert store.get_blob(sha).sha == sha


# Damaged files: each case breaks one part of the file and must raise the host's own error.
def _compressed(text=b'{"type": "blob", "content": "x"}'):
    return zlib.compress(text)


@pytest.mark.parametrize("damage", [
    pytest.param(lambda raw: b"\x00" + raw[1:], id="header byte 0 zeroed: bad compression method"),
    pytest.param(lambda raw: raw[:-4] + bytes(4), id="adler-32 trailer zeroed: checksum mismatch"),
    pytest.param(lambda raw: raw[: len(raw) // 2], id="stream cut in half: truncated"),
    pytest.param(lambda raw: b"", id="empty file"),
    pytest.param(lambda raw: raw[:2] + b"\xff" * 8, id="deflate data replaced: invalid block type"),
])
def test_damaged_object_raises_zlib_error_with_the_host_message(store, damage):
    sha = "cd" + "3" * 62
    path = os.path.join(store.objects_path, "cd", sha[2:])
    os.makedirs(os.path.dirname(path), exist_ok=True)
    raw = damage(_compressed())
    with open(path, "wb") as f:
        f.write(raw)
    with pytest.raises(zlib.error) as expected:
        zlib.decompress(raw)
    with pytest.raises(zlib.error) as got:
        store.get_blob(sha)
    assert str(got.value) == str(expected.value)
    with open(path, "rb") as f:
        assert f.read() == raw  # left as it was


def test_truncated_stream_message(store):
    sha = "cd" + "4" * 62
    os.makedirs(os.path.join(store.objects_path, "cd"), exist_ok=True)
    with open(os.path.join(store.objects_path, "cd", sha[2:]), "wb") as f:
        f.write(_compressed()[:-6])
    with pytest.raises(zlib.error, match=r"^Error -5 while decompressing data: incomplete or truncated stream$"):
        store.read_object(sha)


def test_trailing_bytes_after_the_stream_are_ignored(store):
    sha = "cd" + "5" * 62
    os.makedirs(os.path.join(store.objects_path, "cd"), exist_ok=True)
    with open(os.path.join(store.objects_path, "cd", sha[2:]), "wb") as f:
        f.write(_compressed() + b"junk")
    assert store.read_object(sha) == {"type": "blob", "content": "x"}


@pytest.mark.parametrize("payload, error", [
    (b'{"content": "\xff"}', UnicodeDecodeError),   # 0xff never starts a UTF-8 sequence
    (b'{"content": ', json.JSONDecodeError),        # text cut inside the object
])
def test_undecodable_text_raises_value_errors(store, payload, error):
    sha = "ef" + "6" * 62
    os.makedirs(os.path.join(store.objects_path, "ef"), exist_ok=True)
    with open(os.path.join(store.objects_path, "ef", sha[2:]), "wb") as f:
        f.write(zlib.compress(payload))
    with pytest.raises(error):
        store.read_object(sha)


@pytest.mark.parametrize("sha", ["../x", "ab/../../x", "/etc/passwd", "..", "ab" + "/.." * 3])
def test_ids_leaving_the_objects_folder_are_refused(store, host, sha):
    before = host.snapshot(store.root_path)
    for call in (store.read_object, store.object_exists, store._object_path, store.get_blob,
                 lambda s: store.write_object({}, s)):
        with pytest.raises(ValueError, match="leads outside the objects folder"):
            call(sha)
    assert host.snapshot(store.root_path) == before


@pytest.mark.parametrize("call, message", [
    (lambda s: s.read_object(1), "Argument 'sha' has incorrect type (expected str, got int)"),
    (lambda s: s.write_object([], "a"), "Argument 'obj_data' has incorrect type (expected dict, got list)"),
    (lambda s: s.get_tree(None), "Argument 'sha' has incorrect type (expected str, got NoneType)"),
])
def test_argument_kinds(store, call, message):
    with pytest.raises(TypeError) as e:
        call(store)
    assert str(e.value) == message


def test_store_operations_take_any_record_with_an_id(store):
    class Foreign:
        sha = "aa" + "7" * 62

        def to_dict(self):
            return {"type": "blob", "content": "foreign"}

    assert store.store_tree(Foreign()) == Foreign.sha
    assert store.get_blob(Foreign.sha).content == "foreign"
