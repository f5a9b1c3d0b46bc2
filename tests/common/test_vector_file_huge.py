"""A vectors.json far larger than the process may allocate (damaged, or a sparse file) reads as a
damaged file in both vaults: the next save keeps it aside and writes the new map, where before
every load and every save failed with MemoryError."""
import pytest

from isolated import UNDER_ASAN, run_python, verdict

# The vault runs in a process with 1 GiB of address space; its vectors file is first stretched to
# 1 TiB (sparse: it takes no room on disk).
REPAIR = """
import os, sys
kind, root = sys.argv[1:3]
if kind == "ctxvault":
    from tollmark_mcp.cairn_coding.ctxvault import CtxVault as Vault
else:
    from tollmark_mcp.cairn.embedvault import LocalEmbedVault as Vault
vault = Vault(root, embedding_client=object())
vault._save_vectors("a", {"old": [1.0]})
path = vault._get_vectors_path("a")
with open(path, "ab") as f:
    try:
        f.truncate(1 << 40)
    except OSError:  # a file system that caps a file's size below that: still past 1 GiB
        f.truncate(1 << 34)
print(vault._load_vectors("a"))
vault._save_vectors("a", {"new": [2.0]})
kept = [n for n in os.listdir(os.path.dirname(path)) if n.startswith("vectors.json.damaged-")]
with open(path, "rb") as f:
    print(f.read(), len(kept), os.path.getsize(os.path.join(os.path.dirname(path), kept[0])) > 1 << 30)
"""


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer ends a process whose allocation fails")
@pytest.mark.parametrize("kind", ["ctxvault", "embedvault"])
def test_a_vectors_file_too_big_for_memory_is_kept_aside_by_the_next_save(tmp_path, kind):
    done = run_python(REPAIR, argv=[kind, tmp_path / "root"], memory_mb=1024, timeout=60)
    verdict(done)
    lines = done.stdout.strip().splitlines()
    assert lines[0] == "{}"
    assert lines[1] == "b'{\"new\": [2.0]}' 1 True"
    assert "Cannot allocate memory" in done.stderr
