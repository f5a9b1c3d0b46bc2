"""The coding context store under a storm of the caller's finalizers acting on the same store.

Every operation of the store reads its members (the symbol index, the configuration, the lock, the
path members) and walks its own maps and lists, and a finalizer may run at any allocation on the
way: one that stores a file, invalidates one, cleans up or deletes the agent, replaces a member or
runs __init__ again must leave the running operation with an answer or the exception a plain class
would raise, never a crash, a hang or a "changed size during iteration" from our own walk. After
each run, the store's symbol index (in memory, in global_index.json and as a fresh store loads it)
and its answers must equal the plain computation over the agent's records, as far as a plain class
driven the same way keeps them equal."""
import os
import sys

import pytest

from finalizer_storm import storm

# The plain import queries are the facade tests' reference model.
FACADE_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "facade")

SETUP = f"import sys\nsys.path.insert(0, {FACADE_TESTS!r})\nfrom analysis_model import PlainStore, importers as plain_importers\n" + r'''
import json, os, pathlib, threading
from tollmark_mcp.cairn_coding.codeoutline import ContextTreeBuilder
from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore

def chunk(name, content, keywords, start=1):
    return {"name": name, "type": "function", "start_line": start, "end_line": start + 1,
            "content": content, "keywords": list(keywords), "token_count": 5, "hash_id": "h-" + name}

def make_store(files=4):
    root = fresh_root()
    store = CodingContextStore(os.path.join(root, "store"))
    source = os.path.join(root, "src")
    os.mkdir(source)
    for k in range(files):
        path = os.path.join(source, f"mod{k}.py")
        with open(path, "w") as out:
            out.write(f"import os\nfrom pkg.sub import f{k}\ndef f{k}():\n    return f\n")
        store.store_file_chunks("a", path, [
            chunk(f"f{k}", f"import os\nfrom pkg.sub import f{k}\ndef f{k}(): return f", ["f", f"f{k}"]),
            chunk(f"g{k}", f"def g{k}(): return f{k}()", ["g", "f"], start=3),
        ])
    store.record_session_activity("a", "s1", "store", os.path.join(source, "mod0.py"), 10)
    store.record_session_activity("a", "s1", "retrieve", os.path.join(source, "mod1.py"), 4)
    store.cache_chunk({"hash_id": "h-f0", "content": "x", "vector": [1.0]})
    store._source = source
    store._extra = 0
    # What the check below knows beyond the files: the symbols each path was last stored with (the
    # index keeps a path's symbols when its record goes by a clean-up, an agent deletion or a
    # concurrent save of the agent's list), the actions fired, the operation run and its answer,
    # and the index and the records before it.
    store._stored = {record["file_path"]: symbols_of(record)
                     for record in json.loads(pathlib.Path(agent_file(store)).read_text())}
    store._fired = set()
    store._op = None
    store._before = (json.loads(json.dumps(store._global_index)), read_json(agent_file(store), []))
    return store

make = make_store

def symbols_of(record):
    """The symbols a stored file context gives the index: the keys of its outline's keyword index."""
    outline = json.loads(record.get("compact_skeleton", "{}"))
    return set(outline.get("index") or ())

def builder_failed(record):
    """A record stored with the outline of a failed build: the store leaves the path's index entries."""
    outline = json.loads(record.get("compact_skeleton", "{}"))
    return "error" in outline and outline.get("index") is None

def outline_symbols(chunks, path):
    return set(ContextTreeBuilder().build(chunks, path).get("index") or ())

def stored_again(store):
    store._extra += 1
    path = os.path.join(store._source, f"late{store._extra}.py")
    chunks = [chunk(f"f_late{store._extra}", "def f(): pass", ["f", "late"])]
    store.store_file_chunks("a", path, chunks)
    store._stored[path] = outline_symbols(chunks, path)

ACTIONS = {
    "store a file": stored_again,
    "invalidate a file": lambda store: store.invalidate_with_vectors("a", os.path.join(store._source, "mod1.py")),
    "delete a file": lambda store: store.delete_code_mem("a", os.path.join(store._source, "mod2.py")),
    "clean up every file": lambda store: store.cleanup_stale_contexts("a", -1),
    "delete the agent": lambda store: store.delete_agent_data("a"),
    "index replaced": lambda store: setattr(store, "_global_index", {"f": ["elsewhere.py"]}),
    "index emptied": lambda store: store._global_index.clear(),
    "config replaced": lambda store: setattr(store, "_config", {"stale_days_threshold": 30}),
    "lock replaced": lambda store: setattr(store, "_lock", threading.RLock()),
    "paths replaced": lambda store: [setattr(store, name, pathlib.Path(str(getattr(store, name))))
                                     for name in ("root_path", "agents_path", "index_path", "chunks_path",
                                                  "config_path", "global_index_path")],
    "__init__ again": lambda store: store.__init__(str(store.root_path)),
}

def marked(name, action):
    def fire(store):
        store._fired.add(name)
        action(store)
    return fire

ACTIONS = {name: marked(name, action) for name, action in ACTIONS.items()}

def source(store, k):
    return os.path.join(store._source, f"mod{k}.py")

def with_extra(index):
    # The rewrite's function, made here: a function made inside a stepped call of the allocation
    # failure pass (tests/alloc_failure.py) is one the interpreter cannot survive making.
    return dict(index, extra=["x.py"])

OPS = {
    "store_file_chunks": lambda s: s.store_file_chunks("a", source(s, 0), [chunk("f0", "def f0(): f", ["f"])]),
    "retrieve_file_context": lambda s: s.retrieve_file_context("a", source(s, 3)),
    "list_code_mems": lambda s: s.list_code_mems("a"),
    "delete_code_mem": lambda s: s.delete_code_mem("a", source(s, 3)),
    "cache_chunk": lambda s: s.cache_chunk({"hash_id": "h-new", "content": "y", "vector": [2.0]}),
    "get_cached_chunk": lambda s: s.get_cached_chunk("h-f0"),
    "record_session_activity": lambda s: s.record_session_activity("a", "s1", "retrieve", source(s, 2), 3),
    "get_token_savings_report": lambda s: s.get_token_savings_report("a"),
    "get_detailed_cache_stats": lambda s: s.get_detailed_cache_stats("a"),
    "get_usage_report": lambda s: s.get_usage_report("a"),
    "get_file_imports": lambda s: s.get_file_imports("a", source(s, 1)),
    "find_importers": lambda s: s.find_importers("a", "pkg.sub"),
    "find_symbol_references": lambda s: s.find_symbol_references("a", "f"),
    "invalidate_with_vectors": lambda s: s.invalidate_with_vectors("a", source(s, 0)),
    "invalidate_stale": lambda s: s.invalidate_stale("a"),
    "cleanup_stale_contexts": lambda s: s.cleanup_stale_contexts("a", -1),
    "list_agents": lambda s: s.list_agents(),
    "delete_agent_data": lambda s: s.delete_agent_data("a"),
    "_update_global_index": lambda s: s._update_global_index(source(s, 1), ["f", "h", "new"]),
    "_remove_from_global_index": lambda s: s._remove_from_global_index(source(s, 2)),
    "_rewrite_global_index": lambda s: s._rewrite_global_index(with_extra),
    "_load_agent_data": lambda s: s._load_agent_data("a", "file_contexts"),
}

def named(name, op):
    def run(store):
        store._op = name
        store._answer = op(store)
    return run

OPS = {name: named(name, op) for name, op in OPS.items()}

# The plain computation: what the store's files say the index and the answers are.

def agent_file(store, name="file_contexts"):
    return os.path.join(str(store.root_path), "agents", "a", name + ".json")

def read_json(path, absent):
    try:
        with open(path, encoding="utf-8") as text:
            return json.load(text)
    except FileNotFoundError:
        return absent

def plain_imports(contexts, file_path):
    return PlainStore(lambda: contexts).get_file_imports(file_path)

def plain_references(index, contexts, symbol):
    wanted = symbol.lower()
    matching = set()
    for key, paths in list(index.items()):
        if wanted in key.lower() or key.lower() in wanted:
            matching.update(paths)
    references = []
    for context in contexts:
        stored = context.get("file_path", "")
        listed = os.path.normpath(stored) in matching
        for piece in context.get("chunks", []):
            name = piece.get("name", "").lower()
            keywords = [word.lower() for word in piece.get("keywords", [])]
            if wanted == name:
                reason = "definition"
            elif wanted in keywords:
                reason = "keyword"
            elif wanted in name or (listed and wanted in piece.get("content", "").lower()):
                reason = "usage"
            else:
                continue
            text = piece.get("content", "")
            references.append({"file_path": stored, "chunk_name": piece.get("name", "unknown"),
                               "chunk_type": piece.get("type", "unknown"),
                               "start_line": piece.get("start_line", 0), "end_line": piece.get("end_line", 0),
                               "context": text if len(text) <= 200 else text[:200] + "...",
                               "match_reason": reason})
    return {"symbol": symbol, "total_references": len(references),
            "files_matched": len({ref["file_path"] for ref in references}), "references": references}

def plain_page(contexts, limit=50, offset=0):
    return {"total": len(contexts),
            "items": [{"file_path": c.get("file_path"), "language": c.get("language")}
                      for c in contexts[offset:offset + limit]]}

# What a plain class shows under each action. "index replaced" and "index emptied" put another
# index in place of the member, or clear it, without saving: from then on the index in memory
# describes neither global_index.json nor the agent's records, only its own shape holds. "config
# replaced" leaves a configuration in memory that config.json never gets (the store writes it only
# when it makes it). "paths replaced" puts equal paths in place, "lock replaced" another lock, and
# "__init__ again" raises on an initialised store: none of them changes what the files and the
# index must say. The other actions change the files through the store itself.
INDEX_REPLACED = {"index replaced", "index emptied"}
# REWRITE_SHARES_LISTS: the rewrite puts in place what the caller's function made of the index it
# was given (here a shallow copy). An action that runs inside that function (from 3.12 on a
# collection starts between its bytecodes) changes the old index, and the new one only through the
# lists the copy shares with it: a file stored then is indexed under some of its symbols, and a
# file taken out leaves its symbols with empty lists. A plain class shows the same.

def index_shape_faults(index, emptied_allowed=False):
    """A symbol left without paths, or a path listed twice under one symbol."""
    faults = []
    for key, paths in index.items():
        if not paths and not emptied_allowed:
            faults.append(f"symbol {key!r} left with no paths")
        faults += [f"{os.path.basename(path)} listed {paths.count(path)} times under {key!r}"
                   for path in dict.fromkeys(paths) if paths.count(path) > 1]
    return faults

def index_record_faults(store, index, contexts):
    """The symbol index against the agent's records, path by path, as a plain class leaves it."""
    fired, op = store._fired, store._op
    faults = []
    listed = {}
    for key, paths in index.items():
        for path in paths:
            listed.setdefault(path, set()).add(key)
    records = {os.path.normpath(c.get("file_path", "")): symbols_of(c) for c in contexts}
    # A build that failed (the builder answers any error, a failed allocation included, with that
    # outline) is stored without touching the index, which keeps the path's earlier symbols.
    unindexed = {os.path.normpath(c.get("file_path", "")) for c in contexts if builder_failed(c)}
    known = dict(store._stored)  # the symbols each path was last stored with
    override = {}  # paths whose index entries the operation set without touching their records
    if op == "store_file_chunks":
        known[source(store, 0)] = outline_symbols([chunk("f0", "def f0(): f", ["f"])], source(store, 0))
    elif op == "_update_global_index":
        override[source(store, 1)] = {"f", "h", "new"}
    elif op == "_remove_from_global_index":
        override[source(store, 2)] = set()
    elif op == "_rewrite_global_index":
        override["x.py"] = {"extra"}
    # A path an action takes out of the index may get its record back from the operation's own save
    # of the agent's list, loaded before the action ran (the last writer wins).
    taken_out = set()
    if "invalidate a file" in fired:
        taken_out.add(source(store, 1))
    if "delete a file" in fired:
        taken_out.add(source(store, 2))
    # A record that goes by a clean-up or an agent deletion leaves its index entries, and so does the
    # record of a file a finalizer stored while the operation held the agent's list (its save wins).
    keeps_index = bool(fired & {"clean up every file", "delete the agent"}) or op in (
        "cleanup_stale_contexts", "delete_agent_data")
    late = {path for path in store._stored if os.path.basename(path).startswith("late")}
    for path in sorted(set(listed) | set(records)):
        got = listed.get(path, set())
        if op == "_rewrite_global_index" and path in late and got <= known.get(path, set()):
            continue  # see REWRITE_SHARES_LISTS
        if path in override:
            allowed = [override[path]]
        elif path in records:
            allowed = [records[path]]
            if path in unindexed:
                allowed.append(store._stored.get(path, set()))
        elif (keeps_index or path in late) and path in known:
            allowed = [known[path]]
        else:
            allowed = []
        if path in taken_out or path not in records:
            allowed.append(set())
        if got not in allowed:
            faults.append(f"{os.path.basename(path)}: indexed under {sorted(got)}, "
                          f"expected {' or '.join(str(sorted(want)) for want in allowed) or 'nothing'}")
    return faults

# The look-ups of the storm, each as the plain computation over an index and the agent's records.
PLAIN_ANSWERS = {
    "get_file_imports": lambda store, index, contexts: plain_imports(contexts, source(store, 1)),
    "find_importers": lambda store, index, contexts: plain_importers(contexts, "pkg.sub"),
    "find_symbol_references": lambda store, index, contexts: plain_references(index, contexts, "f"),
    "list_code_mems": lambda store, index, contexts: plain_page(contexts),
}

def CHECK(store):
    faults = []
    root = str(store.root_path)
    index_file = read_json(os.path.join(root, "index", "global_index.json"), {})
    contexts_file = read_json(agent_file(store), [])
    sessions_file = read_json(agent_file(store, "coding_sessions"), [])
    config_file = read_json(os.path.join(root, "config.json"), None)
    index = store._global_index
    if store._load_agent_data("a", "file_contexts") != contexts_file:
        faults.append("the file contexts the store loads differ from file_contexts.json")
    if store._load_agent_data("a", "coding_sessions") != sessions_file:
        faults.append("the sessions the store loads differ from coding_sessions.json")
    # A replaced configuration lives in memory only: the store writes config.json when it makes it.
    if "config replaced" not in store._fired and store._config != config_file:
        faults.append("the configuration in memory differs from config.json")
    if list(CodingContextStore(root)._global_index.items()) != list(index_file.items()):
        faults.append("a fresh store loads another index than global_index.json holds")
    faults += index_shape_faults(index, emptied_allowed=store._op == "_rewrite_global_index" and store._fired)
    if not store._fired & INDEX_REPLACED:
        if list(index.items()) != list(index_file.items()):
            faults.append("the symbol index in memory differs from global_index.json")
        faults += index_record_faults(store, index, contexts_file)
    # The answers, from the files and the index the store holds now.
    paths = sorted({c.get("file_path", "") for c in contexts_file} | {source(store, 1)})
    answers = [(f"get_file_imports {os.path.basename(path)}", store.get_file_imports("a", path), plain_imports(contexts_file, path))
               for path in paths]
    answers += [(f"find_importers {name}", store.find_importers("a", name), plain_importers(contexts_file, name))
                for name in ("pkg.sub", "os", "late")]
    answers += [(f"find_symbol_references {name}", store.find_symbol_references("a", name),
                 plain_references(index, contexts_file, name)) for name in ("f", "F0", "sub", "late", "")]
    answers += [(f"list_code_mems {limit} {offset}", store.list_code_mems("a", limit, offset),
                 plain_page(contexts_file, limit, offset)) for limit, offset in ((50, 0), (2, 1), (-1, 0))]
    for what, got, want in answers:
        if json.dumps(got) != json.dumps(want):
            faults.append(f"{what} answers other than its files")
    # The look-up's own answer, under the storm: the action came before the look-up read the index
    # and the records, between the two, or after both.
    plain = PLAIN_ANSWERS.get(store._op)
    if plain and "_answer" in vars(store):
        index_before, contexts_before = store._before
        seen = [plain(store, index_before, contexts_before), plain(store, index_before, contexts_file),
                plain(store, index, contexts_file)]
        if json.dumps(store._answer) not in [json.dumps(answer) for answer in seen]:
            faults.append(f"{store._op} answered other than its files before or after the action")
    return faults
'''

