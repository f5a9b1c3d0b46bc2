"""Importing the package shares pybind11's common base type with every other extension module of
the process built with a compatible pybind11, and the package's guard on that base goes in all or
nothing, whatever the classes made on it do.

Another library's module (tests/native/foreign.cc: a class with a constructor, one that pickles, an
enumeration) is loaded first, and a Python subclass of its pickling class defines a
`__subclasses__` of its own, as some plugin registries do: one that answers a tuple, a list of
non-types, or raises. Then one of the package's modules is imported, in a child process for each
case and module. The import must work with the guard in place on every class (or raise ImportError
and leave everything as it was, and then work on a second try); the other library's classes must
construct, copy and pickle as before, and the base type refuse to make instances instead of ending
the process."""
import json
from concurrent.futures import ThreadPoolExecutor

import pytest

from isolated import run_python, verdict
from package_modules import MODULES


# The registry's own __subclasses__, per case.
REGISTRIES = {
    "answers a tuple": "return (Child, 'plugin')",
    "answers a list of non-types": "return ['plugin', 42]",
    "raises": "raise RuntimeError('the registry is not ready')",
    # The registry is deleted after the first import; then the module and every other one are
    # imported (again, for one whose first import failed).
    "raises, deleted before a second import": "raise RuntimeError('the registry is not ready')",
}

CHILD = """
import contextlib, copy, gc, importlib, io, json, pickle, sys

case, name, others = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
out = sys.stdout
from tollmark_mcp._testing import _foreign as f

class Registry(f.Label):
    @classmethod
    def __subclasses__(cls):
        {registry}

class Child(Registry):
    pass

def foreign_problems():
    # What the other library's classes answer with or without the guard: constructing, copying,
    # pickling at protocols 2 to 5 (0 and 1 reach the base type itself, which is the guard's).
    problems = []
    def check(label, ok):
        try:
            if not ok():
                problems.append(label + ": wrong answer")
        except Exception as e:
            problems.append(f"{{label}}: {{type(e).__name__}}: {{e}}")
    check("Point(3)", lambda: f.Point(3).x == 3)
    for cls in [f.Label] + [globals()[n] for n in ("Registry", "Child") if n in globals()]:
        made = cls("caf\\u00e9")
        check(cls.__name__ + " copy", lambda: copy.copy(made).text == copy.deepcopy(made).text == made.text)
        check(cls.__name__ + " pickle", lambda: all(pickle.loads(pickle.dumps(made, p)).text == made.text
                                                    for p in range(2, 6)))
        check(cls.__name__ + " __new__", lambda: type(cls.__new__(cls)) is cls)
    colour = f.Colour.green
    check("Colour copy", lambda: copy.copy(colour) == copy.deepcopy(colour) == colour)
    check("Colour pickle", lambda: all(pickle.loads(pickle.dumps(colour, p)) == colour for p in range(2, 6)))
    check("Colour(1)", lambda: f.Colour(1) == f.Colour.red)
    return problems

def guard_problems():
    # The guard is in place on the base type and every class made on it: the base refuses to make
    # instances (protocol 0 of a pickling class included), and every class made on it agrees with
    # the base on its constructor function (the host's __new__ says "is not safe" otherwise).
    base = f.Point.__mro__[-2]
    problems = []
    for call in (lambda: base(), lambda: pickle.dumps(f.Label("x"), 0)):
        try:
            call()
            problems.append("the base type made an instance")
        except TypeError as e:
            if "cannot create" not in str(e):
                problems.append(f"the base type: {{e}}")
    todo, seen = [base], set()
    while todo:
        cls = todo.pop()
        if cls in seen:
            continue
        seen.add(cls)
        todo.extend(type.__subclasses__(cls))
        if cls is not base and "__new__" not in vars(cls):
            try:
                base.__new__(cls)
            except TypeError as e:
                if "is not safe" in str(e):
                    problems.append(f"{{cls.__qualname__}}: {{e}}")
    return problems

def load(module):
    try:
        with contextlib.redirect_stdout(io.StringIO()):  # two of the programs print when loaded
            importlib.import_module(module)
        return "loaded"
    except Exception as e:
        return f"{{type(e).__name__}}: {{e}}"

answer = {{"before": foreign_problems()}}
answer["import"] = load(name)
retry = []
if answer["import"] != "loaded":
    answer["after a failed import"] = foreign_problems()
    retry = [name]
if case.startswith("raises, deleted"):
    del Registry, Child
    gc.collect()
    retry = [name] + others
answer["second import"] = [load(m) for m in retry]
answer["after"] = foreign_problems()
answer["guard"] = guard_problems()
out.write("ANSWER " + json.dumps(answer) + "\\n")
"""


def run_case(case, module, folder):
    folder.mkdir()
    others = ",".join(m for m in MODULES if m != module)
    done = run_python(CHILD.format(registry=REGISTRIES[case]), argv=[case, module, others], cwd=folder,
                      env={"REMOTE_EMBEDDING_URL": "https://127.0.0.1:9/x"}, timeout=120)
    return json.loads(verdict(done)[len("ANSWER "):])


@pytest.mark.parametrize("case", REGISTRIES)
def test_the_guard_goes_in_whole_whatever_a_class_on_the_base_answers(case, tmp_path):
    with ThreadPoolExecutor(max_workers=4) as pool:
        answers = dict(zip(MODULES, pool.map(lambda i: run_case(case, MODULES[i], tmp_path / f"m{i}"),
                                             range(len(MODULES)))))
    wrong = {}
    for module, answer in answers.items():
        if answer["before"]:  # the other library itself, before any module of ours
            wrong[module] = answer
        elif answer["import"] != "loaded" and (not answer["import"].startswith("ImportError: ")
                                                or answer["after a failed import"]):
            wrong[module] = answer
        elif set(answer["second import"]) - {"loaded"} or answer["after"] or answer["guard"]:
            wrong[module] = answer
    assert not wrong, json.dumps(wrong, indent=1)
