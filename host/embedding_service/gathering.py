"""Encodes texts that arrive at about the same time in one call of a batch encoder.

``GatheringEncoder(encode_many, window=0.003, max_batch=32)`` is called as ``encoder(text)`` from
any number of threads and answers that text's vector. One worker thread takes the first waiting
text, gathers whatever else arrives within `window` seconds of it (up to `max_batch` texts) and
encodes them with one ``encode_many(texts)`` call, which must answer one vector per text, in order.
While a batch is being encoded, new texts queue up and form the next batch. An error of
``encode_many`` is raised to every caller of that batch. ``close()`` encodes what is already queued,
then ends the worker; calls after it raise RuntimeError.
"""
from __future__ import annotations

import queue
import threading
import time
from typing import Callable, Sequence


class _Job:
    __slots__ = ("text", "vector", "error", "done")

    def __init__(self, text: str):
        self.text = text
        self.vector = None
        self.error: BaseException | None = None
        self.done = threading.Event()


class GatheringEncoder:
    def __init__(self, encode_many: Callable[[list[str]], Sequence], window: float = 0.003,
                 max_batch: int = 32):
        if max_batch < 1:
            raise ValueError("max_batch must be at least 1")
        self._encode_many = encode_many
        self.window = window
        self.max_batch = max_batch
        self.batch_sizes: list[int] = []  # size of every batch encoded, in order
        self._queue: queue.SimpleQueue = queue.SimpleQueue()
        self._closed = False
        self._lock = threading.Lock()  # orders every queued text before the stop mark
        self._thread = threading.Thread(target=self._run, name="embedding-gatherer", daemon=True)
        self._thread.start()

    def __call__(self, text: str) -> list[float]:
        job = _Job(text)
        with self._lock:
            if self._closed:
                raise RuntimeError("the encoder is closed")
            self._queue.put(job)
        job.done.wait()
        if job.error is not None:
            raise job.error
        return job.vector

    def close(self) -> None:
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._queue.put(None)
        self._thread.join(timeout=10)

    def _run(self) -> None:
        while True:
            first = self._queue.get()
            if first is None:
                break
            batch, stop = self._gather(first)
            self._encode(batch)
            if stop:
                break

    def _gather(self, first: _Job) -> tuple[list[_Job], bool]:
        batch = [first]
        deadline = time.monotonic() + self.window
        while len(batch) < self.max_batch:
            try:
                job = self._queue.get(timeout=max(deadline - time.monotonic(), 0.0))
            except queue.Empty:
                break
            if job is None:
                return batch, True
            batch.append(job)
        return batch, False

    def _encode(self, batch: list[_Job]) -> None:
        self.batch_sizes.append(len(batch))
        try:
            vectors = list(self._encode_many([job.text for job in batch]))
            if len(vectors) != len(batch):
                raise RuntimeError(f"the encoder answered {len(vectors)} vectors for {len(batch)} texts")
            for job, vector in zip(batch, vectors):
                job.vector = vector
        except BaseException as exc:  # every caller of the batch gets the error, none waits forever
            for job in batch:
                job.error = exc
        for job in batch:
            job.done.set()
