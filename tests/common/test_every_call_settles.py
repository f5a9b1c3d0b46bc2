"""No call into the package returns with calls of its thread still waiting.

Code of the caller's that runs inside a hold of the context store (a `change` handed to
_rewrite_global_index, a mapping a host put in place of `_global_index`) may call a vault, whose
diagnostic line, log record or table change then waits for the outer hold to be let go. The store's
call settles before it returns: the line is written, the record logged and the table changed by
then, in the calling thread, also when that thread ends right after. Every function object the
twelve modules bind settles so, whatever wrapper of pybind11's holds it (a member's accessors
included), and a child forked while another thread has calls waiting counts none of them. Each case
runs in a fresh interpreter with a time limit."""
import json
import textwrap

import pytest

from isolated import run_python, verdict
from package_modules import MODULES

SETUP = """
import io, json, logging, pathlib, sys, threading
from tollmark_mcp._testing import _commoncheck
from tollmark_mcp.cairn import embedding, embedvault
from tollmark_mcp.cairn_coding import ctxcache, ctxvault

class Client:
    dimension = 4
    _cache = {}
    def embed(self, text):
        return embedding.create_vector([1.0, 2.0, 3.0, 4.0])

def damaged(root):
    p = pathlib.Path(root, "agents", "a", "vectors.json")
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text("[1, 2")

memory = embedvault.LocalEmbedVault(root_path="mem", embedding_client=Client())
chunks = ctxvault.CtxVault(root_path="code", embedding_client=Client())
store = ctxcache.CodingContextStore("store")
damaged("mem")
damaged("code")
said = io.StringIO()
sys.stderr = said
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logger = logging.getLogger(ctxvault.__name__)
logger.propagate = False
logger.addHandler(Keep())

def memory_lines():
    return [line for line in said.getvalue().splitlines() if "Failed to load vectors" in line]

def chunk_records():
    return [r for r in records if "Failed to load vectors" in r]
"""

