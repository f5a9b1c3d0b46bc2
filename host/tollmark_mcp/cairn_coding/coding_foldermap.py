"""Stand-in for the host's coding folder view.

``CodingFolderMap(store)`` shows an agent's indexed files as folders by language and keeps
snapshots of the agent's cached contexts in the content-addressed memory store
(``tollmark_mcp.cairn.blobvault``) under the ``.cairn`` folder beside the coding root:

- ``list_dir(agent_id, path)``: at the root ("" or "/"), one folder entry per language; under a
  language folder, one file entry per indexed file of that language; anything else is empty.
- ``commit_snapshot(agent_id, message)``: commits a tree of one memory per cached file context (the
  agent's contexts as they are now) after the agent's previous snapshot, and answers the commit
  id; None when the agent has nothing cached.
- ``get_diff(agent_id, sha_a, sha_b)``: the store's comparison of two snapshot commits; None when
  either id names no commit.
"""

import json
import os

from ..cairn.blobvault import CognitiveTree, MemoryBlob, MemoryCommit, MemoryDAG, TreeEntry

SNAPSHOT_MEMORY_TYPE = "code_context"


class CodingFolderMap:
    """Folder view and snapshots over a coding context store."""

    def __init__(self, store):
        self.store = store
        self.cairn_root = os.path.join(os.path.dirname(store.root_path), ".cairn")

    def _by_language(self, agent_id):
        groups = {}
        for context in self.store._load_agent_data(agent_id, "file_contexts"):
            groups.setdefault(str(context.get("language") or "unknown"), []).append(context)
        return groups

    def list_dir(self, agent_id, path=""):
        groups = self._by_language(agent_id)
        folder = path.strip("/")
        if not folder:
            return [{"name": language, "type": "folder", "path": "/" + language,
                     "count": len(groups[language])} for language in sorted(groups)]
        if "/" in folder or folder not in groups:
            return []
        return [{"name": os.path.basename(context.get("file_path", "")), "type": "file",
                 "path": context.get("file_path", ""), "language": folder,
                 "chunks": len(context.get("chunks") or [])} for context in groups[folder]]

    def _dag(self, agent_id):
        dag = MemoryDAG(root_path=self.cairn_root)
        dag.set_agent(agent_id)
        return dag

    def commit_snapshot(self, agent_id, message="Snapshot"):
        """Commits the agent's current contexts as one tree (the snapshot holds exactly them) on
        top of the agent's previous snapshot; answers the commit id, or None with nothing cached."""
        contexts = self.store._load_agent_data(agent_id, "file_contexts")
        if not contexts:
            return None
        vault = self._dag(agent_id).store
        tree = CognitiveTree()
        for context in contexts:
            record = {
                "file_path": context.get("file_path", ""),
                "language": context.get("language"),
                "content_hash": context.get("content_hash"),
                "hash_ids": [c.get("hash_id") for c in context.get("chunks") or [] if c.get("hash_id")],
            }
            # No time of its own: an unchanged context keeps its id from one snapshot to the next.
            blob = MemoryBlob(json.dumps(record, sort_keys=True), memory_type=SNAPSHOT_MEMORY_TYPE,
                              tags=[str(record["language"])], metadata={"file_path": record["file_path"]},
                              created_at="")
            sha = vault.store_blob(blob)
            tree.add_entry(TreeEntry(mode=SNAPSHOT_MEMORY_TYPE, sha=sha, path=f"{SNAPSHOT_MEMORY_TYPE}/{sha[:12]}",
                                     name=str(record["file_path"])[:30]))
        parent = vault.get_agent_head(agent_id)
        commit = MemoryCommit(tree_sha=vault.store_tree(tree), message=message, author=agent_id, agent_id=agent_id,
                              parents=[parent] if parent else [],
                              stats={"added": len(contexts), "total": len(contexts)})
        sha = vault.store_commit(commit)
        vault.set_agent_head(agent_id, sha)
        return sha

    def get_diff(self, agent_id, sha_a, sha_b):
        dag = self._dag(agent_id)
        if not (_is_commit(dag, sha_a) and _is_commit(dag, sha_b)):
            return None
        return dag.diff(sha_a, sha_b)


def _is_commit(dag, sha):
    """Whether `sha` names a stored commit (an id the store refuses or cannot read names none)."""
    try:
        return dag.store.get_commit(sha) is not None
    except (ValueError, TypeError, OSError):
        return False
