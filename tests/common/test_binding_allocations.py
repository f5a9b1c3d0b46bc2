"""The binding library's own allocations, failed one at a time: a record made by its constructor,
a C++ value handed back as a record, a call with keyword arguments.

pybind11 uses two allocation results unchecked (an instance's memory, the interned name a keyword
is looked up by); our build checks both. Each call below runs in a child with every allocation
stepped through: only the k-th failing, then every one from the k-th on. The call must answer, or
raise MemoryError, never end the process, and the next call without a failure answers right."""
import json

import pytest

import isolated

CHILD = r'''
import json, os, sys, tempfile
from tollmark_mcp.cairn.blobvault import BlobVault, CognitiveTree, MemoryDAG, TreeEntry

root = tempfile.mkdtemp()
vault = BlobVault(root)
entry = TreeEntry("100644", "ab" * 32, "a/b", "b")
sha = vault.store_tree(CognitiveTree([entry]))

CALLS = {
    "constructor": lambda: CognitiveTree(),
    "constructor with keyword": lambda: TreeEntry(mode="100644", sha="cd" * 32, path="p", name="n"),
    "value handed back": lambda: vault.get_tree(sha),
    "method with keyword": lambda: vault.get_tree(sha=sha),
}
call = CALLS[sys.argv[1]]
mode = sys.argv[2]
expected = repr(call().to_dict())
kinds = {}
for k in range(int(sys.argv[3])):
    error = failed(call, k, k + 1 if mode == "one" else 0)
    kind = "answered" if error is None else type(error).__name__
    kinds.setdefault(kind, 0)
    kinds[kind] += 1
    if error is not None and kind != "MemoryError":
        kinds.setdefault("first " + kind, f"step {k}: {error}")
    if repr(call().to_dict()) != expected:
        kinds.setdefault("wrong answer after", k)
print(json.dumps(kinds))
'''


@pytest.mark.parametrize("mode", ["one", "from"])
@pytest.mark.parametrize("call", ["constructor", "constructor with keyword", "value handed back",
                                  "method with keyword"])
def test_a_failed_allocation_in_the_binding_layer_is_a_memory_error(call, mode):
    done = isolated.run_python(CHILD, argv=[call, mode, "120"], timeout=120, prelude=isolated.FAILED_CALL)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-2000:]}"
    kinds = json.loads(done.stdout.strip().splitlines()[-1])
    assert set(kinds) <= {"answered", "MemoryError"}, kinds
    assert kinds.get("MemoryError"), kinds  # the stepping did reach the call's allocations
    assert "Exception ignored" not in done.stderr
