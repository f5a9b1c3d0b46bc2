"""The retriever over the package's own store, vector vault and embedding client, the client
talking to the loopback embedding service."""

import pathlib
import struct
import sys

import pytest

from tollmark_mcp.cairn import embedding
from tollmark_mcp.cairn_coding import ctxcache, ctxseeker, ctxvault

from seeker_model import hybrid, search_cleaning

HOST = pathlib.Path(__file__).resolve().parents[3] / "host"
if str(HOST) not in sys.path:
    sys.path.append(str(HOST))

from embedding_service import EmbeddingService  # noqa: E402

CHUNKS = [
    {"hash_id": "h1", "name": "load_config", "type": "function", "summary": "Read the settings file",
     "content": "def load_config(path):\n    return json.load(open(path))", "start_line": 1, "end_line": 2},
    {"hash_id": "h2", "name": "TokenStore.refresh", "type": "method", "summary": "Renew an expired token",
     "content": "def refresh(self):\n    self.token = issue()", "start_line": 10, "end_line": 12},
    {"hash_id": "h3", "name": "route_users", "type": "function", "summary": "List users for the admin page",
     "content": "@app.route('/admin/users')\ndef route_users(): ...", "start_line": 20, "end_line": 24},
]


@pytest.fixture
def service(tmp_path, monkeypatch):
    with EmbeddingService(dimension=16) as svc:
        monkeypatch.setenv("SSL_CERT_FILE", svc.ca_pem(tmp_path / "ca.pem"))
        yield svc


def test_search_over_the_real_collaborators(service, tmp_path):
    root = str(tmp_path / "root")
    client = embedding.RemoteEmbeddingClient(api_url=service.rest_url, cache_path=str(tmp_path / "cache"),
                                             timeout=10)
    store = ctxcache.CodingContextStore(root_path=root)
    vault = ctxvault.CtxVault(root_path=root, embedding_client=client)
    store._save_agent_data("agent", "file_contexts", [{"file_path": "src/app.py", "chunks": CHUNKS}])
    for ck in CHUNKS:
        assert vault.add_vector("agent", ck["hash_id"], ck["summary"] + " " + ck["content"]) is not None

    assert any(vault._load_vectors("agent")["h1"])  # the service answered, not the zero fallback

    seeker = ctxseeker.CtxSeeker(store, vault)
    assert seeker.embedding_client is client
    for query in ["Renew an expired token", "where is load_config called", "/admin/users page", "line 11"]:
        out = seeker.search("agent", query)
        clean, file_filter, routes, k = search_cleaning(query, 5)
        want = hybrid(clean, client.embed(clean).tolist(), store._load_agent_data("agent", "file_contexts"),
                      vault._load_vectors("agent"), k, 0.55, file_filter, routes)
        assert [struct.pack("<d", h["score"]) for h in out["results"]] == [struct.pack("<d", h["score"]) for h in want]
        assert out["results"] == want and out["count"] == len(want) > 0
    assert seeker.search("agent", "Renew an expired token")["results"][0]["chunk"]["name"] == "TokenStore.refresh"
