"""Local agent-memory store: memories, documents, checkpoints and logs per agent under one root.

Layout under ``root_path``::

    agents/<safe id>/agent.json         {"agent_id": <the id as given>}
    agents/<safe id>/memories.json      list of memory entries, oldest first
    agents/<safe id>/documents.json     list of document entries
    agents/<safe id>/checkpoints.json   list of checkpoint entries
    agents/<safe id>/logs.json          list of log entries

``<safe id>`` is the agent id with every character that is not alphanumeric, "-" or "_" replaced
by "_"; the folder belongs to the first id stored under it, and another id with the same safe form
is refused with a ValueError. Every change rewrites the whole list through a temporary file renamed
into place.

Entry ids are version-4 UUID texts (hex digits and "-", never "_" or "."). An entry is found by its
whole id, or by a prefix of at least 8 characters that names exactly one entry of its kind; so the
8-character names that the folder view hands out lead back to their entries, and a short or
ambiguous token finds nothing. A document listed under its own file name is named by that name's
token instead (the text after its last "_", cut before the first "."), so a document is also found
when exactly one of the agent's documents has a file name with that token.

With ``enable_vectors`` the store keeps one embedding per memory in a memory vector vault on its
own root (``tollmark_mcp.cairn.embedvault``) and answers hybrid searches through it; without it a
hybrid search falls back to the keyword search.
"""
from __future__ import annotations

import json
import os
import re
import tempfile
import uuid
from datetime import datetime
from typing import Any, Optional

MIN_ID_PREFIX = 8

_MEMORIES = "memories"
_DOCUMENTS = "documents"
_CHECKPOINTS = "checkpoints"
_LOGS = "logs"

# The field of each kind's entries that names its sub-folder.
_FOLDER_FIELD = {
    _MEMORIES: "memory_type",
    _DOCUMENTS: "folder",
    _CHECKPOINTS: "checkpoint_type",
    _LOGS: "log_type",
}

_WORD = re.compile(r"\w+")


def _safe_agent_id(agent_id: str) -> str:
    return "".join(c if c.isalnum() or c in "-_" else "_" for c in agent_id)


def _now() -> str:
    return datetime.now().isoformat()


def _new_id() -> str:
    return str(uuid.uuid4())


def _name_token(file_name: str) -> str:
    """The token a virtual file name stands for: after the last "_", before the first "."."""
    return file_name.rpartition("_")[2].partition(".")[0]


