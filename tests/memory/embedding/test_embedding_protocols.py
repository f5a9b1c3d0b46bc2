"""The two wire protocols against the loopback service: requests, answer shapes and failures."""
import json
import shutil
import subprocess

import numpy as np
import pytest

from embedding_service import Answer, EmbeddingService


def call(client, capsys, text="hello"):
    """Embeds through _call_api; returns the vector and the lines it printed."""
    capsys.readouterr()
    vec = client._call_api(text)
    return vec, capsys.readouterr().err.splitlines()


# -- locating the vector in an answer ----------------------------------------------------------

@pytest.mark.parametrize("data, expected", [
    ([0.3, 0.4], [0.3, 0.4]),
    ([[0.3, 0.4], [1, 2]], [0.3, 0.4]),
    ([[]], []),
    ([["a"]], ["a"]),
    ({"data": [{"embedding": [1]}]}, [1]),
    ({"data": [{"dense_embedding": [4]}]}, [4]),
    ({"data": [{"embedding": None, "dense_embedding": [4]}]}, None),
    ({"data": [{"other": 1}], "embedding": [2]}, [2]),
    ({"data": [], "dense_embedding": [3]}, [3]),
    ({"data": "x", "embedding": [5]}, [5]),
    ({"embedding": [6], "dense_embedding": [7]}, [6]),
    ({"embedding": None}, None),
    ([True], [True]),
])
def test_parse_response_shapes(emb, data, expected):
    assert emb.RemoteEmbeddingClient()._parse_response(data) == expected


@pytest.mark.parametrize("data, kind", [
    ({}, "dict"), ([], "list"), (["a", "b"], "list"), ([{"embedding": [1]}], "list"), ("s", "str"),
    (3, "int"), (1.5, "float"), (False, "bool"), (None, "NoneType"), ({"data": [{"x": 1}]}, "dict"),
])
def test_parse_response_unknown_shape(emb, data, kind):
    with pytest.raises(ValueError, match=rf"^Unknown embedding response format: <class '{kind}'>$"):
        emb.RemoteEmbeddingClient()._parse_response(data)


@pytest.mark.parametrize("data, found", [({"embedding": "x"}, "str"), ({"dense_embedding": 3}, "int")])
def test_parse_response_located_value_not_a_list(emb, data, found):
    with pytest.raises(TypeError, match=rf"^Expected list, got {found}$"):
        emb.RemoteEmbeddingClient()._parse_response(data)


@pytest.mark.parametrize("data, expected", [
    ([0.5, 1], [0.5, 1]),
    ([True], [True]),
    ([{"vector": [1, 0]}], [1, 0]),
    ([{"dense_embedding": [], "embedding": [0.5]}], [0.5]),
    ([{"embeddings": [2], "embedding": ["a"], "data": [3]}], [2]),
    ([{"zz": "x", "other": [0.5]}], [0.5]),
    ([{"embedding": ["a"]}], None),
    ([[0.25, 1]], [0.25, 1]),
    ([[]], None),
    ([["a"]], None),
    ([], None),
    ({"embedding": [1]}, None),
    ("text", None),
    (["a"], None),
])
def test_parse_gradio_result_shapes(emb, data, expected):
    assert emb.RemoteEmbeddingClient()._parse_gradio_result(data) == expected


def test_finalize_embedding(emb):
    c = emb.RemoteEmbeddingClient(dimension=5)
    assert c._finalize_embedding([1, 2, 2]).tolist() == np.array([1 / 3, 2 / 3, 2 / 3], np.float32).tolist()
    zero = c._finalize_embedding([0, 0])
    assert zero.tolist() == [0.0, 0.0] and c.dimension == 2
    assert len(c._finalize_embedding([])) == 0 and c.dimension == 0
    for bad in (None, (1.0,)):
        with pytest.raises(TypeError, match="^Argument 'embedding_list' has incorrect type"):
            c._finalize_embedding(bad)


# -- answers through the service ---------------------------------------------------------------

@pytest.mark.parametrize("protocol", ["rest", "gradio"])
@pytest.mark.parametrize("body, expected", [
    ([3, 4], [0.6, 0.8]),
    ([[3, 4], [9, 9]], [0.6, 0.8]),
    ({"data": [{"embedding": [0, 2]}]}, [0.0, 1.0]),
    ({"dense_embedding": [1, 2, 2]}, [1 / 3, 2 / 3, 2 / 3]),
    ([0, 0], [0.0, 0.0]),
])
def test_answer_shapes(client_for, service, capsys, protocol, body, expected):
    # For the Gradio protocol, a POST answer without "event_id" is read like a REST answer.
    client = client_for(protocol)
    service.script(Answer(200, body))
    vec, err = call(client, capsys)
    assert err == []
    assert vec.tolist() == pytest.approx(expected, abs=1e-7)
    assert client.dimension == len(expected)
    assert len(service.requests) == 1


