"""The parse cache of agent files: what callers get, when a file is read again, and that answers
stay what a fresh read gives."""
import json
import mmap
import os
import time

import pytest

from ctxcache_support import chunk
from parallel_writers import run_switching
from scrambling import scramble

LOADERS = ["_load_agent_data", "_shared_agent_data"]


def contexts_file(store, agent="ag"):
    return store._get_agent_path(agent) / "file_contexts.json"


def record(path, *chunks, **extra):
    return {"file_path": path, "chunks": list(chunks), **extra}


@pytest.mark.parametrize("loader", LOADERS)
def test_loaders_make_the_agent_folder_and_answer_an_empty_list(store, loader):
    assert getattr(store, loader)("new agent", "file_contexts") == []
    folder = store._get_agent_path("new agent")
    assert sorted(p.name for p in folder.iterdir()) == ["coding_sessions.json", "file_contexts.json", "settings.json"]
    assert getattr(store, loader)("new agent", "notes") == []
    assert not (folder / "notes.json").exists()


@pytest.mark.parametrize("loader", LOADERS)
@pytest.mark.parametrize("text, outcome", [
    ("null", None),
    ('{"a": 1}', TypeError("Expected list, got dict")),
    ('"x"', TypeError("Expected list, got str")),
    ("[1, ", json.JSONDecodeError),
    ("", json.JSONDecodeError),
    (b"[\"\xff\"]", UnicodeDecodeError),
])
def test_loaders_answer_null_and_raise_for_other_content_every_time(store, loader, text, outcome):
    store._ensure_agent("ag")
    path = contexts_file(store)
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    for _ in range(2):  # the second read answers the same: a failure leaves nothing cached
        if outcome is None:
            assert getattr(store, loader)("ag", "file_contexts") is None
        elif isinstance(outcome, Exception):
            with pytest.raises(type(outcome), match=f"^{outcome}$"):
                getattr(store, loader)("ag", "file_contexts")
        else:
            with pytest.raises(outcome):
                getattr(store, loader)("ag", "file_contexts")


@pytest.mark.parametrize("loader", LOADERS)
@pytest.mark.parametrize("args, message", [
    ((1, "file_contexts"), "Argument 'agent_id' has incorrect type (expected str, got int)"),
    (("ag", None), "Argument 'data_type' has incorrect type (expected str, got NoneType)"),
])
def test_loaders_check_their_arguments(store, loader, args, message):
    with pytest.raises(TypeError) as info:
        getattr(store, loader)(*args)
    assert str(info.value) == message


def test_shared_data_is_the_cached_list_and_loaded_data_a_new_one(store):
    store._save_agent_data("ag", "file_contexts", [record("a.py", chunk())])
    shared = store._shared_agent_data("ag", "file_contexts")
    assert store._shared_agent_data("ag", "file_contexts") is shared
    loaded = store._load_agent_data("ag", "file_contexts")
    assert loaded == shared and loaded is not shared
    assert loaded[0] is not shared[0] and loaded[0]["chunks"][0] is not shared[0]["chunks"][0]
    assert loaded[0]["chunks"][0]["keywords"] is not shared[0]["chunks"][0]["keywords"]
    # Immutable values may be shared.
    assert loaded[0]["chunks"][0]["content"] is shared[0]["chunks"][0]["content"]


def test_changes_to_loaded_data_never_reach_the_cache(store):
    store._save_agent_data("ag", "file_contexts", [record("a.py", chunk(name="f", content="import os"))])
    expected = store._load_agent_data("ag", "file_contexts")
    for _ in range(2):
        loaded = store._load_agent_data("ag", "file_contexts")
        loaded[0]["chunks"][0]["keywords"].append("changed")
        loaded[0]["chunks"][0]["content"] = "import sys"
        loaded[0]["chunks"].append(chunk(name="g"))
        loaded[0]["file_path"] = "b.py"
        loaded.append(record("c.py"))
    assert store._load_agent_data("ag", "file_contexts") == expected
    assert [i["module"] for i in store.get_file_imports("ag", "a.py")] == ["os"]
    assert store.find_symbol_references("ag", "g")["references"] == []


def test_the_store_keeps_no_reference_to_a_list_it_was_given(store, source):
    chunks = [chunk(name="f", content="import os")]
    store.store_file_chunks("ag", source("a.py"), chunks)
    chunks[0]["content"] = "import sys"
    chunks.append(chunk(name="g"))
    records = [record("b.py", chunk(name="h", content="import re"))]
    store._save_agent_data("ag", "coding_sessions", [])
    store._save_agent_data("ag", "file_contexts", records)
    records[0]["chunks"][0]["content"] = "import json"
    records.append(record("c.py"))
    assert store._load_agent_data("ag", "file_contexts") == [record("b.py", chunk(name="h", content="import re"))]
    assert [i["module"] for i in store.get_file_imports("ag", "b.py")] == ["re"]


