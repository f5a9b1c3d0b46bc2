"""The retriever stays sound when host code changes what it walks: the store's shared list changed
by a caller after the retriever analysed it, a record whose own methods change the list or the
record during a search, and reference cycles through what the retriever keeps."""
import gc
import weakref

import pytest

from tollmark_mcp.cairn_coding import ctxcache, ctxseeker

from isolated import FAILED_CALL, run_python, verdict
from seeker_doubles import StubVault


# A client that embeds nothing and a vault without vectors, for seekers in a fresh interpreter.
SEEKER_DOUBLES = """
class Client:
    def embed(self, text):
        return []

class Vault:
    embedding_client = Client()
    def _load_vectors(self, agent_id):
        return {}
"""

# A store of the package's own class holding 100 files of 10 chunks that all match the query, a
# seeker over it whose second search keeps its word analysis of the store's shared list, and a
# fresh seeker (nothing kept) as the reference for the same list.
SHARED_LIST_SETUP = """
import gc, tempfile
from tollmark_mcp.cairn_coding import ctxcache, ctxseeker

""" + SEEKER_DOUBLES + """
def chunk(f, c, name=None):
    return {"hash_id": f"h{f}_{c}", "name": name or f"parse_token_{f}_{c}", "type": "function",
            "summary": f"Parse the session token {f} {c}", "content": f"def parse_token_{f}_{c}(): pass",
            "keywords": ["parse", "token"], "start_line": c * 10 + 1, "end_line": c * 10 + 9}

store = ctxcache.CodingContextStore(root_path=tempfile.mkdtemp())
store._save_agent_data("a", "file_contexts",
                       [{"file_path": f"src/mod_{f}.py", "chunks": [chunk(f, c) for c in range(10)]}
                        for f in range(100)])
seeker = ctxseeker.CtxSeeker(store, Vault())
QUERY = "parse token"
for _ in range(2):
    seeker.search("a", QUERY, top_k=1000)
shared = store._shared_agent_data("a", "file_contexts")

def churn():
    # Reuses freed memory, so that a stale pointer reads someone else's object.
    junk = [{"k": i, "v": [i]} for i in range(100000)]
    del junk
    gc.collect()
"""

CHANGES = {
    "one context's chunks cleared": 'shared[0]["chunks"].clear()',
    "every context's chunks cleared": 'for ctx in shared: ctx["chunks"].clear()',
    "a chunk replaced": 'shared[1]["chunks"][0] = chunk(1, 0, name="parse_token_fresh")',
    "a chunk list replaced": 'shared[2]["chunks"] = [chunk(2, 0, name="parse_token_other")]',
    "a context removed": "del shared[0]",
    "contexts added":
        'shared.extend({"file_path": f"src/new_{f}.py", "chunks": [chunk(f, 0)]} for f in range(1000, 6000))',
}


@pytest.mark.parametrize("change", list(CHANGES.values()), ids=list(CHANGES))
def test_search_after_the_shared_list_was_changed_answers_what_the_list_now_holds(change):
    code = SHARED_LIST_SETUP + change + """
churn()
fresh = ctxseeker.CtxSeeker(store, Vault())
for _ in range(4):  # notices the change, then analyses the list again and uses that
    got = seeker.search("a", QUERY, top_k=1000)
    want = fresh.search("a", QUERY, top_k=1000)
    assert got == want, (got["count"], want["count"])
print("ok", got["count"])
"""
    assert verdict(run_python(code, cwd="/")).startswith("ok")


def test_a_file_path_whose_lower_adds_contexts_during_a_filtered_search():
    # The name filter lowers every stored path; this one appends a matching file to the list.
    code = SHARED_LIST_SETUP + """
class Path(str):
    added = False
    def lower(self):
        if not Path.added:
            Path.added = True
            shared.extend({"file_path": "src/mod_1.py", "chunks": [chunk(500 + i, 0, name="parse_token_late")]}
                          for i in range(50))
        return str.lower(self)

shared[0]["file_path"] = Path("src/mod_0.py")
out = seeker.search("a", "parse token mod_1.py", top_k=1000)
names = [h["chunk"]["name"] for h in out["results"]]
assert names.count("parse_token_late") == 50, names
assert all(h["file_path"] == "src/mod_1.py" for h in out["results"])
print("ok")
"""
    assert verdict(run_python(code, cwd="/")) == "ok"


