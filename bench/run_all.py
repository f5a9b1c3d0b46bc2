"""Runs every bench_*.py in this folder, one after another, each printing its own figures.

    python bench/run_all.py [name...]    only the benchmarks whose file names contain one of the names
"""
import argparse
import pathlib
import runpy
import sys

here = pathlib.Path(__file__).resolve().parent
paths = sorted(here.glob("bench_*.py"))
names = ", ".join(path.stem.removeprefix("bench_") for path in paths)
parser = argparse.ArgumentParser(description="Runs the benchmarks, each printing its own figures.",
                                 epilog=f"benchmarks: {names}")
parser.add_argument("name", nargs="*", help="run only the benchmarks whose file names contain one of these")
only = parser.parse_args().name
unknown = [name for name in only if not any(name in path.name for path in paths)]
if unknown:
    parser.error(f"no benchmark named {', '.join(unknown)} (benchmarks: {names})")
for path in paths:
    if only and not any(name in path.name for name in only):
        continue
    print(f"== {path.stem}", flush=True)
    runpy.run_path(str(path), run_name="__main__")