@pytest.mark.parametrize("body, message", [
    ({}, "Unknown embedding response format: <class 'dict'>"),
    ([], "Unknown embedding response format: <class 'list'>"),
    ("\"text\"", "Unknown embedding response format: <class 'str'>"),
    ("null", "Unknown embedding response format: <class 'NoneType'>"),
    ({"embedding": None}, "Argument 'embedding_list' has incorrect type (expected list, got NoneType)"),
    ({"embedding": "abc"}, "Expected list, got str"),
    ("not json", "Expecting value: line 1 column 1 (char 0)"),
    (b"[1.0, \xff]", "'utf-8' codec can't decode byte 0xff in position 6: invalid start byte"),
])
def test_unusable_answers(client_for, service, capsys, body, message):
    client = client_for("rest", dimension=3)
    service.script(Answer(200, body))
    vec, err = call(client, capsys)
    assert err == ["[Embedding] API request failed: " + message]
    assert vec.tolist() == [0.0, 0.0, 0.0] and client.dimension == 3


def test_element_that_is_not_a_number(client_for, service, capsys):
    service.script(Answer(200, [1.0, "x"]))
    vec, err = call(client_for("rest", dimension=2), capsys)
    assert len(err) == 1 and err[0].startswith("[Embedding] API request failed: ")
    assert vec.tolist() == [0.0, 0.0]


# -- requests ----------------------------------------------------------------------------------

@pytest.mark.parametrize("key, auth", [(None, None), ("", None), ("s3cret", "Bearer s3cret")])
def test_headers_on_every_request(client_for, service, key, auth):
    client = client_for("gradio", api_key=key)
    client.embed("headers")
    assert [r.method for r in service.requests] == ["POST", "GET"]
    for r in service.requests:
        assert r.headers.get("Content-Type") == "application/json"
        assert r.headers.get("Authorization") == auth
        assert not any(h.lower() == "expect" for h in r.headers)


def test_request_bodies(client_for, service):
    client_for("rest").embed("h\u00e9llo")
    client_for("gradio").embed("")
    rest, gradio, _get = service.requests
    assert rest.body == b'{"inputs": "h\\u00e9llo", "options": {"wait_for_model": true}}'
    assert gradio.body == b'{"data": [""]}'
    assert _get.body == b""


@pytest.mark.parametrize("event_id, suffix", [("abc", "/abc"), (42, "/42"), ("A-b_c.d~9", "/A-b_c.d~9")])
def test_event_address(client_for, service, capsys, event_id, suffix):
    service.script(Answer(200, {"event_id": event_id}), Answer(200, "event: complete\ndata: [[3, 4]]\n"))
    vec, err = call(client_for("gradio"), capsys)
    assert err == [] and vec.tolist() == pytest.approx([0.6, 0.8])
    assert service.requests[1].path == "/gradio_api/call/embed_dense" + suffix


@pytest.mark.parametrize("event_id", ["../admin", "a/b", "a b", "a?b=1", "a#b", "", "..", "x\r\nHost: evil",
                                      "%2e%2e", "caf\u00e9", "\ud800", [1], {"a": 1}])
def test_unsafe_event_id_is_refused(client_for, service, capsys, event_id):
    service.script(Answer(200, {"event_id": event_id}))
    vec, err = call(client_for("gradio", dimension=2), capsys)
    assert len(err) == 1 and err[0].startswith("[Embedding] API request failed: Unsafe event id")
    assert vec.tolist() == [0.0, 0.0]
    assert len(service.requests) == 1  # no GET went out


@pytest.mark.parametrize("stream", [
    "event: complete\ndata: [[3, 4]]\n",
    "data: [[3, 4]]\nevent: complete\n",
    "  \r\n event:  complete \r\n\r\n  data:   [[3, 4]]  \r\n",
    "event: generating\ndata: [[3, 4]]\n",            # any event's data line counts
    "data: [[1, 0]]\ndata: [[3, 4]]\n",               # the later usable line wins
    "data: {not json\ndata: [[3, 4]]\n",
    "data: [[\"a\"]]\ndata: [[3, 4]]\ndata: [[\"b\"]]\n",  # unusable lines are skipped
    "data: [{\"embedding\": [3, 4]}]\n",
])
def test_event_stream_parsing(client_for, service, capsys, stream):
    service.script(Answer(200, {"event_id": "e1"}), Answer(200, stream))
    vec, err = call(client_for("gradio"), capsys)
    assert err == [] and vec.tolist() == pytest.approx([0.6, 0.8])
    assert len(service.requests) == 2


