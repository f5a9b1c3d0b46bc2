"""No call into the package returns with calls of its thread still waiting.

Code of the caller's that runs inside a hold of the context store (a `change` handed to
_rewrite_global_index, a mapping a host put in place of `_global_index`) may call a vault, whose
diagnostic line, log record or table change then waits for the outer hold to be let go. The store's
call settles before it returns: the line is written, the record logged and the table changed by
then, in the calling thread, also when that thread ends right after. Each case runs in a fresh
interpreter with a time limit."""
import json
import textwrap

import pytest

from isolated import run_python, verdict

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
