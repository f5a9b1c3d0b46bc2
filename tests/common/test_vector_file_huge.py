"""A vectors.json that this process cannot hold right now (too large to read, or to decode, within
the memory it may use) is no damaged file, in both vaults: a load reports the failure as a failed
load (the diagnostic, an empty map, nothing cached), a save or an add that meets it fails as a
failed write does, the file stays byte for byte and nothing is kept aside as `.damaged-`; once the
process has memory enough, every vector is there."""
import hashlib
import json
import random
import shutil

import pytest

from isolated import UNDER_ASAN, run_python, verdict

pytestmark = pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer ends a process whose allocation fails")

PROLOGUE = """
import hashlib, os, resource, sys
kind, root = sys.argv[1:3]
if kind == "ctxvault":
    from tollmark_mcp.cairn_coding.ctxvault import CtxVault as Vault
else:
    from tollmark_mcp.cairn.embedvault import LocalEmbedVault as Vault

class Client:
    dimension = 2
    _cache = {}
    def embed(self, text):
        return [0.5, 0.25]

vault = Vault(root, embedding_client=Client())
path = str(vault._get_vectors_path("a"))
folder = os.path.dirname(path)

def kept():
    return [n for n in os.listdir(folder) if n.startswith("vectors.json.damaged-")]
"""

# The vault runs in a process with 1 GiB of address space; its vectors file is first stretched to
# 1 TiB (sparse: it takes no room on disk), more than the process can ever read.
SPARSE = PROLOGUE + """
vault._save_vectors("a", {"old": [1.0]})
with open(path, "ab") as f:
    try:
        f.truncate(1 << 40)
    except OSError:  # a file system that caps a file's size below that: still past 1 GiB
        f.truncate(1 << 34)
size = os.path.getsize(path)
print(vault._load_vectors("a"))
vault._save_vectors("a", {"new": [2.0]})
print(vault.add_vector("a", "new", "x"))
with open(path, "rb") as f:
    print(f.read(16), os.path.getsize(path) == size, len(kept()))
"""


@pytest.mark.parametrize("kind", ["ctxvault", "embedvault"])
def test_a_vectors_file_too_big_for_memory_is_left_in_place(tmp_path, kind):
    done = run_python(SPARSE, argv=[kind, tmp_path / "root"], memory_mb=1024, timeout=60)
    verdict(done)
    lines = done.stdout.strip().splitlines()
    assert lines == ["{}", "None", "b'{\"old\": [1.0]}\\x00\\x00' True 0"]
    prefix = "[CtxVault]" if kind == "ctxvault" else "[EmbedVault]"
    said = [line for line in done.stderr.splitlines() if line.startswith(prefix)]
    assert said and all("[Errno 12] Cannot allocate memory" in line for line in said)
    assert f"{prefix} Failed to load vectors: " in said[0]
    assert f"{prefix} Failed to save vectors: " in said[1]
    assert "Kept the damaged" not in done.stderr


# A valid map of COUNT vectors of DIMENSION components: a real file of some tens of MB.
COUNT = 3000
DIMENSION = 384


@pytest.fixture(scope="module")
def valid_map(tmp_path_factory):
    rng = random.Random(7)
    path = tmp_path_factory.mktemp("map") / "vectors.json"
    path.write_text(json.dumps({f"k{i}": [rng.random() for _ in range(DIMENSION)] for i in range(COUNT)}))
    return path


# Under a soft address-space cap of the process's size + MARGIN MB (set after every import, the
# file hashed in small pieces so that no large block was freed before), the vault meets the file:
# each look-up, add and save, then the cap is lifted and the same vault object is asked again.
CAPPED = PROLOGUE + """
margin = int(sys.argv[3])
digest = hashlib.sha256()
with open(path, "rb") as f:
    for piece in iter(lambda: f.read(1 << 20), b""):
        digest.update(piece)
before = digest.hexdigest()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + (margin << 20), hard))

try:  # what the cap leaves: the file's bytes fit, or not
    with open(path, "rb") as f:
        text = f.read()
    del text
    print("bytes fit")
except MemoryError:
    print("bytes do not fit")
print("get_vector", vault.get_vector("a", "k0"))
print("load", vault._load_vectors("a"))
print("add_vector", vault.add_vector("a", "new", "x"))
if kind == "ctxvault":
    print("add_vector_raw", vault.add_vector_raw("a", "new", [0.5, 0.25]))
    print("get_vectors_batch", vault.get_vectors_batch("a", ["k0", "new"]))
    print("delete_vectors", vault.delete_vectors("a", ["k0"]))
else:
    print("add_vectors_batch", vault.add_vectors_batch("a", [{"id": "new", "content": "x"}]))
    print("delete_vector", vault.delete_vector("a", "k0"))
vault._save_vectors("a", {"new": [0.5, 0.25]})
print("stats", vault.get_stats("a")["vector_count"])

resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
with open(path, "rb") as f:
    print("unchanged", hashlib.sha256(f.read()).hexdigest() == before, "kept", len(kept()))
print("then", len(vault._load_vectors("a")), vault.get_vector("a", "k0") is not None,
      vault.get_stats("a")["vector_count"])
vault.add_vector("a", "new", "x")
with open(path, "rb") as f:
    import json
    on_disk = json.loads(f.read())
print("after add", len(on_disk), list(on_disk)[-1], "kept", len(kept()))
"""


@pytest.mark.parametrize("kind", ["ctxvault", "embedvault"])
@pytest.mark.parametrize("stage", ["read", "decode"])
def test_a_valid_map_the_process_cannot_hold_now_is_no_damaged_file(tmp_path, valid_map, kind, stage):
    root = tmp_path / "root"
    target = root / "agents" / "a" / "vectors.json"
    target.parent.mkdir(parents=True)
    shutil.copyfile(valid_map, target)
    size_mb = valid_map.stat().st_size >> 20
    # "read": less room than the file's bytes; "decode": room for the bytes, not for what they decode to.
    margin = 8 if stage == "read" else size_mb + 12
    done = run_python(CAPPED, argv=[kind, root, margin], timeout=120)
    verdict(done)
    out = done.stdout.strip().splitlines()
    assert out[0] == ("bytes do not fit" if stage == "read" else "bytes fit")
    expected = ["get_vector None", "load {}", "add_vector None"]
    if kind == "ctxvault":
        expected += ["add_vector_raw None", "get_vectors_batch {}", "delete_vectors 0"]
    else:
        expected += ["add_vectors_batch 0", "delete_vector False"]
    expected += ["stats 0", "unchanged True kept 0", f"then {COUNT} True {COUNT}",
                 f"after add {COUNT + 1} new kept 0"]
    assert out[1:] == expected

    # Every failure reported as the vault reports a failed load and a failed save, none as damage.
    prefix = "[CtxVault]" if kind == "ctxvault" else "[EmbedVault]"
    said = [line for line in done.stderr.splitlines() if line.startswith(prefix)]
    loads = [line for line in said if line.startswith(f"{prefix} Failed to load vectors: ")]
    saves = [line for line in said if line.startswith(f"{prefix} Failed to save vectors: ")]
    assert loads and saves and len(loads) + len(saves) == len(said)
    assert all(line.endswith(f"[Errno 12] Cannot allocate memory: '{target}'") for line in said)
    assert "damaged" not in done.stderr
