"""Sub-interpreters: each extension module refuses its import there at once, with an ImportError that
names the module and says why, whether or not the main interpreter has loaded it; the process lives
on and the main interpreter keeps using the module."""
import importlib
import json
import sys

import pytest

from isolated import run_python, verdict

# Each extension module, with one use of it in the main interpreter (`mod` is the module, `root` an
# empty folder, `load` imports a module by name): a store, vault or record made after a sub-interpreter tried the import.
MODULES = {
    "tollmark_mcp.cairn_coding.codeoutline": "mod.BSTIndex()",
    "tollmark_mcp.cairn_coding.ctxcache": "mod.CodingContextStore(root_path=root)",
    "tollmark_mcp.cairn_coding.ctxvault": "mod.CtxVault(root_path=root)",
    "tollmark_mcp.cairn_coding.ctxseeker": (
        "mod.CtxSeeker(load('tollmark_mcp.cairn_coding.ctxcache').CodingContextStore(root_path=root),"
        " load('tollmark_mcp.cairn_coding.ctxvault').CtxVault(root_path=root))"),
    "tollmark_mcp.cairn_coding.ctxfacade": "mod.CtxFacade(root_path=root)",
    "tollmark_mcp.cairn.embedding": "mod.RemoteEmbeddingClient(api_url='https://127.0.0.1:9/x', dimension=8)",
    "tollmark_mcp.cairn.blobvault": "mod.BlobVault(root)",
    "tollmark_mcp.cairn.embedvault": "mod.LocalEmbedVault(root_path=root)",
    "tollmark_mcp.cairn.foldermap": "mod.LocalFolderMap(None)",
    "tollmark_mcp.cairn.embedtrial": "mod.LocalMemoryStore",
    "tollmark_mcp.cairn.kindprobe": "mod.list_submodules",
    "tollmark_mcp.cairn.loadprobe": "mod.FastMCP",
    "tollmark_mcp._testing._commoncheck": "mod.normpath('a//b')",
}

# The kinds of sub-interpreter this interpreter can make: a legacy one (shared GIL, no check of the
# module's declared support) and, from 3.12 on, an isolated one (own GIL, declared support checked).
def importable(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


KINDS = []
if hasattr(importable("_testcapi"), "run_in_subinterp"):
    KINDS.append("legacy")
if sys.version_info >= (3, 12) and (importable("_interpreters") or importable("_xxsubinterpreters")):
    KINDS.append("isolated")

# What each kind answers: our own refusal, or for an isolated one the host's, which it gives before
# any of the module's code runs because the module declares that it does not support sub-interpreters.
EXPECTED = {
    "legacy": "ImportError: {name} cannot be imported in a sub-interpreter: ",
    "isolated": "ImportError: module {name} does not support loading in subinterpreters",
}

CHILD = """
    import importlib, json, os, sys

    name, use, kinds = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
    said_path = os.path.abspath("said")
    # Runs in the sub-interpreter: tries the import and leaves what happened in a file.
    attempt = f'''
    try:
        import importlib
        importlib.import_module({name!r})
        said = "imported"
    except BaseException as e:
        said = type(e).__name__ + ": " + str(e)
    with open({said_path!r}, "w") as f:
        f.write(said)
    '''

    def run_legacy(code):
        import _testcapi
        _testcapi.run_in_subinterp(code)

    def run_isolated(code):
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        iid = interpreters.create()
        try:
            interpreters.run_string(iid, code)
        finally:
            interpreters.destroy(iid)

    def in_subinterpreters(when):
        for kind in kinds:
            if os.path.exists(said_path):
                os.remove(said_path)
            {"legacy": run_legacy, "isolated": run_isolated}[kind](attempt)
            with open(said_path) as f:
                results[f"{kind}, {when}"] = f.read()

    results = {}
    in_subinterpreters("main without it")
    load = importlib.import_module
    mod = load(name)
    root = os.path.abspath("root")
    os.mkdir(root)
    eval(use)
    in_subinterpreters("main with it")
    eval(use)
    print(json.dumps(results))
"""


@pytest.mark.skipif(not KINDS, reason="this interpreter makes no sub-interpreters")
@pytest.mark.parametrize("name", sorted(MODULES))
def test_sub_interpreter_import_is_refused_with_the_reason(name, tmp_path):
    done = run_python(CHILD, argv=[name, MODULES[name], ",".join(KINDS)], cwd=tmp_path, timeout=120)
    results = json.loads(verdict(done))
    assert sorted(results) == sorted(f"{kind}, {when}" for kind in KINDS
                                     for when in ("main without it", "main with it"))
    for case, said in results.items():
        assert said.startswith(EXPECTED[case.split(",")[0]].format(name=name)), f"{case}: {said}"
