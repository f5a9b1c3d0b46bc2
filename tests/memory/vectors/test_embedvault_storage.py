"""Memory vectors per agent: the file, its cache of vector objects, and every way a change fails."""
import json
import threading

import pytest

ARG_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


def lines(capsys):
    return capsys.readouterr().err.splitlines()


def test_construction(ev, tmp_path, monkeypatch, capsys):
    calls = []
    monkeypatch.setattr(ev, "get_embedding_client", lambda **kw: calls.append(kw) or "shared")
    monkeypatch.chdir(tmp_path)
    vault = ev.LocalEmbedVault(root_path="r//s/.", embedding_client=0, auto_embed="yes")
    assert str(vault.root_path) == str(tmp_path / "r" / "s")
    assert vault.auto_embed is True and vault.embedding_client == "shared"
    assert calls == [{"cache_path": str(tmp_path / "r" / "s" / ".embedding_cache")}]
    assert [p.name for p in (tmp_path / "r" / "s").iterdir()] == []


def test_file_layout_and_places(vault, client, emb, vectors_file):
    client.embed = lambda text: emb.create_vector([0.1, 0.5] if emb.HAS_NUMPY else [0.10000000149011612, 0.5])
    stored = vault.add_vector("agent", "a", "x")
    vault.add_vector("agent", "b", "y")
    vault.add_vector("agent", "a", "z")
    assert stored == [0.10000000149011612, 0.5]
    assert vectors_file().read_text() == (
        '{"a": [0.10000000149011612, 0.5], "b": [0.10000000149011612, 0.5]}')


def test_load_answers_new_dicts_and_get_vector_the_cached_object(vault, emb, vectors_file):
    vault.add_vector("agent", "a", "x")
    first = vault._load_vectors("agent")
    first.pop("a")
    first["zz"] = [1.0]
    assert list(vault._load_vectors("agent")) == ["a"]
    assert list(json.loads(vectors_file().read_text())) == ["a"]
    cached = vault._vector_cache["agent"]["a"]
    assert vault.get_vector("agent", "a") is cached


def test_get_vector_before_the_agent_is_cached(ev, vault, root, client):
    vault.add_vector("agent", "a", "x")
    other = ev.LocalEmbedVault(root_path=str(root), embedding_client=client)
    made = other.get_vector("agent", "a")
    assert list(made) == pytest.approx(vault._load_vectors("agent")["a"])
    assert other.get_vector("agent", "a") is other._vector_cache["agent"]["a"]
    assert other.get_vector("agent", "missing") is None


def test_another_vault_on_the_root_is_seen(ev, vault, root, client, vectors_file):
    other = ev.LocalEmbedVault(root_path=str(root), embedding_client=client)
    assert other._load_vectors("agent") == {}
    vault.add_vector("agent", "a", "x")
    other.add_vector("agent", "b", "y")
    vault.add_vector("agent", "c", "z")
    assert list(json.loads(vectors_file().read_text())) == ["a", "b", "c"]


def test_agent_ids_sharing_a_folder_share_one_map(vault, vectors_file):
    vault.add_vector("a.b", "first", "x")
    vault.add_vector("a_b", "second", "y")
    vault.add_vector("a.b", "third", "z")
    assert list(json.loads(vectors_file("a_b").read_text())) == ["first", "second", "third"]
    assert vault._vector_cache["a.b"] is vault._vector_cache["a_b"]


def test_empty_agent_id(vault, root):
    vault.add_vector("", "k", "x")
    assert list(json.loads((root / "agents" / "vectors.json").read_text())) == ["k"]


@pytest.mark.parametrize(
    "content",
    [b"null", b"[1, 2]", b'{"a": 5}', b'{"a": ["x"]}', b"{broken", b'{"a": [1.0]}\xfe'],
    ids=["null", "array", "member-not-array", "member-not-numbers", "not-json", "not-utf8"],
)
def test_damaged_file_reads_empty_and_survives_the_next_write(vault, vectors_file, capsys, content):
    path = vectors_file()
    path.parent.mkdir(parents=True)
    path.write_bytes(content)
    assert vault._load_vectors("agent") == {}
    assert vault._load_vectors("agent") == {}
    err = lines(capsys)
    assert len(err) == 2 and all(e.startswith("[EmbedVault] Failed to load vectors: ") for e in err)
    assert vault.add_vector("agent", "new", "x") is not None
    assert list(json.loads(path.read_text())) == ["new"]
    kept = [p for p in path.parent.iterdir() if p.name.startswith("vectors.json.damaged-")]
    assert len(kept) == 1 and kept[0].read_bytes() == content
    assert "[EmbedVault] Kept the damaged vectors file as " + str(kept[0]) in lines(capsys)


def test_batch(vault, client, vectors_file, capsys):
    assert vault.add_vectors_batch("agent", []) == 0
    skipped = [{"content": "no id"}, {"id": 0, "content": "x"}, {"id": "e", "content": ""},
               {"id": "f", "lossless_restatement": "", "content": None}]
    assert vault.add_vectors_batch("agent", skipped) == 0
    assert not vectors_file().exists() and lines(capsys) == [] and client.calls == []

    batch = [{"id": "a", "lossless_restatement": "", "content": "from content"},
             {"id": "b", "lossless_restatement": "restated", "content": "ignored"},
             {"id": "a", "content": "again"},
             {"id": "c", "content": 42}]
    assert vault.add_vectors_batch("agent", batch) == 2
    assert client.calls == ["from content", "restated"]
    err = lines(capsys)
    assert err[0].startswith("[EmbedVault] Failed to embed c: ")
    assert err[1] == "[EmbedVault] Added 2 vectors for agent"
    assert list(json.loads(vectors_file().read_text())) == ["a", "b"]
    assert vault.add_vectors_batch("agent", [{"id": "a", "content": "stored already"}]) == 0
    with pytest.raises(AttributeError):
        vault.add_vectors_batch("agent", [["not", "a", "mapping"]])


