"""Writers of one agent's memory vectors side by side (other processes, other threads, other vault
objects): every acknowledged add, batch add and deletion stays, and a reader always sees a whole
map."""
import json
import random
import sys

import pytest

from parallel_writers import (FileWatcher, barrier_folder, keys_after, run_side_by_side, run_threads_watched,
                              whole_vector_map)

AGENT = "agent"
PREFILLED = [f"pre-{k}" for k in range(150)]

# One writer: argv root, barrier folder, "<kind>:<name>", number of writers. Each change is
# checked for its acknowledgement; the child prints the ids it leaves and the ids it took out.
WRITER = """
import json, sys
from tollmark_mcp.cairn import embedvault

root, barrier, role, peers = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
kind, name = role.split(":")


class Client:
    dimension = 2
    _cache = {}

    def embed(self, text):
        return embedvault.create_vector([float(len(text)), 0.5])


vault = embedvault.LocalEmbedVault(root_path=root, embedding_client=Client())
added, removed = [], []
wait_for_peers(barrier, role, peers)
if kind == "add":
    for k in range(300):
        assert vault.add_vector("agent", f"{name}-{k}", f"memory {k}") is not None
        added.append(f"{name}-{k}")
elif kind == "batch":
    for b in range(30):
        entries = [{"id": f"{name}-{b}-{k}", "content": f"memory {b} {k}"} for k in range(10)]
        assert vault.add_vectors_batch("agent", entries) == 10
        added += [e["id"] for e in entries]
elif kind == "delete":
    for k in range(150):
        assert vault.delete_vector("agent", f"pre-{k}") is True
        removed.append(f"pre-{k}")
print(json.dumps([added, removed]))
"""


@pytest.mark.parametrize("roles, prefill", [
    (["add:a", "add:b"], False),                      # two processes adding one by one
    (["batch:b", "delete:d", "add:a"], True),         # batch adds, deletions and adds at once
])
def test_processes_keep_every_acknowledged_change(ev, tmp_path, roles, prefill, capsys):
    root = tmp_path / "data"
    if prefill:
        ev.LocalEmbedVault(root_path=str(root), embedding_client=object())._save_vectors(
            AGENT, {key: [1.0, 2.0] for key in PREFILLED})
    path = root / "agents" / AGENT / "vectors.json"
    barrier = barrier_folder(tmp_path)
    with FileWatcher(path, whole_vector_map) as reader:
        answers = run_side_by_side(WRITER, [[root, barrier, role, len(roles)] for role in roles])
    assert reader.problems == [] and reader.reads > 0

    expected = keys_after(answers, PREFILLED if prefill else ())
    stored = json.loads(path.read_bytes())
    assert len(stored) == len(expected) and set(stored) == expected
    fresh = ev.LocalEmbedVault(root_path=str(root), embedding_client=object())._load_vectors(AGENT)
    assert fresh == stored and fresh["a-299"] == [float(len("memory 299")), 0.5]


def test_threads_on_shared_and_separate_vault_objects_keep_every_change(ev, client, tmp_path, capsys):
    """Four threads, two on one vault object and two with objects of their own, add single
    vectors and batches of their own ids and delete some of them, in a seeded order."""
    root = str(tmp_path / "data")
    shared = ev.LocalEmbedVault(root_path=root, embedding_client=client)
    vaults = [shared, shared] + [ev.LocalEmbedVault(root_path=root, embedding_client=client) for _ in range(2)]
    kept = [set() for _ in vaults]
    failures = []

    def work(n):
        rng, vault = random.Random(2000 + n), vaults[n]
        try:
            for k in range(60):
                if rng.random() < 0.5:
                    assert vault.add_vector(AGENT, f"t{n}-{k}", f"text {n} {k}") is not None
                    kept[n].add(f"t{n}-{k}")
                else:
                    entries = [{"id": f"t{n}-{k}-{j}", "content": f"text {n} {k} {j}"} for j in range(3)]
                    assert vault.add_vectors_batch(AGENT, entries) == 3
                    kept[n].update(e["id"] for e in entries)
                if rng.random() < 0.3:
                    gone = rng.choice(sorted(kept[n]))
                    assert vault.delete_vector(AGENT, gone) is True
                    kept[n].discard(gone)
        except Exception as exc:  # reported below, not lost in the thread
            failures.append(repr(exc))

    path = tmp_path / "data" / "agents" / AGENT / "vectors.json"
    reader = run_threads_watched(work, len(vaults), path, whole_vector_map)
    assert failures == [] and reader.problems == []
    stored = json.loads(path.read_bytes())
    assert set(stored) == set().union(*kept)
    for vault in vaults:  # every object answers the file as it stands
        assert set(vault._load_vectors(AGENT)) == set(stored)


