"""No answer depends on a standard stream.

A process may have no sys.stderr or sys.stdout: the interpreter sets it to None when it starts with
the descriptor closed (some launchers and daemons do that), and a host may set it to None itself.
print() then writes nothing and raises nothing; every line the modules print must do the same. A
stream may also be there and unable to take a line: an object with write() alone (a logger's
adapter, contextlib.redirect_stderr), a closed file, a pipe whose reader went away, an encoder that
refuses the text. A diagnostic line is then dropped. Each operation that prints runs in a fresh
interpreter under each stream condition, and must give the same answer (return value, files left on
disk, exception) in all of them."""
import json
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from isolated import run_python, verdict

# Set up in each child before the operation runs. The answer goes to the stream the process started
# with, which the operation never replaces. AGENT is the agent id the vault operations use.
CONDITIONS = {
    "streams present": "",
    "sys.stderr None": "sys.stderr = None",
    "sys.stdout None": "sys.stdout = None",
    # The interpreter itself makes sys.stderr None (see LAUNCH_WITHOUT_FD_2).
    "descriptor 2 closed": "assert sys.stderr is None, sys.stderr",
    # print() never flushes unless asked; neither stream has a flush() here.
    "write() alone": "sys.stdout = sys.stderr = WriteOnly()",
    "write() raises": "sys.stderr = Failing(BrokenPipeError(32, 'Broken pipe'))",
    "flush() raises": "sys.stderr = Failing(OSError(5, 'Input/output error'), when='flush')",
    "closed stream": "sys.stderr = open(os.devnull, 'w'); sys.stderr.close()",
    # The lines name the agent, whose id is not ASCII here.
    "strict ASCII, non-ASCII agent": ("AGENT = 'agent-\\u00e9t\\u00e9'\n"
                                      "sys.stderr = io.TextIOWrapper(open(os.devnull, 'wb'), encoding='ascii',"
                                      " errors='strict', line_buffering=True)"),
    # Descriptor 2 itself a pipe whose reader is gone (the interpreter ignores SIGPIPE), put back
    # before the interpreter's own flush at exit.
    "pipe without a reader": ("saved_fd_2 = os.dup(2); r, w = os.pipe(); os.close(r); os.dup2(w, 2); os.close(w)\n"
                              "atexit.register(os.dup2, saved_fd_2, 2)"),
}

# Runs the code of argv[1] in a fresh interpreter whose descriptor 2 is closed before it starts.
LAUNCH_WITHOUT_FD_2 = """
import os, subprocess, sys
done = subprocess.run([sys.executable, "-c", sys.argv[1]], preexec_fn=lambda: os.close(2), timeout=100)
sys.exit(done.returncode)
"""

# Helpers for the operations: a vault with an embedding client of our own (one that fails for the
# texts named), the ids in an agent's vectors file, and the files under the working folder.
HARNESS = """
import atexit, io, json, os, pathlib, re, sys
out = sys.stdout  # the stream the process started with
AGENT = "a"

class WriteOnly:
    def write(self, text):
        return len(text)

class Failing:
    def __init__(self, error, when="write"):
        self.error, self.when = error, when

    def write(self, text):
        if self.when == "write":
            raise self.error
        return len(text)

    def flush(self):
        raise self.error

{condition}

def vault(fail=()):
    from tollmark_mcp.cairn import embedding, embedvault

    class Client:
        dimension = 4
        _cache = {{}}

        def embed(self, text):
            if text in fail:
                raise RuntimeError("service down")
            return embedding.create_vector([1.0, float(len(text)), 0.5, -1.0])

    return embedvault.LocalEmbedVault(root_path="data", embedding_client=Client())

def ids(agent=None, root="data"):
    path = pathlib.Path(root, "agents", agent or AGENT, "vectors.json")
    return list(json.loads(path.read_bytes())) if path.exists() else None

def files():  # the agent's folder named as "a"'s
    found = (str(p).replace(os.sep + AGENT + os.sep, os.sep + "a" + os.sep)
             for p in pathlib.Path(".").rglob("*") if p.is_file())
    return sorted(re.sub(r"damaged-.*", "damaged-*", p) for p in found)

try:
    answer = None
{operation}
except Exception as e:
    answer = f"raised {{type(e).__name__}}: {{e}}"
sys.stdout, sys.stderr = out, sys.__stderr__  # for the interpreter's own flush at exit
out.write("ANSWER " + json.dumps(answer, default=float) + "\\n")
out.flush()
"""

