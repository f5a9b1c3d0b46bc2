"""An injected allocation failure stepped through every operation of the finalizer storms' tables
(tests/alloc_failure.py), a strided pass per package module: every failure must reach the caller
as MemoryError (or what the operation raises anyway), never end the process or hang, leave the
object and its files sound, raise nothing unraisable, and leave the next call answering as before.
The full pass is `make alloc-sweep` (tools/alloc_sweep.py)."""
import os
import shutil

import pytest

import alloc_failure
import isolated
import native_frames

# Every seventh of the first 800 allocations, in both modes: a spread over each operation that
# keeps the pass to a few minutes.
STEPS = range(0, 800, 7)
JOBS = 3
STEP_SECONDS = 30
UNIT_SECONDS = 120

# The modules that fail the pass now, with what fails; a mark goes once its module passes.
FAILING = {}


@pytest.fixture(scope="module")
def service():
    with alloc_failure.Service() as running:
        yield running


@pytest.mark.parametrize("module", [
    pytest.param(module, marks=pytest.mark.xfail(strict=False, reason=FAILING[module])) if module in FAILING
    else module for module in alloc_failure.MODULES])
def test_failed_allocations_reach_the_caller_as_memoryerror_and_leave_sound_data(module, service):
    chosen = alloc_failure.setups([module], service.url)
    units = alloc_failure.units_for(chosen, steps=STEPS, extra_env=service.env)
    # A crash counts when its innermost frames are ours (counts_against_us), on every interpreter:
    # each crash runs once more under gdb for its native frames (under a sanitizer its report has
    # them). A step that hangs is killed after STEP_SECONDS, and a unit starts no step after
    # UNIT_SECONDS: a hang of the host's own (the interpreter's handler spin, every step on from some
    # point) would otherwise cost a minute a step. Neither bound is reached by a sound unit.
    records = alloc_failure.sweep(units, jobs=JOBS, native=True, gdb_most=None, step_timeout=STEP_SECONDS,
                                  budget=UNIT_SECONDS)
    found = [said for record in records for said in alloc_failure.problems(record)]
    assert not found, "\n".join(found)


# The harness's own verdicts, on a table of operations that each go wrong one way when an
# allocation fails under them.
FAULTY = r'''
import os, signal, time

PID, SEGV = os.getpid(), signal.SIGSEGV

class Ledger:
    def __init__(self):
        self.items = [1]

def make():
    return Ledger()

class Noisy:
    def __del__(self):
        raise ValueError("from a finalizer")

def lost(ledger):
    ledger.items.clear()
    ledger.items.append(1)  # a failure here leaves the ledger empty

def crashes(ledger):
    try:
        list(range(3))
    except MemoryError:
        os.kill(PID, SEGV)

def hangs(ledger):
    try:
        list(range(3))
    except MemoryError:
        time.sleep(3600)

def misreports(ledger):
    try:
        list(range(3))
    except MemoryError:
        raise RuntimeError("Could not allocate a list")

OPS = {"sound": lambda ledger: [None] * 3, "lost": lost, "crashes": crashes, "hangs": hangs,
       "misreports": misreports, "unraisable": lambda ledger: Noisy()}

def CHECK(ledger):
    return [] if ledger.items == [1] else ["the ledger lost its item"]
'''


def test_the_harness_finds_each_way_an_operation_goes_wrong():
    setup = alloc_failure.Setup("synthetic", "faulty", FAULTY, [])
    env = alloc_failure.child_env(setup)
    units = [(setup, op, "one", range(0, 40), env) for op in alloc_failure.list_ops(setup, env)]
    records = {r["op"]: r for r in alloc_failure.sweep(units, jobs=JOBS, step_timeout=2)}
    seen = {op: (bool(r["crashes"]), bool(r["hangs"]),
                 sorted(k for k, s in r["kinds"].items() if s["verdict"] == "wrong"),
                 sorted(r["faults"]), r["ended"]) for op, r in records.items()}
    lost_fault = ["the ledger lost its item"]
    assert seen["sound"] == (False, False, [], [], True)
    assert seen["lost"] == (False, False, [], lost_fault, True)
    assert seen["crashes"][:2] == (True, False) and records["crashes"]["crashes"][0]["where"] == "op"
    assert seen["hangs"][:2] == (False, True) and records["hangs"]["hang_places"][0]["where"] == "op"
    assert seen["misreports"][2] == ["RuntimeError"]
    noisy = "unraisable ValueError (Exception ignored in: <function Noisy.__del__>): from a finalizer"
    assert noisy in seen["unraisable"][3]


