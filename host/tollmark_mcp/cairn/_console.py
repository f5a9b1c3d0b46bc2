"""Console commands of the package's programs.

Each command loads its program module the way the interpreter loads a main module: the module
object is made from its import record, named "__main__" and registered as the main module before its body
runs, so the program's own main-module branch runs. (Extension modules cannot be run with
``python -m``.)
"""
import importlib.util
import sys


def _run_as_main(name: str) -> None:
    full_name = f"{__package__}.{name}"
    found = importlib.util.find_spec(full_name)
    if found is None:
        raise ModuleNotFoundError(f"No module named {full_name!r}", name=full_name)
    module = importlib.util.module_from_spec(found)
    module.__name__ = "__main__"
    sys.modules["__main__"] = module
    found.loader.exec_module(module)


def embedtrial() -> None:
    """tollmark-embedtrial: the self-check of the agent-memory store with vector search."""
    _run_as_main("embedtrial")


def kindprobe() -> None:
    """tollmark-kindprobe: the MCP SDK's submodules and their message names."""
    _run_as_main("kindprobe")


def loadprobe() -> None:
    """tollmark-loadprobe: whether the MCP SDK's server, context and message types import."""
    _run_as_main("loadprobe")
