"""Runs every bench_*.py in this folder, one after another, each printing its own figures."""
import pathlib
import runpy
import sys

here = pathlib.Path(__file__).resolve().parent
only = sys.argv[1:]
for path in sorted(here.glob("bench_*.py")):
    if only and not any(name in path.name for name in only):
        continue
    print(f"== {path.stem}", flush=True)
    runpy.run_path(str(path), run_name="__main__")
