"""Folder types, access levels, permissions, node records and the node factory."""
import dataclasses
import datetime
import enum
import inspect
import pickle

import pytest

from isolated import run_python

FOLDER_VALUES = [
    ("EPISODIC", "context/episodic"), ("SEMANTIC", "context/semantic"), ("PROCEDURAL", "context/procedural"),
    ("WORKING", "context/working"), ("KNOWLEDGE", "documents/knowledge"), ("REFERENCES", "documents/references"),
    ("SNAPSHOTS", "checkpoints/snapshots"), ("SESSIONS", "checkpoints/sessions"), ("ACTIVITY", "logs/activity"),
    ("ERRORS", "logs/errors"),
]

# user_read, user_write, user_delete, agent_read, agent_write, agent_delete
PERMISSIONS = {
    "EPISODIC": (1, 0, 0, 1, 1, 0), "SEMANTIC": (1, 1, 0, 1, 1, 0), "PROCEDURAL": (1, 1, 0, 1, 1, 0),
    "WORKING": (1, 0, 0, 1, 1, 0), "KNOWLEDGE": (1, 1, 1, 1, 0, 0), "REFERENCES": (1, 1, 1, 1, 0, 0),
    "SNAPSHOTS": (1, 0, 0, 1, 1, 0), "SESSIONS": (1, 0, 0, 1, 1, 0), "ACTIVITY": (1, 0, 0, 1, 1, 0),
    "ERRORS": (1, 0, 0, 1, 1, 0),
}
FIELDS = ("user_read", "user_write", "user_delete", "agent_read", "agent_write", "agent_delete")


def test_enumerations_are_host_enums_whose_members_equal_only_themselves(fm):
    assert [(m.name, m.value) for m in fm.FolderType] == FOLDER_VALUES
    assert [(m.name, m.value) for m in fm.AccessLevel] == [
        ("READ", "read"), ("WRITE", "write"), ("APPEND", "append"), ("DELETE", "delete"), ("FULL", "full"),
        ("NONE", "none")]
    assert issubclass(fm.FolderType, enum.Enum) and not issubclass(fm.FolderType, str)
    member = fm.FolderType.SEMANTIC
    assert member != "context/semantic" and member != "SEMANTIC"
    assert fm.FolderType("context/semantic") is member
    assert fm.FolderType.__module__ == "tollmark_mcp.cairn.foldermap"


def test_permission_records_and_table(fm):
    assert fm.FolderPermissions() == fm.FolderPermissions(True, False, False, True, True, False)
    assert fm.FolderPermissions(user_write=True) != fm.FolderPermissions()
    assert [f.name for f in dataclasses.fields(fm.FolderPermissions)] == list(FIELDS)
    assert list(fm.FOLDER_PERMISSIONS) == list(fm.FolderType)
    for member, perms in fm.FOLDER_PERMISSIONS.items():
        assert tuple(int(getattr(perms, f)) for f in FIELDS) == PERMISSIONS[member.name]


def test_check_permission_agrees_with_the_table_for_every_folder_actor_and_action(fm):
    view = fm.LocalFolderMap(None)
    for member in fm.FolderType:
        row = dict(zip(FIELDS, PERMISSIONS[member.name]))
        for actor in ("user", "agent"):
            for action in ("read", "write", "delete"):
                assert view.check_permission(member, actor, action) is bool(row[f"{actor}_{action}"])


@pytest.mark.parametrize("folder_type, actor, action, expected", [
    ("KNOWLEDGE", "user", "delete", True),
    ("KNOWLEDGE", "agent", "write", False),
    ("EPISODIC", "user", "write", False),
    ("SEMANTIC", "user", "write", True),
    ("ERRORS", "agent", "append", False),        # an access level, not an action of the query
    ("SEMANTIC", "User", "write", False),        # actors compare case-sensitively
    ("SEMANTIC", "admin", "read", False),
    ("SEMANTIC", "user", "READ", False),
])
def test_check_permission_cases(fm, folder_type, actor, action, expected):
    assert fm.LocalFolderMap(None).check_permission(fm.FolderType[folder_type], actor, action) is expected


@pytest.mark.parametrize("value", ["context/semantic", "SEMANTIC", None, 3, [], {}, {"a": 1}])
def test_check_permission_answers_false_for_anything_but_a_member_without_raising(fm, value):
    assert fm.LocalFolderMap(None).check_permission(value, "user", "read") is False


