"""Finalizer storms: the caller's finalizers run in the middle of an operation of ours.

On 3.11 the cyclic collector can start at the allocation of any container, inside native code as
well, and a collection runs the finalizers of the caller's garbage right there: a `__del__` of an
object in a reference cycle, a `weakref.finalize` callback. Such a finalizer may act on the very
object whose operation is running: replace its members, run its `__init__` again, call its
mutators. An operation that kept a borrowed pointer across that point then uses freed memory.

A storm runs one operation of one object in a child process (freed memory poisoned, so such a use
ends the child) under `gc.set_threshold(1, 1, 1)`, with cyclic garbage always pending whose
finalizer fires at every collection. For each action, the operation first runs once to count the
collections it goes through; then it runs again on a fresh object for each of up to `most`
positions spread over that count, with the action fired at exactly that collection, so the
action lands early, midway and late in the call. A collection starts at every second container
allocation, so all of this is done twice, the second time with the count one allocation further
on, and every allocation of the call is a place where the action lands. The operation may raise what a plain Python class
doing the same steps would raise; it must never end the process or hang.

Child setup code defines:
    make()      a fresh object (made before the storm is armed)
    OPS         {name: op(obj)}
    ACTIONS     {name: action(obj)}
and may define
    CHECK(obj)  run once each run is over (the storm disarmed): a list of texts, each a fault
                found in what the object and its files hold ([] when they are sound)
and may use `fresh_root()`, a fresh scratch folder per call.
"""
import json

import isolated

_CHILD = r'''
import gc, os, shutil, sys, tempfile

_scratch = tempfile.mkdtemp()
_runs = [0]

def fresh_root():
    _runs[0] += 1
    path = os.path.join(_scratch, str(_runs[0]))
    os.mkdir(path)
    return path

class _State:
    armed = False
    count = 0
    target = -1
    action = None
    obj = None
    failures = []

def _quiet(unraisable):  # an action that fails inside a finalizer is the caller's own affair
    _State.failures.append(repr(unraisable.exc_value))

sys.unraisablehook = _quiet

class _Bomb:
    __slots__ = ("me", "__weakref__")
    def __init__(self):
        self.me = self
    def __del__(self):
        if not _State.armed:
            return
        _State.count += 1
        if _State.count == _State.target:
            _State.action(_State.obj)
        _Bomb()  # garbage again at once: it goes with the next collection

def _run(op, obj, action, target, phase):
    _State.obj, _State.action, _State.target, _State.count = obj, action, target, 0
    saved = gc.get_threshold()
    gc.collect()
    _State.armed = True
    _Bomb()
    pad = [] if phase else None  # the other half of the allocations starts a collection
    gc.set_threshold(1, 1, 1)
    raised = None
    try:
        op(obj)
    except Exception as error:
        raised = error
    finally:
        gc.set_threshold(*saved)
        _State.armed = False
        _State.obj = _State.action = None
        del pad
        gc.collect()
    return _State.count, raised

def _checked(obj, where, faults):
    check = globals().get("CHECK")
    if check is None:
        return
    try:
        found = check(obj)
    except Exception as error:  # a check that cannot read the object back is a fault as well
        found = [f"check raised {type(error).__name__}: {error}"]
    for fault in found:
        faults.setdefault(fault, []).append(where)

def _storm(op_name, most):
    op = OPS[op_name]
    outcomes = {}
    for action_name, action in ACTIONS.items():
        errors = set()
        faults = {}
        runs = 0
        for phase in (0, 1):
            obj = make()
            seen, _ = _run(op, obj, action, -1, phase)
            _checked(obj, f"unfired (phase {phase})", faults)
            if seen <= most:
                targets = list(range(1, seen + 1))
            else:
                targets = sorted({1 + (seen - 1) * k // (most - 1) for k in range(most)})
            for target in targets:
                print(f"{action_name} at collection {target} of {seen} (phase {phase})", flush=True)
                obj = make()
                _, raised = _run(op, obj, action, target, phase)
                runs += 1
                if raised is not None:
                    errors.add(type(raised).__name__)
                _checked(obj, f"{target} of {seen} (phase {phase})", faults)
        outcomes[action_name] = {"runs": runs, "errors": sorted(errors), "faults": faults}
    shutil.rmtree(_scratch, ignore_errors=True)
    import json
    print(json.dumps(outcomes), flush=True)
'''


def storm(setup, op_name, *, most=40, timeout=240):
    """Runs the storm of OPS[op_name] over every action of `setup` in a child; answers, per action,
    {"runs": runs, "errors": [exception kinds the operation raised],
     "faults": {fault CHECK found: [the collections it was fired at]}}. Fails
    the test when the child ends by a signal, exits with an error or hangs."""
    code = _CHILD + "\n" + setup + f"\n_storm({op_name!r}, {most})\n"
    done = isolated.run_python(code, debug_malloc=not isolated.UNDER_SANITIZER, timeout=timeout)
    lines = done.stdout.strip().splitlines()
    assert done.returncode == 0, (
        f"{op_name}: exit {done.returncode} after {lines[-1:]}; stderr: {done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])

