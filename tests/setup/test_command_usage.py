"""The repository's helper commands explain themselves when called without what they need."""
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
MODULES = ("codeoutline ctxcache ctxvault ctxseeker ctxfacade embedding blobvault embedvault foldermap "
           "embedtrial kindprobe loadprobe").split()
BENCHMARKS = sorted(path.stem.removeprefix("bench_") for path in (REPO / "bench").glob("bench_*.py"))


@pytest.mark.parametrize("args", [[], ["only-a-name"]], ids=["no arguments", "no module"])
def test_devbuild_without_modules_prints_its_usage_and_the_module_names(args):
    run = subprocess.run(["bash", str(REPO / "tools" / "devbuild.sh"), *args], capture_output=True, text=True,
                         timeout=30)
    assert run.returncode == 2
    assert run.stderr.startswith("usage: tools/devbuild.sh <name> <module>...\nmodules: ")
    assert set(MODULES) <= set(run.stderr.split())
    assert not (REPO / "build" / "dev-only-a-name").exists()


@pytest.mark.parametrize("args, code, stream", [
    (["--help"], 0, "stdout"),
    (["no-such-benchmark"], 2, "stderr"),
    (["json", "no-such-benchmark"], 2, "stderr"),
])
def test_run_all_lists_the_benchmarks_and_runs_none_on_help_or_an_unknown_name(args, code, stream):
    run = subprocess.run([sys.executable, str(REPO / "bench" / "run_all.py"), *args], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == code
    text = " ".join(getattr(run, stream).split())
    assert all(name in text for name in BENCHMARKS)
    assert "==" not in run.stdout  # no benchmark started
    if code:
        assert "no benchmark named no-such-benchmark" in text
