"""A yardstick for the memory DAG: a plain Python class doing the DAG's documented steps one by one
over the package's BlobVault, with nothing held across the caller's code, plus what every DAG's
store must satisfy after any run (`dag_faults`)."""
import pathlib

from tollmark_mcp.cairn.blobvault import BlobVault, CognitiveTree, MemoryBlob, MemoryCommit, TreeEntry


class PlainDAG:
    def __init__(self, root_path="./.cairn"):
        self.store = BlobVault(root_path)
        self.index = []
        self._current_agent = "default"

    @property
    def current_agent(self):
        return self._current_agent

    def set_agent(self, agent_id):
        self._current_agent = agent_id

    def add(self, content, memory_type="episodic", importance=0.5, tags=None, keywords=None, persons=None,
            metadata=None):
        memory = MemoryBlob(content, memory_type, float(importance), list(tags or []), list(keywords or []),
                            list(persons or []), dict(metadata or {}))
        sha = self.store.store_blob(memory)
        self.index.append(memory)
        return sha

    def status(self):
        return {"staged": len(self.index),
                "memories": [{"sha": m.sha[:8], "content": m.content[:50], "type": m.memory_type} for m in self.index],
                "current_agent": self._current_agent,
                "head": self.store.get_agent_head(self._current_agent)}

    def reset(self):
        self.index = []

    def commit(self, message, author=None):
        if not self.index:
            raise ValueError("Nothing to commit (staging area empty)")
        parent = self.store.get_agent_head(self._current_agent)
        tree = CognitiveTree()
        if parent:
            parent_commit = self.store.get_commit(parent)
            if parent_commit is not None:
                parent_tree = self.store.get_tree(parent_commit.tree_sha)
                if parent_tree is not None:
                    tree.entries = list(parent_tree.entries)
        for memory in self.index:
            sha = memory.sha
            tree.entries.append(TreeEntry(memory.memory_type, sha, f"{memory.memory_type}/{sha[:12]}",
                                          memory.content[:30].replace("\n", " ")))
        tree_sha = self.store.store_tree(tree)
        commit = MemoryCommit(tree_sha, message, author or self._current_agent, self._current_agent,
                              [parent] if parent else [], stats={"added": len(self.index), "total": len(tree.entries)})
        commit_sha = self.store.store_commit(commit)
        self.store.set_agent_head(self._current_agent, commit_sha)
        self.index = []
        return commit_sha

    def log(self, limit=10):
        history, current = [], self.store.get_agent_head(self._current_agent)
        while current and len(history) < limit:
            c = self.store.get_commit(current)
            if c is None:
                break
            history.append({"sha": current, "message": c.message, "author": c.author, "timestamp": c.timestamp,
                            "stats": c.stats, "parents": c.parents})
            current = c.parents[0] if c.parents else None
        return history

    def show(self, sha):
        c = self.store.get_commit(sha)
        if c is None:
            return {"error": "Commit not found"}
        tree = self.store.get_tree(c.tree_sha)
        return {"sha": sha, "message": c.message, "author": c.author, "agent_id": c.agent_id,
                "timestamp": c.timestamp, "parents": c.parents, "stats": c.stats,
                "tree": {"sha": c.tree_sha, "entries": [e.to_dict() for e in tree.entries] if tree else []}}

    def checkout(self, sha):
        c = self.store.get_commit(sha)
        if c is None:
            return {"error": "Commit not found"}
        self.store.set_agent_head(self._current_agent, sha)
        tree = self.store.get_tree(c.tree_sha)
        return {"checked_out": sha, "message": c.message, "entries": len(tree.entries) if tree else 0,
                "timestamp": c.timestamp}

    def branch(self, name, from_sha=None):
        sha = from_sha if from_sha is not None else self.store.get_agent_head(self._current_agent)
        if not sha:
            raise ValueError("No commit to branch from")
        self.store.set_branch(name, sha)
        return sha

    def tag(self, name, sha=None, message=None):
        sha = sha if sha is not None else self.store.get_agent_head(self._current_agent)
        if not sha:
            raise ValueError("No commit to tag")
        self.store.create_tag(name, sha)
        return sha


def _commits(store):
    """Every commit object in the store: {id: commit}."""
    found = {}
    for folder in pathlib.Path(store.objects_path).iterdir():
        for file in folder.iterdir():
            sha = folder.name + file.name
            commit = store.get_commit(sha) if len(sha) == 64 else None
            if commit is not None:
                found[sha] = commit
    return found


def dag_faults(dag, acknowledged, dropped, make_dag=None):
    """What is wrong with `dag` and its store after a run, as a list of texts.

    `acknowledged`: the ids `add` returned, in order; `dropped`: the ids the caller's own `reset` took
    out of staging (they may be missing from history). Every other acknowledged memory must be in
    the tree of a stored commit or staged; no tree lists a memory twice; every commit's stats agree
    with its tree and its parent's; every ref names a stored commit; and a DAG reopened on the
    folder (made by `make_dag(root)`) sees the same head, log and trees."""
    faults = []
    store = dag.store
    commits = _commits(store)
    trees = {}
    for sha, c in commits.items():
        tree = store.get_tree(c.tree_sha)
        trees[sha] = [] if tree is None else [e.sha for e in tree.entries]
    committed = {m for ids in trees.values() for m in ids}
    staged = [m.sha for m in dag.index]
    for sha in acknowledged:
        if sha not in committed and sha not in staged and sha not in dropped:
            faults.append("an acknowledged memory is in no commit and not staged")
    if len(set(staged)) != len(staged):
        faults.append("a memory is staged twice")
    for sha, ids in trees.items():
        if len(set(ids)) != len(ids):
            faults.append("a tree lists a memory twice")
        c = commits[sha]
        if c.stats.get("total") != len(ids):
            faults.append("a commit's total is not its tree's length")
        base = trees.get(c.parents[0], []) if c.parents else []
        if c.stats.get("total") != len(base) + c.stats.get("added", -1) or ids[:len(base)] != base:
            faults.append("a commit's tree is not its parent's tree and what it added")
    refs = dict(store.list_branches())
    refs.update(store.list_tags())
    refs.update({f"agent {a}": sha for a, sha in store.list_agent_refs().items()})
    for name, sha in refs.items():
        if sha not in commits:
            faults.append("a ref names no stored commit")
    if make_dag is not None:
        again = make_dag(str(store.root_path))
        again.set_agent(dag.current_agent)
        history = dag.log(1000)
        if again.status()["head"] != dag.status()["head"] or again.log(1000) != history:
            faults.append("a DAG reopened on the folder sees another head or log")
        for record in history:
            if again.show(record["sha"]) != dag.show(record["sha"]):
                faults.append("a DAG reopened on the folder sees another commit")
    return sorted(set(faults))
