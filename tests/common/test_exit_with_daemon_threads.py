"""A process whose main thread ends while daemon threads are inside a write of ours ends as the main
thread says: the interpreter, finishing, never lets those threads take the GIL back, and they
stop where they are instead of aborting the process. Every file they wrote stays whole (the old
content or the new), and the store reads back in a fresh process."""
import hashlib
import json
import os
import re
import textwrap
import zlib

import pytest

from isolated import run_python

# argv: writer, root, seed, exit status. Four daemon threads write with `writer` until the
# interpreter stops them; the main thread ends a seeded fraction of a second after each wrote.
CHILD = """
import random, sys, threading, time, types
writer, root, seed, status = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
writes = [0] * 4


def ctxcache(n):
    from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore
    store, rng = CodingContextStore(root_path=root), random.Random(seed * 10 + n)
    while True:
        name = f"t{n}_{writes[n]}"
        chunk = {"hash_id": name, "name": name, "type": "function", "start_line": 1, "end_line": 2,
                 "content": "x = %d\\n" % rng.randrange(10**6), "keywords": [name], "token_count": 3}
        store.store_file_chunks("ag", f"src/{name}.py", [chunk], "python", f"s{n}")
        writes[n] += 1


def ctxvault(n):
    from tollmark_mcp.cairn_coding import ctxvault
    vault = ctxvault.CtxVault(root_path=root, embedding_client=object())
    while True:
        vault.add_vector_raw("agent", f"t{n}-{writes[n]}", [float(writes[n]), 0.25])
        writes[n] += 1


def embedvault(n):
    from tollmark_mcp.cairn import embedvault
    client = types.SimpleNamespace(dimension=2, _cache={},
                                   embed=lambda text: embedvault.create_vector([float(len(text)), 0.5]))
    vault = embedvault.LocalEmbedVault(root_path=root, embedding_client=client)
    while True:
        k = writes[n]
        if k % 4 == 3:
            vault.add_vectors_batch("agent", [{"id": f"t{n}-{k}-{j}", "content": f"m {k} {j}"} for j in range(3)])
        else:
            vault.add_vector("agent", f"t{n}-{k}", f"memory {k}")
        writes[n] += 1


def dag(n):
    from tollmark_mcp.cairn import blobvault
    memory = blobvault.MemoryDAG(root)
    while True:
        memory.add(f"t{n} memory {writes[n]}", "semantic", 0.5, [], [], [], {})
        memory.commit(f"t{n} {writes[n]}", None)
        writes[n] += 1


for n in range(4):
    threading.Thread(target=globals()[writer], args=(n,), daemon=True).start()
deadline = time.monotonic() + 30
while min(writes) == 0 and time.monotonic() < deadline:  # every writer under way
    time.sleep(0.005)
time.sleep(random.Random(seed).random() * 0.2)
print("writes", sum(writes), flush=True)
sys.exit(status)
"""

WHOLE_ID = re.compile(rb"[0-9a-f]{64}")


def stored_files(root):
    """Every file under root but the temporary ones a cut-off write may leave (.tmp-*)."""
    for folder, _, names in os.walk(root):
        for name in names:
            if not name.startswith(".tmp-"):
                yield os.path.join(folder, name)


def file_fault(path):
    """What is wrong with one stored file (None when it is whole): JSON files parse, memory objects
    inflate to the JSON text their name is the SHA-256 of, refs hold a whole id, HEAD a ref."""
    data = open(path, "rb").read()
    parts = path.split(os.sep)
    try:
        if "objects" in parts:
            text = zlib.decompress(data)
            json.loads(text)
            return None if hashlib.sha256(text).hexdigest() == parts[-2] + parts[-1] else "id differs"
        if "refs" in parts:
            return None if WHOLE_ID.fullmatch(data) else f"not a whole id: {data!r}"
        if parts[-1] == "HEAD":
            return None if data.startswith(b"ref: ") or WHOLE_ID.fullmatch(data) else f"not a ref: {data!r}"
        json.loads(data)
        return None
    except (ValueError, zlib.error) as exc:
        return f"{exc}: {data[:80]!r}"


# What a fresh process reads back from each writer's store.
READ_BACK = {
    "ctxcache": """
        from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore
        print(len(CodingContextStore(root_path=root)._load_agent_data("ag", "file_contexts")))
    """,
    "ctxvault": """
        from tollmark_mcp.cairn_coding import ctxvault
        print(len(ctxvault.CtxVault(root_path=root, embedding_client=object())._load_vectors("agent")))
    """,
    "embedvault": """
        from tollmark_mcp.cairn import embedvault
        print(len(embedvault.LocalEmbedVault(root_path=root, embedding_client=object())._load_vectors("agent")))
    """,
    "dag": """
        from tollmark_mcp.cairn import blobvault
        print(len(blobvault.MemoryDAG(root).log(100000)))
    """,
}


@pytest.mark.parametrize("seed, status", [(1, 0), (2, 0), (3, 0), (4, 0), (5, 3)])
@pytest.mark.parametrize("writer", ["ctxcache", "ctxvault", "embedvault", "dag"])
def test_daemon_writers_at_exit_leave_the_status_and_whole_files(tmp_path, writer, seed, status):
    root = str(tmp_path / "store")
    done = run_python(CHILD, argv=[writer, root, seed, status], timeout=60)
    assert done.returncode == status, f"exit {done.returncode}: {done.stderr[-2000:]}"
    # The memory vault's batch add reports each batch on stderr; nothing else may appear there.
    assert [line for line in done.stderr.splitlines() if not line.startswith("[EmbedVault] Added ")] == []
    assert int(done.stdout.split()[-1]) > 0  # the threads were writing when the main thread ended

    faults = {path: fault for path in stored_files(root) if (fault := file_fault(path))}
    assert faults == {}
    read = run_python("import sys\nroot = sys.argv[1]\n" + textwrap.dedent(READ_BACK[writer]), argv=[root])
    assert read.returncode == 0, read.stderr[-2000:]
    assert int(read.stdout) > 0
