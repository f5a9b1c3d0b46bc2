"""Embedding client: embed_batch against the loopback service, and warm cache hits.

Side by side in one run:
  - embed_batch of N texts (REST and Gradio protocols) vs the same requests made with the host's
    urllib and concurrent.futures at the same worker count (a new TLS connection per request, as
    urllib makes them);
  - warm cache hits of embed() vs the same look-up written in Python (key hash + lock + dict);
  - a burst of BURST connections opened at once against the loopback service, each then posting one
    text on a thread of its own: the slowest connect and the slowest answer with the service's listen
    backlog vs the host's socketserver default (a connection attempt a full listen queue drops is
    retried a second later at the earliest).
"""
import concurrent.futures
import contextlib
import hashlib
import json
import os
import pathlib
import selectors
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]

N_TEXTS = 500
WORKERS = 10
HIT_ROUNDS = 40
BURST = 200


def texts(prefix):
    return [f"{prefix} text number {i}: the quick brown fox jumps over the lazy dog" for i in range(N_TEXTS)]


def urllib_embed_factory(url, ctx, gradio):
    headers = {"Content-Type": "application/json"}

    def fetch(req):
        with urllib.request.urlopen(req, timeout=60, context=ctx) as resp:
            return resp.read().decode("utf-8")

    def embed(text):
        if gradio:
            body = json.dumps({"data": [text]}).encode()
            event_id = json.loads(fetch(urllib.request.Request(url, body, headers)))["event_id"]
            stream = fetch(urllib.request.Request(f"{url}/{event_id}", headers=headers))
            line = next(ln for ln in stream.splitlines() if ln.startswith("data:"))
            vec = json.loads(line[5:])[0]
        else:
            body = json.dumps({"inputs": text, "options": {"wait_for_model": True}}).encode()
            vec = json.loads(fetch(urllib.request.Request(url, body, headers)))
        arr = np.array(vec, dtype=np.float32)
        return arr / np.linalg.norm(arr)

    return embed


def urllib_batch(embed, items):
    with concurrent.futures.ThreadPoolExecutor(max_workers=WORKERS) as pool:
        return np.stack(list(pool.map(embed, items)))


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def connect_burst(port, count):
    """Opens `count` connections to `port` at once (non-blocking connects, then a wait for each);
    answers the sockets and the seconds the slowest took, from the start of the burst."""
    selector = selectors.DefaultSelector()
    socks = []
    started = time.perf_counter()
    for _ in range(count):
        sock = socket.socket()
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", port))
        selector.register(sock, selectors.EVENT_WRITE)
        socks.append(sock)
    slowest = 0.0
    while selector.get_map() and time.perf_counter() - started < 60:
        for key, _ in selector.select(timeout=0.05):
            selector.unregister(key.fileobj)
            if key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                raise RuntimeError("a connection of the burst failed")
            slowest = time.perf_counter() - started
    if selector.get_map():
        raise RuntimeError("connections of the burst not made within 60 s")
    selector.close()
    return socks, slowest


def post_on(sock, ctx, text):
    """One REST request on the connected socket `sock` (TLS with `ctx`); answers the vector."""
    sock.setblocking(True)
    sock.settimeout(30)
    with ctx.wrap_socket(sock, server_hostname="127.0.0.1") as conn:
        body = json.dumps({"inputs": text}).encode()
        conn.sendall(b"POST /embed HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body) + body)
        answer = conn.makefile("rb")
        if answer.readline().split()[1:2] != [b"200"]:
            raise RuntimeError("a request of the burst was refused")
        length = None
        while (line := answer.readline()) not in (b"\r\n", b""):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        return json.loads(answer.read(length))


def burst(rest_url, ca):
    """BURST connections at once, then one request on each from a thread of its own, all started
    together: answers the slowest connect and the slowest answer, in seconds, and how many requests
    failed (a connection the server never took from a full listen queue is reset, or a step of its
    exchange waits past 30 s)."""
    port = int(rest_url.split("://", 1)[1].split("/", 1)[0].rsplit(":", 1)[1])
    ctx = ssl.create_default_context(cafile=ca)
    socks, slowest_connect = connect_burst(port, BURST)
    start = threading.Barrier(BURST)
    answered_after, failed = [None] * BURST, []

    def ask(i):
        start.wait(timeout=60)
        t0 = time.perf_counter()
        try:
            post_on(socks[i], ctx, f"burst text {i}")
        except OSError:
            failed.append(i)
            return
        answered_after[i] = time.perf_counter() - t0

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(BURST)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=240)
    finally:
        for sock in socks:
            sock.close()
    answered = [after for after in answered_after if after is not None]
    if len(answered) + len(failed) < BURST:
        raise RuntimeError("requests of the burst neither answered nor failed")
    return slowest_connect, max(answered, default=0.0), len(failed)


