"""Names stamped with the local time of the call read the clock the host's datetime.now() reads.

The coarse clock behind time() lags the real-time clock by up to a scheduler tick, so a stamp made
from it in the first milliseconds of a second can carry the second before, earlier than a
datetime.now() read just before the call. Each case calls as often as it can in the first
milliseconds of a few seconds and compares every stamp with the time read before its call.
"""
import datetime
import pathlib
import re
import time

import pytest

SECONDS = 3          # second starts to call in
WINDOW = 0.008       # seconds after each start (a scheduler tick is 4 ms at most here)
CALLS = 400          # at most, per second start


def document_name(tmp_path, i):
    from tollmark_mcp.cairn import foldermap

    class Store:
        def add_document(self, **kw):
            self.kw = kw
            return "d"

    store = Store()
    foldermap.LocalFolderMap(store).write_file("a", "documents/knowledge", "body")
    return re.fullmatch(r"doc_(\d{8}_\d{6})\.md", store.kw["filename"]).group(1), "%Y%m%d_%H%M%S"


def damaged_file_stamp(tmp_path, i):
    from tollmark_mcp.cairn import embedding, embedvault

    class Client:
        def embed(self, text):
            return embedding.create_vector([1.0, 0.5])

    agent = f"a{i}"
    path = tmp_path / "agents" / agent / "vectors.json"
    path.parent.mkdir(parents=True)
    path.write_text("[1, 2")
    vault = embedvault.LocalEmbedVault(root_path=str(tmp_path), embedding_client=Client())
    assert vault.add_vector(agent, "m", "text") is not None
    (kept,) = (p.name for p in path.parent.iterdir() if ".damaged-" in p.name)
    return kept.split(".damaged-")[1], "%Y%m%d-%H%M%S"


@pytest.mark.parametrize("stamp", [document_name, damaged_file_stamp], ids=["document name", "damaged file"])
def test_a_stamp_is_never_earlier_than_the_hosts_now(stamp, tmp_path, capsys):
    early, calls, i = [], 0, 0
    for _ in range(SECONDS):
        second = int(time.time())
        while int(time.time()) == second:
            pass
        started = time.time()
        for _ in range(CALLS):
            if time.time() - started > WINDOW:
                break
            before = datetime.datetime.now()
            text, form = stamp(tmp_path, i)
            i += 1
            calls += 1
            if text < before.strftime(form):
                early.append((before.isoformat(), text))
    capsys.readouterr()
    assert calls >= SECONDS
    assert early == []