def test_batch_add_builds_on_what_another_writer_stored_meanwhile(ev, client, tmp_path, capsys):
    """The embeddings of a batch are made before the file is locked; a file that changed meanwhile
    is read again, the batch's vectors go into it, and an id the other writer stored is kept as it
    stored it (not counted as added)."""
    root = str(tmp_path / "data")
    vault = ev.LocalEmbedVault(root_path=root, embedding_client=client)
    other = ev.LocalEmbedVault(root_path=root, embedding_client=client)
    vault.add_vector(AGENT, "first", "first text")

    def embed_then_write_elsewhere(text, real=client.embed):
        if text == "batch two":
            other.add_vector(AGENT, "late", "late text")
            other._save_vectors(AGENT, dict(other._load_vectors(AGENT), b2=[9.0] * client.dimension))
        return real(text)

    client.embed = embed_then_write_elsewhere
    try:
        entries = [{"id": "b1", "content": "batch one"}, {"id": "b2", "content": "batch two"}]
        assert vault.add_vectors_batch(AGENT, entries) == 1
    finally:
        del client.embed
    stored = json.loads((tmp_path / "data" / "agents" / AGENT / "vectors.json").read_bytes())
    assert list(stored) == ["first", "late", "b2", "b1"] and stored["b2"] == [9.0] * client.dimension
    assert "[EmbedVault] Added 1 vectors for agent" in capsys.readouterr().err


def test_batch_add_reads_a_damaged_file_once(ev, client, tmp_path, capsys):
    vault = ev.LocalEmbedVault(root_path=str(tmp_path / "data"), embedding_client=client)
    path = tmp_path / "data" / "agents" / AGENT / "vectors.json"
    path.parent.mkdir(parents=True)
    path.write_text("[1, 2")
    assert vault.add_vectors_batch(AGENT, [{"id": "m", "content": "text"}]) == 1
    err = capsys.readouterr().err
    assert err.count("[EmbedVault] Failed to load vectors: ") == 1
    assert "[EmbedVault] Kept the damaged vectors file as " in err
    assert list(json.loads(path.read_bytes())) == ["m"]


def test_batch_add_keeps_a_write_of_its_own_vault_made_while_it_read_the_file(ev, client, tmp_path, monkeypatch,
                                                                               capsys):
    """Another thread of the same vault object may write between the batch's first read and its
    change: the batch must not take that write's map for what it read. The other write is made
    here from the diagnostic of the damaged file the batch reads first."""
    vault = ev.LocalEmbedVault(root_path=str(tmp_path / "data"), embedding_client=client)
    path = tmp_path / "data" / "agents" / AGENT / "vectors.json"
    path.parent.mkdir(parents=True)
    path.write_text("[1, 2")

    class WriteOnFirstReport:
        def __init__(self, stream):
            self.stream, self.done = stream, False

        def write(self, text):
            self.stream.write(text)
            if not self.done and text.startswith("[EmbedVault] Failed to load vectors"):
                self.done = True
                assert vault.add_vector(AGENT, "meanwhile", "written meanwhile") is not None

        def flush(self):
            self.stream.flush()

    monkeypatch.setattr(sys, "stderr", WriteOnFirstReport(sys.stderr))
    assert vault.add_vectors_batch(AGENT, [{"id": "m", "content": "text"}]) == 1
    assert list(json.loads(path.read_bytes())) == ["meanwhile", "m"]
    assert list(vault._load_vectors(AGENT)) == ["meanwhile", "m"]
