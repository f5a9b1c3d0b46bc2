import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import tollmark_mcp

# The importable tree the package under test comes from (a staged tree or site-packages).
PACKAGE_ROOT = pathlib.Path(tollmark_mcp.__file__).absolute().parent.parent  # links not followed


def python(code, *, cwd, stdin="", path_first=(), path_last=(), env=None, timeout=120):
    """Runs `code` in a fresh interpreter whose module path holds `path_first`, the package under
    test and `path_last`, in that order."""
    entries = [str(p) for p in path_first] + [str(PACKAGE_ROOT)] + [str(p) for p in path_last]
    full_env = {**os.environ, **(env or {}), "PYTHONPATH": os.pathsep.join(entries), "PYTHONIOENCODING": "utf-8"}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, input=stdin, text=True,
                          capture_output=True, env=full_env, timeout=timeout, encoding="utf-8")


def write_tree(root, files):
    """Writes {relative path: text} under root; returns root."""
    for rel, text in files.items():
        path = pathlib.Path(root) / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text), encoding="utf-8")
    return root


@pytest.fixture
def run_python():
    return python


@pytest.fixture
def tree():
    return write_tree


@pytest.fixture
def package_root():
    return PACKAGE_ROOT
