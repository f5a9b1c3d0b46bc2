import contextlib
import gc
import resource
import signal

import pytest


@pytest.fixture(scope="session")
def native():
    """The private module that exposes the shared layer's kernels."""
    from tollmark_mcp._testing import _commoncheck

    return _commoncheck


@contextlib.contextmanager
def _file_size_limit(limit):
    """Writes past `limit` bytes fail with EFBIG (as they would on a full disk), root included."""
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    old = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, old[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old)
        signal.signal(signal.SIGXFSZ, old_handler)


@pytest.fixture(scope="session")
def disk_full():
    """disk_full(n): a context in which this process cannot write a file past n bytes."""
    return _file_size_limit


@pytest.fixture(scope="session", autouse=True)
def _collector_guard(native):
    """For the whole run: a profile hook on every thread notes each Python call made while a
    collector pause of the package holds the switch off (tests/native/guards.cc)."""
    native.gc_guard_install()
    try:
        yield
    finally:
        native.gc_guard_remove()


@pytest.fixture(autouse=True)
def _package_leaves_no_trace(native, _collector_guard):
    """After every test: no Python code ran inside a collector pause, no operation left calls
    waiting in any thread, and the collector's switch is as the test found it."""
    native.gc_guard_take()
    was_enabled = gc.isenabled()
    yield
    count, places = native.gc_guard_take()
    waiting = native.calls_waiting_anywhere()
    now_enabled = gc.isenabled()
    if not now_enabled and was_enabled:
        gc.enable()
    problems = []
    if count:
        problems.append(f"{count} Python call(s) ran while a pause held the collector off: {places}")
    if waiting:
        problems.append(f"{waiting} call(s) still wait after the test's operations returned")
    if now_enabled != was_enabled:
        problems.append(f"the collector's switch went from {was_enabled} to {now_enabled}")
    if problems:
        pytest.fail("; ".join(problems))
