"""Allocation failures stepped through whole operations, in child processes.

The table of operations is the finalizer storms' (each storm test module's setup texts: `make()`,
`OPS`, and `CHECK(obj)` where the storm has one). For one operation and one mode a child makes a
fresh object for each step k (no failure injected), then injects with CPython's
`_testcapi.set_nomemory` and runs the operation:

    mode "one":  only allocation k fails           set_nomemory(k, k + 1)
    mode "from": every allocation from k on fails  set_nomemory(k, 0)

(allocations counted from 0 at the injection, in all three allocator domains). The hooks are
removed as the first thing after the operation, with nothing of the harness's own allocated in
between except a probe that tells whether allocation k was reached at all: in mode "one" up to
k + 2 allocations, one of which fails when the operation stopped short of k; in mode "from" one
allocation, which fails when k was reached (or when it is allocation k itself: an operation that
makes exactly k allocations is stepped once more). An operation that ends before allocation k ends
the sweep of that operation. Then the child records the kind of error the operation raised,
runs CHECK(obj) (the object and its files must be sound), and runs the operation once more
without failure: it must answer as it does on a fresh object (raising only what the operation
raises anyway). Unraisable exceptions during the step (sys.unraisablehook, and any "Exception
ignored" text on standard error) are faults as well. One JSON line per step goes to standard
output, flushed.

The parent runs children with a timeout per step. A child that ends by a signal is a crash at the
step it was on (its faulthandler traceback is kept), one that stops answering is a hang (it is
killed); either way a new child goes on from the next step.

Kinds of error: MemoryError is right, and so is a kind the operation raises without any failure
injected (a ValueError "nothing to commit"). SystemError, RuntimeError, NameError and any kind whose
message speaks of allocating are wrong (unless ALLOWED says why the host raises the same); any other
kind is listed as "other", to be looked at.

Crashes are placed by their faulthandler traceback: the innermost Python frame of the crashing
thread is "op" when it is the operation's own code in the setup (so the crash is inside a native
call it made: a method of the package, or a builtin), "package" when it is a Python file of the
package, "harness" for this file and "host" for any other file (the host's own Python code, which
may have been called back from the package). A crash is told by its native frames: those of a
sanitizer's report when the child runs under one, else (`native=True`, gdb present) those of the
step run once more under gdb. It is ours only when its innermost frames are ours (native_frames:
the crash site lies in a tollmark_mcp shared object), on every interpreter. Which crashes fail
the pass: counts_against_us().

The operation's own Python code (the setup's, the test helpers') runs inside the stepped call, so
it must be code the interpreter survives with any allocation failing: it makes no function or
class there (a lambda, a nested def, a generator expression, a class statement): 3.12 and 3.13 go
on after allocations they do not check while they make one (3.11 checks them; its comprehensions,
functions of their own, are left alone). The run before the steps watches the lines of that code
that it runs (own_code_faults) and reports what they make as the harness's own fault.

A check that knows the call's intent (the storms' ledgers) is wrapped so that a call that failed
may show its whole change or none of it (EITHER_LEDGER and the two below it)."""
import dis
import faulthandler
import gc
import importlib.util
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import native_frames as frames_of

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)
HOST = os.path.join(ROOT, "host")

MODES = ("one", "from")
NATIVE_DEPTH = 8

# Kinds other than MemoryError that pass with the message they carry: (kind, text in the message,
# why the host raises the same).
ALLOWED = [
    ("TypeError", "expected str, bytes or os.PathLike object, not",
     "os.fspath: the host's look-up of __fspath__ answers a failed allocation with this TypeError"),
    ("PicklingError", "import of module",
     "pickle: the host's pickler answers a failed import of the class's module with PicklingError"),
    ("RuntimeError", "can't allocate read lock",
     "io: the host's buffered file answers its failed lock allocation with this RuntimeError"),
    ("SystemError", "<_json.Scanner object at",
     "json: from 3.13 the host's C scanner can return a value with a failed allocation's error still set; "
     "the host's own check then raises this SystemError, as it does for a plain class's json.load"),
    ("RuntimeError", "can't start new thread",
     "_thread: the host answers a failed allocation of a new thread's start record with this RuntimeError, "
     "as a plain thread pool's start of a worker raises it"),
]

WRONG_KINDS = {"SystemError", "RuntimeError", "NameError"}


# -- the table of operations ----------------------------------------------------------------------

# A storm's CHECK holds the object to what the operation's call did once it answered. Under an
# injected failure the call may fail instead, and then the object may show the call's change or
# none of it, never a part of it. Before each check the child sets RAISED (the kind the call raised,
# or None) and OP (its name) in the setup's namespace, and these wrappers accept either state.

