#!/usr/bin/env python3
"""Steps an injected allocation failure through every operation of the finalizer storms' tables,
in child processes, in two modes ("one": only allocation k fails; "from": every allocation from k
on fails), and prints per module the operations, steps, crashes, hangs, faults and kinds of error,
then per operation what went wrong. The harness is tests/alloc_failure.py.

  .venv/bin/python tools/alloc_sweep.py                      every module, steps 0..800, both modes
  .venv/bin/python tools/alloc_sweep.py -m blobvault -o commit --modes one --last 200
  make alloc-sweep                                           the first, 4 children, --native, --unit-budget 600

Under AddressSanitizer and UBSan (the build of tools/sanitize.sh, in build/sanitize/stage; build it
first with `tools/sanitize.sh tests/common/test_smoke.py`):

  .venv/bin/python tools/alloc_sweep.py --sanitized [options]

runs the children with the sanitizer runtime preloaded and the settings tools/sanitize.sh gives
the suite (the sanitized tree on PYTHONPATH, PYTHONMALLOC=malloc, a 64 MiB stack); a crash then
carries the sanitizer's report with native frames, and is the package's only when the innermost of
them are ours, as --native tells it from gdb's. The CI pass under the sanitizer is
`tools/sanitize.sh tests/test_alloc_failure.py`."""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import alloc_failure  # noqa: E402
import native_frames  # noqa: E402


def sanitizer_env():
    """The environment tools/sanitize.sh runs the suite in (address and undefined kinds)."""
    stage = os.path.join(ROOT, "build", "sanitize", "stage")
    if not os.path.isdir(stage):
        sys.exit(f"no sanitized build in {stage}: run tools/sanitize.sh tests/common/test_smoke.py first")

    def runtime(name):
        return subprocess.run(["g++", f"-print-file-name={name}"], capture_output=True, text=True,
                              check=True).stdout.strip()

    resource.setrlimit(resource.RLIMIT_STACK, (64 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))
    # Each frame of a report names its object, and an abort has a report too: a crash is the
    # package's only when its innermost frames are ours (tests/native_frames.py), gdb or not.
    frames = f"stack_trace_format={native_frames.STACK_FORMAT}"
    return {"LD_PRELOAD": f"{runtime('libasan.so')}:{runtime('libubsan.so')}",
            "ASAN_OPTIONS": f"detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:handle_abort=1:{frames}",
            "UBSAN_OPTIONS": f"print_stacktrace=1:halt_on_error=1:{frames}",
            "PYTHONMALLOC": "malloc",
            "PYTHONPATH": stage}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-m", "--modules", nargs="*", choices=alloc_failure.MODULES, metavar="MODULE",
                        help=f"package modules to sweep (default: all of {', '.join(alloc_failure.MODULES)})")
    parser.add_argument("-o", "--ops", nargs="*", metavar="OP",
                        help='operations to sweep, as "op" or "setup:op" (default: all)')
    parser.add_argument("--modes", nargs="*", choices=alloc_failure.MODES, default=list(alloc_failure.MODES))
    parser.add_argument("--first", type=int, default=0, help="first step (default 0)")
    parser.add_argument("--last", type=int, default=800, help="last step (default 800)")
    parser.add_argument("--stride", type=int, default=1, help="steps between steps run (default 1)")
    parser.add_argument("-j", "--jobs", type=int, default=3, help="children at once (default 3)")
    parser.add_argument("--step-timeout", type=float, default=60, help="seconds a step may take (default 60)")
    parser.add_argument("--unit-budget", type=float, metavar="SECONDS",
                        help="start no further step of an operation and mode after this long (default: no limit)")
    parser.add_argument("--native", action="store_true",
                        help="run up to two crashing steps per operation once more under gdb (when present) "
                             "for their native frames")
    parser.add_argument("--sanitized", action="store_true", help="run the children on the sanitized build")
    parser.add_argument("--json", metavar="FILE", help="write every record to FILE")
    parser.add_argument("--table", metavar="FILE", help="write the printed table to FILE as well")
    parser.add_argument("-q", "--quiet", action="store_true", help="no line per finished operation")
    args = parser.parse_args(argv)

    extra = sanitizer_env() if args.sanitized else {}
    steps = range(args.first, args.last + 1, max(1, args.stride))
    started = time.monotonic()
    with alloc_failure.Service() as service:
        chosen = alloc_failure.setups(args.modules, service.url)
        extra_env = dict(service.env, **extra)
        if args.sanitized:
            for setup in chosen:  # the sanitized tree after the test folders
                setup.paths = setup.paths + [extra["PYTHONPATH"]]
            extra_env.pop("PYTHONPATH")
        units = alloc_failure.units_for(chosen, steps=steps, modes=args.modes, ops=args.ops, extra_env=extra_env)
        if not units:
            sys.exit("no operation matches")
        done = [0]

        def progress(record):
            done[0] += 1
            if not args.quiet:
                print(f"[{done[0]}/{len(units)}] {record['module']}/{record['setup']}:{record['op']} "
                      f"({record['mode']}): {record['steps_run']} steps, {len(record['crashes'])} crashes, "
                      f"{len(record['hangs'])} hangs, {record['seconds']} s", flush=True)

        records = alloc_failure.sweep(units, jobs=args.jobs, progress=progress, step_timeout=args.step_timeout,
                                      native=args.native, budget=args.unit_budget)
    text = "\n".join([
        f"Allocation failure sweep: steps {args.first}..{args.last} stride {args.stride}, modes "
        f"{' '.join(args.modes)}, Python {sys.version.split()[0]}{' (sanitized)' if args.sanitized else ''}, "
        f"{round(time.monotonic() - started)} s",
        "",
        alloc_failure.table(records),
        "",
        "Per operation:",
        alloc_failure.details(records) or "  nothing found",
        "",
        "Not checked:",
        *sorted({f"  {s.label}: {s.note}" for s in chosen if s.note and not s.has_check}),
    ])
    print(text)
    if args.table:
        with open(args.table, "w", encoding="utf-8") as f:
            f.write(text + "\n")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"python": sys.version, "steps": [args.first, args.last, args.stride], "modes": args.modes,
                       "sanitized": args.sanitized, "records": records}, f, indent=1)
    bad = any(alloc_failure.problems(record) for record in records)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
