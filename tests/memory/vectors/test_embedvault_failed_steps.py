"""The memory vector vault after a failed allocation: each allocation of a save and of an add fails
in turn, and the same call once more, with nothing failing, must do its whole change, on that vault
and on one reopened on its root. Nothing a failed step leaves behind (a cached name, map or text of
the vault's or the module's) may break the calls after it."""
import pytest

from isolated import run_python, verdict

CHILD = r"""
import _testcapi
import functools, io, json, sys, tempfile
from tollmark_mcp.cairn import embedding, embedvault
from embedvault_support import FakeClient, text_vector

op, mode = sys.argv[1], sys.argv[2]
client = FakeClient(embedding)
START = {f"m{i}": text_vector(f"m{i}") for i in range(6)}
NEW = {k: text_vector(k) for k in ("a", "b", "c")}
EXPECTED = NEW if op == "_save_vectors" else dict(START, new=text_vector("a new memory about tea"))

def make():
    vault = embedvault.LocalEmbedVault(root_path=tempfile.mkdtemp(), embedding_client=client)
    vault._save_vectors("agent", START)
    return vault

def call_of(vault):
    # Made before the failure is injected: the stepped region makes no function object.
    if op == "_save_vectors":
        return functools.partial(vault._save_vectors, "agent", NEW)
    return functools.partial(vault.add_vector, "agent", "new", "a new memory about tea")

def stepped(call, k, one, _set=_testcapi.set_nomemory, _remove=_testcapi.remove_mem_hooks):
    # call() with allocation k failing (one), or every one from k on; answers what it raised and
    # whether allocation k was reached. A probe allocates after the call: with one failing, up to
    # k + 2 times, one of which fails when the call stopped short of k; with every one failing from
    # k, once, failing when k was reached.
    spare = [None] * (k + 2)
    _set(k, k + 1 if one else 0)
    error = None
    try:
        call()
    except BaseException as e:
        error = e
    reached = one
    try:
        for _ in spare if one else spare[:1]:
            object()
    except MemoryError:
        reached = not one
    _remove()
    return error, reached

# The host's own answer to a failed allocation under os.fspath (its look-up of __fspath__).
FSPATH = "expected str, bytes or os.PathLike object, not"

def as_lists(loaded):
    return {k: [float(x) for x in v] for k, v in loaded.items()}

seen = {}
real = sys.stderr
for k in range(1000):
    vault = make()
    call = call_of(vault)
    sys.stderr = io.StringIO()  # the vault's own failure reports
    error, reached = stepped(call, k, mode == "one")
    sys.stderr = real
    if error is not None and type(error) is not MemoryError and not (type(error) is TypeError and FSPATH in str(error)):
        seen.setdefault("raised", f"step {k}: {type(error).__name__}: {error}")
    said = io.StringIO()
    sys.stderr = said
    try:
        call()
    except Exception as e:
        seen.setdefault("next call", f"step {k}: {type(e).__name__}: {e}")
    finally:
        sys.stderr = real
    if "Failed" in said.getvalue():
        seen.setdefault("next call", f"step {k}: {said.getvalue().strip()}")
    reopened = embedvault.LocalEmbedVault(root_path=str(vault.root_path), embedding_client=client)
    for who, v in (("vault", vault), ("reopened", reopened)):
        if as_lists(v._load_vectors("agent")) != EXPECTED:
            seen.setdefault(who, f"step {k}: {sorted(v._load_vectors('agent'))}")
    if not reached:
        break  # the call went through without reaching allocation k
else:
    seen["steps"] = "allocation 1000 still reached"
print(json.dumps(seen))
"""


@pytest.mark.parametrize("mode", ["one", "from"])
@pytest.mark.parametrize("op", ["_save_vectors", "add_vector"])
def test_the_call_after_a_failed_allocation_does_its_whole_change(op, mode):
    assert verdict(run_python(CHILD, argv=[op, mode], timeout=300)) == "{}"
