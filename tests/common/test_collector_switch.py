"""The cyclic collector's switch belongs to the whole interpreter: no thread of the caller's ever sees
it flipped by the package, nor loses a flip of its own.

Each case runs in a fresh interpreter with a time limit: worker threads drive one part of the
package (the memory DAG, the context store, the facade, both vaults, the embedding client against
the loopback service) while another thread either samples gc.isenabled() as fast as it can, or
times sections the way the standard library's timeit does (save, disable, restore) and checks that
its own switch stays off inside each section. After every trial the collector is on. A caller that
turned the collector off itself finds it off after every operation, failing ones included."""
import json
import pathlib

import pytest

from isolated import run_python, verdict

HOST = pathlib.Path(__file__).resolve().parents[2] / "host"

# Sets up one kind of work in the child: make_steps() answers the operations one worker runs in
# turn, each a callable of the round number; every worker thread gets its own agent or store.
WORK = r"""
import gc, json, os, pathlib, sys, threading, time
sys.path.append({host!r})
KIND = {kind!r}
SECONDS = {seconds!r}

SOURCE = '''import os
import json
from pathlib import Path


class Reader:
    def read(self, path):
        return json.loads(Path(path).read_text())


def helper(value):
    return os.path.join("a", str(value))


def main():
    return helper(Reader().read("x.json"))
'''

def chunks_for(k):
    return [{{"type": "function", "name": f"f{{k}}_{{i}}", "content": f"def f{{k}}_{{i}}():\n    import os\n    return g{{i}}()\n",
             "start_line": 1 + 3 * i, "end_line": 3 + 3 * i, "token_count": 12,
             "calls": [{{"target": f"mod.g{{i}}"}}]}} for i in range(20)]

service = None
if KIND in ("facade", "client", "vaults"):
    from embedding_service import EmbeddingService
    service = EmbeddingService(dimension=16).start()
    os.environ["REMOTE_EMBEDDING_URL"] = service.rest_url
    os.environ["REMOTE_EMBEDDING_DIMENSION"] = "16"
    os.environ["SSL_CERT_FILE"] = service.ca_pem(os.path.abspath("ca.pem"))
    for name in ("EMBEDDING_API_URL", "TOLLMARK_API_URL", "EMBEDDING_API_KEY", "TOLLMARK_API_KEY", "HF_TOKEN"):
        os.environ.pop(name, None)

def make_steps(n):
    if KIND == "dag":
        from tollmark_mcp.cairn import blobvault
        dag = blobvault.MemoryDAG(f"dag{{n}}")
        def commit(k):
            dag.add(f"memory {{k}}", "semantic", 0.5, ["k"], [], [], {{}})
            return dag.commit(f"commit {{k}}", None)
        def refs(k):
            sha = commit(k)
            dag.branch("b", None)
            dag.tag(f"t{{k}}", None, None)
            dag.checkout(sha)
            dag.checkout_branch("b")
        return [commit, refs]
    if KIND == "store":
        from tollmark_mcp.cairn_coding import ctxcache
        store = ctxcache.CodingContextStore(f"store{{n}}")
        agent = "agent"
        pathlib.Path(f"src{{n}}").mkdir(exist_ok=True)
        def write(k):
            p = f"src{{n}}/m{{k % 5}}.py"
            pathlib.Path(p).write_text(SOURCE)
            store.store_file_chunks(agent, p, chunks_for(k))
        def read(k):
            p = f"src{{n}}/m{{k % 5}}.py"
            store.retrieve_file_context(agent, p)
            store.list_code_mems(agent)
            store.get_file_imports(agent, p)
            store.find_importers(agent, "os")
            store.find_symbol_references(agent, "f1")
            store.get_detailed_cache_stats(agent)
            store.get_usage_report(agent)
            store.get_token_savings_report(agent)
        def clean(k):
            store.invalidate_stale(agent)
            store.invalidate_with_vectors(agent, f"src{{n}}/m{{(k + 1) % 5}}.py")
            store.delete_code_mem(agent, f"src{{n}}/m{{(k + 2) % 5}}.py")
            store.cleanup_stale_contexts(agent, 1)
        return [write, read, write, clean]
    if KIND == "facade":
        from tollmark_mcp.cairn_coding import ctxfacade
        facade = ctxfacade.CtxFacade(root_path=f"root{{n}}")
        agent = "agent"
        folder = pathlib.Path(f"proj{{n}}")
        folder.mkdir(exist_ok=True)
        for i in range(4):
            (folder / f"mod{{i}}.py").write_text(SOURCE.replace("helper", f"helper{{i}}") + f"\nimport mod{{(i + 1) % 4}}\n")
        def index(k):
            facade.index_file(agent, str(folder / f"mod{{k % 4}}.py"))
        def analyse(k):
            files = [str(folder / f"mod{{i}}.py") for i in range(4)]
            facade.dependency_graph(agent, files[:2], 2)
            facade.usage_analysis(agent, files[k % 4])
            facade.circular_dependency_check(agent)
            facade.search_codebase(agent, "read json", 3)
            facade.list_indexed_files(agent)
            facade.cache_stats(agent)
        return [index, analyse]
    if KIND == "vaults":
        from tollmark_mcp.cairn import embedding, embedvault
        from tollmark_mcp.cairn_coding import ctxvault
        client = embedding.RemoteEmbeddingClient(api_url=os.environ["REMOTE_EMBEDDING_URL"], timeout=10,
                                                 cache_path=f"cache{{n}}")
        memory = embedvault.LocalEmbedVault(root_path=f"mem{{n}}", embedding_client=client)
        chunks = ctxvault.CtxVault(root_path=f"code{{n}}", embedding_client=client)
        def add(k):
            memory.add_vector("agent", f"m{{k}}", f"memory text {{k}}")
            chunks.add_vector("agent", f"h{{k}}", f"chunk text {{k}}")
        def batch(k):
            entries = [{{"id": f"b{{k}}-{{i}}", "content": f"batch {{k}} {{i}}"}} for i in range(5)]
            memory.add_vectors_batch("agent", entries)
            chunks._add_vectors("agent", {{f"c{{k}}-{{i}}": [0.25] * 16 for i in range(5)}})
        def search(k):
            memories = [{{"id": f"s{{k}}-{{i}}", "content": f"searched {{k}} {{i}}", "keywords": ["x"]}} for i in range(4)]
            memory.semantic_search("agent", "searched text", memories, 3)
            memory.hybrid_search("agent", "searched text", memories, 3)
            memory.keyword_search("searched", memories, 3)
            chunks.get_vectors_batch("agent", [f"h{{k}}", f"c{{k}}-0"])
        return [add, batch, search]
    if KIND == "client":
        from tollmark_mcp.cairn import embedding
        client = embedding.RemoteEmbeddingClient(api_url=os.environ["REMOTE_EMBEDDING_URL"], timeout=10,
                                                 cache_path=f"cache{{n}}")
        def embed(k):
            client.embed(f"text {{k}} of worker {{n}}")
            client.embed_batch([f"batch {{k}} {{i}}" for i in range(3)])
        return [embed]
    raise AssertionError(KIND)

def finish(answer):
    if service:
        service.stop()
    print(json.dumps(answer))
"""