BATCH = '[{"id": "m1", "content": "one"}, {"id": "m2", "content": "two"}, {"id": "m3", "content": "three"}]'
DAMAGED = 'p = pathlib.Path("data/agents", AGENT, "vectors.json"); p.parent.mkdir(parents=True); p.write_text("[1, 2")\n'
UNWRITABLE = 'pathlib.Path("data/agents", AGENT, "vectors.json").mkdir(parents=True)\n'
CLIENT = ('from tollmark_mcp.cairn.embedding import RemoteEmbeddingClient\n'
          'c = RemoteEmbeddingClient(api_url="https://127.0.0.1:9/x", dimension=4, timeout=2, cache_path="cache")\n')
VECTORS = "data/agents/a/vectors.json"

# (operation, expected answer). Each operation runs in an empty working folder and sets `answer`.
OPERATIONS = {
    "vault add_vector":
        ('answer = [len(vault().add_vector(AGENT, "m1", "one")), files()]', [4, [VECTORS]]),
    "vault add_vector, embedding fails":
        ('answer = [vault(fail={"one"}).add_vector(AGENT, "m1", "one"), files()]', [None, []]),
    "vault add_vector, file cannot be saved":
        (UNWRITABLE + 'answer = [vault().add_vector(AGENT, "m1", "one"), files()]', [None, []]),
    "vault _save_vectors, file cannot be saved":
        (UNWRITABLE + 'answer = [vault()._save_vectors(AGENT, {"m1": [1.0]}), files()]', [None, []]),
    "vault add_vectors_batch, one embedding fails":
        (f'answer = [vault(fail={{"two"}}).add_vectors_batch(AGENT, {BATCH}), ids()]', [2, ["m1", "m3"]]),
    "vault clear_vectors":
        ('v = vault(); v.add_vector(AGENT, "m1", "one")\n'
         'answer = [v.clear_vectors(AGENT), files(), v.get_stats(AGENT)["vector_count"]]', [None, [], 0]),
    "vault load of a damaged file, then add":
        (DAMAGED + 'v = vault(); answer = [v._load_vectors(AGENT), v.get_stats(AGENT)["vector_count"],\n'
         '          v.add_vector(AGENT, "m1", "one") is not None, files()]',
         [{}, 0, True, [VECTORS, VECTORS + ".damaged-*"]]),
    "vault semantic_search, query embedding fails":
        ('answer = vault(fail={"one"}).semantic_search(AGENT, "one", [{"id": "m1", "content": "one"}])', []),
    "vault hybrid_search, query embedding fails":
        ('hits = vault(fail={"one"}).hybrid_search(AGENT, "one", [{"id": "m1", "content": "one"}])\n'
         'answer = [h["id"] for h in hits]', ["m1"]),
    "embedding client, failed requests":
        (CLIENT + 'answer = [c.dimension, list(c.embed("hi")), [list(v) for v in c.embed_batch(["a", "b"])]]',
         [4, [0.0] * 4, [[0.0] * 4] * 2]),
    "embedding client, damaged cache file":
        ('os.mkdir("cache"); pathlib.Path("cache/embedding_cache.json").write_text("{")\n' + CLIENT +
         'answer = [len(c._cache), files()]', [0, ["cache/embedding_cache.json"]]),
    "embedding without numpy":
        ('sys.modules["numpy"] = None\nfrom tollmark_mcp.cairn import embedding\n'
         'answer = type(embedding.create_vector([1.0])).__name__', "PlainVector"),
    "console kindprobe":
        ('from tollmark_mcp.cairn._console import kindprobe\nanswer = kindprobe()', None),
    "console loadprobe":
        ('from tollmark_mcp.cairn._console import loadprobe\nanswer = loadprobe()', None),
    # The clean-up question is answered by a scripted input(): with sys.stdout None the host's own
    # input() refuses to ask ("input(): lost sys.stdout"), whatever the program.
    "console embedtrial":
        ('import builtins\nasked = []\nbuiltins.input = lambda prompt="": asked.append(prompt) or "n"\n'
         'from tollmark_mcp.cairn._console import embedtrial\nembedtrial()\n'
         'answer = [asked, len(ids("test-vector-agent", ".cairn_test_data"))]',
         [["Clean up test data? (y/n): "], 5]),
}

