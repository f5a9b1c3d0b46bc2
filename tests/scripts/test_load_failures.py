"""A module whose load fails hands the importer the failure itself, as the same imports written
plainly would: the import error of a missing module, the error raised inside a module it imports,
the "cannot import name" error of a missing name, never a wrapper around them."""
import pytest

# Runs the native import, then the plain statement that stands for it, in one interpreter, and
# prints what each raised: kind, text, and whether it carries a cause.
SHOW_FAILURE = """
def failure(statement):
    try:
        exec(statement, {})
    except BaseException as e:
        return (type(e).__name__, str(e), e.__cause__ is None)
    return "no error"

native = failure(NATIVE)
plain = failure(PLAIN)
print(repr(native))
print(repr(plain))
"""

FACADE_SIBLINGS = ("from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore\n"
                   "from tollmark_mcp.cairn_coding.ctxvault import CtxVault\n"
                   "from tollmark_mcp.cairn_coding.coding_memory_builder import CodingMemoryBuilder\n"
                   "from tollmark_mcp.cairn_coding.ctxseeker import CtxSeeker\n"
                   "from tollmark_mcp.cairn_coding.coding_foldermap import CodingFolderMap\n")

SDK_BASE = {"mcp/__init__.py": "", "mcp/types.py": "", "mcp/server/__init__.py": ""}

# name: (files of a scripted SDK, set-up code, native import, plain statement)
CASES = {
    "kindprobe_without_the_sdk": (
        None, "import sys; sys.modules['mcp'] = None",
        "import tollmark_mcp.cairn.kindprobe", "import mcp"),
    "kindprobe_with_a_value_error_in_the_sdk": (
        {**SDK_BASE, "mcp/__init__.py": "raise ValueError('broken SDK')\n"}, "",
        "import tollmark_mcp.cairn.kindprobe", "import mcp"),
    "kindprobe_with_a_value_error_in_mcp_types": (
        {**SDK_BASE, "mcp/types.py": "raise ValueError('broken types')\n"}, "",
        "import tollmark_mcp.cairn.kindprobe", "import mcp.types"),
    "loadprobe_with_a_value_error_in_fastmcp": (
        {**SDK_BASE, "mcp/server/fastmcp.py": "raise ValueError('broken fastmcp')\n"}, "",
        "import tollmark_mcp.cairn.loadprobe", "from mcp.server.fastmcp import FastMCP, Context"),
    "embedtrial_with_a_store_package_lacking_the_store": (
        None, "import sys, types; sys.modules['cairn'] = types.ModuleType('cairn')",
        "import tollmark_mcp.cairn.embedtrial", "from cairn import LocalMemoryStore"),
    "ctxfacade_without_the_memory_builder": (
        None, "import sys; sys.modules['tollmark_mcp.cairn_coding.coding_memory_builder'] = None",
        "import tollmark_mcp.cairn_coding.ctxfacade", FACADE_SIBLINGS),
    "ctxfacade_with_a_folder_view_lacking_its_class": (
        None, "import sys, types\n"
              "sys.modules['tollmark_mcp.cairn_coding.coding_foldermap'] = "
              "types.ModuleType('tollmark_mcp.cairn_coding.coding_foldermap')",
        "import tollmark_mcp.cairn_coding.ctxfacade", FACADE_SIBLINGS),
    "ctxfacade_with_a_value_error_in_the_folder_view": (
        None, "import sys, types\n"
              "view = types.ModuleType('tollmark_mcp.cairn_coding.coding_foldermap')\n"
              "def __getattr__(name):\n"
              "    raise ValueError('folder view failed')\n"
              "view.__getattr__ = __getattr__\n"
              "sys.modules[view.__name__] = view",
        "import tollmark_mcp.cairn_coding.ctxfacade", FACADE_SIBLINGS),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_failed_load_raises_what_the_plain_imports_raise(run_python, tmp_path, tree, case):
    sdk, setup, native, plain = CASES[case]
    path_first = [tree(tmp_path / "sdk", sdk)] if sdk else []
    code = setup + "\nNATIVE = " + repr(native) + "\nPLAIN = " + repr(plain) + "\n" + SHOW_FAILURE
    out = run_python(code, cwd=tmp_path, path_first=path_first, timeout=60)
    assert out.returncode == 0, out.stderr
    native_line, plain_line = out.stdout.splitlines()[-2:]
    assert native_line == plain_line
    assert plain_line != repr("no error")