# A vector vault watched by tests/vector_ledger.py: a call that stored or removed nothing in the
# ledger (it failed, or answered that it failed) may still have made its change; the change is the
# one the same call makes on a fresh vault. And a call whose answer does not say that its change was
# made may have made none: a delete that answered False (its load or save failed, reported as a plain
# class reports it), and the calls whose failed save is only reported (a log record, a diagnostic
# line) while they answer None as on success (UNTOLD), as a plain class of the same steps does.
EITHER_LEDGER = r'''
_ledger_check = CHECK
UNTOLD = {"add_vector_raw", "_save_vectors"}

def _maybe_undone(event):
    by_op, _, kind, payload = event
    return by_op and (OP in UNTOLD or kind == "del" and not payload[1])

def CHECK(watched):
    faults = _ledger_check(watched)
    if faults and any(_maybe_undone(event) for event in watched.events):
        kept = watched.events
        watched.events = [event for event in kept if not _maybe_undone(event)]
        try:
            undone = _ledger_check(watched)
        finally:
            watched.events = kept
        faults = [fault for fault in faults if fault in undone]
    if not faults or RAISED is None and any(event[0] for event in watched.events):
        return faults
    ghost = make()
    OPS[OP](ghost)
    change = [event for event in ghost.events if event[0]]
    watched.events.extend(change)
    try:
        done = _ledger_check(watched)
    finally:
        del watched.events[len(watched.events) - len(change):]
    return [fault for fault in faults if fault in done]
'''

# The context store's storm: a call that raised is held to the files as if it had not run as well.
EITHER_CONTEXTS = r'''
_storm_check = CHECK

def CHECK(store):
    faults = _storm_check(store)
    if not faults or RAISED is None:
        return faults
    op, store._op = store._op, None
    try:
        untouched = _storm_check(store)
    finally:
        store._op = op
    return [fault for fault in faults if fault in untouched]
'''

# The DAG's ledger: a reset that raised may have dropped what was staged.
EITHER_DAG = r'''
_storm_check = CHECK

def CHECK(case):
    faults = _storm_check(case)
    if not faults or RAISED is None or OP != "reset":
        return faults
    kept = set(case.dropped)
    case.dropped.update(case.acknowledged)
    try:
        dropped = _storm_check(case)
    finally:
        case.dropped = kept
    return [fault for fault in faults if fault in dropped]
'''

# Light checks for the stores whose storm has none, run after the step like a storm's CHECK.
DAG_CHECK = r'''
from plain_dag import dag_faults as _dag_faults

def CHECK(dag):
    # Every commit's tree and stats, every ref names a stored commit, a reopened DAG sees the same.
    return _dag_faults(dag, [], set(), MemoryDAG)
'''

FACADE_CHECK = r'''
import json as _json, os as _os

def _read(path, absent):
    try:
        with open(path, encoding="utf-8") as text:
            return _json.load(text)
    except FileNotFoundError:
        return absent

def CHECK(facade):
    # The context store's records and symbol index agree with its files, and with a store reopened
    # on the same folder.
    faults = []
    store = facade.store
    root = str(store.root_path)
    contexts = _read(_os.path.join(root, "agents", "a", "file_contexts.json"), [])
    index = _read(_os.path.join(root, "index", "global_index.json"), {})
    if store._load_agent_data("a", "file_contexts") != contexts:
        faults.append("the file contexts the store loads differ from file_contexts.json")
    if list(store._global_index.items()) != list(index.items()):
        faults.append("the symbol index in memory differs from global_index.json")
    again = CodingContextStore(root)
    if list(again._global_index.items()) != list(index.items()):
        faults.append("a reopened store loads another index than global_index.json holds")
    if again._load_agent_data("a", "file_contexts") != contexts:
        faults.append("a reopened store loads other file contexts than file_contexts.json holds")
    return faults
'''


class Setup:
    """One table of operations: the setup text of a storm, run in the child with `fresh_root()`."""

    def __init__(self, module, name, text, paths, check=None, note=None):
        self.module = module  # the package module it exercises, as the table names it
        self.name = name
        self.text = text + (check or "")
        self.paths = paths  # folders the child needs on its module path
        self.note = note  # what is not checked, when nothing is
        self.has_check = "def CHECK(" in self.text

    @property
    def label(self):
        return f"{self.module}/{self.name}"


def _load(relative):
    path = os.path.join(TESTS, relative)
    folder = os.path.dirname(path)
    for extra in (TESTS, folder):
        if extra not in sys.path:
            sys.path.append(extra)
    name = "_alloc_" + os.path.splitext(os.path.basename(path))[0]
    module = sys.modules.get(name)
    if module is None:
        found = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        sys.modules[name] = module
    return module, [TESTS, folder]


NO_FILES = "no CHECK: the object holds no files, and a check would be a plain class written alongside"