def test_delete_clear_and_stats(vault, client, vectors_file, capsys):
    vault.add_vector("agent", "a", "x")
    before = vectors_file().read_bytes()
    assert vault.delete_vector("agent", "zz") is False and vectors_file().read_bytes() == before
    client._cache = {"k1": 1, "k2": 2}
    assert vault.get_stats("agent") == {"agent_id": "agent", "vector_count": 1, "dimension": 8, "cache_size": 2}
    assert vault.delete_vector("agent", "a") is True and vectors_file().read_text() == "{}"
    capsys.readouterr()
    vault.clear_vectors("agent")
    vault.clear_vectors("agent")
    assert lines(capsys) == ["[EmbedVault] Cleared vectors for agent"] * 2
    assert not vectors_file().exists() and vectors_file().parent.is_dir()
    assert vault.get_stats("nobody")["vector_count"] == 0


def test_failed_writes_are_reported_and_lose_nothing(vault, vectors_file, capsys, disk_full):
    vault.add_vector("agent", "a", "x")
    before = vectors_file().read_bytes()
    cached = vault._vector_cache["agent"]
    capsys.readouterr()
    with disk_full(len(before)):
        assert vault.add_vector("agent", "b", "y") is None
        assert vault.add_vectors_batch("agent", [{"id": "c", "content": "z"}]) == 0
    with disk_full(1):  # not even the "{}" of an emptied map fits
        assert vault.delete_vector("agent", "a") is False
    err = lines(capsys)
    assert [e.split(":")[0] for e in err] == ["[EmbedVault] Failed to save vectors"] * 3
    assert vectors_file().read_bytes() == before
    assert vault._vector_cache["agent"] is cached and list(vault._load_vectors("agent")) == ["a"]


def test_failed_write_over_a_damaged_file_leaves_it_in_place(vault, vectors_file, capsys, disk_full):
    path = vectors_file()
    path.parent.mkdir(parents=True)
    path.write_bytes(b"[damaged")
    with disk_full(4):  # the damaged file is moved aside first, then the new text does not fit
        assert vault.add_vectors_batch("agent", [{"id": "a", "content": "x"}]) == 0
    assert [p.name for p in path.parent.iterdir()] == ["vectors.json"]
    assert path.read_bytes() == b"[damaged"
    assert lines(capsys)[-1].startswith("[EmbedVault] Failed to save vectors: ")


def test_diagnostics_take_any_text(vault, monkeypatch):
    import io
    import sys

    out = io.StringIO()
    monkeypatch.setattr(sys, "stderr", out)
    vault.clear_vectors("bytes-\udcff")
    assert out.getvalue() == "[EmbedVault] Cleared vectors for bytes-\udcff\n"


def test_add_vector_failure_is_its_diagnostic(vault, client, root, capsys):
    client.fail = RuntimeError("down")
    assert vault.add_vector("agent", "a", "x") is None
    assert lines(capsys) == ["[EmbedVault] Failed to add vector: down"]
    client.fail = None
    (root / "agents").mkdir()
    (root / "agents" / "blocked").write_text("")
    assert vault.add_vector("blocked", "a", "x") is None
    assert lines(capsys)[0].startswith("[EmbedVault] Failed to add vector: ")
    with pytest.raises(FileExistsError):
        vault.add_vectors_batch("blocked", [{"id": "a", "content": "x"}])


def test_to_list(ev, emb):
    class WithData:
        data = [1.0, 2.0]

    class BadData:
        data = (1.0,)

    assert ev.LocalEmbedVault._to_list(WithData()) is WithData.data
    assert ev.LocalEmbedVault._to_list(emb.create_vector([0.5])) == [0.5]
    assert ev.LocalEmbedVault._to_list(iter([1, 2])) == [1, 2]
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        ev.LocalEmbedVault._to_list(BadData())


@pytest.mark.parametrize(
    "call, name, expected, given",
    [
        (lambda v: v.add_vector("a", 1, "t"), "entry_id", "str", "int"),
        (lambda v: v.add_vectors_batch("a", ({},)), "entries", "list", "tuple"),
        (lambda v: v.get_vector(None, "e"), "agent_id", "str", "NoneType"),
        (lambda v: v._save_vectors("a", []), "vectors", "dict", "list"),
        (lambda v: v.semantic_search("a", "q", None), "memories", "list", "NoneType"),
        (lambda v: v.keyword_search("q", [], top_k="5"), "top_k", "int", "str"),
        (lambda v: v.hybrid_search("a", b"q", []), "query", "str", "bytes"),
    ],
)
def test_argument_kinds(vault, client, call, name, expected, given):
    with pytest.raises(TypeError) as info:
        call(vault)
    assert str(info.value) == ARG_ERROR.format(name, expected, given)
    assert client.calls == []
