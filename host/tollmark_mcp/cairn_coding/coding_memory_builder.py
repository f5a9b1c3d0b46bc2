"""Stand-in for the host's coding memory builder.

``CodingMemoryBuilder(store, vault)`` turns a file's chunk records into the cached file context and
one vector per chunk: ``process_file_chunks(agent_id=..., file_path=..., chunks=..., language=...)``
stores the context through the store's ``store_file_chunks`` and each chunk's vector through the
vault, keyed by the chunk's "hash_id". A chunk without a "hash_id" gets the content identity the
facade's incremental re-index gives: the SHA-256 of its content with every whitespace run made one
blank and both ends trimmed, so both paths key an unchanged chunk alike. A vector the vault already
holds under a key is kept (vectors are keyed by content), so re-indexing embeds only new chunks.

A file's new chunks are embedded together (the client's ``embed_batch``) and stored with one write
of the agent's vector file (the vault's ``_add_vectors``, which reads the map and writes it as one
atomic change, so vectors other writers stored meanwhile stay): the vault's map with the new
members added at its end, in chunk order, each vector the list ``add_vector`` would store for the
chunk's text. The file ends up as the same
bytes as one ``add_vector`` per chunk would leave. Where the batch cannot be used (the client has
no batch call or fails it, or a key or text is not a plain string) the chunks go one by one through
``add_vector``, with its own outcome per chunk.

The answer is {"status": "ok", ...}, or {"status": "error", "message": ...} when storing fails;
a vector that could not be stored gives the message "Vector not stored for chunk " and its key.
"""

import hashlib
import re

_WHITESPACE = re.compile(r"\s+")
_BATCH_WORKERS = 32  # requests in flight per file: the service encodes what arrives together at once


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
            new, error = self._new_chunks(chunks, held)
            failed = self._store_vectors(agent_id, new)
            if failed is not None:
                return {"status": "error", "message": f"Vector not stored for chunk {failed}"}
            if error is not None:
                raise error
        except Exception as exc:
            return {"status": "error", "message": str(exc)}
        return {"status": "ok", "file_path": stored["file_path"], "language": language,
                "chunks_stored": len(chunks), "vectors_added": len(new)}

    @staticmethod
    def _new_chunks(chunks, held):
        """Key -> text of the first chunk under each key the vault does not hold yet, in chunk order,
        and the error that stopped the walk (a key that cannot be looked up), or None. The chunks
        before such a chunk are still stored, as one add per chunk would have stored them."""
        new = {}
        for chunk in chunks:
            try:
                hash_id = chunk.get("hash_id")
                if not hash_id or hash_id in held or hash_id in new:
                    continue
                new[hash_id] = chunk.get("content") or ""
            except Exception as exc:
                return new, exc
        return new, None

    def _store_vectors(self, agent_id, new):
        """Embeds and stores the texts of `new` under their keys; answers the key that could not be
        stored, or None."""
        if not new:
            return None
        lists = self._embed_together(new)
        if lists is None:
            return self._add_one_by_one(agent_id, new)
        first = next(iter(new))
        try:
            stored = self.vault._add_vectors(agent_id, dict(zip(new, lists)))
        except Exception:
            return first  # the agent's folder could not be made: nothing stored
        # A failed write is logged by the vault, which then keeps its map as the file holds it.
        return None if stored else first

    def _embed_together(self, new):
        """The vectors of the texts of `new` as the lists the vault stores, or None when they cannot
        be had in one batch (the caller then adds them one by one)."""
        if not all(type(key) is str and type(text) is str for key, text in new.items()):
            return None
        client = self.vault.embedding_client
        try:
            rows = client.embed_batch(list(new.values()), max_workers=min(len(new), _BATCH_WORKERS))
            lists = [self.vault._to_list(row) for row in rows]
        except Exception:
            return None  # vectors the client did get stay in its cache: the retry asks again only for the rest
        return lists if len(lists) == len(new) else None

    def _add_one_by_one(self, agent_id, new):
        for hash_id, text in new.items():
            if self.vault.add_vector(agent_id, hash_id, text) is None:
                return hash_id
        return None
