"""Every native class answers the plain Python statements a plain class answers, or raises an
ordinary exception; none kills the interpreter.

For each class and each way of making an instance (`cls.__new__(cls)` alone, a Python subclass
whose __init__ never runs the base's, and the class called properly) a child process runs a table
of statements on one instance: repr, ==, hash, copies, pickles at every protocol, reductions, junk
states, the class replaced by every other native class, every member with junk arguments, the
common pybind11 base called, __init__ run again. The child names each statement before running it,
so a child that dies names the statement that killed it; the run then goes on in a new child from
the statement after it, and the test reports every statement that killed one.

What each statement must answer:
- records (six value classes) made properly copy, deep-copy and pickle at every protocol to an
  equal record, and reduce to (callable, args, state) at every protocol; the other classes refuse
  every copy and pickle with the host's own text, "cannot pickle '<class>' object";
- an instance whose __init__ never ran raises AttributeError or a TypeError saying it was not
  initialised for its fields, comparisons and copies and a record's methods (a service's method
  that needs no instance may answer), and works once __init__ runs;
- __class__ assignment to another native class, directly or through a record's state, or to a
  class made on pybind11's common base type, is refused as the host refuses another layout, and
  leaves the instance as it was; to its own subclass that adds no slots, and back, it works;
- __init__ run again re-initialises records and the outline, facade and DAG classes as it would a
  plain class (the instance's own attributes stay), and the others refuse it ("cannot run again")
  and keep working; bad arguments raise and change nothing;
- the common base type cannot be called, and junk states raise."""
import json
import re
import signal

import pytest

from isolated import run_python
from plain_statements_cases import (CHILD, CLASSES, COMPARED, DEAD_URL, RECORDS, REINITIALISED, STATEMENT_SECONDS,
                                    WAYS)

# The child asks only a loopback address where nothing listens, and finds no key.
CHILD_ENV = {"REMOTE_EMBEDDING_URL": DEAD_URL, "EMBEDDING_API_URL": None, "TOLLMARK_API_URL": None,
             "EMBEDDING_API_KEY": None, "TOLLMARK_API_KEY": None, "HF_TOKEN": None,
             "REMOTE_EMBEDDING_DIMENSION": None}
# A run whose children keep dying stops after this many deaths (each names its statement).
MAX_DEATHS = 60

UNINITIALISED = re.compile(r"not initialised")
LAYOUT = re.compile(r"__class__ assignment: .* object layout differs from ")
# The host names the type by its tp_name, which for this one is the bare name.
BASE_REFUSAL = r"^cannot create 'pybind11_object' instances$"
# Kinds that say native code went wrong, never what a plain class's method raises.
NATIVE_FAULTS = ("MemoryError", "SystemError", "RuntimeError")


def describe_way(name, way):
    return {"new": f"{name}.__new__({name})", "subclass": f"Sub{name}.__new__(Sub{name}) (its __init__ never "
            f"runs {name}'s)", "proper": f"{name}(<arguments>)"}[way]


def run_statements(name, way, folder, max_deaths=MAX_DEATHS):
    """Runs the statements of (name, way) in children, a new one after each death, and answers
    (statements, outcomes, deaths, failures): the start line and the outcome of each statement by
    number, each death as (number, label, how), and what else went wrong."""
    statements, outcomes, deaths, failures = {}, {}, [], []
    start = 0
    while True:
        done = run_python(CHILD, argv=(name, way, start), cwd=folder, env=CHILD_ENV, timeout=60)
        lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
        for line in lines:
            if "kind" in line:
                statements[line["i"]] = line
            elif "i" in line:
                outcomes[line["i"]] = line
        finished = any(line.get("done") for line in lines)
        if done.returncode == 0 and finished:
            return statements, outcomes, deaths, failures
        if done.returncode < 0:
            how = f"killed by {signal.Signals(-done.returncode).name}"
        elif "Timeout (" in done.stderr:
            how = f"still running after {STATEMENT_SECONDS} s"
        else:
            how = f"exit {done.returncode}"
        tail = " | ".join(line.strip() for line in done.stderr.strip().splitlines()[-2:])
        started = [i for i in statements if i >= start and i not in outcomes]
        if not started:
            failures.append(f"the child stopped before its first statement ({how}): {done.stderr[-1500:]}")
            return statements, outcomes, deaths, failures
        last = max(started)
        deaths.append((last, statements[last]["label"], f"{how}; stderr: {tail[-300:]}"))
        if statements[last]["kind"] == "setup" or len(deaths) >= max_deaths:
            failures.append(f"statements after {last} not run")
            return statements, outcomes, deaths, failures
        start = last + 1


