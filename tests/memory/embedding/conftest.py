import pathlib
import sys

import pytest

HOST = pathlib.Path(__file__).resolve().parents[3] / "host"
if str(HOST) not in sys.path:
    sys.path.append(str(HOST))  # after the package under test, which host/ also holds

from embedding_service import EmbeddingService  # noqa: E402

ENV_VARS = ("REMOTE_EMBEDDING_URL", "EMBEDDING_API_URL", "TOLLMARK_API_URL", "EMBEDDING_API_KEY",
            "TOLLMARK_API_KEY", "HF_TOKEN", "REMOTE_EMBEDDING_DIMENSION")


@pytest.fixture
def emb():
    """The module, with no process-wide client before or after the test."""
    from tollmark_mcp.cairn import embedding

    embedding.reset_embedding_client()
    yield embedding
    embedding.reset_embedding_client()


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ENV_VARS:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(scope="session")
def running_service():
    with EmbeddingService(dimension=8) as svc:
        yield svc


@pytest.fixture(scope="session")
def ca_file(running_service, tmp_path_factory):
    return running_service.ca_pem(tmp_path_factory.mktemp("ca") / "ca.pem")


@pytest.fixture
def service(running_service, ca_file, monkeypatch):
    """The loopback service, its script and records cleared; clients made in the test trust its CA
    through SSL_CERT_FILE."""
    running_service.reset()
    monkeypatch.setenv("SSL_CERT_FILE", ca_file)
    yield running_service
    running_service.reset()


@pytest.fixture
def client_for(emb, service):
    """Makes a client for the service: client_for("gradio"|"rest", **kwargs)."""

    def make(protocol="rest", **kwargs):
        url = service.gradio_url if protocol == "gradio" else service.rest_url
        kwargs.setdefault("timeout", 10)
        return emb.RemoteEmbeddingClient(api_url=url, **kwargs)

    return make


@pytest.fixture
def closed_port():
    """A loopback port with nothing listening on it."""
    import socket

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