# Embedding requests go to a loopback port that refuses at once.
ENV = {"REMOTE_EMBEDDING_URL": "https://127.0.0.1:9/x", "REMOTE_EMBEDDING_DIMENSION": "4",
       **{name: None for name in ("EMBEDDING_API_URL", "TOLLMARK_API_URL", "EMBEDDING_API_KEY",
                                  "TOLLMARK_API_KEY", "HF_TOKEN")}}


def run_operation(condition, operation, folder):
    code = HARNESS.format(condition=CONDITIONS[condition], operation=textwrap.indent(operation, "    "))
    folder.mkdir()
    if condition == "descriptor 2 closed":
        done = run_python(LAUNCH_WITHOUT_FD_2, argv=[code], cwd=folder, env=ENV, timeout=120)
    else:
        done = run_python(code, cwd=folder, env=ENV, timeout=120)
    last = verdict(done)
    assert last.startswith("ANSWER "), done.stdout[-2000:]
    return json.loads(last[len("ANSWER "):])


@pytest.mark.parametrize("condition", CONDITIONS)
def test_printing_operations_answer_the_same_whichever_stream_is_missing(condition, tmp_path):
    names = list(OPERATIONS)
    with ThreadPoolExecutor(max_workers=4) as pool:
        answers = list(pool.map(lambda i: run_operation(condition, OPERATIONS[names[i]][0], tmp_path / f"op{i}"),
                                range(len(names))))
    wrong = {name: {"answer": got, "expected": OPERATIONS[name][1]}
             for name, got in zip(names, answers) if got != OPERATIONS[name][1]}
    assert not wrong, json.dumps(wrong, indent=1)


def test_console_programs_fail_as_print_does_without_any_sys_stdout(tmp_path):
    """With sys.stdout deleted from sys (not None), print() raises RuntimeError("lost sys.stdout");
    the console programs, whose whole job is their output, do the same."""
    done = run_python("""
        import sys
        del sys.stdout
        try:
            from tollmark_mcp.cairn._console import loadprobe
            loadprobe()
        except RuntimeError as e:
            sys.__stdout__.write(f"ANSWER {e}\\n")
    """, cwd=tmp_path, env=ENV)
    assert verdict(done) == "ANSWER lost sys.stdout"


def test_only_what_is_not_the_streams_failure_reaches_the_caller(tmp_path):
    """A diagnostic drops the stream's own failures (every Exception) and nothing else: a
    KeyboardInterrupt or SystemExit raised while a line is written reaches the caller, for host
    text and UTF-8 text alike. A console program's own output keeps print()'s errors."""
    done = run_python("""
        import sys
        from tollmark_mcp.cairn.embedding import RemoteEmbeddingClient
        from tollmark_mcp.cairn.embedvault import LocalEmbedVault

        class Raising:
            def __init__(self, error):
                self.error = error

            def write(self, text):
                raise self.error

        vault = LocalEmbedVault(root_path="data", embedding_client=object())
        answers = []
        for error in (KeyboardInterrupt, SystemExit(3)):
            for call in (lambda: vault.clear_vectors("a"),
                         lambda: RemoteEmbeddingClient(api_url="https://127.0.0.1:9/x", dimension=4)):
                sys.stderr = Raising(error)
                try:
                    call()
                    answers.append("no error")
                except BaseException as e:
                    answers.append(type(e).__name__)
        sys.stderr = sys.__stderr__
        out, sys.stdout = sys.stdout, open("closed", "w")
        sys.stdout.close()
        try:
            from tollmark_mcp.cairn._console import loadprobe
            loadprobe()
        except ValueError as e:
            answers.append(str(e))
        sys.stdout = out
        out.write(f"ANSWER {answers}\\n")
    """, cwd=tmp_path, env=ENV)
    assert verdict(done) == ("ANSWER ['KeyboardInterrupt', 'KeyboardInterrupt', 'SystemExit', 'SystemExit', "
                             "'I/O operation on closed file.']")
