"""Operations first called at a process's edges work, because every host module they use was
imported when their module loaded: called while the interpreter tears its modules down (an object's
__del__ run after the exit hooks, when the import system is gone), and called in a child forked
while another thread was making the same first call."""
import pytest

from isolated import run_python, verdict

# A child that makes its objects while it runs (setup, with sys.argv[1] a scratch folder), keeps
# them in an object that __main__ holds, and first uses them in that object's __del__, which runs
# while the interpreter frees __main__ during its teardown. The verdict line says how the late code
# ended; "too early" when the import system was still there, so the case did not test the edge.
# Nothing of __main__ may be stored in our modules (a function of its own as a module global, say):
# __main__'s globals would then outlive the teardown and the late object would never be freed.
CHILD = """
import sys
root = sys.argv[1]
{setup}

class Late:
    def __init__(self, scope, code):
        self.scope, self.code = scope, code

    def __del__(self):
        if self.scope["sys"].meta_path is not None:
            print("late: too early", flush=True)
            return
        try:
            exec(self.code, self.scope)
            print("late: ok", flush=True)
        except BaseException as error:
            tb, line = error.__traceback__, 0
            while tb is not None:
                if tb.tb_frame.f_code.co_filename == "<late>":
                    line = tb.tb_lineno
                tb = tb.tb_next
            print(f"late: {{type(error).__name__}}: {{error}} (late line {{line}})", flush=True)


late = Late(dict(globals()), compile({late!r}, "<late>", "exec"))
"""

# An embedding client that asks no service: fixed plain vectors from the text.
CLIENT = """
class Client:
    dimension = 8

    def __init__(self):
        self._cache = {}

    def embed(self, text):
        return [float(len(text) % 7 + 1), float(text.count("e") + 1), 0.5, 1.0, 0.0, 0.25, 0.75, 1.5]

    def embed_batch(self, texts, max_workers=None):
        return [self.embed(t) for t in texts]

    def cosine_similarity(self, a, b):
        dot = sum(x * y for x, y in zip(a, b))
        na, nb = sum(x * x for x in a) ** 0.5, sum(y * y for y in b) ** 0.5
        return dot / (na * nb) if na and nb else 0.0
"""

SOURCE = '''import os
from pathlib import Path


def parse_line(text, sep=","):
    """Splits one line."""
    return text.split(sep)


class Reader:
    def __init__(self, path):
        self.path = Path(path)

    def rows(self):
        return [parse_line(line) for line in self.path.read_text().splitlines()]
'''

CHUNKS = """
chunks = [
    {"hash_id": "h1", "name": "parse_line", "type": "function", "start_line": 5, "end_line": 7,
     "content": "line:5 def parse_line(text, sep=','):\\n    return text.split(sep)\\n",
     "keywords": ["parse", "line"], "token_count": 12, "calls": [{"target": "split", "line": 7}]},
    {"hash_id": "h2", "name": "Reader.rows", "type": "method", "start_line": 14, "end_line": 15,
     "content": "line:14 def rows(self):\\n    return [parse_line(l) for l in self.path.read_text()]\\n",
     "keywords": ["rows", "reader"], "token_count": 15, "calls": [{"target": "parse_line", "line": 15}]},
]
"""

# A facade in the folder sys.argv[1] whose collaborators embed with the client above.
FACADE = """
import os, sys
from tollmark_mcp.cairn_coding.ctxfacade import CtxFacade
os.chdir(sys.argv[1])
facade = CtxFacade(".cairn_coding")
facade.embedvault.embedding_client = facade.retriever.embedding_client = Client()
"""