# (module, setup name, storm test file, how to take the setup text from it, extra check, note)
STORMS = [
    ("blobvault", "dag", "memory/objects/test_dag_finalizer_storm.py", lambda m, url: m.SETUP, DAG_CHECK, None),
    ("blobvault", "records", "memory/objects/test_dag_finalizer_storm.py", lambda m, url: m.RECORDS_SETUP, None,
     "no CHECK: the store's record files are read back by the operations themselves"),
    ("blobvault", "dag data", "memory/objects/test_dag_finalizer_storm.py",
     lambda m, url: m.DATA_SETUP.format(kind="MemoryDAG"), EITHER_DAG, None),
    ("ctxcache", "store", "coding/contexts/test_ctxcache_finalizer_storm.py", lambda m, url: m.SETUP,
     EITHER_CONTEXTS, None),
    ("ctxvault", "vault", "coding/vault/test_ctxvault_finalizer_storm.py", lambda m, url: m.SETUP, EITHER_LEDGER,
     None),
    ("embedvault", "vault", "memory/vectors/test_embedvault_finalizer_storm.py", lambda m, url: m.SETUP,
     EITHER_LEDGER, None),
    ("ctxseeker", "retriever", "coding/retriever/test_seeker_finalizer_storm.py", lambda m, url: m.SETUP, None,
     "no CHECK: a search writes nothing"),
    ("ctxfacade", "facade", "coding/facade/test_facade_finalizer_storm.py", lambda m, url: m.SETUP, FACADE_CHECK,
     None),
    ("codeoutline", "builder", "coding/outline/test_outline_finalizer_storm.py", lambda m, url: m.BUILDER, None,
     NO_FILES),
    ("codeoutline", "index", "coding/outline/test_outline_finalizer_storm.py", lambda m, url: m.INDEX, None,
     NO_FILES),
    ("codeoutline", "flow", "coding/outline/test_outline_finalizer_storm.py", lambda m, url: m.FLOW, None, NO_FILES),
    ("codeoutline", "records", "coding/outline/test_outline_finalizer_storm.py", lambda m, url: m.RECORDS, None,
     NO_FILES),
    ("foldermap", "view", "memory/folders/test_foldermap_finalizer_storm.py", lambda m, url: m.SETUP, None,
     "no CHECK: the view's store is the caller's stand-in"),
    ("embedding", "client", "memory/embedding/test_client_finalizer_storm.py",
     lambda m, url: m.CLIENT_SETUP.format(url=url), None,
     "no CHECK: the cache file is not compared with a reopened client"),
    ("embedding", "vector", "memory/embedding/test_client_finalizer_storm.py", lambda m, url: m.VECTOR_SETUP, None,
     NO_FILES),
]

MODULES = sorted({entry[0] for entry in STORMS})


def setups(modules=None, service_url=None):
    """The setups of the given package modules (all by default). The embedding client's needs the
    loopback service's REST address (`service_url`); without one it is left out."""
    found = []
    for module, name, relative, take, check, note in STORMS:
        if modules and module not in modules:
            continue
        if module == "embedding" and name == "client" and service_url is None:
            continue
        loaded, paths = _load(relative)
        found.append(Setup(module, name, take(loaded, service_url), paths, check, note))
    return found


class Service:
    """The loopback embedding service for the client's setup, and the environment its children need
    (they trust its CA through SSL_CERT_FILE)."""

    def __enter__(self):
        if HOST not in sys.path:
            sys.path.append(HOST)  # after the package under test, which host/ also holds
        from embedding_service import EmbeddingService

        self._folder = tempfile.mkdtemp(prefix="alloc-ca-")
        self._service = EmbeddingService(dimension=8).start()
        self.url = self._service.rest_url
        self.env = {"SSL_CERT_FILE": self._service.ca_pem(os.path.join(self._folder, "ca.pem"))}
        return self

    def __exit__(self, *exc):
        self._service.stop()
        shutil.rmtree(self._folder, ignore_errors=True)


# -- the child ------------------------------------------------------------------------------------

