"""What a thread keeps after reading JSON. Hosts run blocking calls on pools of long-lived worker
threads (dozens of them), so whatever a read leaves behind on its thread stays for the life of the
process: it must be small whatever the thread read."""
import pytest

from isolated import HEAP_IN_USE, UNDER_SANITIZER, run_python, verdict

THREADS = 8


@pytest.mark.skipif(UNDER_SANITIZER, reason="a sanitizer's allocator keeps no figures the C library can report")
@pytest.mark.parametrize("kilobytes", [100, 500, 900])
def test_idle_threads_that_read_one_document_keep_little_memory(kilobytes):
    """Eight threads each read one memory-tree document once and then wait, alive and idle, while
    the heap in use (after a collection, the decoded documents gone) is set against the figure from
    before they started. Buffers sized to the document would hold about 15 bytes per byte of it on
    every thread (some 100 MB at 900 KB); what they may keep is at most about 1 MiB each."""
    out = verdict(run_python("""
        import gc, json, sys, threading
        from tollmark_mcp._testing._commoncheck import json_loads

        def in_use():
            gc.collect()
            return heap_in_use()

        kilobytes, threads = int(sys.argv[1]), int(sys.argv[2])
        entry = {"name": "memory_000000", "sha": "0" * 64, "type": "blob", "mode": "100644"}
        count = kilobytes * 1000 // len(json.dumps(entry))
        text = json.dumps({"entries": [dict(entry, name=f"memory_{i:06d}", sha=f"{i * 7919:064x}")
                                       for i in range(count)], "metadata": {"agent": "a"}})
        assert json_loads(text) == json.loads(text)

        have_read, release = threading.Barrier(threads + 1, timeout=30), threading.Event()

        def worker():
            json_loads(text)
            have_read.wait()
            release.wait(30)

        before = in_use()
        workers = [threading.Thread(target=worker) for _ in range(threads)]
        for t in workers:
            t.start()
        have_read.wait()
        kept = in_use() - before
        release.set()
        for t in workers:
            t.join(30)
        print(len(text), kept)
    """, argv=(kilobytes, THREADS), timeout=60, prelude=HEAP_IN_USE))
    size, kept = map(int, out.split())
    assert size > kilobytes * 900
    assert kept < THREADS * 2**20, f"{THREADS} idle threads keep {kept / 2**20:.1f} MiB after reading {size} bytes"
