"""The store's writes and its parse cache: what a write keeps, what it shares with the list it
replaced, and that reads still give what the file holds."""
import copy
import gc
import sys

import pytest

from ctxcache_support import agent_json, chunk


def contexts_file(store, agent="ag"):
    return store._get_agent_path(agent) / "file_contexts.json"


def record(path, *chunks, **extra):
    return {"file_path": path, "chunks": list(chunks), **extra}


def three_files(store, source):
    for name in ("a.py", "b.py", "c.py"):
        store.store_file_chunks("ag", source(name, f"import {name[0]}\n"),
                                [chunk(name=f"fn_{name[0]}", content=f"import {name[0]}", hash_id=f"h{name[0]}")])


CHANGES = {
    "store an existing file": (lambda s: s.store_file_chunks("ag", "./b.py", [chunk(name="g")]), ["b.py"]),
    "store a new file": (lambda s: s.store_file_chunks("ag", "d.py", [chunk(name="g")]), []),
    "look a file up": (lambda s: s.retrieve_file_context("ag", "b.py"), ["b.py"]),
    "delete a file": (lambda s: s.delete_code_mem("ag", "b.py"), ["b.py"]),
    "invalidate a file": (lambda s: s.invalidate_with_vectors("ag", "b.py"), ["b.py"]),
    "invalidate stale files": (lambda s: s.invalidate_stale("ag"), ["b.py"]),
}


@pytest.mark.parametrize("change, changed", CHANGES.values(), ids=CHANGES.keys())
def test_a_change_of_one_record_keeps_the_others_and_the_list_it_replaced(ctxcache, store, source, change,
                                                                          changed):
    three_files(store, source)
    source("b.py", "changed\n")  # stale, for the stale invalidation
    before = store._shared_agent_data("ag", "file_contexts")
    snapshot = copy.deepcopy(before)
    change(store)
    after = store._shared_agent_data("ag", "file_contexts")
    assert after == ctxcache.CodingContextStore(str(store.root_path))._load_agent_data("ag", "file_contexts")
    assert contexts_file(store).read_text() == agent_json(after)
    assert before == snapshot  # the list handed out before the change is as it was
    old = {r["file_path"]: r for r in before}
    for rec in after:
        if rec["file_path"] in changed:
            assert rec is not old[rec["file_path"]]
        elif rec["file_path"] in old:  # not copied again: the record read before is kept
            assert rec is old[rec["file_path"]]


def test_stored_chunks_are_kept_apart_from_the_callers_list(store, source):
    three_files(store, source)
    chunks = [chunk(name="g", content="import re", keywords=["g"])]
    store.store_file_chunks("ag", source("b.py"), chunks)
    shared = store._shared_agent_data("ag", "file_contexts")[1]["chunks"]
    assert shared == chunks and shared is not chunks and shared[0]["keywords"] is not chunks[0]["keywords"]
    chunks[0]["keywords"].append("changed")
    chunks.append(chunk(name="h"))
    assert [i["module"] for i in store.get_file_imports("ag", "b.py")] == ["re"]
    assert store._load_agent_data("ag", "file_contexts")[1]["chunks"] == [chunk(name="g", content="import re",
                                                                                 keywords=["g"])]


@pytest.mark.parametrize("chunks", [
    [chunk(name="g", end_line=(3, 4))],       # written as a list
    [chunk(name="g", tags={"g"})],            # written as its text
    [{1: "one", **chunk(name="g")}],          # a key written as text
], ids=["tuple", "set", "int key"])
def test_a_stored_value_that_reads_back_otherwise_is_read_back(ctxcache, store, source, chunks):
    three_files(store, source)
    store.store_file_chunks("ag", source("b.py"), chunks)
    fresh = ctxcache.CodingContextStore(str(store.root_path))
    for loader in ("_shared_agent_data", "_load_agent_data"):
        assert getattr(store, loader)("ag", "file_contexts") == fresh._load_agent_data("ag", "file_contexts")
    assert store.retrieve_file_context("ag", "b.py")["status"] == "cache_hit"


def test_answers_of_changing_operations_hold_no_object_of_the_cache(store):
    # Lists and dicts where texts are usual reach the answers; a list read before the changes
    # (as a reader beside them holds it) must not see what the caller does with them.
    store._save_agent_data("ag", "file_contexts", [
        record("a.py", chunk(hash_id=["h", 1]), chunk(hash_id={"id": "h2"}), storage_mode={"mode": ["full"]}),
        record("b.py", chunk(hash_id=["k"]), content_hash="0"),
    ])
    before = store._shared_agent_data("ag", "file_contexts")
    snapshot = copy.deepcopy(before)
    store.retrieve_file_context("ag", "a.py")["storage_mode"]["mode"].append("scrambled")
    removed = store.invalidate_with_vectors("ag", "a.py")
    assert removed["hash_ids"] == [["h", 1], {"id": "h2"}]
    stale = store.invalidate_stale("ag")  # b.py is missing, so stale
    assert stale["hash_ids"] == [["k"]]
    for ids in (removed["hash_ids"], stale["hash_ids"]):
        ids[0].append("scrambled")
    assert before == snapshot
    assert store._load_agent_data("ag", "file_contexts") == []


def test_a_failed_write_leaves_what_the_file_holds(ctxcache, store, source, disk_full):
    three_files(store, source)
    before = store._load_agent_data("ag", "file_contexts")
    shared = store._shared_agent_data("ag", "file_contexts")
    size = contexts_file(store).stat().st_size
    assert store.global_index_path.stat().st_size < size // 2  # its writes still go through
    with disk_full(size - 1):
        found = store.retrieve_file_context("ag", "a.py")  # its write fails quietly
        with pytest.raises(OSError):
            store.store_file_chunks("ag", source("d.py"), [chunk(name="g", content="x" * size)])
    assert found["status"] == "cache_hit"
    assert store._load_agent_data("ag", "file_contexts") == before
    assert store._shared_agent_data("ag", "file_contexts") == before
    assert shared == before  # what was read before the failed writes is as it was
    assert store.get_file_imports("ag", "d.py") == []


def test_a_plain_save_keeps_no_decoded_copy_until_a_read(ctxcache, store):
    data = [record(f"m{i}.py", chunk(name=f"f{i}"), storage_mode={"i": [i]}) for i in range(2000)]
    store._save_agent_data("ag", "file_contexts", [])
    gc.collect()
    blocks = sys.getallocatedblocks()
    store._save_agent_data("ag", "file_contexts", data)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 1000  # a decoded copy is some 10,000 blocks
    data[0]["file_path"] = "changed.py"
    shared = store._shared_agent_data("ag", "file_contexts")
    assert shared[0]["file_path"] == "m0.py" and len(shared) == 2000
    assert shared == ctxcache.CodingContextStore(str(store.root_path))._load_agent_data("ag", "file_contexts")


def test_rewrites_larger_and_smaller_than_the_file_they_replace_write_the_host_text(store):
    # A save makes room for about the size of the file it replaces: each of these needs far
    # more, far less, or about as much as that.
    for n in (2000, 5, 2000, 2000, 4000, 0, 3000):
        records = [record(f"f{i}.py", chunk(name=f"fn_{i}", content="x = \"\u00e9\"\n" * (i % 7))) for i in range(n)]
        store._save_agent_data("ag", "file_contexts", records)
        assert contexts_file(store).read_bytes() == agent_json(records).encode("ascii")