@pytest.mark.parametrize("stream", ["event: complete\ndata: null\n", "data:\nevent: complete", "event: complete"])
def test_complete_without_vector(client_for, service, capsys, stream):
    client = client_for("gradio", dimension=3)
    service.script(Answer(200, {"event_id": "e1"}), Answer(200, stream))
    vec, err = call(client, capsys)
    assert err == ["[Embedding] Gradio API timeout waiting for result"]
    assert vec.tolist() == [0.0, 0.0, 0.0] and len(service.requests) == 2


def test_polling_gives_up_after_30_attempts(client_for, service, capsys):
    client = client_for("gradio", dimension=2)
    service.script(Answer(200, {"event_id": "slow"}))
    service.handler = lambda r: Answer(200, "event: heartbeat\ndata: null\n\n")
    vec, err = call(client, capsys)
    assert err == ["[Embedding] Gradio API timeout waiting for result"]
    assert [r.method for r in service.requests] == ["POST"] + ["GET"] * 30
    assert vec.tolist() == [0.0, 0.0]


def test_polling_until_the_vector_arrives(client_for, service, capsys):
    service.script(Answer(200, {"event_id": "e"}), Answer(200, ""), Answer(200, "event: heartbeat\n"),
                   Answer(200, "data: [[0, 5]]\n"))
    vec, err = call(client_for("gradio"), capsys)
    assert err == [] and vec.tolist() == [0.0, 1.0] and len(service.requests) == 4


# -- failures ----------------------------------------------------------------------------------

@pytest.mark.parametrize("protocol, answers, line, requests", [
    ("rest", [Answer(503)], "[Embedding] API HTTP error 503: Service Unavailable", 1),
    ("rest", [Answer(500, reason="Model Exploded")], "[Embedding] API HTTP error 500: Model Exploded", 1),
    ("rest", [Answer(502, reason="Caf\u00e9 ferm\u00e9")], "[Embedding] API HTTP error 502: Caf\u00e9 ferm\u00e9", 1),
    ("rest", [Answer(404, {"error": "x"})], "[Embedding] API HTTP error 404: Not Found", 1),
    ("rest", [Answer(302, headers={"Location": "https://127.0.0.1:1/elsewhere"})],
     "[Embedding] API HTTP error 302: Found", 1),
    ("rest", [Answer(307, headers={"Location": "/embed2"})], "[Embedding] API HTTP error 307: Temporary Redirect", 1),
    ("gradio", [Answer(200, {"event_id": "e"}), Answer(200, ""), Answer(401)],
     "[Embedding] API HTTP error 401: Unauthorized", 3),
    ("gradio", [Answer(301, headers={"Location": "https://127.0.0.1:1/x"})],
     "[Embedding] API HTTP error 301: Moved Permanently", 1),
    ("rest", [Answer(503, b"partial", cut_short=True)], "[Embedding] API HTTP error 503: Service Unavailable", 1),
])
def test_error_statuses(client_for, service, capsys, protocol, answers, line, requests):
    client = client_for(protocol, api_key="k", dimension=4)
    service.script(*answers)
    vec, err = call(client, capsys)
    assert err == [line]
    assert vec.tolist() == [0.0] * 4 and client.dimension == 4
    assert len(service.requests) == requests  # no retry, no redirect followed


def test_answer_cut_short(client_for, service, capsys):
    service.script(Answer(200, b"[0.1, 0.2, 0.3]", cut_short=True))
    vec, err = call(client_for("rest", dimension=2), capsys)
    assert len(err) == 1 and err[0].startswith("[Embedding] API request failed: ")
    assert vec.tolist() == [0.0, 0.0]


def test_read_time_out(client_for, service, capsys):
    service.script(Answer(200, [1.0], delay=5))
    vec, err = call(client_for("rest", timeout=1, dimension=2), capsys)
    assert len(err) == 1 and err[0].startswith("[Embedding] API request failed: ")
    assert "timed out" in err[0].lower()
    assert vec.tolist() == [0.0, 0.0]