def write_in_place(path, text, times=None):
    """Rewrites the file's bytes without replacing the file (same inode), optionally setting its
    access and modification times afterwards."""
    with open(path, "r+b") as f:
        f.write(text.encode())
        f.truncate()
    if times is not None:
        os.utime(path, ns=times)


def replace_file(path, text, times=None):
    tmp = path.with_name("other.tmp")
    tmp.write_text(text)
    os.replace(tmp, path)


def rewrite_by_hand(path, text, times=None):
    path.write_text(text)


@pytest.mark.parametrize("settle", [False, True], ids=["just-written", "settled"])
@pytest.mark.parametrize("change", [write_in_place, replace_file, rewrite_by_hand])
def test_a_file_changed_behind_the_store_is_read_again(store, settle, change):
    old = [record("a.py", chunk(content="import os"))]
    new = [record("b.py", chunk(content="import re"))]
    old_text, new_text = json.dumps(old), json.dumps(new)
    assert len(old_text) == len(new_text)
    store._ensure_agent("ag")
    path = contexts_file(store)
    path.write_text(old_text)
    stat = os.stat(path)
    times = (stat.st_atime_ns, stat.st_mtime_ns)
    if settle:
        # Times more than a clock tick before the read, so the identity alone proves the entry.
        times = (times[0] - 10**10, times[1] - 10**10)
        os.utime(path, ns=times)
        time.sleep(0.05)  # the change time that utime set, too
        store._shared_agent_data("ag", "file_contexts")
    shared = store._shared_agent_data("ag", "file_contexts")
    assert shared == old
    assert store._shared_agent_data("ag", "file_contexts") is shared  # unchanged: the cached list
    # Same size, same modification time: only the change time (or the inode) tells.
    change(path, new_text, times=times)
    assert store._shared_agent_data("ag", "file_contexts") == new
    assert store._load_agent_data("ag", "file_contexts") == new
    assert [i["module"] for i in store.get_file_imports("ag", "b.py")] == ["re"]
    assert store.get_file_imports("ag", "a.py") == []


def identity(path):
    st = os.stat(path)
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns


def test_a_change_within_the_same_identity_is_seen_by_its_bytes(store):
    # Writes through a shared mapping to a page already dirtied leave every file time unchanged:
    # the same identity, other bytes, as two same-size rewrites within one clock tick give.
    store._ensure_agent("ag")
    path = contexts_file(store)
    path.write_text(json.dumps([record("a.py")]))
    at = path.read_bytes().index(b"a.py")
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as mapped:
        mapped[at:at + 1] = b"b"
        # A modification time ahead of the clock: the identity never proves the entry, however
        # slowly this test runs.
        ahead = time.time_ns() + 3600 * 10**9
        os.utime(path, ns=(ahead, ahead))
        before = identity(path)
        assert store._shared_agent_data("ag", "file_contexts") == [record("b.py")]
        mapped[at:at + 1] = b"c"
        if identity(path) != before:
            pytest.skip("this file system stamps every write through a mapping")
        assert store._shared_agent_data("ag", "file_contexts") == [record("c.py")]
        assert store.list_code_mems("ag")["items"][0]["file_path"] == "c.py"


def test_a_file_damaged_after_a_read_raises_every_time_until_saved(store):
    store._save_agent_data("ag", "file_contexts", [record("a.py")])
    assert store.list_code_mems("ag")["total"] == 1
    write_in_place(contexts_file(store), '[{"file_path": "a.py"')
    for _ in range(2):
        with pytest.raises(json.JSONDecodeError):
            store.list_code_mems("ag")
    contexts_file(store).unlink()
    assert store._load_agent_data("ag", "file_contexts") == []  # the default file comes back
    store._save_agent_data("ag", "file_contexts", [record("b.py")])
    assert store.list_code_mems("ag")["items"] == [{"file_path": "b.py", "language": None}]


@pytest.mark.parametrize("data, read_back", [
    ([("a", 1)], [["a", 1]]),
    ([{"k": (1, 2)}], [{"k": [1, 2]}]),
    ([{1: "x"}], [{"1": "x"}]),
    ([{"k": {1}}], [{"k": "{1}"}]),
    ([{"when": pytest}], [{"when": str(pytest)}]),
    ([float("inf"), -0.0, 10**30, True, None, "\ud800"], [float("inf"), -0.0, 10**30, True, None, "\ud800"]),
])
def test_a_read_after_a_write_gives_what_the_file_holds(store, data, read_back):
    store._save_agent_data("ag", "notes", data)
    for loader in LOADERS:
        value = getattr(store, loader)("ag", "notes")
        assert value == read_back
        assert [type(v) for v in value] == [type(v) for v in read_back]


