"""Stand-ins for the host's memory builder and coding folder view, over the real store and vault."""
import hashlib
import pathlib
import re
import sys

import pytest

HOST = pathlib.Path(__file__).resolve().parents[2] / "host"
if str(HOST) not in sys.path:
    sys.path.append(str(HOST))

from embedding_service import EmbeddingService  # noqa: E402

from tollmark_mcp.cairn_coding.coding_foldermap import CodingFolderMap  # noqa: E402
from tollmark_mcp.cairn_coding.coding_memory_builder import CodingMemoryBuilder, chunk_hash_id  # noqa: E402


def identity(content):
    return hashlib.sha256(re.sub(r"\s+", " ", content).strip().encode("utf-8")).hexdigest()


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    with EmbeddingService(dimension=16) as svc:
        svc.ca_file = svc.ca_pem(tmp_path_factory.mktemp("ca") / "ca.pem")
        yield svc


@pytest.fixture
def parts(service, tmp_path, monkeypatch):
    from tollmark_mcp.cairn import embedding
    from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore
    from tollmark_mcp.cairn_coding.ctxvault import CtxVault

    for name in ("EMBEDDING_API_URL", "TOLLMARK_API_URL", "EMBEDDING_API_KEY", "TOLLMARK_API_KEY", "HF_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("REMOTE_EMBEDDING_URL", service.rest_url)
    monkeypatch.setenv("REMOTE_EMBEDDING_DIMENSION", "16")
    monkeypatch.setenv("SSL_CERT_FILE", service.ca_file)
    monkeypatch.chdir(tmp_path)
    embedding.reset_embedding_client()
    service.reset()
    root = str(tmp_path / ".cairn_coding")
    store, vault = CodingContextStore(root_path=root), CtxVault(root_path=root)
    yield store, vault, service
    embedding.reset_embedding_client()


def write(tmp_path, name, text):
    (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / name).write_text(text)
    return name


def test_builder_stores_the_context_and_one_vector_per_chunk(parts, tmp_path):
    store, vault, service = parts
    path = write(tmp_path, "pkg/a.py", "x = 1\n")
    chunks = [
        {"name": "one", "content": "def  one():\n\treturn 1", "token_count": 4},
        {"name": "preset", "content": "y", "hash_id": "given-id", "token_count": 1},
        {"name": "empty", "content": ""},
    ]
    answer = CodingMemoryBuilder(store, vault).process_file_chunks(
        agent_id="ag", file_path="pkg/./a.py", chunks=chunks, language="python")
    assert answer == {"status": "ok", "file_path": "pkg/a.py", "language": "python", "chunks_stored": 3,
                      "vectors_added": 2}
    assert chunks[0]["hash_id"] == identity("def  one():\n\treturn 1") and "hash_id" not in chunks[2]
    assert store.retrieve_file_context("ag", path)["status"] == "cache_hit"
    vectors = vault._load_vectors("ag")
    assert list(vectors) == [chunks[0]["hash_id"], "given-id"]
    assert all(len(v) == 16 for v in vectors.values())
    requests = len(service.requests)

    # Unchanged chunks keep their vectors: nothing is embedded again.
    answer = CodingMemoryBuilder(store, vault).process_file_chunks(
        agent_id="ag", file_path=path, chunks=[dict(c) for c in chunks], language="python")
    assert answer["vectors_added"] == 0 and len(service.requests) == requests


@pytest.mark.parametrize("chunks, text", [
    ([{"content": 5}], "expected string or bytes-like object"),
    ("not a list", "'str' object has no attribute 'get'"),
])
def test_builder_reports_failures_as_error_records(parts, chunks, text):
    store, vault, _ = parts
    answer = CodingMemoryBuilder(store, vault).process_file_chunks(
        agent_id="ag", file_path="a.py", chunks=chunks, language="python")
    assert answer["status"] == "error" and text in answer["message"]
    assert list(answer) == ["status", "message"]


def test_builder_reports_a_vector_it_could_not_store(parts):
    store, vault, _ = parts
    vault.add_vector = lambda agent_id, hash_id, text: None
    answer = CodingMemoryBuilder(store, vault).process_file_chunks(
        agent_id="ag", file_path="a.py", chunks=[{"content": "z"}], language="text")
    assert answer == {"status": "error", "message": f"Vector not stored for chunk {identity('z')}"}


@pytest.mark.parametrize("content", ["a b", "  a\u00a0\u2003b\n", "\x1ca\x85b\u3000", "", "\u200ba"])
def test_builder_identity_is_the_whitespace_collapsed_hash(content):
    assert chunk_hash_id(content) == identity(content) == \
        hashlib.sha256(" ".join(content.split()).encode()).hexdigest()


@pytest.fixture
def view(parts, tmp_path):
    store, vault, _ = parts
    builder = CodingMemoryBuilder(store, vault)
    for name, language in [("src/a.py", "python"), ("src/b.py", "python"), ("web/c.js", "javascript")]:
        write(tmp_path, name, "pass\n")
        builder.process_file_chunks(agent_id="ag", file_path=name, chunks=[{"content": name}], language=language)
    return CodingFolderMap(store)


def test_folder_view_lists_files_by_language(view):
    assert view.list_dir("ag", "") == [
        {"name": "javascript", "type": "folder", "path": "/javascript", "count": 1},
        {"name": "python", "type": "folder", "path": "/python", "count": 2},
    ]
    assert view.list_dir("ag", "/") == view.list_dir("ag", "")
    assert view.list_dir("ag", "python") == [
        {"name": "a.py", "type": "file", "path": "src/a.py", "language": "python", "chunks": 1},
        {"name": "b.py", "type": "file", "path": "src/b.py", "language": "python", "chunks": 1},
    ]
    assert view.list_dir("ag", "/javascript/")[0]["path"] == "web/c.js"
    assert view.list_dir("ag", "rust") == [] and view.list_dir("ag", "python/a.py") == []
    assert view.list_dir("nobody", "") == []


def test_snapshots_are_commits_beside_the_coding_root(view, parts, tmp_path):
    store, vault, _ = parts
    first = view.commit_snapshot("ag", "first")
    assert re.fullmatch(r"[0-9a-f]{64}", first)
    assert (tmp_path / ".cairn" / "objects").is_dir()
    CodingMemoryBuilder(store, vault).process_file_chunks(
        agent_id="ag", file_path="src/a.py", chunks=[{"content": "changed"}], language="python")
    second = view.commit_snapshot("ag", "second")
    diff = view.get_diff("ag", first, second)
    assert diff["from"] == first and diff["to"] == second
    assert diff["summary"]["added"] == 1 and diff["summary"]["removed"] == 1
    assert view.get_diff("ag", first, first)["summary"]["added"] == 0
    from tollmark_mcp.cairn.blobvault import BlobVault

    vault = BlobVault(root_path=str(tmp_path / ".cairn"))
    assert vault.get_agent_head("ag") == second
    assert vault.get_commit(second).parents == [first]
    assert vault.get_commit(second).stats == {"added": 3, "total": 3}


@pytest.mark.parametrize("sha", ["0" * 64, "", "../x", "ab"])
def test_diff_of_unknown_snapshots_is_none(view, sha):
    first = view.commit_snapshot("ag", "first")
    assert view.get_diff("ag", first, sha) is None
    assert view.get_diff("ag", sha, first) is None


def test_snapshot_of_an_agent_without_files_fails(view):
    assert view.commit_snapshot("nobody", "empty") is None