def test_a_chunk_key_whose_eq_clears_the_chunk_while_the_hit_is_made():
    # The hit copies the chunk's entries; comparing this key with the dropped names empties the
    # chunk, which held the only reference to the key and to its value.
    code = """
from tollmark_mcp.cairn_coding import ctxseeker

class Key:
    def __init__(self, chunk_box):
        self.box = chunk_box
    def __hash__(self):
        return 12345
    def __eq__(self, other):
        box, self.box = self.box, None
        if box:
            box[0].clear()
        return False

class Store:
    def __init__(self, contexts):
        self.contexts = contexts
    def _load_agent_data(self, agent_id, kind):
        return self.contexts

""" + SEEKER_DOUBLES + """
box = []
record = {"name": "parse_token", "content": "parse token", "type": "function"}
record[Key(box)] = list(range(100000))
box.append(record)
store = Store([{"file_path": "a.py", "chunks": [record]}])
del record
out = ctxseeker.CtxSeeker(store, Vault()).search("a", "parse token")
junk = [[i] * 8 for i in range(100000)]
(hit,) = out["results"]
(value,) = [v for v in hit["chunk"].values() if isinstance(v, list)]
assert len(value) == 100000 and value[-1] == 99999 and sum(value) == 4999950000
print("ok")
"""
    assert verdict(run_python(code, cwd="/")) == "ok"


def test_a_seeker_held_only_through_the_records_it_analysed_is_collected(tmp_path):
    store = ctxcache.CodingContextStore(root_path=str(tmp_path / "root"))
    store._save_agent_data("a", "file_contexts", [
        {"file_path": "a.py", "chunks": [{"name": "parse_token", "content": "parse token"}]}])
    seeker = ctxseeker.CtxSeeker(store, StubVault())
    for _ in range(2):  # the second search keeps the analysis, which holds the records
        assert seeker.search("a", "parse token")["count"] == 1
    store._shared_agent_data("a", "file_contexts")[0]["chunks"][0]["owner"] = seeker
    seeker.store = None
    del store  # the store and its parse cache go; the list lives on in the analysis only
    ref = weakref.ref(seeker)
    del seeker
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("mode", ["one", "from"])
def test_a_failed_allocation_while_words_are_gathered_into_a_set_is_a_memory_error(mode):
    # Each word goes into a set; a set that cannot take it must end the call with the host's
    # MemoryError, not go on with the error set (a SystemError, or worse, later).
    code = r"""
import json, sys
from tollmark_mcp.cairn_coding.ctxseeker import CtxSeeker
mode = sys.argv[1]
calls = {
    "decompose": lambda: CtxSeeker._decompose_compound("parseHTTPToken_session_idValue"),
    "text bag": lambda: CtxSeeker._get_chunk_text_bag(
        {"name": "parseTokenValue", "summary": "Parse the session token", "content": "def parse_token(): pass",
         "keywords": ["session_token", "AuthHeader"]}),
}
seen = {}
for name, call in calls.items():
    expected = sorted(call())
    for k in range(400):
        error = failed(call, k, k + 1 if mode == "one" else 0)
        if error is not None and type(error) is not MemoryError:
            seen.setdefault(name, f"step {k}: {type(error).__name__}: {error}")
        if sorted(call()) != expected:
            seen.setdefault(name, f"step {k}: another answer after the failure")
print(json.dumps(seen))
"""
    assert verdict(run_python(code, argv=[mode], cwd="/", timeout=120, prelude=FAILED_CALL)) == "{}"
