"""Writers of one agent's vectors.json side by side (other processes, other threads, other vault
objects): every acknowledged add and deletion stays, and a reader always sees a whole map."""
import json
import random

import pytest

from parallel_writers import (FileWatcher, barrier_folder, keys_after, run_side_by_side, run_threads_watched,
                              whole_vector_map)

AGENT = "agent"
PREFILLED = [f"pre-{k}" for k in range(150)]

# One writer: argv root, barrier folder, "<kind>:<name>", number of writers. Each change is
# checked for its acknowledgement; the child prints the keys it leaves and the keys it took out.
WRITER = """
import json, sys
from tollmark_mcp.cairn_coding import ctxvault
from tollmark_mcp.cairn_coding.coding_memory_builder import CodingMemoryBuilder, chunk_hash_id

root, barrier, role, peers = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
kind, name = role.split(":")


class Client:
    def embed(self, text):
        return [float(len(text)), 0.5]

    def embed_batch(self, texts, max_workers=1):
        return [self.embed(t) for t in texts]


class Store:
    def store_file_chunks(self, agent_id, file_path, chunks, language):
        return {"file_path": file_path}


vault = ctxvault.CtxVault(root_path=root, embedding_client=Client())
added, removed = [], []
wait_for_peers(barrier, role, peers)
if kind == "raw":
    for k in range(300):
        vault.add_vector_raw("agent", f"{name}-{k}", [float(k), 0.25])
        added.append(f"{name}-{k}")
elif kind == "builder":
    builder = CodingMemoryBuilder(Store(), vault)
    for f in range(30):
        chunks = [{"content": f"{name} file {f} chunk {c}"} for c in range(10)]
        answer = builder.process_file_chunks(agent_id="agent", file_path=f"{f}.py", chunks=chunks,
                                             language="python")
        assert answer["status"] == "ok" and answer["vectors_added"] == 10, answer
        added += [chunk_hash_id(c["content"]) for c in chunks]
elif kind == "delete":
    for k in range(0, 150, 3):
        assert vault.delete_vectors("agent", [f"pre-{k}", f"pre-{k + 1}"]) == 2
        assert vault.delete_vector("agent", f"pre-{k + 2}") is True
        removed += [f"pre-{k}", f"pre-{k + 1}", f"pre-{k + 2}"]
print(json.dumps([added, removed]))
"""


@pytest.mark.parametrize("roles, prefill", [
    (["raw:a", "raw:b"], False),                      # the plain case: two processes adding
    (["builder:b", "delete:d", "raw:a"], True),       # batch adds, deletions and adds at once
])
def test_processes_keep_every_acknowledged_change(ctxvault, tmp_path, roles, prefill):
    root = tmp_path / "root"
    if prefill:
        ctxvault.CtxVault(root_path=str(root), embedding_client=object())._save_vectors(
            AGENT, {key: [1.0, 2.0] for key in PREFILLED})
    path = root / "agents" / AGENT / "vectors.json"
    barrier = barrier_folder(tmp_path)
    with FileWatcher(path, whole_vector_map) as reader:
        answers = run_side_by_side(WRITER, [[root, barrier, role, len(roles)] for role in roles])
    assert reader.problems == [] and reader.reads > 0

    expected = keys_after(answers, PREFILLED if prefill else ())
    stored = json.loads(path.read_bytes())
    assert len(stored) == len(expected) and set(stored) == expected
    # The file a new vault reads agrees, and the values are the ones stored.
    fresh = ctxvault.CtxVault(root_path=str(root), embedding_client=object())._load_vectors(AGENT)
    assert fresh == stored and fresh.get("a-299") == [299.0, 0.25]


def test_threads_on_shared_and_separate_vault_objects_keep_every_change(ctxvault, tmp_path):
    """Four threads, two on one vault object and two with objects of their own, add their own keys
    and delete some of them in a seeded order."""
    root = str(tmp_path / "root")
    shared = ctxvault.CtxVault(root_path=root, embedding_client=object())
    vaults = [shared, shared] + [ctxvault.CtxVault(root_path=root, embedding_client=object()) for _ in range(2)]
    kept = [set() for _ in vaults]
    failures = []

    def work(n):
        rng, vault = random.Random(1000 + n), vaults[n]
        try:
            for k in range(150):
                key = f"t{n}-{k}"
                vault.add_vector_raw(AGENT, key, [float(n), float(k)])
                kept[n].add(key)
                if kept[n] and rng.random() < 0.3:
                    gone = rng.choice(sorted(kept[n]))
                    assert vault.delete_vector(AGENT, gone) is True
                    kept[n].discard(gone)
        except Exception as exc:  # reported below, not lost in the thread
            failures.append(repr(exc))

    reader = run_threads_watched(work, len(vaults), tmp_path / "root" / "agents" / AGENT / "vectors.json",
                                 whole_vector_map)
    assert failures == [] and reader.problems == []
    stored = json.loads((tmp_path / "root" / "agents" / AGENT / "vectors.json").read_bytes())
    assert set(stored) == set().union(*kept)
    for vault in vaults:  # every object answers the file as it stands
        assert set(vault._load_vectors(AGENT)) == set(stored)


def test_batch_add_reads_a_damaged_file_once_and_keeps_it(ctxvault, tmp_path, errors):
    """The memory builder's batch store reads the map again under the lock; a damaged file that its
    own load just reported is not read (nor reported) a second time, and is kept as before."""
    vault = ctxvault.CtxVault(root_path=str(tmp_path / "root"), embedding_client=object())
    path = tmp_path / "root" / "agents" / AGENT / "vectors.json"
    path.parent.mkdir(parents=True)
    path.write_text("[1, 2")
    assert vault._load_vectors(AGENT) == {}
    assert vault._add_vectors(AGENT, {"k": [0.5]}) is True
    assert path.read_text() == '{"k": [0.5]}'
    logged = errors()
    assert len(logged) == 2 and logged[0].startswith("[CtxVault] Failed to load vectors: ")
    assert logged[1].startswith("[CtxVault] Kept the damaged vectors file as ")
    # Another writer's file replacing it meanwhile is read, and its members stay.
    other = ctxvault.CtxVault(root_path=str(tmp_path / "root"), embedding_client=object())
    other._save_vectors(AGENT, {"x": [1.0]})
    assert vault._add_vectors(AGENT, {"y": [2.0]}) is True
    assert path.read_text() == '{"x": [1.0], "y": [2.0]}'