TRIALS = WORK + r"""
def trial(watch):
    stop = threading.Event()
    errors, seen = [], {{"samples": 0, "off": 0, "sections": 0, "undone": 0}}

    def worker(n):
        try:
            steps = make_steps(n)
            k = 0
            while not stop.is_set():
                steps[k % len(steps)](k)
                k += 1
        except BaseException as e:
            errors.append(repr(e))

    def sampler():
        while not stop.is_set():
            seen["samples"] += 1
            if not gc.isenabled():
                seen["off"] += 1

    def timer():  # timeit's own pattern around each section
        while not stop.is_set():
            was = gc.isenabled()
            gc.disable()
            try:
                seen["sections"] += 1
                for _ in range(20):
                    if gc.isenabled():
                        seen["undone"] += 1
                        break
            finally:
                if was:
                    gc.enable()

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(2)]
    threads.append(threading.Thread(target=sampler if watch == "sample" else timer))
    for t in threads:
        t.start()
    time.sleep(SECONDS)
    # On a busy machine the trial goes on until the watching thread has made its share (40 s more
    # at most, which only bounds a hang), so that the verdict never depends on the machine's load.
    counted, least = ("samples", {samples}) if watch == "sample" else ("sections", {sections})
    deadline = time.monotonic() + 40
    while seen[counted] <= least and time.monotonic() < deadline:
        time.sleep(0.01)
    stop.set()
    for t in threads:
        t.join(60)
    seen["errors"] = errors
    seen["on_after"] = gc.isenabled()
    return seen

results = {{}}
for watch in ("sample", "time", "sample", "time"):
    results.setdefault(watch, []).append(trial(watch))
finish(results)
"""


KINDS = ["dag", "store", "facade", "vaults", "client"]


# What a trial's watching thread makes at least: gc.isenabled() samples, or timed sections.
SAMPLES, SECTIONS = 1000, 100


def run_work(script, kind, tmp_path, seconds=0.0, timeout=120):
    code = script.format(host=str(HOST), kind=kind, seconds=seconds, samples=SAMPLES, sections=SECTIONS)
    return json.loads(verdict(run_python(code, cwd=tmp_path, timeout=timeout)))


@pytest.mark.parametrize("kind", KINDS)
def test_no_thread_sees_or_loses_a_flip_of_the_switch(kind, tmp_path):
    results = run_work(TRIALS, kind, tmp_path, seconds=1.5, timeout=240)
    for watch, trials in results.items():
        for seen in trials:
            assert seen["errors"] == [], seen
            assert seen["on_after"], f"{watch}: the collector was left off after the trial: {seen}"
    for seen in results["sample"]:
        assert seen["samples"] > SAMPLES and seen["off"] == 0, seen
    for seen in results["time"]:
        assert seen["sections"] > SECTIONS and seen["undone"] == 0, seen


# Every step of every kind, once, with the collector off by the caller's own hand: it stays off
# after each (and after each failing call), and is back on once the caller turns it on.
CALLER_OFF = WORK + r"""
from tollmark_mcp.cairn import blobvault, embedvault
from tollmark_mcp.cairn_coding import ctxcache
gc.disable()
left_on = []
for k in range(3):
    for step in make_steps(0):
        step(k)
        if gc.isenabled():
            left_on.append(step.__name__)
            gc.disable()
failing = [
    lambda: ctxcache.CodingContextStore("store-f").store_file_chunks("agent", "x.py", "not a list"),
    lambda: blobvault.MemoryDAG("dag-f").checkout(5),
    lambda: blobvault.MemoryDAG("dag-f").branch("no..name", None),
    lambda: embedvault.LocalEmbedVault(root_path="mem-f").semantic_search("agent", "q", [{{"id": object()}}], 1),
]
for i, call in enumerate(failing):
    try:
        call()
    except Exception:
        pass
    if gc.isenabled():
        left_on.append(f"failing {{i}}")
        gc.disable()
gc.enable()
finish(left_on)
"""


@pytest.mark.parametrize("kind", KINDS)
def test_a_caller_that_turned_the_collector_off_finds_it_off(kind, tmp_path):
    assert run_work(CALLER_OFF, kind, tmp_path) == []
