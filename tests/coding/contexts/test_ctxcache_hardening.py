"""The store stays sound when host code changes its arguments mid-call, when another store object
writes the same root at the same time, and when something else than a file sits in a root file's
place."""
import json
import sys
import threading

import pytest

from isolated import run_python


def _run(code, timeout=60):
    """Runs `code` in a fresh interpreter with 1 GiB of address space; returns the finished run."""
    return run_python(code, memory_mb=1024, timeout=timeout)


# A chunk key whose __eq__ empties the chunk while the chunk is being copied.
CHANGING_KEY = """
import tempfile
from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore
store = CodingContextStore(tempfile.mkdtemp())
chunk = {}
class Key:
    def __hash__(self):
        return 1
    def __eq__(self, other):
        chunk.{change}
        return False
chunk["hash_id"] = "h1"
chunk[Key()] = ["payload " * 50]
chunk["after"] = ["x" * 100]
try:
    store.cache_chunk(chunk)
except RuntimeError as e:
    print("RuntimeError:", e)
print(store.get_cached_chunk("h1"))
"""


@pytest.mark.parametrize("change", ["clear()", "pop('after')", "update(more=1)"])
def test_cache_chunk_whose_key_changes_the_chunk(change):
    done = _run(CHANGING_KEY.replace("{change}", change))
    assert done.returncode == 0, done.stderr[-2000:]
    # As the host's own iteration: the copy fails and nothing is entered.
    assert done.stdout.splitlines() == ["RuntimeError: dictionary changed size during iteration", "None"]


def test_first_read_by_a_second_store_never_replaces_a_stored_file(ctxcache, root):
    # One store object stores each new agent's contexts while another one reads the same agent
    # for the first time, which creates the agent's default files.
    writer_store = ctxcache.CodingContextStore(str(root))
    reader_store = ctxcache.CodingContextStore(str(root))
    count = 3000
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        def write():
            for i in range(count):
                writer_store._save_agent_data(f"a{i}", "file_contexts", [i])

        def read():
            for i in range(count):
                reader_store._load_agent_data(f"a{i}", "file_contexts")

        threads = [threading.Thread(target=write), threading.Thread(target=read)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old_interval)
    lost = [i for i in range(count)
            if json.loads((root / "agents" / f"a{i}" / "file_contexts.json").read_text()) != [i]]
    assert lost == []
    leftovers = [p for p in (root / "agents").rglob(".tmp-*")]
    assert leftovers == []


NOT_A_FILE = """
import os, sys
from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore
root, name, kind, call = sys.argv[1:5]
store = CodingContextStore(root) if call != "init" else None
target = os.path.join(root, name)
os.makedirs(os.path.dirname(target), exist_ok=True)
if os.path.lexists(target):
    os.unlink(target)
if kind == "fifo":
    os.mkfifo(target)
else:
    os.symlink("/dev/zero", target)
try:
    if call == "init":
        CodingContextStore(root)
    elif call == "chunks":
        store.get_cached_chunk("h")
    else:
        store.cache_chunk({"hash_id": "h"})
except OSError as e:
    print(type(e).__name__, e.errno == 22)
"""


@pytest.mark.parametrize("kind", ["fifo", "dev-zero"])
@pytest.mark.parametrize("name, call", [
    ("config.json", "init"),
    ("index/global_index.json", "init"),
    ("chunks.json", "chunks"),
    ("chunks.json", "cache"),
])
def test_root_file_that_is_not_a_regular_file(tmp_path, kind, name, call):
    root = tmp_path / "root"
    if call == "init":
        (root / "index").mkdir(parents=True)
    code = "import sys; sys.argv[1:] = " + repr([str(root), name, kind, call]) + "\n" + NOT_A_FILE
    done = _run(code, timeout=20)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "OSError True"


def test_first_stores_made_by_two_threads_at_once(tmp_path):
    # The first construction in a process imports what the store needs; a second thread that
    # constructs meanwhile must wait without holding up the first.
    code = f"""
    import os, sys, threading
    assert "pathlib" not in sys.modules
    from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore
    base = {str(tmp_path)!r}
    def make(k):
        for i in range(5):
            CodingContextStore(os.path.join(base, str(k), str(i)))
    threads = [threading.Thread(target=make, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("ok")
    """
    done = _run(code, timeout=30)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "ok"