def _child(plan_path):
    with open(plan_path, encoding="utf-8") as f:
        plan = json.load(f)
    faulthandler.enable(all_threads=True)
    import types
    import _testcapi

    scratch = plan["scratch"]
    roots = []

    def fresh_root():
        path = os.path.join(scratch, str(len(roots) + 1))
        os.mkdir(path)
        roots.append(path)
        return path

    unraisable = []

    def hook(seen):
        unraisable.append((seen.exc_type, seen.exc_value, seen.err_msg, seen.object))

    sys.unraisablehook = hook
    module = types.ModuleType("alloc_setup")
    module.fresh_root = fresh_root
    sys.modules["alloc_setup"] = module
    exec(compile(plan["setup"], "<setup>", "exec"), module.__dict__)
    if plan.get("list"):
        print(json.dumps({"ops": list(module.OPS), "check": callable(module.__dict__.get("CHECK"))}), flush=True)
        return
    op_name = plan["op"]
    op = module.OPS[op_name]
    make = module.make
    check = module.__dict__.get("CHECK")
    mode = plan["mode"]

    def kind_of(call, obj):
        try:
            call(obj)
        except Exception as error:
            return type(error).__name__, _text(error)
        return None, None

    def checked(obj, raised=None):
        if check is None:
            return []
        module.RAISED, module.OP = raised, op_name
        try:
            return [str(fault) for fault in check(obj)]
        except Exception as error:
            return [f"check raised {type(error).__name__}: {_text(error)}"]

    # Once without failure: the kinds the operation raises anyway (on a fresh object and on the
    # next call), and what the check finds anyway. This also warms the caches the steps share.
    kept = len(roots)
    obj = make()
    first, own_code = own_code_faults(kind_of, op, obj)
    natural = {first, kind_of(op, obj)[0]} - {None}
    baseline = set(checked(obj))
    del obj
    print(json.dumps({"ready": True, "natural": sorted(natural), "baseline": sorted(baseline), "own_code": own_code}),
          flush=True)

    remove = _testcapi.remove_mem_hooks
    nomemory = _testcapi.set_nomemory
    for step in plan["steps"]:
        obj = make()
        del unraisable[:]
        spare = [None] * (step + 2)
        stop = step + 1 if mode == "one" else 0
        gc.collect()
        sys.stderr.write(f"@@alloc-step {step}\n")
        sys.stderr.flush()
        raised = None
        nomemory(step, stop)
        try:
            op(obj)
        except Exception as error:
            raised = error
        if stop:
            # Allocation `step` was reached unless one of these is it.
            reached = True
            try:
                for _ in spare:
                    object()
            except MemoryError:
                reached = False
        else:
            # Every allocation fails from `step` on: this one fails when the operation reached it.
            reached = False
            try:
                object()
            except MemoryError:
                reached = True
        remove()
        kind = message = None
        if raised is not None:
            kind, message = type(raised).__name__, _text(raised)
        raised = None
        faults = [fault for fault in checked(obj, kind) if fault not in baseline]
        next_kind, next_message = kind_of(op, obj)
        if next_kind is not None and next_kind not in natural:
            faults.append(f"the next call raised {next_kind}: {next_message}")
        for exc_type, value, said, where in unraisable:
            faults.append(f"unraisable {getattr(exc_type, '__name__', exc_type)} "
                          f"({said or 'Exception ignored in'}: {_text(where)}): {_text(value)}")
        del unraisable[:]
        obj = None
        gc.collect()
        for root in roots[kept:]:
            shutil.rmtree(root, ignore_errors=True)
        del roots[kept:]
        sys.stderr.write(f"@@alloc-done {step}\n")
        sys.stderr.flush()
        print(json.dumps({"step": step, "kind": kind, "message": message, "reached": reached,
                          "faults": faults}), flush=True)
        if not reached:
            break


# What the interpreter cannot survive making with an allocation failing (see the docstring), by the
# line that makes it. A 3.11 comprehension is a function the interpreter does survive making (and
# from 3.12 on it makes none).
_COMPREHENSIONS = {"<listcomp>", "<dictcomp>", "<setcomp>"}
_made_on = {}


def _making(code):
    found = _made_on.get(code)
    if found is None:
        found, last = {}, None
        for instruction in dis.get_instructions(code):
            what = None
            if instruction.opname == "LOAD_BUILD_CLASS":
                what = "a class"
            elif instruction.opname == "MAKE_FUNCTION":
                name = last.co_name if hasattr(last, "co_name") else "?"
                if name not in _COMPREHENSIONS:
                    what = f"a function ({name})"
            if instruction.opname == "LOAD_CONST":
                last = instruction.argval
            line = instruction.positions.lineno if instruction.positions else None
            if what and line is not None and what not in found.setdefault(line, []):
                found[line].append(what)
        _made_on[code] = found
    return found


def _own(code):
    """Whether code is the test's own: the setup's, or a helper module of the tests (not this file)."""
    name = code.co_filename
    return name == "<setup>" or (os.path.dirname(os.path.abspath(name)).startswith(TESTS)
                                 and os.path.abspath(name) != os.path.abspath(__file__))


def own_code_faults(kind_of, op, obj):
    """Runs kind_of(op, obj) once (no failure injected), watching the lines of the test's own Python
    code it runs on this thread; answers (the kind it raised, ["<where> makes <what>", ...] for each
    line run that makes a function or a class)."""
    made = []

    def watch(frame, event, arg):
        if event == "line":
            for what in _making(frame.f_code).get(frame.f_lineno, ()):
                place = f"{frame.f_code.co_filename}:{frame.f_lineno} in {frame.f_code.co_name} makes {what}"
                if place not in made:
                    made.append(place)
        return watch

    def enter(frame, event, arg):
        return watch if _own(frame.f_code) else None

    sys.settrace(enter)
    try:
        kind = kind_of(op, obj)[0]
    finally:
        sys.settrace(None)
    return kind, made


def _text(value, most=300):
    try:
        text = value if isinstance(value, str) else repr(value) if not isinstance(value, BaseException) else str(value)
    except Exception as error:
        text = f"<unprintable: {type(error).__name__}>"
    return text if len(text) <= most else text[:most] + "..."


# -- the parent -----------------------------------------------------------------------------------

