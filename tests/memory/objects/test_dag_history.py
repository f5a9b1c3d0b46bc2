"""MemoryDAG history: diff, checkout, branches, tags, export and search."""
import os

import pytest


@pytest.fixture
def line(dag):
    """Two commits on the default agent: c1 with memories a, b; c2 adding c."""
    a = dag.add("Alpha memory", importance=0.9)
    b = dag.add("Beta memory")
    c1 = dag.commit("one")
    c = dag.add("Gamma memory", memory_type="semantic")
    c2 = dag.commit("two")
    return {"a": a, "b": b, "c": c, "c1": c1, "c2": c2}


def test_diff_along_a_line(dag, line):
    d = dag.diff(line["c1"], line["c2"])
    assert d["from"] == line["c1"] and d["to"] == line["c2"]
    assert d["summary"] == {"added": 1, "removed": 0, "total_a": 2, "total_b": 3}
    assert d["added"] == [{"sha": line["c"], "content": "Gamma memory", "type": "semantic", "importance": 0.5}]
    assert d["removed"] == []
    assert list(d) == ["from", "to", "summary", "added", "removed"]


def test_diff_with_itself_and_with_nothing(dag, line):
    same = dag.diff(line["c2"], line["c2"])
    assert same["summary"] == {"added": 0, "removed": 0, "total_a": 3, "total_b": 3}
    assert same["added"] == same["removed"] == []
    grown = dag.diff("", line["c2"])
    assert grown["summary"] == {"added": 3, "removed": 0, "total_a": 0, "total_b": 3}
    assert [s["sha"] for s in grown["added"]] == [line["a"], line["b"], line["c"]]
    shrunk = dag.diff(line["c2"], "")
    assert shrunk["summary"]["removed"] == 3 and shrunk["added"] == []
    nothing = dag.diff("x" * 64, "y" * 64)
    assert nothing == {"from": "x" * 64, "to": "y" * 64,
                       "summary": {"added": 0, "removed": 0, "total_a": 0, "total_b": 0}, "added": [], "removed": []}


def test_diff_counts_missing_memories_without_summarising_them(dag, line, host):
    os.remove(host.object_file(dag.store, line["c"]))
    d = dag.diff(line["c1"], line["c2"])
    assert d["summary"]["added"] == 1 and d["added"] == []


def test_checkout_and_diverging_lines(dag, line):
    r = dag.checkout(line["c1"])
    assert r == {"checked_out": line["c1"], "message": "one", "entries": 2, "timestamp": dag.show(line["c1"])["timestamp"]}
    assert dag.store.get_agent_head("default") == line["c1"]
    d = dag.add("Delta memory")
    c3 = dag.commit("three")
    detail = dag.show(c3)
    assert detail["parents"] == [line["c1"]]
    assert [e["sha"] for e in detail["tree"]["entries"]] == [line["a"], line["b"], d]
    diff = dag.diff(line["c2"], c3)
    assert [s["sha"] for s in diff["removed"]] == [line["c"]] and [s["sha"] for s in diff["added"]] == [d]


def test_checkout_of_no_commit_leaves_the_head(dag, line):
    assert dag.checkout("0" * 64) == {"error": "Commit not found"}
    assert dag.checkout(line["a"]) == {"error": "Commit not found"}  # a blob is not a commit
    assert dag.store.get_agent_head("default") == line["c2"]


def test_checkout_of_a_commit_whose_tree_is_missing(dag, line, host):
    os.remove(host.object_file(dag.store, dag.show(line["c1"])["tree"]["sha"]))
    assert dag.checkout(line["c1"])["entries"] == 0


def test_branches(dag, line):
    assert dag.branch("dev") == line["c2"]
    assert dag.branch("old", from_sha=line["c1"]) == line["c1"]
    assert dag.list_branches() == {"dev": line["c2"], "old": line["c1"]}
    assert dag.checkout_branch("old")["checked_out"] == line["c1"]
    assert dag.store.get_agent_head("default") == line["c1"]
    assert dag.checkout_branch("dev")["checked_out"] == line["c2"]
    assert dag.checkout_branch("nope") == {"error": "Branch 'nope' not found"}
    dag.store.set_branch("dangling", "f" * 64)
    assert dag.checkout_branch("dangling") == {"error": "Commit not found"}


@pytest.mark.parametrize("op, message", [("branch", "No commit to branch from"), ("tag", "No commit to tag")])
def test_branch_and_tag_need_a_commit(dag, host, op, message):
    before = host.snapshot(dag.store.root_path)
    with pytest.raises(ValueError, match=f"^{message}$"):
        getattr(dag, op)("x")
    with pytest.raises(ValueError, match=f"^{message}$"):
        getattr(dag, op)("x", "")
    assert host.snapshot(dag.store.root_path) == before


def test_tags(dag, line):
    assert dag.tag("v1") == line["c2"]
    with_message = dag.tag("v0", line["c1"], message="the first")
    assert with_message == line["c1"]
    assert dag.list_tags() == {"v1": line["c2"], "v0": line["c1"]}
    assert open(os.path.join(dag.store.tags_path, "v0")).read() == line["c1"]


