"""Stand-in for the host's coding memory builder.

``CodingMemoryBuilder(store, vault)`` turns a file's chunk records into the cached file context and
one vector per chunk: ``process_file_chunks(agent_id=..., file_path=..., chunks=..., language=...)``
stores the context through the store's ``store_file_chunks`` and each chunk's vector through the
vault, keyed by the chunk's "hash_id". A chunk without a "hash_id" gets the content identity the
facade's incremental re-index gives: the SHA-256 of its content with every whitespace run made one
blank and both ends trimmed, so both paths key an unchanged chunk alike. A vector the vault already
holds under a key is kept (vectors are keyed by content), so re-indexing embeds only new chunks.

The answer is {"status": "ok", ...}, or {"status": "error", "message": ...} when storing fails.
"""

import hashlib
import re

_WHITESPACE = re.compile(r"\s+")


def chunk_hash_id(content):
    """Content identity of a chunk: SHA-256 hex of its whitespace-collapsed, trimmed text."""
    return hashlib.sha256(_WHITESPACE.sub(" ", content).strip().encode("utf-8")).hexdigest()


class CodingMemoryBuilder:
    """Stores a file's chunks as its file context and its chunk vectors."""

    def __init__(self, store, vault):
        self.store = store
        self.vault = vault

    def process_file_chunks(self, agent_id, file_path, chunks, language):
        try:
            for chunk in chunks:
                if not chunk.get("hash_id") and chunk.get("content"):
                    chunk["hash_id"] = chunk_hash_id(chunk["content"])
            stored = self.store.store_file_chunks(agent_id, file_path, chunks, language)
            held = self.vault._load_vectors(agent_id)  # the vault's own map: read, never changed here
            added = 0
            for chunk in chunks:
                hash_id = chunk.get("hash_id")
                if not hash_id or hash_id in held:
                    continue
                if self.vault.add_vector(agent_id, hash_id, chunk.get("content") or "") is None:
                    return {"status": "error", "message": f"Vector not stored for chunk {hash_id}"}
                added += 1
                held = self.vault._load_vectors(agent_id)
        except Exception as exc:
            return {"status": "error", "message": str(exc)}
        return {"status": "ok", "file_path": stored["file_path"], "language": language,
                "chunks_stored": len(chunks), "vectors_added": added}