def child_env(setup, extra=None):
    """The child's environment: the test folders the setup needs ahead of the module path this
    process was given (a staged or sanitized tree), freed memory poisoned (not under a sanitizer),
    and `extra`."""
    env = dict(os.environ)
    known = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(dict.fromkeys(setup.paths + known))
    if not any(runtime in env.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan")):
        env["PYTHONMALLOC"] = "debug"
    env.update(extra or {})
    return env


class _Child:
    """One child over a list of steps; stdout read line by line with a deadline."""

    def __init__(self, setup, plan, env, folder):
        self.folder = folder
        self.plan_path = os.path.join(folder, "plan.json")
        with open(self.plan_path, "w", encoding="utf-8") as f:
            json.dump(plan, f)
        self.stderr_path = os.path.join(folder, "stderr.txt")
        self.command = [sys.executable, os.path.abspath(__file__), "child", self.plan_path]
        self._stderr = open(self.stderr_path, "w+b")
        self.process = subprocess.Popen(self.command, stdout=subprocess.PIPE, stderr=self._stderr, env=env,
                                        cwd=folder, start_new_session=True)
        self._buffer = b""

    def line(self, timeout):
        """The next line of output as JSON; None at the end of output; "hang" past the timeout."""
        deadline = time.monotonic() + timeout
        out = self.process.stdout
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return "hang"
            ready, _, _ = select.select([out], [], [], left)
            if not ready:
                continue
            chunk = os.read(out.fileno(), 65536)
            if not chunk:
                return None
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        try:
            return json.loads(line)
        except ValueError:
            return {"noise": line.decode(errors="replace")}

    def kill(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()

    def dump(self, wait=10):
        """Ends a child that hangs: first SIGABRT, on which faulthandler writes every thread's
        traceback, then SIGKILL to its whole group."""
        try:
            os.kill(self.process.pid, signal.SIGABRT)
            self.process.wait(wait)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        self.kill()

    def finish(self, timeout=10):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return self.process.returncode

    def stderr(self):
        self._stderr.flush()
        self._stderr.seek(0)
        text = self._stderr.read().decode(errors="replace")
        return text

    def close(self):
        self.process.stdout.close()
        self._stderr.close()


_FRAME = re.compile(r'^\s*File "([^"]*)", line (\d+) in (\S+)')


def crash_place(text):
    """From a faulthandler report: (first line of the fatal error, innermost Python frame of the
    crashing thread as "file:line in function", where that frame is)."""
    fatal = next((line for line in text.splitlines() if line.startswith("Fatal Python error")), None)
    if fatal is None:
        asan = re.search(r"^==\d+==ERROR: (.*)$", text, re.M)
        fatal = asan.group(1) if asan else None
    lines = text.splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith("Current thread")), None)
    if start is None:
        start = next((i for i, line in enumerate(lines) if line.startswith("Thread 0x")), None)
    if start is None:
        return fatal, None, "unknown"
    for line in lines[start + 1:]:
        match = _FRAME.match(line)
        if not match:
            if line.strip() and not line.startswith(" "):
                break
            continue
        path, number, function = match.groups()
        return fatal, f"{os.path.basename(path) if path.startswith('/') else path}:{number} in {function}", _where(path)
    return fatal, None, "no Python frame"


def _where(path):
    if path == "<setup>":
        return "op"
    if os.path.abspath(path) == os.path.abspath(__file__):
        return "harness"
    if "tollmark_mcp" in path.replace(os.sep, "/").split("/"):
        return "package"
    return "host"


def native_frames(setup, op, mode, step, env, folder, timeout=120):
    """The crashing thread's innermost native frames, from a run of the one step under gdb:
    (["function in object", ...] innermost first, "ours" / "host" / None: native_frames.verdict)."""
    if not shutil.which("gdb"):
        return None, None
    plan_path = os.path.join(folder, "gdb-plan.json")
    scratch = os.path.join(folder, "gdb-scratch")
    os.makedirs(scratch, exist_ok=True)
    with open(plan_path, "w", encoding="utf-8") as f:
        json.dump({"setup": setup.text, "op": op, "mode": mode, "steps": [step], "scratch": scratch}, f)
    command = frames_of.gdb_command([sys.executable, os.path.abspath(__file__), "child", plan_path], folder)
    try:
        done = subprocess.run(command, capture_output=True, text=True, env=env, cwd=folder, timeout=timeout,
                              start_new_session=True)
    except subprocess.TimeoutExpired:
        return ["gdb run timed out"], None
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    frames = frames_of.gdb_frames(done.stdout)
    if frames is None:
        return ["the step did not crash again under gdb"], None
    return _described(frames), frames_of.verdict(frames)


def _described(frames):
    """Frames as texts up to and including NATIVE_DEPTH past the one that decides."""
    decides = frames_of.deciding(frames)
    shown = frames[:(decides if decides is not None else 0) + NATIVE_DEPTH]
    return [("=> " if index == decides else "") + frames_of.describe(frame) for index, frame in enumerate(shown)]


def classify(crash, report, *, native, gdb_used, gdb_most, rerun):
    """Fills in crash["native"], crash["by"] and crash["ours"] (True, False, or None when no frames
    tell) from the sanitizer report in `report` when there is one, else from a run under gdb
    (`rerun()`, when `native` asks for it and fewer than `gdb_most` of the unit's crashes were run
    so), then crash["counts"] (counts_against_us)."""
    frames = frames_of.sanitizer_frames(report, ROOT)
    if frames is not None:
        crash["native"], crash["by"], said = _described(frames), "sanitizer", frames_of.verdict(frames)
    elif (native is True or (native and crash["where"] in native)) and (gdb_most is None or gdb_used < gdb_most):
        crash["native"], said = rerun()
        crash["by"] = "gdb"
    else:
        said = None
    crash["ours"] = None if said is None else said == "ours"
    crash["counts"] = counts_against_us(crash)