def test_the_harness_reports_a_function_or_class_the_operations_own_code_makes_in_the_stepped_call():
    # 3.12 and 3.13 do not survive every failed allocation while they make a function or a class: an
    # operation's own code makes none inside the stepped call (a 3.11 comprehension, a function the
    # interpreter does survive making, is left alone; from 3.12 on it is none).
    setup = alloc_failure.Setup("synthetic", "own code", r'''
def make():
    return [1]

def helper(items):
    return sorted(items, key=lambda item: -item)

def comprehension(items):
    return [item for item in items]

def makes_a_class(items):
    class Made:
        pass
    return Made()

class Holder:
    pass

OPS = {"lambda in a helper": helper, "comprehension": comprehension, "class statement": makes_a_class,
       "instance of a class made before": lambda items: Holder()}
''', [])
    env = alloc_failure.child_env(setup)
    units = [(setup, op, "one", range(0, 3), env) for op in alloc_failure.list_ops(setup, env)]
    errors = {r["op"]: r["errors"] for r in alloc_failure.sweep(units, jobs=JOBS, step_timeout=10)}
    said = "harness: the operation's own code runs inside the stepped call and "
    assert errors["lambda in a helper"] == [said + "<setup>:6 in helper makes a function (<lambda>)"]
    assert errors["class statement"] == [said + "<setup>:12 in makes_a_class makes a class",
                                         said + "<setup>:12 in makes_a_class makes a function (Made)"]
    assert errors["comprehension"] == errors["instance of a class made before"] == []


# Whose a crash is, from frames captured where the answer is known: gdb's (the harness's run once
# more under gdb) and the sanitizers' reports (AddressSanitizer with its abort handling on, UBSan;
# in the format that names each frame's object and in the runtime's default one). The "ours" cases
# come from a small test object loaded from a tollmark_mcp folder through ctypes; the others from
# the interpreter: 3.11's dict iterator that crashes when its allocation fails under
# copy.deepcopy (blobvault records, "copies and pickles", step 81, under gdb and under the
# sanitizer runtime), 3.13.0's function object made with an allocation failing, in the chunker
# stand-in's Python code that the facade's index_file calls (steps 649 and 776; ours lie below),
# 3.13.0 building a class with an allocation failing (a class statement of a test's own inside the
# stepped call, as the DAG's "commit, add meanwhile" once had), and the host's code called from ours. The decisive frame is the innermost one past the C library's abort machinery,
# the C++ runtime's and the sanitizer runtime.
CRASH_REPORTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crash_reports")
CAPTURED = [
    ("gdb-segv-in-ours.txt", "ours", "seg_ours"),
    ("gdb-abort-from-ours.txt", "ours", "thrower"),
    ("gdb-host-called-from-ours.txt", "host", "PyObject_Hash"),
    ("gdb-3.11-dictiter-under-deepcopy.txt", "host", "_PyObject_GC_UNTRACK"),
    ("gdb-3.13-function-made-in-the-chunker-under-index-file.txt", "host", "PyTuple_Size"),
    ("asan-3.11-dictiter-under-deepcopy.txt", "host", "_PyObject_GC_UNTRACK"),
    ("asan-3.13-class-built-in-the-stepped-call.txt", "host", "_PyObject_HashFast"),
    ("asan-host-called-from-ours.txt", "host", "PyObject_Hash"),
    ("asan-host-called-from-ours-default-format.txt", "host", "PyObject_Hash"),
    ("asan-abort-from-ours.txt", "ours", "thrower"),
    ("ubsan-in-ours.txt", "ours", "seg_ours"),
    ("ubsan-in-ours-default-format.txt", "ours", "seg_ours"),
]


@pytest.mark.parametrize("name, owner, site", CAPTURED, ids=[case[0] for case in CAPTURED])
def test_a_crash_is_ours_only_when_its_innermost_frames_are(name, owner, site):
    with open(os.path.join(CRASH_REPORTS, name), encoding="utf-8") as f:
        text = f.read()
    if name.startswith("gdb-"):
        frames = native_frames.gdb_frames(text)
        assert native_frames.verdict(frames) == owner
        assert frames[native_frames.deciding(frames)]["function"] == site
        return
    # A sanitized step's crash: the harness tells it from the report alone, gdb or not (the reports
    # were captured with the sources at /src/tollmark).
    frames = native_frames.sanitizer_frames(text, "/src/tollmark")
    assert frames[native_frames.deciding(frames)]["function"] == site
    text = text.replace("/src/tollmark/", alloc_failure.ROOT + "/")
    crash = {"step": 3, "fatal": None, "frame": "<setup>:1 in op", "where": "op"}
    alloc_failure.classify(crash, text, native=True, gdb_used=0, gdb_most=None, rerun=None)
    assert (crash["by"], crash["ours"], crash["counts"]) == ("sanitizer", owner == "ours", owner == "ours")


def test_without_frames_a_crash_counts_unless_it_is_in_the_hosts_python_code():
    crash = {"step": 3, "fatal": "Fatal Python error: Segmentation fault", "frame": None, "ours": None}
    for where, counts in [("op", True), ("package", True), ("no Python frame", True), ("host", False),
                          ("harness", False)]:
        assert alloc_failure.counts_against_us(dict(crash, where=where)) is counts


@pytest.mark.skipif(not shutil.which("gdb"), reason="gdb is not installed")
def test_a_crash_of_the_interpreters_own_is_told_by_gdb_as_the_hosts():
    code = "import ctypes\nctypes.string_at(16)\n"  # strlen on a bad address, under the host's ctypes
    done = isolated.run_python(code)
    assert done.returncode < 0
    owner, frames = isolated.crash_owner(done, code)
    assert owner == "host" and any(frame.startswith("string_at in _ctypes") for frame in frames), frames
