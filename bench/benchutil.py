"""What every benchmark shares: the timing of a call, the folder for its files, quieter output."""
import contextlib
import os
import sys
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


class _LineFilter:
    """A text stream that passes whole lines on to `stream`, except those starting with `prefix`."""

    def __init__(self, stream, prefix):
        self.stream, self.prefix, self.pending = stream, prefix, ""

    def write(self, text):
        *lines, self.pending = (self.pending + text).split("\n")
        for part in lines:
            if not part.startswith(self.prefix):
                self.stream.write(part + "\n")
        return len(text)

    def flush(self):
        self.stream.flush()


@contextlib.contextmanager
def stderr_without(prefix):
    """Within the block, standard error drops the lines that start with `prefix`."""
    line_filter = _LineFilter(sys.stderr, prefix)
    with contextlib.redirect_stderr(line_filter):
        yield
    if line_filter.pending and not line_filter.pending.startswith(prefix):
        line_filter.stream.write(line_filter.pending)
