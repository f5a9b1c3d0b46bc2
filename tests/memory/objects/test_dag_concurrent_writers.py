"""Committers on one store side by side (other processes, other threads): every commit stays on the
agent's line, each commit's parent is the head it moved, and the head file is always a whole id."""
import json
import random
import re
import threading

import pytest

from parallel_writers import FileWatcher, barrier_folder, run_side_by_side, run_threads_watched

COMMITS = 100

# One committer: argv store root, barrier folder, its name, number of committers. It prints the
# ids of its commits.
COMMITTER = """
import json, sys
from tollmark_mcp.cairn import blobvault

root, barrier, name, peers = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
dag = blobvault.MemoryDAG(root)
wait_for_peers(barrier, name, peers)
commits = []
for k in range(int(sys.argv[5])):
    dag.add(f"{name} memory {k}", "semantic", 0.5, [], [], [], {})
    commits.append(dag.commit(f"{name} {k}", None))
print(json.dumps(commits))
"""


def whole_id(data):
    return None if re.fullmatch(rb"[0-9a-f]{64}", data) else f"not a whole id: {data!r}"


def check_line(dag, made):
    """The agent's line holds every commit made, each on the head it moved from, and the head's
    tree holds every memory committed."""
    history = dag.log(10 * len(made) + 10)
    assert len(history) == len(made) and {h["sha"] for h in history} == set(made)
    for newer, older in zip(history, history[1:]):
        assert newer["parents"] == [older["sha"]]
        assert newer["stats"]["total"] == older["stats"]["total"] + 1
    assert history[-1]["parents"] == [] and history[0]["stats"]["total"] == len(made)
    exported = dag.export_state(None)
    assert exported["memory_count"] == len(made)


def test_processes_committing_on_one_agent_keep_every_commit(bv, tmp_path):
    root = tmp_path / "store"
    bv.MemoryDAG(str(root))
    barrier = barrier_folder(tmp_path)
    with FileWatcher(root / "refs" / "agents" / "default", whole_id) as reader:
        answers = run_side_by_side(COMMITTER, [[root, barrier, name, 2, COMMITS] for name in ("a", "b")])
    assert reader.problems == [] and reader.reads > 0
    made = [sha for line in answers for sha in json.loads(line)]
    assert len(made) == 2 * COMMITS
    check_line(bv.MemoryDAG(str(root)), made)


def test_threads_with_their_own_objects_keep_every_commit_and_ref_move(bv, tmp_path):
    """Three committers on one store, each with a MemoryDAG of its own, in a seeded order with
    branch and tag creation from the moving head between the commits."""
    root = str(tmp_path / "store")
    dags = [bv.MemoryDAG(root) for _ in range(3)]
    made, named, failures = [], {}, []
    lock = threading.Lock()

    def work(n):
        rng, dag = random.Random(3000 + n), dags[n]
        try:
            for k in range(40):
                dag.add(f"thread {n} memory {k}", "episodic", 0.5, [], [], [], {})
                sha = dag.commit(f"{n} {k}", None)
                with lock:
                    made.append(sha)
                if rng.random() < 0.2:
                    name = f"t{n}-{k}"
                    at = dag.branch(name, None) if rng.random() < 0.5 else dag.tag(name, None, None)
                    with lock:
                        named[name] = at
        except Exception as exc:  # reported below, not lost in the thread
            failures.append(repr(exc))

    reader = run_threads_watched(work, len(dags), tmp_path / "store" / "refs" / "agents" / "default", whole_id)
    assert failures == [] and reader.problems == []
    check_line(dags[0], made)
    assert named and all(sha in made for sha in named.values())
    assert {**dags[0].list_branches(), **dags[0].list_tags()} == named


@pytest.mark.parametrize("stand_in", [object(), type("Store", (), {"refs_path": 7})()])
def test_a_store_without_a_refs_folder_of_its_own_commits_unlocked(bv, tmp_path, stand_in):
    """A stand-in store that has no refs folder (or no text for it) is used as before."""
    dag = bv.MemoryDAG(str(tmp_path / "store"))
    real = dag.store

    class Wrapped:
        def __getattr__(self, name):
            if name == "refs_path" and hasattr(stand_in, "refs_path"):
                return stand_in.refs_path
            if name == "refs_path":
                raise AttributeError(name)
            return getattr(real, name)

    dag.store = Wrapped()
    dag.add("m", "semantic", 0.5, [], [], [], {})
    sha = dag.commit("one", None)
    assert real.get_agent_head("default") == sha
