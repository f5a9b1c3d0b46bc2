"""Stand-ins for the host's memory builder and coding folder view, over the real store and vault."""
import hashlib
import pathlib
import re
import sys

import pytest

HOST = pathlib.Path(__file__).resolve().parents[2] / "host"
if str(HOST) not in sys.path:
    sys.path.append(str(HOST))

from embedding_service import Answer, EmbeddingService  # noqa: E402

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


def test_builder_reports_a_vector_it_could_not_store(parts, disk_full):
    store, vault, _ = parts
    for i in range(300):  # a vector file far larger than the file contexts of one small file
        vault.add_vector_raw("ag", f"held-{i}", [0.125] * 16)
    path = pathlib.Path(vault._get_vectors_path("ag"))
    before = path.read_bytes()
    builder = CodingMemoryBuilder(store, vault)
    with disk_full(len(before) // 2):
        answer = builder.process_file_chunks(
            agent_id="ag", file_path="a.py", chunks=[{"content": "z"}, {"content": "w"}], language="text")
    assert answer == {"status": "error", "message": f"Vector not stored for chunk {identity('z')}"}
    assert path.read_bytes() == before and identity("z") not in vault._load_vectors("ag")

    # With room on the disk again, the same file stores both vectors.
    answer = builder.process_file_chunks(
        agent_id="ag", file_path="a.py", chunks=[{"content": "z"}, {"content": "w"}], language="text")
    assert answer["status"] == "ok" and answer["vectors_added"] == 2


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


class PerChunkBuilder(CodingMemoryBuilder):
    """The model the builder must agree with: one add_vector (and one vector file write) per chunk."""

    def process_file_chunks(self, agent_id, file_path, chunks, language):
        try:
            for chunk in chunks:
                if not chunk.get("hash_id") and chunk.get("content"):
                    chunk["hash_id"] = chunk_hash_id(chunk["content"])
            stored = self.store.store_file_chunks(agent_id, file_path, chunks, language)
            held = self.vault._load_vectors(agent_id)
            added = 0
            for chunk in chunks:
                hash_id = chunk.get("hash_id")
                if not hash_id or hash_id in held:
                    continue
                if self.vault.add_vector(agent_id, hash_id, chunk.get("content") or "") is None:
                    return {"status": "error", "message": f"Vector not stored for chunk {hash_id}"}
                added += 1
                held = self.vault._load_vectors(agent_id)
        except Exception as exc:
            return {"status": "error", "message": str(exc)}
        return {"status": "ok", "file_path": stored["file_path"], "language": language,
                "chunks_stored": len(chunks), "vectors_added": added}


# Files indexed in turn: chunks shared between files and repeated within one (whitespace apart),
# preset keys, empty and missing contents, texts the service fails on (stored as zero vectors),
# non-ASCII text, a re-index that adds one chunk, a vector of another length than the rest (which
# cannot be stacked with them), keys and texts the vault refuses, a key that cannot be looked up.
INDEX_RUNS = [
    ("a.py", [{"content": "def a():\n    return 1"}, {"content": "def  a():  return 1"}, {"content": "x = 2"},
              {"content": "", "hash_id": "preset-empty"}, {"content": "café = 'ß'"}, {"name": "no content"}]),
    ("b.py", [{"content": "x = 2"}, {"content": "FAIL here"}, {"content": "def b(): pass", "hash_id": "preset-b"},
              {"content": "y = 3"}]),
    ("a.py", [{"content": "def a():\n    return 1"}, {"content": "x = 2"}, {"content": "z = 4"}]),
    ("c.py", []),
    ("g.py", [{"content": "q = 1"}, {"content": "SHORT answer"}, {"content": "p = 2"}]),
    ("d.py", [{"content": "w = 5"}, {"content": 7, "hash_id": "numeric-text"}, {"content": "v = 6"}]),
    ("e.py", [{"content": "u = 7"}, {"content": "t", "hash_id": 12}]),
    ("f.py", [{"content": "s = 8"}, {"content": "r = 9", "hash_id": ["unhashable"]}]),
]


def test_builder_leaves_the_vector_file_and_answers_of_one_add_per_chunk(parts, tmp_path):
    store, vault, service = parts
    from tollmark_mcp.cairn_coding.ctxcache import CodingContextStore
    from tollmark_mcp.cairn_coding.ctxvault import CtxVault

    def answer(request):
        text = request.json()["inputs"]
        return Answer(503, "down") if "FAIL" in text else Answer(200, [0.6, 0.8]) if "SHORT" in text else None

    service.handler = answer
    model_root = str(tmp_path / "model" / ".cairn_coding")
    model = PerChunkBuilder(CodingContextStore(root_path=model_root), CtxVault(root_path=model_root))
    builder = CodingMemoryBuilder(store, vault)
    for name, chunks in INDEX_RUNS:
        write(tmp_path, name, "pass\n")
        answer = builder.process_file_chunks(agent_id="ag", file_path=name, chunks=[dict(c) for c in chunks],
                                             language="python")
        expected = model.process_file_chunks(agent_id="ag", file_path=name, chunks=[dict(c) for c in chunks],
                                             language="python")
        assert answer == expected, name
        ours = pathlib.Path(vault._get_vectors_path("ag")).read_bytes()
        theirs = pathlib.Path(model.vault._get_vectors_path("ag")).read_bytes()
        assert ours == theirs, name
    assert [a for a in vault._load_vectors("ag").values() if not any(a)]  # the failed text's zero vector


class CountingLock:
    """The vault's lock, counting how often it is taken: the vault holds it for each file write."""

    def __init__(self, lock):
        self.lock, self.taken = lock, 0

    def acquire(self, *args):
        self.taken += 1
        return self.lock.acquire(*args)

    def release(self):
        self.lock.release()


def test_builder_writes_the_vector_file_once_per_file(parts, tmp_path):
    store, vault, service = parts
    vault._lock = CountingLock(vault._lock)
    builder = CodingMemoryBuilder(store, vault)
    chunks = [{"content": f"def f{i}(): return {i}"} for i in range(12)]
    answer = builder.process_file_chunks(agent_id="ag", file_path="a.py", chunks=chunks, language="python")
    assert answer["vectors_added"] == 12 and vault._lock.taken == 1
    assert len(service.requests) == 12  # one request per text, sent together

    # Only the new chunk is embedded and the file written once more; an unchanged file writes nothing.
    chunks = [dict(c) for c in chunks] + [{"content": "def g(): pass"}]
    answer = builder.process_file_chunks(agent_id="ag", file_path="a.py", chunks=chunks, language="python")
    assert answer["vectors_added"] == 1 and vault._lock.taken == 2 and len(service.requests) == 13
    builder.process_file_chunks(agent_id="ag", file_path="a.py", chunks=chunks, language="python")
    assert vault._lock.taken == 2
