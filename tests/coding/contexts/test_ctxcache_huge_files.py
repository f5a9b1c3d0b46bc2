"""A root file far larger than the process may allocate (a damaged or sparse file) never stops the
save that replaces it: the text written is sized by what is written, not by the file it replaces."""
import pytest

from isolated import run_python, verdict

TIB = 1 << 40

# Each save runs in a process with 1 GiB of address space, after the file it rewrites has been
# stretched to 1 TiB (sparse: it takes no room on disk).
REPAIR = """
import os, sys
from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore
root, name = sys.argv[1:3]
store = CodingContextStore(root)
store._save_agent_data("a", "file_contexts", [{"file_path": "x.py"}])
path = {
    "file_contexts": os.path.join(root, "agents", "a", "file_contexts.json"),
    "chunks": os.path.join(root, "chunks.json"),
    "global_index": os.path.join(root, "index", "global_index.json"),
    "config": os.path.join(root, "config.json"),
}[name]
with open(path, "ab") as f:  # the index file is made by its first save
    try:
        f.truncate(%d)
    except OSError:  # a file system that caps a file's size below that: still past 1 GiB
        f.truncate(1 << 34)
if name == "file_contexts":
    store._save_agent_data("a", "file_contexts", [])
elif name == "chunks":
    store._save_chunks({})
elif name == "global_index":
    store._global_index = {}
    store._save_global_index()
else:
    store._save_config()
with open(path, "rb") as f:
    print(os.path.getsize(path), f.read(12))
""" % TIB


@pytest.mark.parametrize("name, written", [
    ("file_contexts", b"[]"),
    ("chunks", b"{}"),
    ("global_index", b"{}"),
    ("config", b'{\n  "version'),
])
def test_a_save_replaces_a_file_too_big_for_memory(tmp_path, name, written):
    root = tmp_path / "root"
    done = run_python(REPAIR, argv=[root, name], memory_mb=1024, timeout=60)
    size, text = verdict(done).split(" ", 1)
    assert text == repr(written)
    assert int(size) < 1000
    assert not any(p.name.startswith(".tmp") for p in root.rglob("*"))
