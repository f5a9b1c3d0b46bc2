"""The retriever under a storm of the caller's finalizers acting on the same retriever.

A search reads the retriever's collaborators (the store, the vault, the embedding client), the
store's shared list of an agent's contexts and the word analysis it keeps of that list, and calls
the store, the vault, the client and its own helpers on the way. A finalizer that replaces a
collaborator, writes a new list to the store (which replaces the list a running search reads),
replaces a helper or searches on its own must leave the running search with an answer or the
exception a plain class would raise, never a crash."""
import pytest

from finalizer_storm import storm

SETUP = r'''
from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore
from tollmark_mcp.cairn_coding.ctxseeker import CtxSeeker

class Client:
    def embed(self, text):
        seed = sum(map(ord, text))
        return [float((seed >> k) % 5) + 0.25 for k in range(8)]

class Vault:
    def __init__(self, vectors, client):
        self.vectors, self.embedding_client = vectors, client
    def _load_vectors(self, agent_id):
        return self.vectors

WORDS = "parse token cache store search index vector loader session handler".split()

def contexts(tag):
    out = []
    for f in range(6):
        chunks = []
        for c in range(5):
            word = WORDS[(f + c) % len(WORDS)]
            chunks.append({
                "hash_id": f"{tag}-{f}-{c}", "name": f"{word.title()}Manager.{word}_{c}",
                "type": "function" if c % 2 else "class", "start_line": 10 * c + 1, "end_line": 10 * c + 8,
                "content": f"def {word}_{c}(self):\n    return self.{word}.get('{tag}')  # ünïcode {word}",
                "summary": f"Handles the {word} of {tag}", "keywords": [word, f"{word}_{c}", "CamelCaseWord"]})
        out.append({"file_path": f"src/pkg/mod{f}.py", "language": "python", "chunks": chunks})
    return out

def vectors_of(tag):
    client = Client()
    return {f"{tag}-{f}-{c}": client.embed(f"{tag}{f}{c}") for f in range(6) for c in range(5)}

def make():
    store = CodingContextStore(root_path=fresh_root())
    store._save_agent_data("a", "file_contexts", contexts("one"))
    seeker = CtxSeeker(store, Vault(vectors_of("one"), Client()))
    seeker.search("a", "parse the token cache")  # the second search over the list analyses it
    return seeker

written = [0]

def store_written(seeker):
    written[0] += 1
    seeker.store._save_agent_data("a", "file_contexts", contexts(f"w{written[0]}"))

def chunks_stored(seeker):
    seeker.store.store_file_chunks("a", "src/pkg/mod1.py", contexts("new")[2]["chunks"], "python", "s")

ACTIONS = {
    "store replaced": lambda s: setattr(s, "store", CodingContextStore(root_path=s.store.root_path)),
    "vault replaced": lambda s: setattr(s, "embedvault", Vault(vectors_of("two"), Client())),
    "client replaced": lambda s: setattr(s, "embedding_client", Client()),
    "__init__ again": lambda s: s.__init__(s.store, s.embedvault),
    "store list written": store_written,
    "store chunks stored": chunks_stored,
    "helper replaced": lambda s: setattr(s, "_decompose_compound", lambda token: {token, "cache"}),
    "concepts replaced": lambda s: setattr(s, "CONCEPT_MAP", {"parse": {"loader"}}),
    "search again": lambda s: s.search("a", "store search index"),
}

OPS = {
    "search": lambda s: s.search("a", "parse the token cache"),
    "search analysed": lambda s: (s.search("a", "parse the token cache"), s.search("a", "vector session")),
    "search filtered": lambda s: s.search("a", "show all token parsing in mod2.py line 12", 8, 0.4,
                                          ["src/pkg/mod2.py", "src/pkg/mod3.py"]),
    "search route": lambda s: s.search("a", "pkg/mod1 handler for store"),
    "hybrid": lambda s: s._hybrid_search_chunks("a", "cache loader", 5, 0.5, None, ["src/pkg"], True, None),
    "expand": lambda s: s._expand_concepts({"security", "cache", "forget", "x"}),
}
'''

OPS = ["search", "search analysed", "search filtered", "search route", "hybrid", "expand"]


@pytest.mark.parametrize("op", OPS)
def test_search_outlives_finalizers_acting_on_its_retriever(op):
    outcomes = storm(SETUP, op, most=25)
    for action, seen in outcomes.items():
        # A replaced collaborator or a new list changes the answer, never its kind.
        assert seen["errors"] == [], (action, seen)
