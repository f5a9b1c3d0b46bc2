"""The MCP SDK checks, against the installed SDK and against small scripted packages named mcp."""
import pytest

# The two checks written plainly in the host language: what the modules must print.
KIND_REFERENCE = """
import pkgutil
import mcp
import mcp.types

for _, name, _ in pkgutil.walk_packages(mcp.__path__, mcp.__name__ + "."):
    print(name)
    try:
        module = __import__(name, fromlist=["*"])
        for attr in dir(module):
            if "Message" in attr:
                print("  Found " + attr + " in " + name)
    except Exception as e:
        print("  Error importing " + name + ": " + str(e))
"""

LOAD_REFERENCE = """
try:
    from mcp.server.fastmcp import FastMCP, Context
    from mcp.types import UserMessage, SystemMessage
    print("Imports successful")
except ImportError as e:
    print("Import failed: " + str(e))
"""

SHOW_NAMES = """
print(sorted(n for n in ("FastMCP", "Context", "UserMessage", "SystemMessage") if hasattr(probe, n)))
"""

SCRIPTED_SDKS = {
    "complete": {
        "mcp/__init__.py": "",
        "mcp/types.py": "UserMessage = 'u'\nSystemMessage = 's'\nMessageType = 1\nmessage = 2\n",
        "mcp/server/__init__.py": "",
        "mcp/server/fastmcp/__init__.py": "FastMCP = 'f'\nContext = 'c'\n",
        "mcp/quiet/__init__.py": "",
        "mcp/quiet/inner.py": "messages = 1\nMESSAGE = 2\n",
        "mcp/broken.py": "raise RuntimeError('boom')\n",
        "mcp/zlast.py": "class AMessageB: pass\n",
    },
    "without_fastmcp": {
        "mcp/__init__.py": "",
        "mcp/types.py": "UserMessage = 'u'\nSystemMessage = 's'\n",
        "mcp/server/__init__.py": "",
    },
    "without_system_message": {
        "mcp/__init__.py": "",
        "mcp/types.py": "UserMessage = 'u'\n",
        "mcp/server/__init__.py": "",
        "mcp/server/fastmcp/__init__.py": "FastMCP = 'f'\nContext = 'c'\n",
    },
}


@pytest.fixture(params=["installed", *SCRIPTED_SDKS])
def sdk_path(request, tmp_path, tree):
    """Folders to put first on the module path: none for the installed SDK, else a scripted one."""
    if request.param == "installed":
        return []
    return [tree(tmp_path / "sdk", SCRIPTED_SDKS[request.param])]


def test_kindprobe_prints_what_the_plain_walk_prints(run_python, tmp_path, sdk_path):
    native = run_python("import tollmark_mcp.cairn.kindprobe", cwd=tmp_path, path_first=sdk_path)
    plain = run_python(KIND_REFERENCE, cwd=tmp_path, path_first=sdk_path)
    assert native.returncode == 0, native.stderr
    assert native.stdout == plain.stdout and native.stdout


def test_loadprobe_prints_and_keeps_what_the_plain_imports_do(run_python, tmp_path, tree, sdk_path):
    tree(tmp_path / "ref", {"plainprobe.py": LOAD_REFERENCE})
    native = run_python("import tollmark_mcp.cairn.loadprobe as probe" + SHOW_NAMES, cwd=tmp_path,
                        path_first=sdk_path)
    plain = run_python("import plainprobe as probe" + SHOW_NAMES, cwd=tmp_path,
                       path_first=[*sdk_path, tmp_path / "ref"])
    assert native.returncode == 0, native.stderr
    assert native.stdout == plain.stdout


def test_kindprobe_on_a_scripted_sdk(run_python, tmp_path, tree):
    sdk = tree(tmp_path / "sdk", SCRIPTED_SDKS["complete"])
    out = run_python("import tollmark_mcp.cairn.kindprobe", cwd=tmp_path, path_first=[sdk])
    assert out.stdout.splitlines() == [
        "mcp.broken",
        "  Error importing mcp.broken: boom",
        "mcp.quiet",
        "mcp.quiet.inner",
        "mcp.server",
        "mcp.server.fastmcp",
        "mcp.types",
        "  Found MessageType in mcp.types",
        "  Found SystemMessage in mcp.types",
        "  Found UserMessage in mcp.types",
        "mcp.zlast",
        "  Found AMessageB in mcp.zlast",
    ]


