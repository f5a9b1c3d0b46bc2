import pytest


@pytest.fixture(scope="session")
def native():
    """The private module that exposes the shared layer's kernels."""
    from tollmark_mcp._testing import _commoncheck

    return _commoncheck