OPS = ["store_file_chunks", "retrieve_file_context", "list_code_mems", "delete_code_mem", "cache_chunk",
       "get_cached_chunk", "record_session_activity", "get_token_savings_report", "get_detailed_cache_stats",
       "get_usage_report", "get_file_imports", "find_importers", "find_symbol_references",
       "invalidate_with_vectors", "invalidate_stale", "cleanup_stale_contexts", "list_agents",
       "delete_agent_data", "_update_global_index", "_remove_from_global_index", "_rewrite_global_index",
       "_load_agent_data"]


# Enough positions for the action to be fired at every collection of each operation.
EVERY_COLLECTION = 10_000


@pytest.mark.parametrize("op", OPS)
def test_operation_outlives_finalizers_acting_on_its_store(op):
    outcomes = storm(SETUP, op, most=EVERY_COLLECTION)
    for action, seen in outcomes.items():
        # No kind of answer changes: whatever the finalizer did, the operation ends as a plain class
        # would (no RuntimeError from a walk over the store's own index, lists or caches), and the
        # index, the files and the answers agree as CHECK holds a plain class to.
        assert seen["errors"] == [] and seen["faults"] == {}, (action, seen)




# The symbol look-up over thirty cached files, with a finalizer that stores a file (a new key of the
# index) fired at every collection of the call: the look-up answers from the index as it stood when
# its walk began, or as the finalizer left it, and never fails because the index grew under it. The
# index holds the store's own lists of texts, or lists of a kind of the caller's (whose paths go
# through set.update, where collections start in the middle of the walk).
LOOKUP = SETUP + r'''
class Paths(list):
    pass

def make_lookup(kind):
    store = make_store(30)
    store._global_index = {key: kind(paths) for key, paths in store._global_index.items()}
    return store

ACTIONS = {"store a file": stored_again}
'''


