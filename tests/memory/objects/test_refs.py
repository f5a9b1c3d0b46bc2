"""References: HEAD, branches, tags and agent heads; their names, listing and confinement."""
import os
import tempfile
import threading

import pytest

from tollmark_mcp.cairn import blobvault

ID1, ID2 = "1" * 64, "2" * 64


def test_new_store_has_no_refs(store):
    assert store.get_head() is None
    assert store.list_branches() == {} and store.list_tags() == {} and store.list_agent_refs() == {}


def test_head_follows_the_main_branch(store):
    store.set_branch("main", ID1)
    assert store.get_head() == ID1


def test_direct_and_symbolic_head(store):
    head = os.path.join(store.root_path, "HEAD")
    store.set_head(ID1, symbolic=False)
    assert open(head).read() == ID1 + "\n" and store.get_head() == ID1
    store.create_tag("v1", ID2)
    store.set_head("refs/tags/v1", symbolic=1)
    assert open(head).read() == "ref: refs/tags/v1\n" and store.get_head() == ID2
    store.set_head("ref:refs/heads/main", symbolic=0)  # no blank after "ref:": not symbolic
    assert store.get_head() == "ref:refs/heads/main"


def test_head_resolution_goes_one_level(store):
    store.update_ref("refs/heads/main", "ref: refs/tags/v1")
    store.create_tag("v1", ID1)
    assert store.get_head() == "ref: refs/tags/v1"


def test_missing_head_raises(store):
    os.remove(os.path.join(store.root_path, "HEAD"))
    with pytest.raises(FileNotFoundError):
        store.get_head()


def test_symbolic_head_outside_the_root_is_refused(store):
    store.set_head("../../etc/passwd")
    with pytest.raises(ValueError, match="leads outside the store root"):
        store.get_head()


@pytest.mark.parametrize("raw, value", [
    (" \t" + ID1 + " \n\n", ID1),   # trailing blanks written by an outside tool
    ("   \n", ""),                  # whitespace only: empty text, not None
    ("a\r\nb", "a\nb"),             # read as text: universal newlines
    ("\x1c" + ID1 + "\u3000", ID1),  # the host's str.strip() whitespace
])
def test_ref_files_are_read_stripped(store, raw, value):
    with open(os.path.join(store.heads_path, "dev"), "w", encoding="utf-8", newline="") as f:
        f.write(raw)
    assert store.get_branch("dev") == value
    assert store._resolve_ref("refs/heads/dev") == value


def test_empty_refs_are_left_out_of_lists(store):
    open(os.path.join(store.tags_path, "blank"), "w").write("  \n")
    store.create_tag("v1", ID1)
    assert store.get_tag("blank") == "" and store.list_tags() == {"v1": ID1}


NAMESPACES = [
    ("heads_path", "set_branch", "get_branch", "list_branches"),
    ("tags_path", "create_tag", "get_tag", "list_tags"),
    ("agents_path", "set_agent_head", "get_agent_head", "list_agent_refs"),
]


@pytest.mark.parametrize("folder, write, read, listing", NAMESPACES)
def test_names_shaped_like_write_temporaries_are_refs(store, folder, write, read, listing):
    # Every name a ref may have is listed, dot-names and names that look like the temporary
    # files of other tools (or of this store's earlier versions) included.
    names = [".tmp-0123456789abcdef", ".tmp-fedcba9876543210", ".hidden", "main", ".tmp-x"]
    for i, name in enumerate(names):
        getattr(store, write)(name, f"{i}" * 40)
    for i, name in enumerate(names):
        assert getattr(store, read)(name) == f"{i}" * 40
    assert getattr(store, listing)() == {name: f"{i}" * 40 for i, name in enumerate(names)}
    assert sorted(os.listdir(getattr(store, folder))) == sorted(names)


def test_dag_lists_branches_and_tags_named_like_temporaries(tmp_path):
    dag = blobvault.MemoryDAG(str(tmp_path / "dag"))
    dag.store.set_branch(".tmp-0123456789abcdef", ID1)
    dag.store.create_tag(".tmp-0123456789abcdef", ID2)
    assert dag.list_branches()[".tmp-0123456789abcdef"] == ID1
    assert dag.list_tags()[".tmp-0123456789abcdef"] == ID2


def test_ref_writes_leave_nothing_but_refs_in_the_ref_folders(store):
    # An unfinished write is never an entry of a ref folder: a listing taken while refs are
    # being rewritten, by the store or by the platform, meets the refs alone.
    folders = [store.heads_path, store.tags_path, store.agents_path]
    for _, write, _, _ in NAMESPACES:
        getattr(store, write)("team/x", ID1)
    done = threading.Event()
    failures = []

    def writer():
        try:
            for i in range(300):
                for _, write, _, _ in NAMESPACES:
                    getattr(store, write)("team/x", f"{i:064d}")
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)
        finally:
            done.set()

    thread = threading.Thread(target=writer)
    thread.start()
    strays = set()
    try:
        for _ in range(1_000_000):
            if done.is_set():
                break
            for folder in folders:
                strays.update(set(os.listdir(os.path.join(folder, "team"))) - {"x"})
            for _, _, _, listing in NAMESPACES:
                strays.update(set(getattr(store, listing)()) - {"team/x"})
    finally:
        thread.join()
    assert not failures and not strays
    assert sorted(os.listdir(store.root_path)) == ["HEAD", "objects", "refs"]