@contextlib.contextmanager
def service_process(tmp, backlog=None):
    """The loopback service in a process of its own, so that it does not compete with the
    clients under measurement for this process's GIL (`backlog`: its listen backlog, when not its
    own)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "host")] + sys.path))
    command = [sys.executable, "-m", "embedding_service", "--ca-pem", os.path.join(tmp, "ca.pem")]
    if backlog is not None:
        command += ["--backlog", str(backlog)]
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        line = proc.stdout.readline().split()
        if not line or line[0] != "READY":
            raise RuntimeError("the embedding service did not start")
        yield line[1], line[2], line[3]
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)


def main():
    from tollmark_mcp.cairn import embedding as emb

    rows = []
    with tempfile.TemporaryDirectory() as tmp, service_process(tmp) as (gradio_url, rest_url, ca):
        os.environ["SSL_CERT_FILE"] = ca
        ctx = ssl.create_default_context(cafile=ca)
        for protocol, url in (("rest", rest_url), ("gradio", gradio_url)):
            client = emb.RemoteEmbeddingClient(api_url=url, cache_embeddings=False)
            py_embed = urllib_embed_factory(url, ctx, protocol == "gradio")
            client.embed_batch(texts("warm-up")[:20], max_workers=WORKERS)  # connections up
            urllib_batch(py_embed, texts("warm-up")[:20])
            t_native, a = timed(lambda: client.embed_batch(texts(protocol), max_workers=WORKERS))
            t_urllib, b = timed(lambda: urllib_batch(py_embed, texts(protocol)))
            assert np.allclose(a, b, atol=1e-6)
            rows.append((f"embed_batch {N_TEXTS} ({protocol}, {WORKERS} workers)", t_native, t_urllib,
                         f"{N_TEXTS / t_native:.0f} vs {N_TEXTS / t_urllib:.0f} texts/s"))

        # Warm cache hits.
        client = emb.RemoteEmbeddingClient(api_url=rest_url)
        items = texts("hits")
        client.embed_batch(items, max_workers=WORKERS)
        cache, lock = client._cache, threading.Lock()

        def py_lookup(text):
            key = hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]
            with lock:
                return cache.get(key)

        keys = [hashlib.sha256(t.encode()).hexdigest()[:16] for t in items]
        embed = client.embed

        def native_hits():
            for _ in range(HIT_ROUNDS):
                for t in items:
                    embed(t)

        def python_hits():
            for _ in range(HIT_ROUNDS):
                for t in items:
                    py_lookup(t)

        def bare_dict():
            for _ in range(HIT_ROUNDS):
                for k in keys:
                    cache[k]

        n = HIT_ROUNDS * len(items)
        best = lambda fn: min(timed(fn)[0] for _ in range(3))  # noqa: E731
        t_native, t_python, t_dict = best(native_hits), best(python_hits), best(bare_dict)
        rows.append((f"cache hit x{n} (embed vs Python hash+lock+dict)", t_native, t_python,
                     f"{t_native / n * 1e9:.0f} ns vs {t_python / n * 1e9:.0f} ns per hit"))
        rows.append((f"  reference: bare dict[key] x{n}, key precomputed", None, t_dict,
                     f"{t_dict / n * 1e9:.0f} ns per look-up"))

    # A burst of connections: the service's listen backlog vs socketserver's default.
    small = socketserver.TCPServer.request_queue_size
    figures = {}
    for backlog in (None, small):
        with tempfile.TemporaryDirectory() as tmp, service_process(tmp, backlog) as (_, rest_url, ca):
            figures[backlog] = burst(rest_url, ca)
    for i, what in enumerate(("slowest connect", "slowest answer")):
        rows.append((f"burst of {BURST} connections: {what}", figures[None][i], figures[small][i],
                     f"listen backlog: the service's own vs {small}; requests failed: "
                     f"{figures[None][2]} vs {figures[small][2]}"))

    print(f"{'case':<52} {'native s':>9} {'host s':>9} {'speed-up':>9}  notes")
    for name, native, host, note in rows:
        ratio = f"{host / native:8.2f}x" if native else ""
        native_text = f"{native:9.3f}" if native is not None else f"{'':>9}"
        print(f"{name:<52} {native_text} {host:9.3f} {ratio:>9}  {note}")


if __name__ == "__main__":
    main()