class LocalMemoryStore:
    """Per-agent memories, documents, checkpoints and logs kept as JSON under ``root_path``."""

    def __init__(self, root_path: str = "./.cairn_memory", enable_vectors: bool = True):
        self.root_path = os.path.abspath(root_path)
        self.enable_vectors = bool(enable_vectors)
        os.makedirs(os.path.join(self.root_path, "agents"), exist_ok=True)
        self.vault = None
        if self.enable_vectors:
            from . import embedvault

            self.vault = embedvault.LocalEmbedVault(root_path=self.root_path)

    # ---- files ------------------------------------------------------------------------------

    def _agent_dir(self, agent_id: str) -> str:
        """The agent's folder. Two ids can share a folder name ("a.b" and "a_b"); the folder
        belongs to the id its marker names, and any other id is refused rather than handed that
        agent's entries."""
        safe = _safe_agent_id(agent_id)
        if not safe:
            raise ValueError("agent id must not be empty")
        folder = os.path.join(self.root_path, "agents", safe)
        marker = os.path.join(folder, "agent.json")
        if os.path.isfile(marker):
            with open(marker, "r", encoding="utf-8") as f:
                owner = json.load(f).get("agent_id")
            if owner != agent_id:
                raise ValueError(f"agent id {agent_id!r} shares its folder with agent {owner!r}")
        return folder

    def _load(self, agent_id: str, kind: str) -> list:
        path = os.path.join(self._agent_dir(agent_id), kind + ".json")
        if not os.path.exists(path):
            return []
        with open(path, "r", encoding="utf-8") as f:
            entries = json.load(f)
        if not isinstance(entries, list):
            raise ValueError(f"{path} does not hold a list")
        return entries

    def _save(self, agent_id: str, kind: str, entries: list) -> None:
        folder = self._agent_dir(agent_id)
        os.makedirs(folder, exist_ok=True)
        marker = os.path.join(folder, "agent.json")
        if not os.path.exists(marker):
            self._write_json(marker, {"agent_id": agent_id})
        self._write_json(os.path.join(folder, kind + ".json"), entries)

    @staticmethod
    def _write_json(path: str, value: Any) -> None:
        fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=os.path.dirname(path))
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(value, f, indent=2)
            os.replace(tmp, path)
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise

    # ---- shared operations over one kind ----------------------------------------------------

    def _add(self, agent_id: str, kind: str, entry: dict) -> str:
        entries = self._load(agent_id, kind)
        entries.append(entry)
        self._save(agent_id, kind, entries)
        return entry["id"]

    def _list(self, agent_id: str, kind: str, folder: str, limit: int) -> list:
        field = _FOLDER_FIELD[kind]
        found = [e for e in reversed(self._load(agent_id, kind)) if e.get(field) == folder]
        return found[: max(int(limit), 0)]

    def _count(self, agent_id: str, kind: str, folder: str) -> int:
        field = _FOLDER_FIELD[kind]
        return sum(1 for e in self._load(agent_id, kind) if e.get(field) == folder)

    @staticmethod
    def _find(entries: list, entry_id: str, by_file_name: bool = False) -> Optional[int]:
        """Position of the entry named by a whole id or by an unambiguous prefix of 8 or more;
        with `by_file_name`, else of the one entry whose file name gives that token."""
        if not isinstance(entry_id, str) or not entry_id:
            return None
        for i, e in enumerate(entries):
            if e.get("id") == entry_id:
                return i
        hits = []
        if len(entry_id) >= MIN_ID_PREFIX:
            hits = [i for i, e in enumerate(entries) if str(e.get("id", "")).startswith(entry_id)]
        if not hits and by_file_name:
            hits = [i for i, e in enumerate(entries) if _name_token(str(e.get("filename", ""))) == entry_id]
        return hits[0] if len(hits) == 1 else None

    def _get(self, agent_id: str, kind: str, entry_id: str) -> Optional[dict]:
        entries = self._load(agent_id, kind)
        i = self._find(entries, entry_id, kind == _DOCUMENTS)
        return None if i is None else entries[i]

    def _delete(self, agent_id: str, kind: str, entry_id: str) -> Optional[dict]:
        entries = self._load(agent_id, kind)
        i = self._find(entries, entry_id, kind == _DOCUMENTS)
        if i is None:
            return None
        removed = entries.pop(i)
        self._save(agent_id, kind, entries)
        return removed

    # ---- agents -----------------------------------------------------------------------------

    def list_agents(self) -> list:
        base = os.path.join(self.root_path, "agents")
        agents = []
        for name in sorted(os.listdir(base)):
            marker = os.path.join(base, name, "agent.json")
            if os.path.isfile(marker):
                with open(marker, "r", encoding="utf-8") as f:
                    agents.append(json.load(f)["agent_id"])
        return agents

    # ---- memories ---------------------------------------------------------------------------

    def add_memory(self, agent_id: str, content: str, lossless_restatement: str = "",
                   memory_type: str = "episodic", keywords: Optional[list] = None, topic: str = "",
                   persons: Optional[list] = None, importance: float = 0.5,
                   metadata: Optional[dict] = None) -> str:
        entry = {
            "id": _new_id(),
            "content": content,
            "lossless_restatement": lossless_restatement,
            "memory_type": memory_type,
            "keywords": list(keywords or []),
            "topic": topic,
            "persons": list(persons or []),
            "importance": importance,
            "metadata": dict(metadata or {}),
            "created_at": _now(),
        }
        entry_id = self._add(agent_id, _MEMORIES, entry)
        if self.vault is not None:
            self.vault.add_vector(agent_id, entry_id, lossless_restatement or content)
        return entry_id

    def list_memories(self, agent_id: str, memory_type: str, limit: int = 100) -> list:
        return self._list(agent_id, _MEMORIES, memory_type, limit)

    def get_memory_by_id(self, agent_id: str, memory_id: str) -> Optional[dict]:
        return self._get(agent_id, _MEMORIES, memory_id)

    def delete_memory(self, agent_id: str, memory_id: str) -> bool:
        removed = self._delete(agent_id, _MEMORIES, memory_id)
        if removed is None:
            return False
        if self.vault is not None:
            self.vault.delete_vector(agent_id, removed["id"])
        return True

    def count_memories(self, agent_id: str, memory_type: str) -> int:
        return self._count(agent_id, _MEMORIES, memory_type)

    # ---- documents --------------------------------------------------------------------------

    def add_document(self, agent_id: str, filename: str, content: str, folder: str = "knowledge",
                     metadata: Optional[dict] = None, content_type: str = "markdown") -> str:
        entry = {
            "id": _new_id(),
            "filename": filename,
            "folder": folder,
            "size_bytes": len(content.encode("utf-8")),
            "created_at": _now(),
            "content_type": content_type,
            "content": content,
            "metadata": dict(metadata or {}),
        }
        return self._add(agent_id, _DOCUMENTS, entry)

    def list_documents(self, agent_id: str, folder: str, limit: int = 100) -> list:
        return self._list(agent_id, _DOCUMENTS, folder, limit)

    def get_document_by_id(self, agent_id: str, document_id: str) -> Optional[dict]:
        return self._get(agent_id, _DOCUMENTS, document_id)

    def delete_document(self, agent_id: str, document_id: str) -> bool:
        return self._delete(agent_id, _DOCUMENTS, document_id) is not None

    def count_documents(self, agent_id: str, folder: str) -> int:
        return self._count(agent_id, _DOCUMENTS, folder)

    # ---- checkpoints ------------------------------------------------------------------------

    def add_checkpoint(self, agent_id: str, checkpoint_type: str = "snapshots",
                       metadata: Optional[dict] = None) -> str:
        entry = {
            "id": _new_id(),
            "checkpoint_type": checkpoint_type,
            "created_at": _now(),
            "metadata": dict(metadata or {}),
        }
        return self._add(agent_id, _CHECKPOINTS, entry)

    def list_checkpoints(self, agent_id: str, checkpoint_type: str, limit: int = 50) -> list:
        return self._list(agent_id, _CHECKPOINTS, checkpoint_type, limit)

    def get_checkpoint_by_id(self, agent_id: str, checkpoint_id: str) -> Optional[dict]:
        return self._get(agent_id, _CHECKPOINTS, checkpoint_id)

    def delete_checkpoint(self, agent_id: str, checkpoint_id: str) -> bool:
        return self._delete(agent_id, _CHECKPOINTS, checkpoint_id) is not None

    def count_checkpoints(self, agent_id: str, checkpoint_type: str) -> int:
        return self._count(agent_id, _CHECKPOINTS, checkpoint_type)

    # ---- logs -------------------------------------------------------------------------------

    def add_log(self, agent_id: str, action: str, log_type: str = "activity",
                details: Optional[dict] = None) -> str:
        entry = {
            "id": _new_id(),
            "log_type": log_type,
            "created_at": _now(),
            "action": action,
            "details": dict(details or {}),
        }
        return self._add(agent_id, _LOGS, entry)

    def list_logs(self, agent_id: str, log_type: str, limit: int = 100) -> list:
        return self._list(agent_id, _LOGS, log_type, limit)

    def get_log_by_id(self, agent_id: str, log_id: str) -> Optional[dict]:
        return self._get(agent_id, _LOGS, log_id)

    def delete_log(self, agent_id: str, log_id: str) -> bool:
        return self._delete(agent_id, _LOGS, log_id) is not None

    def count_logs(self, agent_id: str, log_type: str) -> int:
        return self._count(agent_id, _LOGS, log_type)

    # ---- search -----------------------------------------------------------------------------

    def search_memory(self, agent_id: str, query: str, top_k: int = 5) -> list:
        """Memories ranked by the share of the query's words (3 letters or more) found in their
        content, restatement, keywords and topic; each result is a copy with its "score"."""
        words = [w for w in _WORD.findall(query.lower()) if len(w) > 2]
        if not words:
            return []
        scored = []
        for memory in self._load(agent_id, _MEMORIES):
            haystack = " ".join([
                str(memory.get("content", "")),
                str(memory.get("lossless_restatement", "")),
                " ".join(str(k) for k in memory.get("keywords", [])),
                str(memory.get("topic", "")),
            ]).lower()
            hits = sum(1 for w in words if w in haystack)
            if hits:
                scored.append(dict(memory, score=round(hits / len(words), 3)))
        scored.sort(key=lambda r: r["score"], reverse=True)
        return scored[: max(int(top_k), 0)]

    def hybrid_search_memory(self, agent_id: str, query: str, top_k: int = 5) -> list:
        """Semantic and keyword ranking through the vector vault; the keyword search alone when
        vectors are off."""
        if self.vault is None:
            return self.search_memory(agent_id, query, top_k=top_k)
        memories = self._load(agent_id, _MEMORIES)
        return self.vault.hybrid_search(agent_id, query, memories, top_k=top_k)

    def get_vector_stats(self, agent_id: str) -> dict:
        if self.vault is None:
            return {"agent_id": agent_id, "vectors_enabled": False}
        return self.vault.get_stats(agent_id)