def _same_place(crash, earlier):
    """A crash no frames tell about (past gdb_most) takes the verdict of an earlier crash of the
    unit that frames told about, with the same fatal error at the same innermost Python frame."""
    if crash["ours"] is not None:
        return
    for seen in earlier:
        if seen.get("ours") is not None and (seen["fatal"], seen["frame"]) == (crash["fatal"], crash["frame"]):
            crash["ours"], crash["like_step"] = seen["ours"], seen["step"]
            crash["counts"] = counts_against_us(crash)
            return


def run_unit(setup, op, mode, steps, *, env, step_timeout=60, start_timeout=120, native=False, gdb_most=2,
             budget=None):
    """Steps the failure through `steps` of OPS[op] in `mode`; answers the unit's record. A crash
    whose report holds a sanitizer's stack is told by it. `native`: True runs up to `gdb_most`
    (None: every) crash of the unit once more under gdb for its native frames; a collection of
    places (crash_place's third answer) does so only for crashes placed there.
    `budget`: seconds after which no further step is started (the record's "cut" is the first
    step left out), for operations whose every step crashes and costs a fresh child."""
    record = {"module": setup.module, "setup": setup.name, "op": op, "mode": mode, "steps_run": 0,
              "last_step": None, "ended": False, "crashes": [], "hangs": [], "kinds": {}, "faults": {},
              "natural": [], "baseline_faults": [], "errors": []}
    folder = tempfile.mkdtemp(prefix="alloc-")
    remaining = list(steps)
    ends = None if budget is None else time.monotonic() + budget
    try:
        while remaining:
            if ends is not None and time.monotonic() > ends:
                record["cut"] = remaining[0]
                break
            scratch = os.path.join(folder, "scratch")
            shutil.rmtree(scratch, ignore_errors=True)
            os.mkdir(scratch)
            plan = {"setup": setup.text, "op": op, "mode": mode, "steps": remaining, "scratch": scratch}
            child = _Child(setup, plan, env, folder)
            ready = child.line(start_timeout)
            if not isinstance(ready, dict) or not ready.get("ready"):
                child.kill() if ready == "hang" else child.finish()
                record["errors"].append(f"the child did not start ({ready!r}, exit {child.process.returncode}): "
                                        f"{child.stderr()[-1500:]}")
                child.close()
                return record
            record["natural"], record["baseline_faults"] = ready["natural"], ready["baseline"]
            for place in ready.get("own_code", []):
                error = f"harness: the operation's own code runs inside the stepped call and {place}"
                if error not in record["errors"]:
                    record["errors"].append(error)
            at = 0
            ended_by = None
            while at < len(remaining):
                line = child.line(step_timeout)
                if line in ("hang", None):
                    ended_by = line or "exit"
                    break
                if "step" not in line:
                    continue
                _take(record, line, setup)
                at += 1
                if not line["reached"]:
                    record["ended"] = True
                    break
                if ends is not None and time.monotonic() > ends and at < len(remaining):
                    ended_by = "budget"
                    break
            if ended_by == "budget":
                child.kill()
                record["cut"] = remaining[at]
                _unraisable_text(record, child, remaining[:at])
                child.close()
                break
            if ended_by == "hang":
                step = remaining[at]
                child.dump()
                text = child.stderr()
                marker = f"@@alloc-step {step}\n"
                report = text[text.rfind(marker) + len(marker):] if marker in text else text
                _, frame, where = crash_place(report)
                record["hangs"].append(step)
                record.setdefault("hang_places", []).append({"step": step, "frame": frame, "where": where,
                                                             "report": report[-6000:]})
                record["steps_run"] += 1
            elif ended_by == "exit":
                code = child.finish()
                step = remaining[at]
                text = child.stderr()
                marker = f"@@alloc-step {step}\n"
                report = text[text.rfind(marker) + len(marker):] if marker in text else text
                fatal, frame, where = crash_place(report)
                crash = {"step": step, "exit": code, "signal": signal.Signals(-code).name if code < 0 else None,
                         "fatal": fatal, "frame": frame, "where": where, "report": report[-6000:]}
                classify(crash, report, native=native, gdb_most=gdb_most,
                         gdb_used=sum(1 for c in record["crashes"] if c.get("by") == "gdb"),
                         rerun=lambda: native_frames(setup, op, mode, step, env, folder))
                _same_place(crash, record["crashes"])
                record["crashes"].append(crash)
                record["steps_run"] += 1
            else:
                code = child.finish()
                if code:
                    record["errors"].append(f"the child exited with {code} after its last step: "
                                            f"{child.stderr()[-1500:]}")
            _unraisable_text(record, child, remaining[:at])
            child.close()
            if ended_by is None:
                break
            remaining = remaining[at + 1:]
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return record


def _unraisable_text(record, child, steps):
    """"Exception ignored" text a step wrote to standard error: a fault of that step."""
    text = child.stderr()
    for step in steps:
        begin = text.find(f"@@alloc-step {step}\n")
        end = text.find(f"@@alloc-done {step}\n", begin)
        if begin < 0 or end < 0:
            continue
        said = text[begin:end]
        for match in re.finditer(r"^Exception ignored[^\n]*", said, re.M):
            record["faults"].setdefault(_ADDRESS.sub("", f"stderr: {match.group(0)[:200]}"), []).append(step)