@pytest.mark.parametrize("kind", ["list", "Paths"])
def test_symbol_lookup_outlives_a_finalizer_storing_a_file(kind):
    seen = storm(LOOKUP + f"make = lambda: make_lookup({kind})\n", "find_symbol_references", most=60)["store a file"]
    if sys.version_info < (3, 12):  # later a collection starts only between bytecodes
        assert seen["runs"] >= 10, seen
    assert seen["errors"] == [] and seen["faults"] == {}, seen


# The removal of a path from the symbol index, with a finalizer that deletes an earlier symbol at
# every collection of the call: the entries walked in place (texts in an exact list) are not walked
# again when the rest of the index goes over a snapshot, so each list loses one copy of the path
# (as list.remove does), however the snapshot found the index. A list holding a path twice shows a
# second removal; the entry with a number in it makes the walk leave the in-place part there.
REMOVAL = SETUP + r'''
def make_removal(index):
    store = make_store(0)
    paths = {name: os.path.join(store._source, name + ".py") for name in ("P0", "P1", "P2", "P3")}
    store._global_index = {key: [paths.get(p, p) for p in listed] for key, listed in index.items()}
    store._paths = paths
    return store

OPS = {"remove P1": lambda store: store._remove_from_global_index(store._paths["P1"])}
ACTIONS = {"delete an earlier symbol": lambda store: store._global_index.pop("Z", None)}

def CHECK(store):
    named = {path: name for name, path in store._paths.items()}
    left = {key: [named.get(p, p) for p in listed] for key, listed in store._global_index.items() if key != "Z"}
    return [] if left == EXPECTED else [f"index left as {left}"]
'''

REMOVALS = [
    # (index, what the removal of P1 leaves besides "Z")
    ({"Z": ["P3"], "zedA": ["P1", "P1", "P0"], "B": [5, "P1"], "zedC": ["P1"], "D": ["P2"]},
     {"zedA": ["P1", "P0"], "B": [5], "D": ["P2"]}),
    ({"Z": ["P1"], "A": ["P0", "P1", "P1"], "B": ["P1", 5], "C": [5, "P1", "P1"]},
     {"A": ["P0", "P1"], "B": [5], "C": [5, "P1"]}),
]


@pytest.mark.parametrize("index, expected", REMOVALS)
def test_index_removal_takes_a_path_out_of_each_list_once_under_finalizers(index, expected):
    setup = REMOVAL + f"EXPECTED = {expected!r}\nmake = lambda: make_removal({index!r})\n"
    seen = storm(setup, "remove P1", most=60)["delete an earlier symbol"]
    if sys.version_info < (3, 12):
        assert seen["runs"] >= 4, seen
    assert seen["errors"] == [] and seen["faults"] == {}, seen