# Each case: the code, then what it answers followed by the calls still waiting anywhere.
CASES = {
    # a change of the store's index that reads a memory vault agent whose file is damaged
    "change reads a memory vault": ("""
        def change(index):
            memory.get_vector("a", "x")
            return index
        store._rewrite_global_index(change)
        answer = [len(memory_lines()), len(chunk_records())]
    """, [1, 0, 0]),
    # the host's mapping in place of the store's index reads the chunk vault on every store
    "index mapping reads a chunk vault": ("""
        class Index(dict):
            def __setitem__(self, key, value):
                chunks.get_vector("a", "x")
                super().__setitem__(key, value)
        store._global_index = Index()
        store._update_global_index("f.py", ["sym"])
        answer = [len(memory_lines()), len(chunk_records())]
    """, [0, 1, 0]),
    # the first case, in a worker thread that ends right after the call
    "in a thread that ends": ("""
        def change(index):
            memory.get_vector("a", "x")
            return index
        seen = []
        def work():
            store._rewrite_global_index(change)
            seen.append(len(memory_lines()))
        t = threading.Thread(target=work)
        t.start()
        t.join()
        answer = [seen[0], _commoncheck.calls_waiting_anywhere()]
    """, [1, 0, 0]),
    # a mapping in place of the chunk vault's table, which an add inside the store call fills
    "vault table filled inside the store call": ("""
        chunks._vector_cache = type("Table", (dict,), {})()
        def change(index):
            chunks.add_vector_raw("b", "h1", [1.0, 0.0, 0.0, 0.0])
            return index
        store._rewrite_global_index(change)
        answer = ["b" in dict(chunks._vector_cache), 1]
    """, [True, 1, 0]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_the_store_call_settles_what_its_holds_kept_waiting(case, tmp_path):
    body, expected = CASES[case]
    done = run_python(SETUP + textwrap.dedent(body) +
                      "\nprint(json.dumps(answer + [_commoncheck.calls_waiting_anywhere()]))\n",
                      cwd=tmp_path, timeout=60)
    assert json.loads(verdict(done)) == expected


# Forks while thread A is inside the store's hold with a memory vault line waiting: A's `change`
# reads a damaged agent file and then stays in the hold until the parent lets it go. `body` forks
# (os.fork() answering `pid`) and, in the child, sets `child` to what it saw, which the child reports
# on `report` before it ends; wait_for_child() waits for the child once. The parent then lets A go
# and answers the calls waiting before the fork, the child's figures and exit code, and its lines.
FORK = """
import os
def damaged_agent(root, agent):
    p = pathlib.Path(root, "agents", agent, "vectors.json")
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text("[1, 2")

inside, release = threading.Event(), threading.Event()
def stay(index):
    memory.get_vector("a", "x")
    inside.set()
    release.wait(30)
    return index
a = threading.Thread(target=store._rewrite_global_index, args=(stay,))
a.start()
inside.wait(30)
before = _commoncheck.calls_waiting_anywhere()
read_end, report = os.pipe()
child = status = None
def wait_for_child():
    global status
    if status is None:
        status = os.waitpid(pid, 0)[1]
{body}
if pid == 0:
    os.write(report, json.dumps(child).encode())
    os._exit(0)
os.close(report)
wait_for_child()
seen = json.loads(os.read(read_end, 1000) or b"null")
release.set()
a.join(30)
answer = [before, seen, os.waitstatus_to_exitcode(status), len(memory_lines())]
"""

# Each case: how the process forks, the child's figures, and the lines the parent writes.
FORK_CASES = {
    # the main thread forks outside any operation; the child runs one whose line it writes at once
    "another thread waits": ("""
        damaged_agent("mem", "c")
        pid = os.fork()
        if pid == 0:
            first = _commoncheck.calls_waiting_anywhere()
            memory.get_vector("c", "x")
            child = [first, _commoncheck.calls_waiting_anywhere(), len(memory_lines())]
    """, [0, 0, 1], 1),
    # the main thread forks from inside a hold of its own with a line of its own waiting: that call
    # lives on in the child, is counted there, and runs when the child's operation settles
    "the forking thread waits too": ("""
        damaged_agent("mem", "c")
        other = ctxcache.CodingContextStore("store2")
        pid = None
        def fork_inside(index):
            global pid, child
            memory.get_vector("c", "x")
            pid = os.fork()
            if pid == 0:
                child = [_commoncheck.calls_waiting_anywhere()]
            else:
                wait_for_child()  # the child's store call runs to its end first
            return index
        other._rewrite_global_index(fork_inside)
        if pid == 0:
            child += [_commoncheck.calls_waiting_anywhere(), len(memory_lines())]
    """, [1, 0, 1], 2),
}


@pytest.mark.parametrize("case", list(FORK_CASES))
def test_a_forked_child_counts_only_its_own_waiting_calls(case, tmp_path):
    """The parent counts A's line until A settles; the child, where A does not run, never does."""
    body, child, lines = FORK_CASES[case]
    code = SETUP + FORK.format(body=textwrap.dedent(body))
    done = run_python(code + "\nprint(json.dumps(answer + [_commoncheck.calls_waiting_anywhere()]))\n",
                      cwd=tmp_path, timeout=60)
    assert json.loads(verdict(done)) == [1, child, 0, lines, 0]


# Walks the modules in a fresh interpreter (the three programs print and change sys.path when
# loaded) and calls every function object they bind while a call waits in the thread
# (_commoncheck.leave_call_waiting): module functions, and in their classes (nested ones included)
# the methods, static and class methods, constructors and property accessors, each through whatever
# wrapper holds it, a record field's default factory, and every other function of pybind11's alive in
# the process that names one of the modules (a constructor the class guard wraps). Each call passes
# a keyword no function declares, which pybind11 refuses before any code of the function runs; a
# function that settles runs the waiting call as it answers. Answers the names of the functions
# called and of those after which the call still waited.
WALK = """
import contextlib, gc, importlib, io, json, sys, types
from tollmark_mcp._testing import _commoncheck

def native(f):
    return (isinstance(f, types.BuiltinFunctionType)
            and type(f.__self__).__name__.startswith("pybind11_detail_function_record"))

found = {}  # id -> (name, callable)

def take(name, entry):
    if isinstance(entry, (staticmethod, classmethod)):
        return take(name, entry.__func__)
    if isinstance(entry, property):
        for accessor in ("fget", "fset", "fdel"):
            take(name + "." + accessor, getattr(entry, accessor))
        return
    inner = getattr(entry, "__func__", None)  # an instance method's function
    if native(inner):
        entry = inner
    if native(entry) or type(entry).__name__ == "_Constructor":  # the class guard's constructor entry
        found.setdefault(id(entry), (name, entry))

def take_class(name, cls, module, seen):
    if id(cls) in seen:
        return
    seen.add(id(cls))
    for member, entry in vars(cls).items():
        if isinstance(entry, type) and entry.__module__ == module:
            take_class(name + "." + member, entry, module, seen)
        else:
            take(name + "." + member, entry)
    for field in getattr(cls, "__dataclass_fields__", {}).values():
        take(name + "." + field.name + ".default_factory", field.default_factory)

with contextlib.redirect_stdout(io.StringIO()):
    modules = [importlib.import_module(name) for name in sys.argv[1:]]
for module in modules:
    for attr, value in vars(module).items():
        if isinstance(value, type) and value.__module__ == module.__name__:
            take_class(module.__name__ + "." + attr, value, module.__name__, set())
        elif native(value) and value.__module__ == module.__name__:
            take(module.__name__ + "." + attr, value)
for f in gc.get_objects():
    if native(f) and f.__module__ in sys.argv[1:]:
        take(f.__module__ + ".<" + f.__name__ + ">", f)

ran, late = [], []
for name, f in found.values():
    _commoncheck.leave_call_waiting(lambda: ran.append(name))
    try:
        f(__no_such_parameter__=1)
    except TypeError:
        pass
    if _commoncheck.calls_waiting_anywhere():
        late.append(name)
        _commoncheck.calls_waiting_anywhere()  # a function of the test module, which settles
print(json.dumps([sorted(name for name, _ in found.values()), sorted(late)]))
"""

# Functions the walk must reach: a member's accessors of each module, a property's, a static
# method, a constructor, a record field's default factory.
REACHED = ["tollmark_mcp.cairn.blobvault." + name for name in (
    "MemoryBlob.content.fget", "MemoryBlob.content.fset", "BlobVault.root_path.fget", "MemoryDAG.store.fset",
    "MemoryBlob.sha.fget", "MemoryBlob.from_dict")]
REACHED += ["tollmark_mcp.cairn_coding.codeoutline." + name for name in (
    "FlowNode.children.fget", "FlowNode.children.fset", "BSTNode.value.fset")]
REACHED += ["tollmark_mcp.cairn.foldermap.FileNode.last_modified.default_factory"]


def test_every_function_the_modules_bind_settles():
    names, late = json.loads(verdict(run_python(WALK, argv=MODULES, timeout=120)))
    assert late == []
    assert set(REACHED) <= set(names), sorted(set(REACHED) - set(names))
    assert any(name.endswith(".__init__") for name in names)
    assert any("<__init__>" in name for name in names)


# Member accessors of both modules, written with real arguments, a computed property read, and the
# records' own C methods of the shared layer.
STEPS = ["blob.content = 'another'", "blob.sha", "node.line_number = 7", "index.root",
         "blob.__reduce__()", "blob.__setstate__(blob.__getstate__())"]

ACCESSORS = """
import json
from tollmark_mcp._testing import _commoncheck
from tollmark_mcp.cairn import blobvault
from tollmark_mcp.cairn_coding import codeoutline

blob = blobvault.MemoryBlob("text", "semantic", 0.5)
node = codeoutline.FlowNode("function", "def f(): pass", 1)
index = codeoutline.BSTIndex()
class Sub(blobvault.TreeEntry):
    __slots__ = ()
entry = Sub("100644", "ab" * 32, "notes/a", "a")
ran = []
def settles(step):
    _commoncheck.leave_call_waiting(lambda: ran.append(step))
    exec(step)
    return [ran[-1:] == [step], _commoncheck.calls_waiting_anywhere()]

def reads(step):
    _commoncheck.leave_call_waiting(lambda: ran.append(step))
    exec(step)
    answer = [step in ran, _commoncheck.calls_waiting_anywhere()]
    blob.sha  # a settling call runs it
    return answer + [ran[-1:] == [step]]

print(json.dumps([[settles(step) for step in STEPS], [reads(step) for step in READS]]))
"""

# Reads of record fields, on a record's own class and on a Python subclass: plain reads of a native
# member, which take no lock and run nothing.
READS = ["blob.content", "blob.metadata", "node.children", "node.scope_variables", "entry.mode"]


def test_a_member_accessor_runs_what_waits_as_it_answers():
    """A call left waiting in the thread runs when a member is written or computed, before the
    access answers: the accessor went through the settling dispatcher. A record field's read runs
    nothing, so what waits goes on waiting until the next call that settles."""
    settled, read = json.loads(verdict(run_python(f"STEPS = {STEPS!r}\nREADS = {READS!r}\n" + ACCESSORS)))
    assert dict(zip(STEPS, settled)) == {step: [True, 0] for step in STEPS}
    assert dict(zip(READS, read)) == {step: [False, 1, True] for step in READS}
