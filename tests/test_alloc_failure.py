"""An injected allocation failure stepped through every operation of the finalizer storms' tables
(tests/alloc_failure.py), a strided pass per package module: every failure must reach the caller
as MemoryError (or what the operation raises anyway), never end the process or hang, leave the
object and its files sound, raise nothing unraisable, and leave the next call answering as before.
The full pass is `make alloc-sweep` (tools/alloc_sweep.py)."""
import pytest

import alloc_failure

# Every seventh of the first 800 allocations, in both modes: a spread over each operation that
# keeps the pass to a few minutes.
STEPS = range(0, 800, 7)
JOBS = 3

# The modules that fail the pass now, with what fails; a mark goes once its module passes.
FAILING = {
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
    records = alloc_failure.sweep(units, jobs=JOBS)
    found = [said for record in records for said in alloc_failure.problems(record)]
    assert not found, "\n".join(found)
