"""The shared layer holds the host objects it works on while host code runs."""
from isolated import run_python

# A stream whose write() puts another stream in its place: the native writer must still hold the
# first one for its flush.
REPLACED_STREAM = """
import io, sys
class Hop:
    def write(self, s):
        sys.stderr = io.StringIO()
        return len(s)
    def flush(self):
        pass
from tollmark_mcp.cairn.embedding import RemoteEmbeddingClient
for i in range(50):
    sys.stderr = Hop()
    [bytearray(64) for _ in range(100)]
    RemoteEmbeddingClient(api_url="https://127.0.0.1:9/x", dimension=8)
sys.__stdout__.write("ok\\n")
"""


def test_stderr_replaced_by_its_own_write():
    done = run_python(REPLACED_STREAM)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "ok\n"
