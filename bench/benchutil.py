"""What every benchmark shares: the timing of a call and the folder for its files."""
import os
import time


def best_ms(fn, repeat=3):
    """The fastest of `repeat` calls of fn(), in milliseconds."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times) * 1000.0


def scratch_dir():
    """A memory-backed folder when there is one (BENCH_DIR overrides): whole-file rewrites of tens
    of MB then measure our work and the copy into the page cache, not the disk's write-back (and
    spare the disk). None: the system's temporary folder."""
    return os.environ.get("BENCH_DIR") or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