# ---- what each statement must answer -------------------------------------------------------------

def raised(out, kind=None, text=None, pattern=None):
    """A problem text unless `out` raised (the exception `kind`, with exactly `text` or matching
    `pattern`), or None."""
    if "raised" not in out:
        return "returned" + (f" {out['value']!r}" if out.get("value") else "") + ", want an exception"
    if kind and out["raised"] != kind:
        return "raised the wrong kind"
    if text is not None and out["text"] != text:
        return f"wrong text, want {text!r}"
    if pattern is not None and not re.search(pattern, out["text"]):
        return f"text does not match {pattern!r}"
    return None


def returned(out, value=None):
    if "ok" not in out:
        return "want a return"
    if value is not None and out.get("value") != value:
        return f"answered {out.get('value')!r}, want {value!r}"
    return None


def uninitialised(out):
    """Raised as a plain class's instance without its __init__ would: AttributeError, or the
    TypeError that says so."""
    if "raised" in out and out["raised"] == "AttributeError":
        return None
    return raised(out, "TypeError", pattern=UNINITIALISED) and "raised neither AttributeError nor a TypeError " \
                                                               "saying it is not initialised"


def either(*problems):
    return None if any(p is None for p in problems) else problems[0]


class Case:
    """One statement of one run, as the expectations below see it."""

    def __init__(self, name, way, statement):
        self.name, self.way, self.statement = name, way, statement
        self.record, self.proper = name in RECORDS, way == "proper"
        # The name the host gives the instance's class in "cannot pickle '...' object".
        self.type_name = f"Sub{name}" if way == "subclass" else f"{CLASSES[name]}.{name}"


def pickling(case, out):
    """copy, deepcopy, pickle.dumps, __reduce__() and __reduce_ex__(n)."""
    if not case.record:
        refusal = raised(out, "TypeError", text=f"cannot pickle '{case.type_name}' object")
        return refusal if case.proper else either(refusal, uninitialised(out))
    if not case.proper:
        return uninitialised(out)
    if case.statement["kind"] == "copy":
        return returned(out, "equal")
    if case.statement["kind"] == "reduce":
        return returned(out) or (None if re.fullmatch(r"3\|.+\|tuple", out.get("value") or "")
                                 else f"answered {out.get('value')!r}, not (callable, args, state)")
    return returned(out)


def comparison(case, out):
    if case.proper:
        return returned(out, "True" if case.statement["kind"] == "eq_self" else "False")
    compares_fields = case.name in COMPARED and case.statement["kind"] != "eq_other"
    return uninitialised(out) if compares_fields else None


def method_call(case, out):
    if case.proper:
        return None
    if case.record:  # every method of a record reads its fields
        return None if either(uninitialised(out), raised(out, "TypeError")) is None else \
            "raised neither AttributeError nor TypeError"
    # A service's method may not need the instance (a plain class's would then work too).
    return "a native fault" if out.get("raised") in NATIVE_FAULTS else None


def init_again(case, out):
    if case.name in REINITIALISED:
        return returned(out) if case.statement["args"] == "second" else either(returned(out), raised(out, "TypeError"))
    if case.statement["args"] == "second":
        return raised(out, "TypeError", pattern="cannot run again")
    return raised(out, "TypeError")  # no arguments: refused, or an argument error first