@pytest.mark.parametrize("args, name", [((None, "read"), "actor"), (("user", b"read"), "action")])
def test_check_permission_refuses_non_text_actor_and_action(fm, args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        fm.LocalFolderMap(None).check_permission(fm.FolderType.SEMANTIC, *args)


def test_the_view_holds_the_store_it_is_given_without_calling_it(fm, scripted):
    store = scripted()
    view = fm.LocalFolderMap(store)
    assert view.store is store and store.calls == []


def _is_recent_timestamp(text):
    when = datetime.datetime.fromisoformat(text)
    return abs((datetime.datetime.now() - when).total_seconds()) < 60 and text == when.isoformat()


@pytest.mark.parametrize("path, expected", [
    ("/context/episodic/", "context/episodic"),
    ("///", ""),
    ("a//b/c", "a//b/c"),
    ("//a/b//", "a/b"),
])
def test_create_node_strips_slashes_only_at_the_ends(fm, path, expected):
    node = fm.LocalFolderMap(None)._create_node("n", False, path)
    assert node["path"] == expected


def test_create_node_record_and_argument_rules(fm):
    view = fm.LocalFolderMap(None)
    node = view._create_node("n", [1], "/p/", 2.9, "2024-05-01 whatever", "json", "abc")
    assert list(node) == ["name", "path", "type", "size", "last_modified", "content_type", "id"]
    assert node == {"name": "n", "path": "p", "type": "directory", "size": 2, "last_modified": "2024-05-01 whatever",
                    "content_type": "json", "id": "abc"}
    assert type(node["size"]) is int
    assert view._create_node("n", 0, "p", True)["size"] == 1
    assert view._create_node("n", 0, "p")["type"] == "file"
    for date in ("", None):
        assert _is_recent_timestamp(view._create_node("n", 0, "p", date=date)["last_modified"])


@pytest.mark.parametrize("kwargs, name", [
    ({"size": "12"}, "size"),
    ({"size": None}, "size"),
    ({"content_type": None}, "content_type"),
    ({"date": 5}, "date"),
    ({"id": 7}, "id"),
    ({"name": None}, "name"),
    ({"path": None}, "path"),
])
def test_create_node_refuses_wrong_kinds(fm, kwargs, name):
    args = {"name": "n", "is_dir": False, "path": "p", **kwargs}
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        fm.LocalFolderMap(None)._create_node(**args)


def test_file_node_record(fm):
    node = fm.FileNode("n", "//a/b//", "file")
    assert [f.name for f in dataclasses.fields(fm.FileNode)] == [
        "name", "path", "type", "size", "last_modified", "content_type", "id"]
    assert _is_recent_timestamp(node.last_modified)
    assert node.to_dict() == {"name": "n", "path": "a/b", "type": "file", "size": 0,
                              "last_modified": node.last_modified, "content_type": "file", "id": None}
    assert node.path == "//a/b//"  # the record keeps its field; only the dictionary form is cut
    first = node.to_dict()
    first["name"] = "changed"
    assert node.to_dict()["name"] == "n"
    assert fm.FileNode("n", "p", "file", 5, "t", "json", "x") == fm.FileNode("n", "p", "file", 5, "t", "json", "x")


@pytest.mark.parametrize("make", [lambda fm: fm.FileNode("n", "p", "file", 5, "t", "json", "x"),
                                  lambda fm: fm.FolderPermissions(user_write=True)],
                         ids=["FileNode", "FolderPermissions"])
def test_record_classes_name_their_module_and_pickle(fm, make):
    """Every interpreter names the module the record classes live in (pickle finds them there), and
    so does every method made for the class."""
    record = make(fm)
    assert type(record).__module__ == fm.__name__
    assert pickle.loads(pickle.dumps(record)) == record
    # The methods made for this class (from 3.13 the host also lends every record class its own
    # shared dataclasses._replace, which names its own module as it does for any record class).
    cls = type(record)
    methods = [f for f in vars(cls).values() if inspect.isfunction(f) and f.__qualname__.startswith(cls.__name__ + ".")]
    assert {"__init__", "__eq__", "__repr__"} <= {f.__name__ for f in methods}
    for method in methods:
        assert method.__module__ == fm.__name__, method
        assert inspect.unwrap(method).__globals__["__name__"] == fm.__name__, method  # a wrapper aside
        assert inspect.getmodule(method) is fm, method
        assert pickle.loads(pickle.dumps(method)) is method


def test_the_module_also_loads_under_the_top_level_package_name(fm, tmp_path):
    import os

    package_folder = os.path.dirname(os.path.dirname(os.path.abspath(fm.__file__)))
    code = (
        "import sys\n"
        "from tollmark_mcp.cairn import foldermap as a\n"
        f"sys.path.insert(0, {package_folder!r})\n"
        "from cairn import foldermap as b\n"
        "assert a is not b and b.FolderType is a.FolderType and b.LocalFolderMap is a.LocalFolderMap\n"
        "view = b.LocalFolderMap(None)\n"
        "print(view.check_permission(a.FolderType.SEMANTIC, 'user', 'write'), b.FileNode('n', '/p/', 'file').to_dict()['path'])\n"
    )
    out = run_python(code, cwd=tmp_path)
    assert out.stdout == "True p\n", out.stderr
