"""The service key and the credentials of an endpoint never reach standard error, whatever fails."""
import pytest

from embedding_service import Answer

SECRET = "s3cr3t-Key"


def lines_of(capsys):
    return capsys.readouterr().err.splitlines()


# A key read from a key file keeps its line end; other breaks are what an injection would carry.
BAD_KEYS = [
    (SECRET + "\n", "line feed"),
    (SECRET + "\r\n", "line feed"),
    (SECRET + "\r", "carriage return"),
    ("sk-" + SECRET + "\r\nX-Evil: 1", "line feed"),
    (SECRET + "\x00", "NUL character"),
    (SECRET + "\u20ac", "outside latin-1"),
]


@pytest.mark.parametrize("protocol", ["rest", "gradio"])
@pytest.mark.parametrize("key, why", BAD_KEYS, ids=["lf", "crlf", "cr", "injection", "nul", "not-latin1"])
def test_a_refused_key_is_named_but_never_shown(client_for, service, capsys, protocol, key, why):
    client = client_for(protocol, api_key=key, dimension=2)
    lines_of(capsys)
    assert client.embed("hello").tolist() == [0.0, 0.0]
    vectors = client.embed_batch(["one", "two", "three"], max_workers=2)
    err = lines_of(capsys)
    assert err[1] == "[Embedding] Batch embedding 3 texts with 2 workers..."
    failures = err[:1] + err[2:]
    assert len(failures) == 4 and len(vectors) == 3
    for line in failures:
        assert line.startswith("[Embedding] API request failed: Invalid header value for 'Authorization': ")
        assert why in line
        assert SECRET not in line and "Bearer" not in line and "\\r" not in line and "\\n" not in line
    assert service.requests == []


def test_a_good_key_still_goes_out(client_for, service, capsys):
    client = client_for("rest", api_key=SECRET)
    assert len(client.embed("hello")) == service.dimension
    assert service.requests[0].headers["Authorization"] == "Bearer " + SECRET
    assert SECRET not in capsys.readouterr().err


@pytest.mark.parametrize("answer, prefix", [
    (None, "[Embedding] API URL error: "),
    (Answer(503), "[Embedding] API HTTP error 503: "),
    (Answer(200, "not json"), "[Embedding] API request failed: "),
])
@pytest.mark.parametrize("url", [
    "https://user:{secret}@127.0.0.1:{port}/embed",
    "https://{secret}@127.0.0.1:{port}/gradio_api/call/embed",
    "https://127.0.0.1:{port}/embed?api_key={secret}",
    "https://user:{secret}@127.0.0.1:{port}:99999/embed",
])
def test_endpoint_credentials_stay_out_of_every_line(emb, service, capsys, closed_port, answer, prefix, url):
    port = closed_port if answer is None else service.port
    if answer is not None:
        service.script(answer, answer)
    address = url.format(secret=SECRET, port=port)
    client = emb.RemoteEmbeddingClient(api_url=address, dimension=2, timeout=10)
    client.embed("hello")
    client.embed_batch(["one"])
    err = lines_of(capsys)
    assert all(SECRET not in line for line in err), err
    failures = [line for line in err if "error" in line or "failed" in line]
    assert len(failures) == 2
    if ":99999" not in address:
        assert all(line.startswith(prefix) for line in failures), failures
