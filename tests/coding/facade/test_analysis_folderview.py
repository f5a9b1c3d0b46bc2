"""Folder listing and snapshots passed through to the folder view."""

import pytest

from analysis_support import AGENT

SNAPSHOT_FAILED = {"status": "error", "message": "Snapshot failed. Is .cairn initialized? (Requires cairn DAG backend)"}


class FolderView:
    def __init__(self, listing=(), sha="abc123", diff=None):
        self.listing, self.sha, self.diff, self.calls = listing, sha, diff, []

    def list_dir(self, agent_id, path):
        self.calls.append(("list_dir", agent_id, path))
        return self.listing

    def commit_snapshot(self, agent_id, message):
        self.calls.append(("commit_snapshot", agent_id, message))
        return self.sha

    def get_diff(self, agent_id, sha_a, sha_b):
        self.calls.append(("get_diff", agent_id, sha_a, sha_b))
        return self.diff


@pytest.mark.parametrize("args, path, shown", [((AGENT,), "", "/"), ((AGENT, "python"), "python", "python")])
def test_list_directory(facade, args, path, shown):
    items = [{"name": "python", "type": "folder"}]
    facade.foldermap = FolderView(listing=items)
    answer = facade.list_directory(*args)
    assert answer == {"status": "ok", "path": shown, "items": items, "count": 1}
    assert answer["items"] is items
    assert facade.foldermap.calls == [("list_dir", AGENT, path)]


def test_empty_listing_and_unsized_listing(facade):
    facade.foldermap = FolderView(listing=[])
    assert facade.list_directory(AGENT) == {"status": "ok", "path": "/", "items": [], "count": 0}
    facade.foldermap = FolderView(listing=iter([]))
    with pytest.raises(TypeError):
        facade.list_directory(AGENT)


@pytest.mark.parametrize("sha, answer", [
    ("abc123", {"status": "ok", "sha": "abc123", "message": "Snapshot"}),
    ("", SNAPSHOT_FAILED),
    (None, SNAPSHOT_FAILED),
])
def test_create_snapshot_tests_the_truth_of_the_id(facade, sha, answer):
    facade.foldermap = FolderView(sha=sha)
    assert facade.create_snapshot(AGENT) == answer
    assert facade.foldermap.calls == [("commit_snapshot", AGENT, "Snapshot")]


@pytest.mark.parametrize("diff", [{}, [], 0, False, {"added": ["a"]}])
def test_compare_snapshots_fails_only_on_none(facade, diff):
    facade.foldermap = FolderView(diff=diff)
    assert facade.compare_snapshots(AGENT, "s1", "s2") == {"status": "ok", "sha_a": "s1", "sha_b": "s2", "diff": diff}
    facade.foldermap = FolderView(diff=None)
    assert facade.compare_snapshots(AGENT, sha_b="s2", sha_a="s1") == {
        "status": "error", "message": "Could not compare snapshots s1 vs s2. Check SHAs or .cairn availability."}


@pytest.mark.parametrize("call", [
    lambda f: f.compare_snapshots(AGENT, "s1"),
    lambda f: f.compare_snapshots(AGENT, 1, "s2"),
    lambda f: f.create_snapshot(AGENT, message=None),
    lambda f: f.list_directory(AGENT, path=b"x"),
    lambda f: f.list_directory(AGENT, folder="x"),
])
def test_bad_arguments_raise_before_the_view(facade, call):
    facade.foldermap = FolderView()
    with pytest.raises(TypeError):
        call(facade)
    assert facade.foldermap.calls == []


@pytest.mark.parametrize("call, name", [
    (lambda f: f.list_directory(1, 2), "agent_id"),
    (lambda f: f.create_snapshot(1, 2), "agent_id"),
    (lambda f: f.create_snapshot(AGENT, 2), "message"),
    (lambda f: f.compare_snapshots(1, 2, 3), "agent_id"),
    (lambda f: f.compare_snapshots(AGENT, 2, 3), "sha_a"),
])
def test_first_wrong_argument_is_named(facade, call, name):
    facade.foldermap = FolderView()
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(facade)


def test_help_texts(facade):
    cls = type(facade)
    assert cls.list_directory.__doc__ == "List indexed files through the VFS, organized by language."
    assert cls.create_snapshot.__doc__ == (
        "Create an immutable snapshot of all cached contexts.\n\nWraps CodingFolderMap.commit_snapshot.")
    assert cls.compare_snapshots.__doc__ == (
        "Compare two snapshots and return the diff.\n\nWraps CodingFolderMap.get_diff.")


def test_snapshots_through_the_folder_view_stand_in(facade):
    facade.store._save_agent_data(AGENT, "file_contexts", [{"file_path": "a.py", "language": "python", "chunks": []}])
    first = facade.create_snapshot(AGENT, "first")
    assert first["status"] == "ok" and first["message"] == "first"
    facade.store._save_agent_data(AGENT, "file_contexts", [{"file_path": "b.py", "language": "python", "chunks": []}])
    second = facade.create_snapshot(AGENT, "second")
    assert facade.compare_snapshots(AGENT, first["sha"], second["sha"])["status"] == "ok"
    assert facade.compare_snapshots(AGENT, "0" * 64, second["sha"])["status"] == "error"
    assert facade.list_directory(AGENT)["count"] == 1