# name: (what runs in a process of its own first, or None; the child's setup; the late code)
CASES = {
    "codeoutline": (None, """
import copy
from tollmark_mcp.cairn_coding import codeoutline
""" + CHUNKS + """
builder = codeoutline.ContextTreeBuilder()
node = codeoutline.FlowNode("Processing", "x = 1", 3)
""", """
assert builder.build(chunks, "reader.py")["index"]["parse"]
assert node.to_dict()["content"] == "x = 1"
assert copy.copy(node).to_dict() == node.to_dict()
"""),
    "ctxcache": (None, """
from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore
""" + CHUNKS + """
store = CodingContextStore(root_path=root)
""", """
store.store_file_chunks("ag", "src/reader.py", chunks, "python", "s1")
assert store.retrieve_file_context("ag", "src/reader.py")["status"] == "cache_hit"
assert store.get_file_imports("ag", "src/reader.py") == []
store.find_symbol_references("ag", "parse_line")
store.list_code_mems("ag")
store.get_detailed_cache_stats("ag")
store.get_token_savings_report("ag")
assert store.cleanup_stale_contexts("ag", 30)["remaining_count"] == 1  # read just now: kept
fresh = CodingContextStore(root_path=root + "-fresh")
"""),
    "ctxvault": (None, CLIENT + """
import json, os
from tollmark_mcp.cairn_coding.ctxvault import CtxVault
vault = CtxVault(root_path=root, embedding_client=Client())
os.makedirs(os.path.join(root, "agents", "bad"))
with open(os.path.join(root, "agents", "bad", "vectors.json"), "w") as f:
    json.dump({"h": 1}, f)
""", """
assert vault.add_vector("ag", "h1", "parse a line")
assert vault.get_vector("ag", "h1") is not None
assert vault.get_stats("ag")["vector_count"] == 1
assert vault._load_vectors("bad") == {}
fresh = CtxVault(root_path=root + "-fresh", embedding_client=Client())
"""),
    "ctxseeker": (None, CLIENT + """
from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore
from tollmark_mcp.cairn_coding.ctxseeker import CtxSeeker
from tollmark_mcp.cairn_coding.ctxvault import CtxVault
""" + CHUNKS + """
store = CodingContextStore(root_path=root)
vault = CtxVault(root_path=root, embedding_client=Client())
store.store_file_chunks("ag", "src/reader.py", chunks, "python", "s1")
for c in chunks:
    vault.add_vector("ag", c["hash_id"], c["content"])
seeker = CtxSeeker(store, vault, Client())
""", """
found = seeker.search("ag", "where is parse_line used, line 5 in reader.py")
assert found["results"], found
seeker.search("ag", "show me all rows", file_paths_filter=["src/reader.py"])
"""),
    "ctxfacade": ("""
import os, sys
""" + CLIENT + FACADE + """
with open("reader.py", "w") as f:
    f.write(SOURCE)
assert facade.index_file("ag", "reader.py")["status"] == "ok"
""", CLIENT + FACADE, """
assert facade.search_codebase("ag", "parse a line")["results"]
assert facade.summarize_context("ag", "reader.py", "detailed")["total_chunks"] == 3
assert facade.dependency_graph("ag", ["reader.py"], 2)["results"]["reader.py"]["imports"] == ["os", "pathlib"]
assert facade.usage_analysis("ag", "reader.py")["functions_defined"] == [{"name": "parse_line", "line": 5}]
facade.list_directory("ag", "")
facade.circular_dependency_check("ag")
facade.list_indexed_files("ag")
facade.performance_profile("ag")
"""),
    "blobvault": (None, """
import zlib
from tollmark_mcp.cairn.blobvault import BlobVault, MemoryBlob, MemoryDAG
dag = MemoryDAG(root)
blob = MemoryBlob("kept", "semantic", 0.5)
store = BlobVault(root + "-objects")
broken = store.store_blob(MemoryBlob("broken", "semantic", 0.5))
with open(store._object_path(broken), "wb") as f:
    f.write(b"not zlib")
""", """
dag.add("first memory", "semantic", 0.5, ["t"], [], [], {"k": [1]})
first = dag.commit("first", None)
dag.add("second memory", "episodic", 0.7, [], ["kw"], [], {})
second = dag.commit("second", None)
assert [c["message"] for c in dag.log(5)] == ["second", "first"]
assert dag.diff(first, second)
dag.search("memory")
blob.to_dict()
try:
    store.get_blob(broken)
    raise AssertionError("a damaged object was read")
except zlib.error:
    pass
"""),
    "embedvault": (None, CLIENT + """
import json, os
from tollmark_mcp.cairn.embedvault import LocalEmbedVault
vault = LocalEmbedVault(root_path=root, embedding_client=Client())
os.makedirs(os.path.join(root, "agents", "bad"))
with open(os.path.join(root, "agents", "bad", "vectors.json"), "w") as f:
    json.dump([1], f)
memories = [{"id": "m1", "content": "the cat sat on the mat"}, {"id": "m2", "content": "dogs bark at night"}]
""", """
vault.add_vectors_batch("ag", memories)
vault.add_vector("ag", "m3", "cats and dogs")
assert vault.semantic_search("ag", "a cat", memories, top_k=2)
assert vault.keyword_search("cat mat", memories, top_k=2)
assert vault.hybrid_search("ag", "cat", memories, top_k=2)
assert vault.get_stats("ag")["vector_count"] == 3
assert vault._load_vectors("bad") == {}
fresh = LocalEmbedVault(root_path=root + "-fresh", embedding_client=Client())
"""),
    "embedtrial": (None, """
import os
os.chdir(root)
import tollmark_mcp.cairn.embedtrial as trial
os.makedirs(".cairn_test_data/agents")
""", """
trial.cleanup_test_data()
assert not os.path.exists(".cairn_test_data")
"""),
}


