"""Many callers of one client at once: every answer right, and the connections of a burst kept for
the next one (a host indexing files on parallel tool calls runs one embed_batch per file)."""
import socket
import threading
import time

import pytest

CALLERS = 12
TEXTS_PER_CALL = 16  # 192 requests in flight at once


def texts_of(burst, caller):
    return [f"burst {burst} caller {caller} text {i}: def f(x): return x + {i}" for i in range(TEXTS_PER_CALL)]


def batches_at_once(client, burst):
    """CALLERS threads call client.embed_batch(their texts) together; answers (or errors) in caller order."""
    start = threading.Barrier(CALLERS)
    out = [None] * CALLERS

    def call(caller):
        start.wait(timeout=30)
        try:
            out[caller] = client.embed_batch(texts_of(burst, caller), max_workers=TEXTS_PER_CALL)
        except Exception as exc:  # noqa: BLE001 - handed back to the test
            out[caller] = exc

    threads = [threading.Thread(target=call, args=(c,)) for c in range(CALLERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    return out


def assert_right(service, burst, results):
    for caller, rows in enumerate(results):
        assert not isinstance(rows, BaseException), rows
        assert rows.shape == (TEXTS_PER_CALL, service.dimension)
        for row, text in zip(rows, texts_of(burst, caller)):
            assert row.tolist() == pytest.approx(service.embedding(text), abs=1e-6)


def hold_until_all_in_flight(service, count):
    """Every request waits at the service until `count` are being handled at once, so that each
    holds a connection of its own; a barrier that is not reached within 20 s lets them all go."""
    barrier = threading.Barrier(count)

    def handler(request):
        try:
            barrier.wait(timeout=20)
        except threading.BrokenBarrierError:
            pass
        return None  # the default answer

    service.handler = handler


@pytest.mark.parametrize("protocol", ["rest", "gradio"])
def test_many_callers_at_once_each_get_their_own_vectors(client_for, service, capsys, protocol):
    client = client_for(protocol, cache_embeddings=False)
    for burst in range(2):
        assert_right(service, burst, batches_at_once(client, burst))
    per_request = 2 if protocol == "gradio" else 1
    assert len(service.requests) == 2 * CALLERS * TEXTS_PER_CALL * per_request
    assert "error" not in capsys.readouterr().err


def test_a_second_burst_reuses_the_connections_of_the_first(client_for, service):
    client = client_for("rest", cache_embeddings=False)
    in_flight = CALLERS * TEXTS_PER_CALL
    hold_until_all_in_flight(service, in_flight)
    assert_right(service, 0, batches_at_once(client, 0))
    # One connection per request (some kept from earlier clients of this process).
    assert service.max_in_flight == in_flight
    assert service.connections_seen <= in_flight

    service.reset()
    hold_until_all_in_flight(service, in_flight)
    assert_right(service, 1, batches_at_once(client, 1))
    assert service.max_in_flight == in_flight
    assert service.connections_seen == 0
    assert service.connections_seen == 0  # every request went out on a kept connection


def test_kept_connections_the_service_ended_are_replaced(client_for, service, capsys):
    client = client_for("rest", cache_embeddings=False)
    assert_right(service, 0, batches_at_once(client, 0))
    # The service ends every kept connection, as its keep-alive time-out would.
    with service._lock:
        live = list(service._connections)
    assert live
    for conn in live:
        conn.shutdown(socket.SHUT_RDWR)
    deadline = time.monotonic() + 10
    while service._connections and time.monotonic() < deadline:
        time.sleep(0.01)
    service.reset()
    capsys.readouterr()
    assert_right(service, 1, batches_at_once(client, 1))  # on new connections, none failing
    assert service.connections_seen > 0
    assert "error" not in capsys.readouterr().err


@pytest.mark.parametrize("seed", range(3))
def test_the_process_ends_as_its_main_thread_says_while_daemon_threads_embed(service, seed):
    """Daemon threads in the middle of batches (requests on the wire, workers waiting for the GIL)
    when the main thread returns: the process exits with the main thread's status, nothing aborts."""
    import os

    from isolated import run_python

    env = {"SSL_CERT_FILE": os.environ["SSL_CERT_FILE"]}
    if "TSAN_OPTIONS" in os.environ:
        # The batch workers of threads stopped at exit are never joined: by design, not a race.
        env["TSAN_OPTIONS"] = os.environ["TSAN_OPTIONS"] + ":report_thread_leaks=0"
    done = run_python(f"""
        import random, sys, threading, time
        from tollmark_mcp.cairn import embedding
        random.seed({seed})
        client = embedding.RemoteEmbeddingClient(api_url={service.rest_url!r}, cache_embeddings=False)
        started = threading.Barrier(5)

        def embed_for_ever(k):
            started.wait()
            i = 0
            while True:
                client.embed_batch([f"daemon {{k}} {{i}} {{j}}" for j in range(8)], max_workers=8)
                i += 1

        for k in range(4):
            threading.Thread(target=embed_for_ever, args=(k,), daemon=True).start()
        started.wait()
        time.sleep(random.uniform(0.2, 0.6))
        sys.exit({seed} + 2)
    """, env=env, timeout=60)
    assert done.returncode == seed + 2, done.stderr[-2000:]
    assert "terminate" not in done.stderr and "Fatal" not in done.stderr