@pytest.mark.parametrize("records, lookups", [
    # Two records of one normalised path: the first wins.
    ([record("./a.py", chunk(content="import os")), record("a.py", chunk(content="import re"))],
     {"a.py": ["os"], "x/../a.py": ["os"], "b.py": []}),
    # A record the look-up cannot read raises only for paths not found before it.
    ([record("a.py", chunk(content="import os")), 5, record("b.py", chunk(content="import re"))],
     {"a.py": ["os"], "b.py": AttributeError, "c.py": AttributeError}),
    ([record("a.py", chunk(content="import os")), {"file_path": 3}, record("b.py")],
     {"a.py": ["os"], "b.py": TypeError}),
    ([{"chunks": [chunk(content="import os")]}, record("", chunk(content="import re"))],
     {".": ["os"], "": ["os"], "a.py": []}),
])
def test_file_look_up_by_path(store, records, lookups):
    store._save_agent_data("ag", "file_contexts", records)
    for _ in range(2):
        for path, expected in lookups.items():
            if isinstance(expected, list):
                assert [i["module"] for i in store.get_file_imports("ag", path)] == expected
            else:
                with pytest.raises(expected):
                    store.get_file_imports("ag", path)


QUERIES = [
    lambda s: s.get_file_imports("ag", "a.py"),
    lambda s: s.find_importers("ag", "os"),
    lambda s: s.find_symbol_references("ag", "f"),
    lambda s: s.list_code_mems("ag"),
    lambda s: s.get_detailed_cache_stats("ag"),
    lambda s: s.get_usage_report("ag"),
    lambda s: s.get_token_savings_report("ag"),
]


@pytest.mark.parametrize("query", QUERIES, ids=["imports", "importers", "symbols", "list", "stats", "usage",
                                                "savings"])
def test_answers_hold_no_object_of_the_cache(store, query):
    # Values that are lists and dicts where texts and numbers are usual reach the answers as they are.
    store._save_agent_data("ag", "file_contexts", [
        record("a.py", chunk(name="f", content="import os", start_line=[1], end_line={"at": [2]}, type=["fn"]),
               last_accessed_at=["t"], access_count=[1]),
        record("b.py", chunk(name="g", content="import os"), access_count=[0]),
    ])
    store._save_agent_data("ag", "coding_sessions", [{"cache_hits": 1, "tokens_stored": 2, "files_stored": ["a.py"]}])
    first = query(store)
    scramble(first)
    second = query(store)
    assert second == query(store.__class__(str(store.root_path)))
    assert "scrambled" not in repr(second)


def answers(store, paths):
    return {
        "contexts": store._load_agent_data("ag", "file_contexts"),
        "sessions": store._load_agent_data("ag", "coding_sessions"),
        "imports": [store.get_file_imports("ag", p) for p in paths],
        "importers": [store.find_importers("ag", m) for m in ("os", "pkg.util")],
        "symbols": [store.find_symbol_references("ag", s) for s in ("load", "Save_item", "")],
        "stats": store.get_detailed_cache_stats("ag"),
        "usage": store.get_usage_report("ag"),
        "savings": store.get_token_savings_report("ag"),
        "page": store.list_code_mems("ag", 3, 1),
    }


@pytest.mark.parametrize("seed", range(6))
def test_answers_match_a_fresh_read_over_a_sequence_of_operations(ctxcache, store, source, tmp_path, seed):
    import random

    rng = random.Random(seed)
    paths = [f"m{i}.py" for i in range(5)] + ["./m1.py"]
    words = ["load", "save", "item", "util", "os"]

    def some_chunks():
        return [chunk(name=f"{rng.choice(words)}_{rng.choice(words)}", start=rng.randint(1, 9),
                      content=f"{rng.choice(['import', 'from pkg import'])} {rng.choice(words)}\n"
                              f"{rng.choice(words).upper()}()",
                      keywords=rng.sample(words, 2), tokens=rng.randint(1, 50))
                for _ in range(rng.randint(0, 3))]

    def hand_edit():
        path = contexts_file(store)
        stat = os.stat(path)
        records = json.loads(path.read_text())
        if records:
            target = rng.choice(records)
            for c in target.get("chunks", []):
                c["content"] = c["content"].swapcase()  # same length, so often the same size
            if rng.random() < 0.3:
                records.remove(target)
        write_in_place(path, json.dumps(records, indent=2), times=(stat.st_atime_ns, stat.st_mtime_ns))

    def save_changed_copy():
        records = store._load_agent_data("ag", "file_contexts")
        rng.shuffle(records)
        store._save_agent_data("ag", "file_contexts", records[1:])

    def change_loaded_copy():
        records = store._load_agent_data("ag", "file_contexts")
        for r in records:
            scramble(r.get("chunks", []))
        records.clear()

    steps = [
        lambda: store.store_file_chunks("ag", source(rng.choice(paths[:5]), rng.choice(["a\n", "b\n"])),
                                        some_chunks(), "python", "s1"),
        lambda: store.retrieve_file_context("ag", rng.choice(paths)),
        lambda: store.delete_code_mem("ag", rng.choice(paths)),
        lambda: store.invalidate_with_vectors("ag", rng.choice(paths)),
        lambda: store.record_session_activity("ag", rng.choice(["s1", "s2"]),
                                              rng.choice(["store", "retrieve", "miss"]), rng.choice(paths), 3),
        lambda: source(rng.choice(paths[:5]), rng.choice(["a\n", "c\n"])),
        lambda: store.invalidate_stale("ag"),
        hand_edit, save_changed_copy, change_loaded_copy,
    ]
    for _ in range(40):
        rng.choice(steps)()
        assert answers(store, paths) == answers(ctxcache.CodingContextStore(str(store.root_path)), paths)


