import contextlib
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