def test_branch_and_tag_names_that_leave_their_folder_are_refused(dag, line, host):
    before = host.snapshot(dag.store.root_path)
    with pytest.raises(ValueError):
        dag.branch("../../HEAD")
    with pytest.raises(ValueError):
        dag.tag("../heads/main")
    assert host.snapshot(dag.store.root_path) == before


def test_nested_branches_do_not_break_listing(dag, line):
    dag.branch("feature/x")
    assert dag.list_branches() == {"feature/x": line["c2"]}


def test_list_results_must_be_dictionaries(dag):
    class Odd:
        def list_branches(self):
            return ["not", "a", "dict"]

        def list_tags(self):
            return None

    dag.store = Odd()
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        dag.list_branches()
    assert dag.list_tags() is None


def test_export_state(dag, line):
    e = dag.export_state()
    assert (e["commit"], e["message"], e["agent"], e["memory_count"]) == (line["c2"], "two", "default", 3)
    first = e["memories"][0]
    assert list(first) == ["sha", "path", "type", "content", "importance", "tags", "keywords", "persons", "created_at"]
    assert first["sha"] == line["a"] and first["importance"] == 0.9 and first["path"] == "episodic/" + line["a"][:12]
    assert dag.export_state(line["c1"])["memory_count"] == 2


def test_export_state_errors(dag, line, host):
    assert dag.export_state("") == {"error": "No commits yet"}
    assert dag.export_state("0" * 64) == {"error": "Commit not found"}
    os.remove(host.object_file(dag.store, line["b"]))
    assert [m["sha"] for m in dag.export_state()["memories"]] == [line["a"], line["c"]]
    os.remove(host.object_file(dag.store, dag.show(line["c2"])["tree"]["sha"]))
    assert dag.export_state() == {"error": "Tree not found"}
    dag.set_agent("nobody")
    assert dag.export_state() == {"error": "No commits yet"}


def test_search_scores_and_filters(dag):
    tea = dag.add("tea and more tea")          # 2 / 16
    aa = dag.add("aaaa", memory_type="note")   # "aa" twice, non-overlapping
    up = dag.add("TEA", memory_type="note")    # case-insensitive: 1 / 3
    dag.commit("c")
    hits = dag.search("Tea")
    assert [(h["sha"], h["score"]) for h in hits] == [(up, 1 / 3), (tea, 0.125)]
    assert list(hits[0]) == ["sha", "content", "type", "importance", "tags", "keywords", "score"]
    assert dag.search("aa")[0]["score"] == 0.5
    assert [h["sha"] for h in dag.search("tea", memory_type="note")] == [up]
    assert dag.search("tea", memory_type="Note") == []
    assert len(dag.search("tea", memory_type="")) == 2
    assert dag.search("tea", limit=1) == hits[:1]
    assert dag.search("tea", limit=0) == []
    assert dag.search("tea", limit=-1) == hits[:-1]
    assert dag.search("tea", limit=1.7) == hits[:1]


def test_search_ties_keep_tree_order_and_empty_query(dag):
    first = dag.add("ab")
    second = dag.add("ba")
    empty = dag.add("")
    dag.commit("c")
    assert [h["sha"] for h in dag.search("a")] == [first, second]
    every = dag.search("")
    assert [h["sha"] for h in every] == [first, second, empty]
    assert [h["score"] for h in every] == [1.5, 1.5, 0.0]


def test_search_sees_only_the_current_head(dag, host):
    dag.add("committed tea")
    c = dag.commit("c")
    dag.add("staged tea")
    assert [h["content"] for h in dag.search("tea")] == ["committed tea"]
    dag.set_agent("other")
    assert dag.search("tea") == []
    dag.store.set_agent_head("other", "0" * 64)
    assert dag.search("tea") == []
    dag.set_agent("default")
    os.remove(host.object_file(dag.store, dag.show(c)["tree"]["sha"]))
    assert dag.search("tea") == []


def test_damaged_objects_pass_through(dag, line, host):
    import zlib

    with open(host.object_file(dag.store, line["a"]), "wb") as f:
        f.write(b"not zlib")
    with pytest.raises(zlib.error, match="incorrect header check"):
        dag.search("memory")


@pytest.mark.parametrize("call, message", [
    (lambda d: d.diff(None, ""), "Argument 'sha_a' has incorrect type (expected str, got NoneType)"),
    (lambda d: d.branch("b", 1), "Argument 'from_sha' has incorrect type (expected str, got int)"),
    (lambda d: d.tag("t", None, 3), "Argument 'message' has incorrect type (expected str, got int)"),
    (lambda d: d.search("q", limit="3"), "Argument 'limit' has incorrect type (expected int, got str)"),
    (lambda d: d.search(["q"]), "Argument 'query' has incorrect type (expected str, got list)"),
    (lambda d: d.export_state(5), "Argument 'sha' has incorrect type (expected str, got int)"),
])
def test_argument_kinds(dag, call, message):
    with pytest.raises(TypeError) as e:
        call(dag)
    assert str(e.value) == message
