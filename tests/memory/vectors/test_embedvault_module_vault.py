"""The module-wide vault: one per process until reset, made once under the module lock."""
import threading

import pytest


@pytest.fixture
def shared(ev, client, monkeypatch):
    monkeypatch.setattr(ev, "get_embedding_client", lambda **kw: client)
    return ev


def test_first_root_wins_until_reset(shared, tmp_path):
    first = shared.get_embedvault(str(tmp_path / "one"))
    assert shared.get_embedvault(root_path=str(tmp_path / "two")) is first
    assert str(first.root_path) == str(tmp_path / "one") and not (tmp_path / "two").exists()
    shared.reset_embedvault()
    shared.reset_embedvault()
    second = shared.get_embedvault(str(tmp_path / "two"))
    assert second is not first and str(second.root_path) == str(tmp_path / "two")
    assert shared._embedvault_singleton is second
    first.add_vector("agent", "a", "still usable")
    assert first.get_vector("agent", "a") is not None


def test_threads_asking_at_once_share_one_vault(shared, tmp_path, monkeypatch):
    made = []
    real = shared.LocalEmbedVault

    def counted(**kw):
        made.append(kw)
        return real(**kw)

    monkeypatch.setattr(shared, "LocalEmbedVault", counted)
    got = []
    start = threading.Barrier(8)

    def ask():
        start.wait()
        got.append(shared.get_embedvault(str(tmp_path / "r")))

    threads = [threading.Thread(target=ask) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert len(made) == 1 and len(got) == 8 and all(v is got[0] for v in got)


def test_refused_root_and_failed_construction_make_no_vault(shared, tmp_path):
    with pytest.raises(TypeError, match="^Argument 'root_path' has incorrect type \\(expected str, got int\\)$"):
        shared.get_embedvault(5)
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError):
        shared.get_embedvault(str(tmp_path / "file" / "root"))
    assert shared._embedvault_singleton is None
    with pytest.raises(TypeError):
        shared.reset_embedvault(1)
