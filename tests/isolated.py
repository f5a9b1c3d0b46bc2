"""Runs test code in a fresh interpreter: for crashes, hangs, memory exhaustion, import-time
behaviour and anything else that must not touch the test process."""
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

import native_frames


def _under_asan(env):
    # AddressSanitizer reserves terabytes of address space at start, so any cap kills it at once.
    return "libasan" in env.get("LD_PRELOAD", "")


# True in the sanitizer run: no resident-memory figures, and an allocation larger than memory ends
# the process there (the sanitizer's operator new never throws std::bad_alloc).
UNDER_ASAN = _under_asan(os.environ)

# True under either sanitizer: its allocator keeps no figures the C library can report.
UNDER_SANITIZER = any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan"))

# Child code that defines heap_in_use(): the bytes the C library's allocator has handed out and not
# taken back (small blocks and mapped ones), as glibc's mallinfo2() reports them.
HEAP_IN_USE = """
import ctypes as _ctypes

class _MallInfo(_ctypes.Structure):
    _fields_ = [(name, _ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

_libc = _ctypes.CDLL(None)
_libc.mallinfo2.restype = _MallInfo

def heap_in_use():
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd
"""


# Child code that defines failed(call, start, stop): call() with the host's allocations numbered
# start..stop-1 failing (stop 0: every one from start on; _testcapi.set_nomemory), answering what it
# raised or None. It is a small function of its own: the 3.11 interpreter makes an int of a handler's
# code offset to enter it, and with every allocation failing it unwinds to the same handler for ever
# when that offset is past the ints it keeps made.
FAILED_CALL = """
import _testcapi as _nomemory

def failed(call, start, stop, _remove=_nomemory.remove_mem_hooks):
    _nomemory.set_nomemory(start, stop)
    try:
        call()
    except BaseException as e:
        _remove()
        return e
    _remove()
"""


def _child(code, argv, env, debug_malloc, memory_mb, prelude):
    full_env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if debug_malloc:
        full_env["PYTHONMALLOC"] = "debug"
    for name, value in (env or {}).items():
        if value is None:
            full_env.pop(name, None)
        else:
            full_env[name] = value
    prologue = ""
    if memory_mb and not _under_asan(full_env):
        prologue = ("import resource\n"
                    f"resource.setrlimit(resource.RLIMIT_AS, ({memory_mb} << 20, {memory_mb} << 20))\n")
    return [sys.executable, "-c", prologue + prelude + textwrap.dedent(code), *map(str, argv)], full_env


def run_python(code, *, argv=(), cwd=None, env=None, debug_malloc=False, memory_mb=None, timeout=60, prelude=""):
    """Runs `code` (dedented) as `python -c code *argv` and answers the finished run, output as text.

    The child sees the package under test on the module path the test process has (a staged tree
    or the installed package, and the test folders). `env` adds variables to this process's
    environment (a None value removes one); `debug_malloc` poisons freed memory (PYTHONMALLOC=debug);
    `memory_mb` caps the child's address space, except under AddressSanitizer. A run that outlasts
    `timeout` seconds is killed and fails the test. `prelude` (code at the left margin, such as
    HEAP_IN_USE) runs first."""
    command, full_env = _child(code, argv, env, debug_malloc, memory_mb, prelude)
    try:
        return subprocess.run(command, capture_output=True, text=True, env=full_env, cwd=cwd, timeout=timeout)
    except subprocess.TimeoutExpired as hang:
        said = hang.stderr or b""  # what it wrote so far, not decoded
        if isinstance(said, bytes):
            said = said.decode(errors="replace")
        pytest.fail(f"hung for more than {timeout} s; its stderr so far: {said[-2000:]!r}")


def crash_owner(done, code, *, argv=(), env=None, debug_malloc=False, memory_mb=None, prelude="", timeout=120):
    """Whose the crash of a finished run_python run is (`done`; the other arguments as that run's,
    `argv` those that make the crash again): ("ours" / "host" / None, its frames as texts). A
    crash is ours only when its innermost native frames are ours (native_frames), told from the
    sanitizer's report in its stderr when there is one, else from the run once more under gdb
    (None: no frames tell, gdb is missing or the run did not crash again)."""
    frames = native_frames.sanitizer_frames(done.stderr, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if frames is None:
        if not shutil.which("gdb"):
            return None, ["no gdb"]
        command, full_env = _child(code, argv, env, debug_malloc, memory_mb, prelude)
        with tempfile.TemporaryDirectory(prefix="crash-frames-") as folder:
            try:
                again = subprocess.run(native_frames.gdb_command(command, folder), capture_output=True, text=True,
                                       env=full_env, cwd=folder, timeout=timeout, start_new_session=True)
            except subprocess.TimeoutExpired:
                return None, ["gdb run timed out"]
        frames = native_frames.gdb_frames(again.stdout)
        if frames is None:
            return None, ["the run did not crash again under gdb"]
    return native_frames.verdict(frames), [native_frames.describe(frame) for frame in frames[:12]]


def verdict(done):
    """The last line a run printed, after checking that it exited cleanly."""
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout.strip().splitlines()[-1]


def blocks_kept(step, times):
    """Memory blocks still allocated after `times` calls step(0) .. step(times - 1), measured after
    one warm-up call step(-1) and a collection on both sides: what repeated work never gives back."""
    step(-1)
    gc.collect()
    before = sys.getallocatedblocks()
    for n in range(times):
        step(n)
    gc.collect()
    return sys.getallocatedblocks() - before