_ADDRESS = re.compile(r" at 0x[0-9a-f]+| owner=\d+")  # left out of fault texts, so that steps share them


def _take(record, line, setup):
    step = line["step"]
    record["steps_run"] += 1
    record["last_step"] = step
    if line["kind"]:
        verdict = kind_verdict(line["kind"], line["message"] or "", record["natural"])
        seen = record["kinds"].setdefault(line["kind"], {"count": 0, "verdict": verdict, "first_step": step,
                                                         "first_message": line["message"], "wrong_steps": []})
        seen["count"] += 1
        if verdict == "wrong" and len(seen["wrong_steps"]) < 50:
            seen["wrong_steps"].append(step)
        if verdict == "wrong" and seen["verdict"] != "wrong":
            seen["verdict"], seen["first_message"], seen["first_step"] = "wrong", line["message"], step
    for fault in line["faults"]:
        steps = record["faults"].setdefault(_ADDRESS.sub("", fault), [])
        if len(steps) < 50:
            steps.append(step)


def kind_verdict(kind, message, natural=()):
    """"right", "allowed", "natural" (raised without failure too), "wrong" or "other"."""
    if kind == "MemoryError":
        return "right"
    for allowed_kind, text, _why in ALLOWED:
        if kind == allowed_kind and text in message:
            return "allowed"
    if kind in WRONG_KINDS or "allocat" in message.lower():
        return "wrong"
    if kind in natural:
        return "natural"
    return "other"


