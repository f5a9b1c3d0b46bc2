"""MemoryDAG staging and commits: add, status, reset, commit, log and show."""
import os

import pytest


def test_new_dag(dag, bv):
    assert isinstance(dag.store, bv.BlobVault)
    assert dag.index == [] and dag.current_agent == "default" and dag._current_agent == "default"
    assert dag.status() == {"staged": 0, "memories": [], "current_agent": "default", "head": None}


def test_nothing_to_commit_writes_nothing(dag, host):
    before = host.snapshot(dag.store.root_path)
    with pytest.raises(ValueError, match=r"^Nothing to commit \(staging area empty\)$"):
        dag.commit("m")
    assert host.snapshot(dag.store.root_path) == before


def test_add_stores_at_once_and_stages(dag, bv):
    sha = dag.add("hello", importance=1)
    assert dag.store.object_exists(sha)
    blob = dag.store.get_blob(sha)
    assert blob.importance == 1.0 and isinstance(blob.importance, float)
    assert (blob.tags, blob.keywords, blob.persons, blob.metadata) == ([], [], [], {})
    assert dag.status()["memories"] == [{"sha": sha[:8], "content": "hello", "type": "episodic"}]
    dag.reset()
    assert dag.index == [] and dag.store.object_exists(sha)


def test_first_commit_and_its_tree(dag):
    text = "x" * 10 + "\n" + "y" * 8 + "\r\n" + "z" * 20
    a = dag.add(text, memory_type="semantic")
    b = dag.add("second")
    c = dag.commit("first")
    detail = dag.show(c)
    assert detail["parents"] == [] and detail["stats"] == {"added": 2, "total": 2}
    assert detail["author"] == "default" and detail["agent_id"] == "default"
    first, second = detail["tree"]["entries"]
    assert first == {"mode": "semantic", "sha": a, "path": "semantic/" + a[:12],
                     "name": "x" * 10 + " " + "y" * 8 + "\r " + "z" * 9}
    assert second["sha"] == b and second["path"] == "episodic/" + b[:12]
    assert dag.index == [] and dag.store.get_agent_head("default") == c
    assert dag.status()["head"] == c


def test_commits_are_cumulative(dag):
    first = [dag.add(f"m{i}") for i in range(3)]
    c1 = dag.commit("one")
    second = [dag.add("n0"), dag.add("n0")]  # same content twice: two entries
    c2 = dag.commit("two", author="")
    detail = dag.show(c2)
    assert detail["parents"] == [c1] and detail["stats"] == {"added": 2, "total": 5}
    assert [e["sha"] for e in detail["tree"]["entries"]] == first + second
    assert detail["author"] == "default"


def test_log_walks_first_parents_newest_first(dag):
    commits = []
    for i in range(4):
        dag.add(f"m{i}")
        commits.append(dag.commit(f"c{i}", author="me"))
    log = dag.log()
    assert [r["sha"] for r in log] == commits[::-1]
    assert list(log[0]) == ["sha", "message", "author", "timestamp", "stats", "parents"]
    assert log[0]["parents"] == [commits[2]] and log[-1]["parents"] == []
    assert [r["sha"] for r in dag.log(2)] == commits[:1:-1]


@pytest.mark.parametrize("limit, count", [(0, 0), (-1, 0), (2.9, 2), (True, 1), (10**30, 3)])
def test_log_limit_takes_any_number_truncated(dag, limit, count):
    for i in range(3):
        dag.add(f"m{i}")
        dag.commit(f"c{i}")
    assert len(dag.log(limit)) == count


def test_log_for_an_agent_without_commits(dag):
    assert dag.log() == []


def test_set_agent_moves_staged_memories_to_the_other_agent(dag):
    dag.add("staged for whoever commits")
    dag.set_agent("bob")
    c = dag.commit("bob's")
    assert dag.store.get_agent_head("bob") == c and dag.store.get_agent_head("default") is None
    assert dag.show(c)["agent_id"] == "bob"


def test_show_unknown_commit(dag):
    assert dag.show("0" * 64) == {"error": "Commit not found"}


def test_head_naming_no_commit(dag):
    dag.store.set_agent_head("default", "f" * 64)
    assert dag.log() == []
    dag.add("m")
    c = dag.commit("on a dangling head")
    detail = dag.show(c)
    assert detail["parents"] == ["f" * 64] and detail["stats"] == {"added": 1, "total": 1}


def test_commit_whose_tree_is_missing(dag, host):
    dag.add("m")
    c = dag.commit("one")
    tree_sha = dag.show(c)["tree"]["sha"]
    os.remove(host.object_file(dag.store, tree_sha))
    assert dag.show(c)["tree"]["entries"] == []
    dag.add("n")
    assert dag.show(dag.commit("two"))["stats"] == {"added": 1, "total": 1}


def test_empty_agent_id_meets_the_agent_folder(dag):
    dag.set_agent("")
    dag.add("m")
    with pytest.raises(IsADirectoryError):
        dag.status()
    with pytest.raises(IsADirectoryError):
        dag.commit("m")
    assert len(dag.index) == 1  # kept for a retry


