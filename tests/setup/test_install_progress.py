"""tools/install_package.sh, which `make build` runs: one line per module as its compilation starts,
the whole output kept in build/install.log, and a failed build's first failure shown with its exit
status."""
import pathlib
import shutil
import stat
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD_OUTPUT = """\
Using pip 25.0 from /somewhere
  [1/123] Building CXX object common/CMakeFiles/tollmark_common.dir/args.cc.o
  [22/123] Linking CXX static library common/libtollmark_common.a
  [2/123] Building CXX object common/CMakeFiles/tollmark_common.dir/json.cc.o
  [23/123] Building CXX object coding/outline/CMakeFiles/codeoutline.dir/codeoutline.cc.o
  [24/123] Building CXX object tests/native/CMakeFiles/_commoncheck.dir/commoncheck.cc.o
  [25/123] Building CXX object coding/outline/CMakeFiles/codeoutline.dir/flow_node.cc.o
  [50/123] Linking CXX shared module coding/outline/codeoutline.cpython-311-x86_64-linux-gnu.so
  [51/123] Linking CXX shared module tests/native/_commoncheck.cpython-311-x86_64-linux-gnu.so
"""
FAILURE = """\
  FAILED: coding/facade/CMakeFiles/ctxfacade.dir/search.cc.o
  search.cc:12:5: error: 'frobnicate' was not declared in this scope
  ninja: build stopped: subcommand failed.
"""


@pytest.fixture
def checkout(tmp_path):
    """A copy of the script in a folder of its own (it writes build/install.log beside tools/), and
    a stand-in interpreter that records its arguments and prints `output` with exit status `status`."""
    (tmp_path / "tools").mkdir()
    shutil.copy(REPO / "tools" / "install_package.sh", tmp_path / "tools")

    def run(output, status):
        (tmp_path / "output.txt").write_text(output)
        python = tmp_path / "python"
        python.write_text(f'#!/bin/sh\necho "$@" > {tmp_path}/args.txt\ncat {tmp_path}/output.txt\nexit {status}\n')
        python.chmod(python.stat().st_mode | stat.S_IXUSR)
        return subprocess.run(["bash", str(tmp_path / "tools" / "install_package.sh"), str(python), "-C", "x=1"],
                              capture_output=True, text=True, timeout=30)

    run.root = tmp_path
    return run


def test_a_build_shows_one_line_per_module_and_keeps_its_output(checkout):
    run = checkout(BUILD_OUTPUT, 0)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[1:] == ["  [1/123] compiling tollmark_common", "  [23/123] compiling codeoutline",
                                           "  [24/123] compiling _commoncheck"]
    assert run.stderr == ""
    assert (checkout.root / "build" / "install.log").read_text() == BUILD_OUTPUT
    assert (checkout.root / "args.txt").read_text().split() == \
        "-m pip install -v --no-build-isolation --no-deps -C x=1 .".split()


@pytest.mark.parametrize("output, shown", [
    (BUILD_OUTPUT + FAILURE + "  error: subprocess-exited-with-error\n", FAILURE),
    ("ERROR: Could not find a version that satisfies the requirement\n",
     "ERROR: Could not find a version that satisfies the requirement\n"),
], ids=["compiler error", "pip error"])
def test_a_failed_build_shows_its_failure_and_fails(checkout, output, shown):
    run = checkout(output, 1)
    assert run.returncode == 1
    assert shown in run.stderr
    assert "build/install.log" in run.stderr
