"""The embedding client against a cache file that is no regular file, and against a service whose
answers leave bytes behind on a kept-alive connection."""
import os
import socket
import ssl
import threading

import pytest
import trustme

from isolated import run_python

GOOD_BODY = b"[3.0, 4.0]"


def http_answer(status, body=b"", headers=()):
    head = [f"HTTP/1.1 {status}".encode()] + [h.encode() for h in headers]
    return b"\r\n".join(head) + b"\r\n\r\n" + body


def good_answer(body=GOOD_BODY):
    return http_answer("200 OK", body, ["Content-Type: application/json", f"Content-Length: {len(body)}"])


class RawService:
    """A loopback HTTPS server that answers each request with the next scripted raw bytes (a good
    answer when the script is empty) and keeps every connection open for more requests."""

    def __init__(self, ca):
        self.tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert("127.0.0.1").configure_cert(self.tls)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.script = []
        self.connections = 0
        self.requests = 0
        self.answered = threading.Event()  # set once every piece of an answer went out
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                sock, _ = self.listener.accept()
            except OSError:
                continue
            self.connections += 1
            t = threading.Thread(target=self._serve, args=(sock,), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, sock):
        sock.settimeout(5)
        try:
            with self.tls.wrap_socket(sock, server_side=True) as conn:
                buf = b""
                while not self._stop.is_set():
                    while b"\r\n\r\n" not in buf:
                        data = conn.recv(65536)
                        if not data:
                            return
                        buf += data
                    head, buf = buf.split(b"\r\n\r\n", 1)
                    length = 0
                    for line in head.split(b"\r\n")[1:]:
                        name, _, value = line.partition(b":")
                        if name.strip().lower() == b"content-length":
                            length = int(value)
                    while len(buf) < length:
                        buf += conn.recv(65536)
                    buf = buf[length:]
                    self.requests += 1
                    # Each piece goes out as its own TLS record, so a reader that stops at the
                    # end of the answer leaves the rest on the connection.
                    for piece in self.script.pop(0) if self.script else [good_answer()]:
                        conn.sendall(piece)
                    self.answered.set()
        except (OSError, ValueError):
            pass

    def stop(self):
        self._stop.set()
        self.listener.close()
        for t in self._threads:
            t.join(timeout=5)


@pytest.fixture(scope="module")
def raw_ca(tmp_path_factory):
    ca = trustme.CA()
    path = tmp_path_factory.mktemp("rawca") / "ca.pem"
    ca.cert_pem.write_to_path(str(path))
    return ca, str(path)


@pytest.fixture
def raw_service(raw_ca, monkeypatch):
    ca, pem = raw_ca
    monkeypatch.setenv("SSL_CERT_FILE", pem)
    svc = RawService(ca)
    yield svc
    svc.stop()


def chunked(body):
    return (http_answer("200 OK", headers=["Content-Type: application/json", "Transfer-Encoding: chunked"])
            + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")


# A spoiled first answer, in the pieces it is sent in; the bytes it leaves behind must not become
# (part of) the next answer.
LEFTOVERS = {
    "204_with_a_body": [http_answer("204 No Content", headers=["Content-Length: 10"]), b"[0.0, 1.0]"],
    "304_with_a_body": [http_answer("304 Not Modified", headers=["Content-Length: 10"]), b"[0.0, 1.0]"],
    "bytes_after_the_last_chunk": [chunked(b"[0.0, 1.0]"), b"junk"],
    "an_answer_after_the_last_chunk": [chunked(b"[0.0, 1.0]"), good_answer(b"[1.0, 0.0]")],
    "an_answer_after_a_counted_body": [good_answer(b"[0.0, 1.0]"), good_answer(b"[1.0, 0.0]")],
}


@pytest.mark.parametrize("first", list(LEFTOVERS))
def test_a_badly_framed_answer_does_not_spoil_the_next_exchange(emb, raw_service, capsys, first):
    raw_service.script.append(LEFTOVERS[first])
    client = emb.RemoteEmbeddingClient(api_url=f"https://127.0.0.1:{raw_service.port}/embed",
                                       cache_embeddings=False, timeout=5)
    client.embed("first")
    assert raw_service.answered.wait(5)  # the leftovers are on their way before the next request
    capsys.readouterr()
    for text in ("second", "third"):
        assert [round(float(x), 6) for x in client.embed(text)] == [0.6, 0.8]
    assert capsys.readouterr().err == ""
    # One fresh connection for the later exchanges, kept between them.
    assert (raw_service.requests, raw_service.connections) == (3, 2)


@pytest.mark.parametrize("kind", ["fifo", "link_to_dev_zero"])
def test_a_cache_file_that_is_no_regular_file_fails_the_load_at_once(emb, tmp_path, kind):
    folder = tmp_path / "cache"
    folder.mkdir()
    target = folder / "embedding_cache.json"
    if kind == "fifo":
        os.mkfifo(target)
    else:
        target.symlink_to("/dev/zero")
    code = f"""
        from tollmark_mcp.cairn.embedding import RemoteEmbeddingClient
        client = RemoteEmbeddingClient(api_url="https://127.0.0.1:9/embed", cache_path={str(folder)!r})
        print(len(client._cache))
    """
    unset = ("REMOTE_EMBEDDING_URL", "EMBEDDING_API_URL", "TOLLMARK_API_URL", "REMOTE_EMBEDDING_DIMENSION")
    out = run_python(code, env=dict.fromkeys(unset), memory_mb=2048, timeout=10)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "0\n"
    first = out.stderr.splitlines()[0]
    assert first.startswith("[Embedding] Failed to load cache: [Errno ") and str(target) in first


def test_parsing_an_answer_whose_keys_change_it_reads_no_freed_memory(emb):
    # A key of the answer's first record collides with a looked-up name; comparing it empties the
    # list that held the record, which the parser is still reading.
    out = run_python("""
        from tollmark_mcp.cairn.embedding import RemoteEmbeddingClient
        client = RemoteEmbeddingClient(api_url="https://127.0.0.1:9/embed")

        class Emptier:
            def __init__(self, target, name):
                self.target, self.name = target, name
            def __hash__(self):
                return hash(self.name)
            def __eq__(self, other):
                self.target.clear()
                return False

        def answer(records, name):
            records.append({})
            records[0][Emptier(records, name)] = [1.0]

        seen = set()
        for _ in range(20):
            data = []
            answer(data, "dense_embedding")
            seen.add(repr(client._parse_gradio_result(data)))
            data = {"data": []}
            answer(data["data"], "embedding")
            try:
                client._parse_response(data)
            except ValueError as e:
                seen.add(str(e))
        print("\\n".join(sorted(seen)))
    """, debug_malloc=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["Unknown embedding response format: <class 'dict'>", "[1.0]"]
