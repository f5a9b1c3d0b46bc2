"""An injected allocation failure stepped through every operation of the finalizer storms' tables
(tests/alloc_failure.py), a strided pass per package module: every failure must reach the caller
as MemoryError (or what the operation raises anyway), never end the process or hang, leave the
object and its files sound, raise nothing unraisable, and leave the next call answering as before.
The full pass is `make alloc-sweep` (tools/alloc_sweep.py)."""
import sys

import pytest

import alloc_failure

# Every seventh of the first 800 allocations, in both modes: a spread over each operation that
# keeps the pass to a few minutes.
STEPS = range(0, 800, 7)
JOBS = 3
STEP_SECONDS = 30
UNIT_SECONDS = 120

# The modules that fail the pass now, with what fails; a mark goes once its module passes.
FAILING = {
    "ctxfacade": "a hang of the host's in inspect.cleandoc under the chunker stand-in in index_file with every "
                 "later allocation failing",
}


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
    # A crash counts when its innermost frames are ours (counts_against_us): the first crashes of
    # each operation run once more under gdb for their native frames, up to 3.12 only those that
    # happened outside a call the operation made itself (in the host's Python code, a thread).
    outside = ("host", "harness", "package", "no Python frame", "unknown")
    # A step that hangs is killed after STEP_SECONDS, and a unit starts no step after UNIT_SECONDS: a
    # hang of the host's own (the interpreter's handler spin, every step on from some point) would
    # otherwise cost a minute a step. Neither bound is reached by a sound unit.
    records = alloc_failure.sweep(units, jobs=JOBS, native=True if sys.version_info >= (3, 13) else outside,
                                  step_timeout=STEP_SECONDS, budget=UNIT_SECONDS)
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
