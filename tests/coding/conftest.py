import pytest


@pytest.fixture
def source(tmp_path):
    """Writes a source file under tmp_path and answers its path relative to tmp_path."""

    def write(name="a.py", text="import os\n"):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(text, newline="")
        return name

    return write