def test_a_ref_folder_on_another_file_system_takes_writes(store):
    # The temporary made at the root cannot be renamed across file systems; the write then goes
    # through a temporary beside the ref.
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no second file system at hand")
    with tempfile.TemporaryDirectory(dir="/dev/shm") as other:
        if os.stat(other).st_dev == os.stat(store.root_path).st_dev:
            pytest.skip("/dev/shm is on the store's file system")
        os.symlink(other, os.path.join(store.root_path, "refs", "tags", "far"))
        store.create_tag("far/v1", ID1)
        assert store.get_tag("far/v1") == ID1 and os.listdir(other) == ["v1"]


def test_long_ref_names_are_written(store):
    # The temporary of a write has a name of its own length, so a name near the folder limit works.
    name = "b" * 255
    store.set_branch(name, ID1)
    assert store.get_branch(name) == ID1


def test_refs_are_written_whole_with_no_line_end_and_replaced(store):
    store.update_ref("refs/heads/dev", ID1)
    path = os.path.join(store.heads_path, "dev")
    assert open(path).read() == ID1
    inode = os.stat(path).st_ino
    store.set_branch("dev", ID2)
    assert store.get_branch("dev") == ID2
    assert os.stat(path).st_ino != inode  # replaced by rename, never truncated in place
    assert os.listdir(store.heads_path) == ["dev"]


def test_refs_outside_any_namespace_can_be_read_and_written(store):
    store.update_ref("refs/notes/x", ID1)
    assert store._resolve_ref("refs/notes/x") == ID1
    assert store._resolve_ref("refs/notes/missing") is None


def test_nested_names_are_listed_by_their_relative_name(store):
    store.set_branch("feature/x", ID1)
    store.set_branch("feature/deep/y", ID2)
    store.set_branch("main", ID1)
    assert store.get_branch("feature/x") == ID1
    assert store.list_branches() == {"feature/x": ID1, "feature/deep/y": ID2, "main": ID1}
    store.set_agent_head("team/alice", ID1)
    store.create_tag("release/1.0", ID2)
    assert store.list_agent_refs() == {"team/alice": ID1}
    assert store.list_tags() == {"release/1.0": ID2}


def test_a_name_that_is_a_folder_raises_the_folder_error(store):
    store.set_branch("feature/x", ID1)
    with pytest.raises(IsADirectoryError):
        store.get_branch("feature")
    with pytest.raises(IsADirectoryError):
        store.set_branch("feature", ID2)
    with pytest.raises(IsADirectoryError):
        store.get_agent_head("")
    assert store.get_branch("feature/x") == ID1


def test_removed_namespace_folder(store):
    os.rmdir(store.tags_path)
    assert store.list_tags() == {}
    store.create_tag("v1", ID1)
    assert store.list_tags() == {"v1": ID1}


# Name grammar: a name may nest but never climb above its namespace folder, and never holds a NUL.
@pytest.mark.parametrize("name", [
    "main", "feature/x", "a/../b", "a/b/../../c", "./x", "/lead", "x//y", "..x", "x..", "...", "dots.in.name",
    "caf\u00e9", " spaced ",
])
def test_valid_names(store, name):
    store.set_branch(name, ID1)
    assert store.get_branch(name) == ID1
    store.set_agent_head(name, ID2)
    assert store.get_agent_head(name) == ID2


@pytest.mark.parametrize("name", [
    "..", "../HEAD", "../../HEAD", "../tags/v1", "../heads/x", "a/../../b", "x/../..", "../agents/a",
    "../../objects/ab/" + "c" * 62, "a\x00b", "\x00",
])
def test_invalid_names_are_refused_before_any_file_is_touched(store, host, name):
    store.set_head(ID1, symbolic=False)
    before = host.snapshot(store.root_path)
    calls = [
        (store.set_branch, "branch name"), (store.create_tag, "tag name"), (store.set_agent_head, "agent id"),
    ]
    for write, label in calls:
        with pytest.raises(ValueError, match=f"^Invalid {label}: "):
            write(name, ID2)
    for read in (store.get_branch, store.get_tag, store.get_agent_head):
        with pytest.raises(ValueError):
            read(name)
    assert host.snapshot(store.root_path) == before


@pytest.mark.parametrize("ref_path", ["../x", "/etc/passwd", "refs/../../x", "a\x00b"])
def test_ref_paths_leaving_the_root_are_refused(store, host, ref_path):
    before = host.snapshot(store.root_path)
    with pytest.raises(ValueError):
        store.update_ref(ref_path, ID1)
    with pytest.raises(ValueError):
        store._resolve_ref(ref_path)
    assert host.snapshot(store.root_path) == before


def test_undecodable_ref_raises(store):
    open(os.path.join(store.heads_path, "bad"), "wb").write(b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        store.get_branch("bad")


@pytest.mark.parametrize("call, message", [
    (lambda s: s.set_branch(1, "x"), "Argument 'name' has incorrect type (expected str, got int)"),
    (lambda s: s.set_agent_head("a", None), "Argument 'sha' has incorrect type (expected str, got NoneType)"),
    (lambda s: s.get_agent_head(b"a"), "Argument 'agent_id' has incorrect type (expected str, got bytes)"),
    (lambda s: s.set_head(1), "Argument 'ref_or_sha' has incorrect type (expected str, got int)"),
])
def test_argument_kinds(store, call, message):
    with pytest.raises(TypeError) as e:
        call(store)
    assert str(e.value) == message