def test_zero_time_out_fails_at_once(client_for, service, capsys):
    vec, err = call(client_for("rest", timeout=0, dimension=2), capsys)
    assert len(err) == 1 and err[0].startswith("[Embedding] API URL error: ")
    assert vec.tolist() == [0.0, 0.0] and service.requests == []


@pytest.mark.parametrize("url", ["https://127.0.0.1:{closed}/embed", "ftp://127.0.0.1:{closed}/embed",
                                 "https://name.invalid/embed"])
def test_never_delivered(emb, service, capsys, closed_port, url):
    client = emb.RemoteEmbeddingClient(api_url=url.format(closed=closed_port), dimension=2, timeout=10)
    vec, err = call(client, capsys)
    assert len(err) == 1 and err[0].startswith("[Embedding] API URL error: ")
    assert vec.tolist() == [0.0, 0.0]


def test_address_without_scheme_is_never_sent(emb, capsys):
    # libcurl would guess plain http for "host:port/path" and send the text and key unencrypted.
    import socket

    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.setblocking(False)
        port = listener.getsockname()[1]
        client = emb.RemoteEmbeddingClient(api_url=f"127.0.0.1:{port}/embed", api_key="secret", dimension=2,
                                           timeout=2)
        vec, err = call(client, capsys)
        with pytest.raises(BlockingIOError):
            listener.accept()  # nothing ever connected
    assert len(err) == 1 and err[0].startswith("[Embedding] API URL error: ")
    assert vec.tolist() == [0.0, 0.0]


def test_untrusted_certificate(emb, service, capsys):
    with EmbeddingService(dimension=8) as stranger:  # its own CA, which nobody trusts
        client = emb.RemoteEmbeddingClient(api_url=stranger.rest_url, dimension=2)
        vec, err = call(client, capsys)
        assert stranger.requests == []
    assert len(err) == 1 and err[0].startswith("[Embedding] API URL error: ")
    assert vec.tolist() == [0.0, 0.0]


def test_wrong_host_name(emb, service, capsys):
    # A certificate from the trusted CA, but issued for another name.
    with EmbeddingService(dimension=8, ca=service.ca, hostnames=("other.example",)) as impostor:
        client = emb.RemoteEmbeddingClient(api_url=impostor.rest_url, dimension=2)
        vec, err = call(client, capsys)
        assert impostor.requests == []
    assert len(err) == 1 and err[0].startswith("[Embedding] API URL error: ")
    assert vec.tolist() == [0.0, 0.0]


def test_trust_comes_from_the_environment_at_construction(emb, service, capsys, monkeypatch):
    trusted = emb.RemoteEmbeddingClient(api_url=service.rest_url, timeout=10)
    monkeypatch.setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt")
    untrusted = emb.RemoteEmbeddingClient(api_url=service.rest_url, timeout=10)
    assert call(untrusted, capsys)[1][0].startswith("[Embedding] API URL error: ")
    vec, err = call(trusted, capsys)
    assert err == [] and len(vec) == service.dimension


def test_trust_from_cert_dir(emb, service, ca_file, tmp_path, capsys, monkeypatch):
    openssl = shutil.which("openssl")
    if not openssl:
        pytest.skip("no openssl program to hash the CA certificate")
    digest = subprocess.run([openssl, "x509", "-hash", "-noout", "-in", ca_file], capture_output=True,
                            text=True, check=True).stdout.strip()
    (tmp_path / f"{digest}.0").write_bytes(open(ca_file, "rb").read())
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "none.pem"))
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path))
    vec, err = call(emb.RemoteEmbeddingClient(api_url=service.rest_url, timeout=10), capsys)
    assert err == [] and len(vec) == service.dimension


def test_failure_after_success_uses_the_learned_dimension(client_for, service, capsys):
    client = client_for("rest", dimension=768)
    service.script(Answer(200, [1.0] * 1024), Answer(503))
    assert len(call(client, capsys)[0]) == 1024
    vec, err = call(client, capsys)
    assert err == ["[Embedding] API HTTP error 503: Service Unavailable"] and len(vec) == 1024


def test_header_injection_is_refused(client_for, service, capsys):
    client = client_for("rest", api_key="k\r\nX-Evil: 1", dimension=1)
    vec, err = call(client, capsys)
    assert len(err) == 1 and err[0].startswith("[Embedding] API request failed: Invalid header value")
    assert service.requests == []


def test_connections_are_reused(client_for, service):
    client = client_for("gradio")
    for i in range(5):
        client.embed(f"text {i}")
    assert len(service.requests) == 10
    assert service.connections_seen <= 1  # or none: kept from earlier clients of this process