IRREGULAR = {
    "keywords given as one text": [
        record("a.py", chunk(name="f", keywords=["ab"]), chunk(name="g", keywords="ab"), chunk(name="ab")),
        record("b.py", chunk(name="xab", keywords=["AB"])),
    ],
    "non-ascii texts among ascii ones": [
        record("a.py", chunk(name="\u00c9ab", content="ab"), chunk(name="ab", keywords=["\u212a", "ab"])),
        record("b.py", chunk(content="\u0130ab " * 80)),
    ],
    "records without paths or chunks": [{"chunks": [chunk(name="ab")]}, {"file_path": "a.py"}, {}],
    "a record that is not a dict after matches": [record("a.py", chunk(name="ab")), ["a.py"]],
    "a name that is not text": [record("a.py", chunk(name="ab")), record("b.py", chunk(name="ab"), chunk(name=5))],
    "a keyword that is not text": [record("a.py", chunk(name="x", keywords=["ab", None]))],
    "a path that is not text": [record("a.py", chunk(name="ab")), {"file_path": 1, "chunks": []}],
}


@pytest.mark.parametrize("symbol", ["ab", "AB", "\u00e9", "", "k"])
@pytest.mark.parametrize("records", IRREGULAR.values(), ids=IRREGULAR.keys())
def test_symbol_query_over_irregular_records_matches_the_rules(store, records, symbol):
    from test_ctxcache_differential import reference

    index = {"ab": ["a.py"], "\u00e9": ["b.py"]}
    store._global_index = index
    store._save_agent_data("ag", "file_contexts", records)
    try:
        expected = reference(index, records, symbol)
    except Exception as error:  # the query raises what the plain rules raise
        for _ in range(2):
            with pytest.raises(type(error)):
                store.find_symbol_references("ag", symbol)
        return
    for _ in range(2):
        assert store.find_symbol_references("ag", symbol) == expected


def test_readers_in_threads_see_whole_states_while_a_writer_adds_files(store, source):
    import threading

    names = [f"m{i}.py" for i in range(30)]
    for name in names:
        source(name, "x\n")
    errors, done = [], threading.Event()

    def write():
        try:
            for i, name in enumerate(names):
                store.store_file_chunks("ag", name, [chunk(name=f"fn{i}", content=f"import mod{i}")])
        finally:
            done.set()

    def read():
        try:
            while not done.is_set():
                paths = [r["file_path"] for r in store._load_agent_data("ag", "file_contexts")]
                assert paths == names[:len(paths)]
                shared = store._shared_agent_data("ag", "file_contexts")
                assert [r["file_path"] for r in shared] == names[:len(shared)]
                for i in ((0, len(paths) - 1) if paths else ()):
                    assert [m["module"] for m in store.get_file_imports("ag", names[i])] == [f"mod{i}"]
                refs = store.find_symbol_references("ag", "fn1")["references"]
                assert len(refs) <= 11
        except Exception as error:  # reported by the main thread
            errors.append(error)

    run_switching([threading.Thread(target=write)] + [threading.Thread(target=read) for _ in range(3)], timeout=60)
    assert not errors
    assert [r["file_path"] for r in store._load_agent_data("ag", "file_contexts")] == names


@pytest.mark.parametrize("make, error", [(os.mkfifo, OSError), (os.mkdir, IsADirectoryError)],
                         ids=["fifo", "folder"])
def test_an_agent_file_that_is_not_a_regular_file_raises_without_waiting(store, make, error):
    store._ensure_agent("ag")
    make(store._get_agent_path("ag") / "notes.json")
    for loader in LOADERS:
        with pytest.raises(error):
            getattr(store, loader)("ag", "notes")