# statement kind: what is wrong with its outcome (a Case and the outcome), or None
EXPECTED = {
    "setup": lambda case, out: returned(out),
    "sub_call": lambda case, out: raised(out, "TypeError",
                                         pattern=r"__init__\(\) must be called when overriding __init__"),
    "repr": lambda case, out: returned(out) if case.proper else None,
    "str": lambda case, out: returned(out) if case.proper else None,
    "dir": lambda case, out: returned(out) if case.proper else None,
    "hash": lambda case, out: either(returned(out), raised(out, "TypeError", pattern="^unhashable type"))
    if case.proper else None,
    "eq_self": comparison,
    "ne_self": comparison,
    "eq_other": comparison,
    "copy": pickling,
    "pickle": pickling,
    "reduce": pickling,
    "unpickle": lambda case, out: None if out.get("value") == "skipped" or not (case.record and case.proper)
    else returned(out, "equal"),
    "copyreg": lambda case, out: None if case.record else raised(out, "TypeError"),
    "base": lambda case, out: raised(out, "TypeError", pattern=BASE_REFUSAL),
    "setstate": lambda case, out: raised(out, "TypeError") if case.record else raised(out),
    "unchanged": lambda case, out: returned(out),
    "class_assign": lambda case, out: raised(out, "TypeError", pattern=LAYOUT),
    "class_use": lambda case, out: None,
    "class_kept": lambda case, out: returned(out),
    "works": lambda case, out: returned(out),
    "class_own": lambda case, out: returned(out),
    "property": lambda case, out: returned(out) if case.proper else uninitialised(out),
    "class_attr": lambda case, out: None,
    "static": lambda case, out: None,
    "method": method_call,
    "setattr": lambda case, out: returned(out),
    "init_again": init_again,
    "init_bad": lambda case, out: raised(out, "TypeError"),
    "init_first": lambda case, out: returned(out),
    "init_effect": lambda case, out: returned(out),
}


def expectation(name, way, statement, out):
    """What is wrong with the outcome `out` of `statement`, or None."""
    if "base" in out:
        return f"raised {out['base']}, which is not an ordinary Exception"
    return EXPECTED[statement["kind"]](Case(name, way, statement), out)


def reductions_agree(statements, outcomes):
    """A record's reductions at every protocol, and __reduce__(), are the same kind of tuple."""
    shapes = {statements[i]["label"]: outcomes[i].get("value") for i in statements
              if statements[i]["kind"] == "reduce" and i in outcomes and "ok" in outcomes[i]}
    if len(set(shapes.values())) > 1:
        return [f"the reductions differ: {shapes}"]
    return []


def outcome_text(out):
    if "raised" in out or "base" in out:
        return f"{out.get('raised') or out.get('base')}: {out['text'][:200]}"
    return "ok" + (f" {out['value']!r}" if out.get("value") else "")


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("name", CLASSES)
def test_plain_statements_answer_as_on_a_plain_class(name, way, tmp_path):
    statements, outcomes, deaths, failures = run_statements(name, way, tmp_path)
    problems = [f"statement {i} `{label}` {how}" for i, label, how in deaths]
    problems += failures
    for i, statement in sorted(statements.items()):
        if i not in outcomes:
            continue  # a death, reported above
        problem = expectation(name, way, statement, outcomes[i])
        if problem:
            problems.append(f"statement {i} `{statement['label']}`: {outcome_text(outcomes[i])} -- {problem}")
    if name in RECORDS and way == "proper":
        problems += reductions_agree(statements, outcomes)
    if problems:
        shown = "\n  ".join(problems[:150]) + (f"\n  ... and {len(problems) - 150} more" if len(problems) > 150 else "")
        pytest.fail(f"{name} made by {describe_way(name, way)}: {len(problems)} wrong answers\n  {shown}",
                    pytrace=False)
