"""Writers side by side: fresh interpreters changing one store at once, and a reader that checks
every state of a file it sees while they do."""
import concurrent.futures
import json
import os
import sys
import textwrap
import threading

from isolated import run_python, verdict

# Prepended to each child's code: wait_for_peers(folder, name, count) marks this child ready and
# waits (30 s at most) until `count` children are, so that their work overlaps.
# keep_going(folder, name, count, least, calls, seconds) is the condition of a child's loop whose
# work must overlap its peers' for a while and make at least `least` calls (`calls`: those made so
# far): true for `seconds`, and after that until this child has made its `least` calls and each of
# the `count` children has marked itself in `folder` as having made its own. On a busy machine the
# children so run longer, never fewer calls; 60 s after its first call only bounds a hang.
PRELUDE = """\
import os, time
def wait_for_peers(folder, name, count):
    open(os.path.join(folder, name), "w").close()
    deadline = time.monotonic() + 30
    while len(os.listdir(folder)) < count and time.monotonic() < deadline:
        time.sleep(0.001)

_going = {}
def keep_going(folder, name, count, least, calls, seconds):
    now = time.monotonic()
    if not _going:
        _going.update(start=now, marked=False)
    if now > _going["start"] + 60:
        return False
    if calls >= least and not _going["marked"]:
        os.makedirs(folder, exist_ok=True)
        open(os.path.join(folder, name), "w").close()
        _going["marked"] = True
    if now < _going["start"] + seconds:
        return True
    return not _going["marked"] or len(os.listdir(folder)) < count
"""


def run_side_by_side(code, argvs, timeout=120):
    """Runs `code` in one fresh interpreter per argument list, all at once; answers the last line
    each printed (each must exit cleanly)."""
    full = PRELUDE + textwrap.dedent(code)
    with concurrent.futures.ThreadPoolExecutor(len(argvs)) as pool:
        runs = list(pool.map(lambda argv: run_python(full, argv=argv, timeout=timeout), argvs))
    return [verdict(run) for run in runs]


class FileWatcher:
    """Reads `path` over and over in a thread while the block runs; check(bytes) answers a problem
    (text) or None for each state read. A missing file is skipped (before the first write)."""

    def __init__(self, path, check):
        self.path, self.check = path, check
        self.reads, self.problems = 0, []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set() and self.reads < 1_000_000 and len(self.problems) < 10:
            try:
                with open(self.path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                self._stop.wait(0.001)
                continue
            self.reads += 1
            problem = self.check(data)
            if problem:
                self.problems.append(problem)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=60)
        return False


def barrier_folder(tmp_path):
    folder = tmp_path / "ready"
    os.makedirs(folder, exist_ok=True)
    return folder


def whole_vector_map(data):
    """A FileWatcher check: the bytes are a whole vector file (a JSON object of lists)."""
    try:
        value = json.loads(data)
    except ValueError as exc:
        return f"not JSON ({exc}): {data[:80]!r}"
    if not isinstance(value, dict) or not all(isinstance(v, list) for v in value.values()):
        return f"not a vector map: {data[:80]!r}"
    return None


def run_switching(threads, timeout=120):
    """Starts `threads` and waits for them, with many more thread switches inside each change."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=timeout)
    finally:
        sys.setswitchinterval(old)


def run_threads_watched(work, count, path, check):
    """Runs work(0) .. work(count - 1) in threads of their own (run_switching) while a FileWatcher
    checks `path`; answers the watcher."""
    with FileWatcher(path, check) as reader:
        run_switching([threading.Thread(target=work, args=(n,)) for n in range(count)])
    return reader


def keys_after(answers, start):
    """The keys a vector file holds after writers that each answered [added, removed] as JSON."""
    expected = set(start)
    for line in answers:
        added, removed = json.loads(line)
        expected |= set(added)
        expected -= set(removed)
    return expected