@pytest.mark.parametrize("name", CASES)
def test_operations_first_called_while_the_interpreter_tears_down(name, tmp_path):
    prepare, setup, late = CASES[name]
    if prepare:
        done = run_python(f"SOURCE = {SOURCE!r}\n" + prepare, argv=[tmp_path])
        assert done.returncode == 0, done.stderr[-2000:]
    done = run_python(f"SOURCE = {SOURCE!r}\n" + CHILD.format(setup=setup, late=late), argv=[tmp_path])
    assert done.stdout.strip(), f"the late object was never freed; stderr: {done.stderr[-2000:]}"
    assert verdict(done) == "late: ok"


# A process forks while another thread makes the first call of an operation. The gate stands in for
# a slow import: module sys.argv[2] (not imported when the program starts, loaded from its source
# file) holds its execution until the forked child has finished. The fork comes once the thread is
# inside that import or done with the call; the child then makes the same call and is killed if it
# outlasts the alarm. An import made by the call holds that module's import lock at the fork, for
# ever in the child.
FORK_CHILD = """
import importlib.machinery, os, signal, sys, threading, time
root, blocked = sys.argv[1], sys.argv[2]
{setup}
entered, release, done = threading.Event(), threading.Event(), threading.Event()


plain_execute = importlib.machinery.SourceFileLoader.exec_module


def held_execute(loader, module):
    if module.__name__ == blocked:
        entered.set()
        release.wait(60)
    plain_execute(loader, module)


importlib.machinery.SourceFileLoader.exec_module = held_execute


def first_call():
    call()
    done.set()


worker = threading.Thread(target=first_call)
worker.start()
deadline = time.monotonic() + 60
while not (entered.is_set() or done.is_set()) and time.monotonic() < deadline:
    time.sleep(0.01)
pid = os.fork()
if pid == 0:
    signal.alarm(20)
    status = 1
    try:
        call()
        status = 0
    finally:
        os._exit(status)
_, status = os.waitpid(pid, 0)
release.set()
worker.join()
print("child exit", os.waitstatus_to_exitcode(status))
"""

FORK_CASES = {
    "ctxcache": ("datetime", """
from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore
store = CodingContextStore(root_path=root)
call = lambda: store.cleanup_stale_contexts("ag", 30)
"""),
    "blobvault": ("copy", """
from tollmark_mcp.cairn.blobvault import MemoryDAG
dag = MemoryDAG(root)
call = lambda: dag.add("a memory", "semantic", 0.5, ["tag"], [], [], {})
"""),
}


@pytest.mark.parametrize("name", FORK_CASES)
def test_a_child_forked_during_a_first_call_makes_that_call(name, tmp_path):
    blocked, setup = FORK_CASES[name]
    done = run_python(FORK_CHILD.format(setup=setup), argv=[tmp_path, blocked])
    assert verdict(done) == "child exit 0"