def test_agent_id_leaving_its_folder_is_refused_before_anything_is_written(dag, host):
    dag.add("m")
    dag.set_agent("../../HEAD")
    before = host.snapshot(dag.store.root_path)
    with pytest.raises(ValueError, match="Invalid agent id"):
        dag.commit("escape")
    assert host.snapshot(dag.store.root_path) == before and len(dag.index) == 1


def test_staged_lists_and_metadata_are_copied_at_add(dag):
    tags, meta = ["a"], {"k": {"nested": 1}}
    sha = dag.add("m", tags=tags, metadata=meta)
    tags.append("changed")
    meta["k"]["nested"] = 2
    c = dag.commit("copied")
    entry = dag.show(c)["tree"]["entries"][0]
    assert entry["sha"] == sha
    assert dag.store.get_blob(sha).tags == ["a"] and dag.store.get_blob(sha).metadata == {"k": {"nested": 1}}


def test_commit_stores_every_blob_it_names(dag):
    dag.add("before")
    dag.index[0].content = "changed after add"
    c = dag.commit("c")
    entry = dag.show(c)["tree"]["entries"][0]
    assert dag.store.get_blob(entry["sha"]).content == "changed after add"
    assert entry["name"] == "changed after add"


def test_failed_commit_keeps_the_staging_list(dag, monkeypatch):
    dag.add("m")

    class Failing:
        def __getattr__(self, name):
            return getattr(real, name)

        def set_agent_head(self, agent_id, sha):
            raise OSError("disk full")

    real = dag.store
    dag.store = Failing()
    staged = dag.index
    with pytest.raises(OSError, match="disk full"):
        dag.commit("m")
    assert dag.index is staged and len(staged) == 1 and real.get_agent_head("default") is None
    dag.store = real
    assert dag.store.get_agent_head("default") is None
    dag.commit("retry")
    assert dag.log()[0]["message"] == "retry"


def _add_and_commit(dag):
    dag.add("f")
    dag.commit("meanwhile")


def _reset_and_add(dag):
    dag.reset()
    dag.add("f")


# What the caller's code does to the same DAG while a commit runs (here from the store's tree
# write), and what the commit leaves: (its tree's contents past the base, what stays staged).
@pytest.mark.parametrize("meanwhile, tree, staged", [
    (lambda dag: dag.add("f"), ["x", "y"], ["f"]),
    (_add_and_commit, ["f", "x", "y"], []),  # the commit made meanwhile took f alone
    (_reset_and_add, ["x", "y"], ["f"]),  # the reset came after the commit took x and y
    (lambda dag: dag.reset(), ["x", "y"], []),
])
def test_what_is_staged_while_a_commit_runs_is_kept_once(dag, meanwhile, tree, staged):
    dag.add("base")
    base = dag.commit("base")
    real = dag.store

    class Reentering:
        calls = 0

        def __getattr__(self, name):
            return getattr(real, name)

        def store_tree(self, tree):
            Reentering.calls += 1
            if Reentering.calls == 1:
                meanwhile(dag)
            return real.store_tree(tree)

    dag.add("x")
    dag.add("y")
    dag.store = Reentering()
    head = dag.commit("outer")
    dag.store = real
    shown = dag.show(head)
    names = [e["name"] for e in shown["tree"]["entries"]]
    assert names == ["base"] + tree
    assert shown["stats"] == {"added": 2, "total": 1 + len(tree)}
    assert [m.content for m in dag.index] == staged
    assert dag.log()[-1]["sha"] == base and len(dag.log()) == 2 + (tree[0] == "f")


def test_a_failed_commit_stages_its_memories_again_before_those_staged_meanwhile(dag):
    real = dag.store

    class Failing:
        def __getattr__(self, name):
            return getattr(real, name)

        def store_commit(self, commit):
            dag.add("f")
            raise OSError("disk full")

    dag.add("x")
    dag.store = Failing()
    with pytest.raises(OSError, match="disk full"):
        dag.commit("m")
    dag.store = real
    assert [m.content for m in dag.index] == ["x", "f"] and real.get_agent_head("default") is None


@pytest.mark.parametrize("call, message", [
    (lambda d: d.add(1), "Argument 'content' has incorrect type (expected str, got int)"),
    (lambda d: d.add("x", importance="high"), "Argument 'importance' has incorrect type (expected float, got str)"),
    (lambda d: d.add("x", tags=("a",)), "Argument 'tags' has incorrect type (expected list, got tuple)"),
    (lambda d: d.add("x", metadata=[]), "Argument 'metadata' has incorrect type (expected dict, got list)"),
    (lambda d: d.commit(None), "Argument 'message' has incorrect type (expected str, got NoneType)"),
    (lambda d: d.log("5"), "Argument 'limit' has incorrect type (expected int, got str)"),
    (lambda d: d.set_agent(None), "Argument 'agent_id' has incorrect type (expected str, got NoneType)"),
])
def test_argument_kinds(dag, call, message):
    with pytest.raises(TypeError) as e:
        call(dag)
    assert str(e.value) == message
    assert dag.index == []


def test_a_second_dag_on_the_same_root_sees_the_history(dag, bv):
    dag.add("m")
    c = dag.commit("c")
    other = bv.MemoryDAG(dag.store.root_path)
    assert other.index == [] and other.log()[0]["sha"] == c