def list_ops(setup, env, timeout=180):
    """The setup's operation names, from a child that runs the setup text."""
    folder = tempfile.mkdtemp(prefix="alloc-list-")
    try:
        plan_path = os.path.join(folder, "plan.json")
        with open(plan_path, "w", encoding="utf-8") as f:
            json.dump({"setup": setup.text, "list": True, "scratch": folder}, f)
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "child", plan_path], capture_output=True,
                              text=True, env=env, cwd=folder, timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError(f"{setup.label}: the setup does not run: {done.stderr[-2000:]}")
        return json.loads(done.stdout.strip().splitlines()[-1])["ops"]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def sweep(units, *, jobs=3, progress=None, **options):
    """Runs every (setup, op, mode, steps, env) unit, `jobs` children at a time; answers the records
    in the order of the units."""
    results = [None] * len(units)
    queue = list(enumerate(units))
    lock = threading.Lock()

    def work():
        while True:
            with lock:
                if not queue:
                    return
                index, (setup, op, mode, steps, env) = queue.pop(0)
            started = time.monotonic()
            try:
                record = run_unit(setup, op, mode, steps, env=env, **options)
            except Exception as error:  # the harness's own failure: reported with the unit
                record = {"module": setup.module, "setup": setup.name, "op": op, "mode": mode, "steps_run": 0,
                          "last_step": None, "ended": False, "crashes": [], "hangs": [], "kinds": {},
                          "faults": {}, "natural": [], "baseline_faults": [],
                          "errors": [f"harness: {type(error).__name__}: {error}"]}
            record["seconds"] = round(time.monotonic() - started, 1)
            results[index] = record
            if progress:
                with lock:
                    progress(record)

    threads = [threading.Thread(target=work, daemon=True) for _ in range(max(1, jobs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def units_for(setup_list, *, steps, modes=MODES, ops=None, extra_env=None):
    """The units of a pass: every operation of every setup (or those named in `ops`, as "op" or
    "setup:op"), in each mode."""
    units = []
    for setup in setup_list:
        env = child_env(setup, extra_env)
        for op in list_ops(setup, env):
            if ops and op not in ops and f"{setup.name}:{op}" not in ops:
                continue
            for mode in modes:
                units.append((setup, op, mode, list(steps), env))
    return units


# -- verdicts and the table ----------------------------------------------------------------------

def counts_against_us(crash):
    """Whether a crash fails the pass, the same rule on every interpreter. When its native frames
    are known (a sanitizer's report, gdb), it counts when its innermost frames are ours
    (native_frames.verdict: the crash site, past the C library's abort machinery and the sanitizer
    runtime, lies in a shared object of the package); a crash in the interpreter's own code called
    from ours is the host's (3.11's dict iterator, 3.13.0's function objects, for two, go on after
    an allocation they do not check). Without native frames it counts unless its innermost Python
    frame is the host's own Python code or the harness's."""
    if crash.get("ours") is not None:
        return crash["ours"]
    return crash["where"] not in ("host", "harness")


def problems(record):
    """What fails the unit, as texts: crashes, hangs, wrong kinds, faults, harness errors."""
    said = []
    name = f"{record['setup']}:{record['op']} ({record['mode']})"
    crashes = [crash for crash in record["crashes"] if crash.get("counts", True)]
    if crashes:
        said.append(f"{name}: crashes at steps {[c['step'] for c in crashes][:20]}"
                    f" (first: {crashes[0]['fatal']} at {crashes[0]['frame']} ({crashes[0]['where']}))")
    if record["hangs"]:
        said.append(f"{name}: hangs at steps {record['hangs'][:20]}")
    for kind, seen in record["kinds"].items():
        if seen["verdict"] == "wrong":
            said.append(f"{name}: {kind} at steps {seen['wrong_steps'][:10]}: {seen['first_message']!r}")
    for fault, steps in record["faults"].items():
        said.append(f"{name}: {fault} at steps {steps[:10]}")
    for error in record["errors"]:
        said.append(f"{name}: {error[:500]}")
    return said


def table(records):
    """Per module: operations, steps, crashes (those that count against the package, then in
    parentheses those that do not: counts_against_us), hangs, faults and the kinds of error raised
    (marked when wrong or other)."""
    rows = []
    by_module = {}
    for record in records:
        by_module.setdefault(record["module"], []).append(record)
    header = (f"{'module':<12} {'ops':>4} {'steps':>7} {'crashes':>8} {'(host)':>7} {'hangs':>6} {'faults':>7}  "
              f"kinds of error")
    rows.append(header)
    rows.append("-" * len(header))
    for module, group in sorted(by_module.items()):
        ops = {(r["setup"], r["op"]) for r in group}
        kinds = {}
        for r in group:
            for kind, seen in r["kinds"].items():
                slot = kinds.setdefault(kind, [0, seen["verdict"]])
                slot[0] += seen["count"]
                if seen["verdict"] == "wrong":
                    slot[1] = "wrong"
        kind_text = ", ".join(f"{k} {n}" + ("" if v in ("right", "natural", "allowed") else f" ({v})")
                              for k, (n, v) in sorted(kinds.items(), key=lambda item: -item[1][0]))
        counted = sum(1 for r in group for c in r["crashes"] if c.get("counts", True))
        rows.append(f"{module:<12} {len(ops):>4} {sum(r['steps_run'] for r in group):>7} "
                    f"{counted:>8} {sum(len(r['crashes']) for r in group) - counted:>7} "
                    f"{sum(len(r['hangs']) for r in group):>6} "
                    f"{sum(len(s) for r in group for s in r['faults'].values()):>7}  {kind_text}")
    return "\n".join(rows)


def details(records):
    """Per operation and mode with something to show: crash steps and places, hangs, wrong kinds,
    faults."""
    rows = []
    for record in records:
        said = []
        name = f"{record['module']}/{record['setup']}:{record['op']} ({record['mode']}, {record['steps_run']} steps" + (
            ", ran out" if record["ended"] else "") + (
            f", cut by the time budget before step {record['cut']}" if record.get("cut") is not None else "") + ")"
        if record["crashes"]:
            steps = [c["step"] for c in record["crashes"]]
            said.append(f"  crashes at {_ranges(steps)}")
            places = {}
            for crash in record["crashes"]:
                key = (crash["fatal"], crash["frame"], crash["where"])
                places.setdefault(key, []).append(crash["step"])
            for (fatal, frame, where), steps in places.items():
                said.append(f"    {fatal} | top Python frame {frame} ({where}) | steps {_ranges(steps)}")
            for crash in record["crashes"]:
                if crash.get("native"):
                    said.append(f"    native frames at step {crash['step']}, by {crash['by']} (ours: {crash['ours']}): "
                                + _runs(crash["native"]))
            uncounted = [crash["step"] for crash in record["crashes"] if not crash.get("counts", True)]
            if uncounted:
                said.append(f"    not counted against the package (innermost frames not ours): {_ranges(uncounted)}")
        if record["hangs"]:
            said.append(f"  hangs at {_ranges(record['hangs'])}")
            places = {}
            for hang in record.get("hang_places", []):
                places.setdefault((hang["frame"], hang["where"]), []).append(hang["step"])
            for (frame, where), steps in places.items():
                said.append(f"    top Python frame {frame} ({where}) | steps {_ranges(steps)}")
        for kind, seen in record["kinds"].items():
            if seen["verdict"] in ("wrong", "other"):
                said.append(f"  {kind} ({seen['verdict']}) x{seen['count']}, first at {seen['first_step']}: "
                            f"{seen['first_message']!r}")
        for fault, steps in record["faults"].items():
            said.append(f"  fault at {_ranges(steps)}: {fault}")
        for error in record["errors"]:
            said.append(f"  error: {error[:800]}")
        if said or record.get("cut") is not None:
            rows.append(name)
            rows.extend(said)
    return "\n".join(rows)


def _runs(frames):
    """Frames innermost first, a run of equal ones (a library without symbols) written once."""
    out = []
    for frame in frames:
        if out and out[-1][0] == frame:
            out[-1][1] += 1
        else:
            out.append([frame, 1])
    return "; ".join(frame if n == 1 else f"{frame} (x{n})" for frame, n in out)


def _ranges(steps):
    steps = sorted(set(steps))
    out = []
    for step in steps:
        if out and step == out[-1][1] + 1:
            out[-1][1] = step
        else:
            out.append([step, step])
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in out)


if __name__ == "__main__" and sys.argv[1:2] == ["child"]:
    _child(sys.argv[2])
