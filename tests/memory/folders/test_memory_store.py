"""The local agent-memory store, alone and seen through the folder view."""
import json
import os

import pytest

from isolated import run_python


@pytest.fixture
def store(tmp_path):
    from tollmark_mcp.cairn.memory_store import LocalMemoryStore

    return LocalMemoryStore(root_path=str(tmp_path / "root"), enable_vectors=False)


def test_entries_persist_per_agent_and_kind(store, tmp_path):
    from tollmark_mcp.cairn.memory_store import LocalMemoryStore

    mid = store.add_memory(agent_id="a.b", content="c", memory_type="semantic", metadata={"k": 1})
    did = store.add_document(agent_id="a.b", filename="n.md", content="héllo", folder="knowledge")
    cid = store.add_checkpoint("a.b", "sessions", {"m": 1})
    lid = store.add_log("other", "sync", "errors", {"d": 2})
    for entry_id in (mid, did, cid, lid):
        assert "_" not in entry_id and "." not in entry_id
    again = LocalMemoryStore(root_path=str(tmp_path / "root"), enable_vectors=False)
    assert again.list_agents() == ["a.b", "other"]
    assert again.get_memory_by_id("a.b", mid)["metadata"] == {"k": 1}
    assert again.get_document_by_id("a.b", did[:8])["size_bytes"] == len("héllo".encode())
    assert again.count_checkpoints("a.b", "sessions") == 1 and again.count_checkpoints("a.b", "snapshots") == 0
    assert again.list_logs("other", "errors", limit=100)[0]["action"] == "sync"
    assert os.path.isdir(tmp_path / "root" / "agents" / "a_b")


def test_agent_ids_with_the_same_folder_name_never_reach_each_others_entries(store):
    mid = store.add_memory(agent_id="a.b", content="mine")
    for call in (lambda: store.list_memories("a_b", "episodic"), lambda: store.add_memory(agent_id="a_b", content="x"),
                 lambda: store.delete_memory("a_b", mid), lambda: store.search_memory("a/b", "mine")):
        with pytest.raises(ValueError, match="shares its folder with agent 'a.b'"):
            call()
    assert [m["id"] for m in store.list_memories("a.b", "episodic")] == [mid]
    assert store.list_agents() == ["a.b"]


def test_ids_resolve_by_whole_id_or_an_unambiguous_prefix_of_eight(store):
    mid = store.add_memory(agent_id="a", content="c")
    assert store.get_memory_by_id("a", mid[:8])["id"] == mid
    for token in ("", mid[:7], "zzzzzzzz", None):
        assert store.get_memory_by_id("a", token) is None
    assert store.delete_memory("a", "") is False
    assert store.delete_memory("a", mid[:8]) is True
    assert store.count_memories("a", "episodic") == 0


def test_listing_is_newest_first_and_cut_to_the_limit(store):
    ids = [store.add_memory(agent_id="a", content=str(i), memory_type="working") for i in range(5)]
    assert [m["id"] for m in store.list_memories("a", "working", limit=3)] == ids[::-1][:3]


def test_keyword_search_scores_the_share_of_query_words(store):
    store.add_memory(agent_id="a", content="User likes Python", lossless_restatement="Enjoys Python code",
                     keywords=["programming"], topic="tech")
    store.add_memory(agent_id="a", content="Favourite colour", topic="colours")
    results = store.search_memory("a", "python programming", top_k=3)
    assert [r["score"] for r in results] == [1.0]
    assert results[0]["lossless_restatement"] == "Enjoys Python code"
    assert store.hybrid_search_memory("a", "python", top_k=3) == store.search_memory("a", "python", top_k=3)
    assert store.search_memory("a", "is a", top_k=3) == []


def test_the_folder_view_round_trip(fm, store):
    view = fm.LocalFolderMap(store)
    mid = view.write_file("ag", "context/semantic/ignored.json", "remember this", {"src": "t"})
    did = view.write_file("ag", "documents/references/guide.md", "# Guide")
    store.add_log("ag", "sync", "activity", {"n": 1})
    [mem_node] = view.list_dir("ag", "context/semantic")
    [doc_node] = view.list_dir("ag", "documents/references")
    [log_node] = view.list_dir("ag", "logs/activity")
    assert mem_node["id"] == mid and doc_node == {**doc_node, "name": "guide.md", "id": did, "size": 7}
    memory = view.read_file("ag", mem_node["path"])
    assert json.loads(memory["content"])["content"] == "remember this" and memory["metadata"] == {"src": "t"}
    assert view.read_file("ag", doc_node["path"])["content"] == "# Guide"
    assert view.read_file("ag", log_node["path"])["content"].endswith('Details:\n{\n  "n": 1\n}')
    stats = view.get_stats("ag")
    assert (stats["total_memories"], stats["total_documents"], stats["logs"]["activity"]) == (1, 1, 1)
    assert [n["name"] for n in view.list_dir("x", "agents")] == ["ag"]
    assert view.delete_file("ag", mem_node["path"]) is True
    assert view.read_file("ag", mem_node["path"]) is None
    assert view.delete_file("ag", doc_node["path"]) is True
    assert view.list_dir("ag", "documents/references") == []


def test_documents_are_found_by_their_file_name_only_when_it_is_unambiguous(store):
    a = store.add_document(agent_id="a", filename="my_notes.md", content="1")
    store.add_document(agent_id="a", filename="guide.md", content="2")
    store.add_document(agent_id="a", filename="guide.txt", content="3")
    assert store.get_document_by_id("a", "notes")["id"] == a
    assert store.get_document_by_id("a", "guide") is None
    assert store.delete_document("a", "guide") is False
    assert store.count_documents("a", "knowledge") == 3


VECTOR_RUN = """
import json, os
from tollmark_mcp.cairn.memory_store import LocalMemoryStore

store = LocalMemoryStore(root_path="root", enable_vectors=True)
kept = store.add_memory(agent_id="a/b", content="likes tea", keywords=["tea"], topic="drinks")
gone = store.add_memory(agent_id="a/b", content="works late", lossless_restatement="works at night")
vectors = os.path.join("root", "agents", "a_b", "vectors.json")
before = sorted(json.load(open(vectors)))
print(store.delete_memory("a/b", gone[:8]), before == sorted([kept, gone]), sorted(json.load(open(vectors))) == [kept])
[hit] = store.hybrid_search_memory("a/b", "tea drinks", top_k=3)
print(hit["id"] == kept, sorted(k for k in hit if k.endswith("_score")))
print(store.get_vector_stats("a/b")["vector_count"])
"""


def test_vectors_follow_the_memories_and_serve_hybrid_search(fm, tmp_path):
    import pathlib
    import sys

    import importlib.util

    if importlib.util.find_spec("tollmark_mcp.cairn.embedvault") is None:
        pytest.skip("the memory vector vault is not built")
    host = pathlib.Path(__file__).resolve().parents[3] / "host"
    sys.path.append(str(host))
    try:
        from embedding_service import EmbeddingService
    finally:
        sys.path.remove(str(host))
    with EmbeddingService(dimension=8) as svc:
        env = {"REMOTE_EMBEDDING_URL": svc.rest_url, "SSL_CERT_FILE": svc.ca_pem(tmp_path / "ca.pem")}
        out = run_python(VECTOR_RUN, cwd=tmp_path, env=env, timeout=120)
    assert out.stdout.splitlines() == [
        "True True True", "True ['hybrid_score', 'keyword_score', 'semantic_score']", "1"], out.stderr