@pytest.mark.parametrize("variant, first_line, kept", [
    ("complete", "Imports successful", ["Context", "FastMCP", "SystemMessage", "UserMessage"]),
    ("without_fastmcp", "Import failed: No module named 'mcp.server.fastmcp'", []),
    ("without_system_message", "Import failed: cannot import name 'SystemMessage' from 'mcp.types' (",
     ["Context", "FastMCP", "UserMessage"]),
])
def test_loadprobe_on_scripted_sdks(run_python, tmp_path, tree, variant, first_line, kept):
    sdk = tree(tmp_path / "sdk", SCRIPTED_SDKS[variant])
    out = run_python("import tollmark_mcp.cairn.loadprobe as probe" + SHOW_NAMES, cwd=tmp_path, path_first=[sdk])
    line, names = out.stdout.splitlines()
    assert line.startswith(first_line) and names == repr(kept)


@pytest.mark.parametrize("module", ["kindprobe", "loadprobe"])
def test_an_interrupt_or_a_non_import_error_is_not_caught(run_python, tmp_path, tree, module):
    sdk = tree(tmp_path / "sdk", {
        "mcp/__init__.py": "",
        "mcp/types.py": "",
        "mcp/server/__init__.py": "",
        "mcp/server/fastmcp.py": "raise KeyboardInterrupt if KIND == 'kindprobe' else RuntimeError('broken SDK')\n"
                                 .replace("KIND", repr(module)),
    })
    out = run_python(f"import tollmark_mcp.cairn.{module}", cwd=tmp_path, path_first=[sdk])
    assert out.returncode != 0
    assert ("KeyboardInterrupt" if module == "kindprobe" else "RuntimeError: broken SDK") in out.stderr
    assert "Error importing" not in out.stdout and "Import failed" not in out.stdout


def test_kindprobe_without_the_sdk_fails_to_load_and_prints_nothing(run_python, tmp_path):
    out = run_python("import sys; sys.modules['mcp'] = None\nimport tollmark_mcp.cairn.kindprobe", cwd=tmp_path)
    assert out.returncode != 0 and out.stdout == ""
    assert "ModuleNotFoundError" in out.stderr


@pytest.mark.parametrize("command, module", [("kindprobe", "kindprobe"), ("loadprobe", "loadprobe")])
def test_console_commands_print_what_loading_prints(run_python, tmp_path, command, module):
    launched = run_python(f"from tollmark_mcp.cairn._console import {command}\n{command}()", cwd=tmp_path)
    loaded = run_python(f"import tollmark_mcp.cairn.{module}", cwd=tmp_path)
    assert launched.returncode == 0, launched.stderr
    assert launched.stdout == loaded.stdout and launched.stdout


def test_list_submodules_reads_the_package_as_the_plain_call_does(run_python, tmp_path, tree):
    sdk = tree(tmp_path / "sdk", SCRIPTED_SDKS["complete"])
    out = run_python("""
        import contextlib, io, pkgutil

        def plain(module):
            for _, name, _ in pkgutil.walk_packages(module.__path__, module.__name__ + "."):
                print(name)

        class Neither: pass
        class OnlyPath: __path__ = []
        class OnlyName: __name__ = "x"

        with contextlib.redirect_stdout(io.StringIO()):
            import tollmark_mcp.cairn.kindprobe as probe
        for kind in (Neither, OnlyPath, OnlyName):
            texts = []
            for call in (probe.list_submodules, plain):
                try:
                    call(kind())
                    texts.append("no error")
                except Exception as e:
                    texts.append(f"{type(e).__name__}: {e}")
            print(texts[0] == texts[1], texts[0])
    """, cwd=tmp_path, path_first=[sdk])
    assert out.returncode == 0, out.stderr
    assert [line.split(" ", 1)[0] for line in out.stdout.splitlines()] == ["True"] * 3, out.stdout


def test_the_checks_print_nothing_and_still_load_without_a_console(run_python, tmp_path, tree):
    sdk = tree(tmp_path / "sdk", SCRIPTED_SDKS["complete"])
    out = run_python("""
        import sys
        sys.stdout = None   # as print() does, the checks then write nothing
        import tollmark_mcp.cairn.kindprobe, tollmark_mcp.cairn.loadprobe
        sys.stderr.write("loaded " + repr(tollmark_mcp.cairn.loadprobe.SystemMessage))
    """, cwd=tmp_path, path_first=[sdk])
    assert (out.returncode, out.stderr) == (0, "loaded 's'")
