"""Construction, arguments and the look-up, delete and statistics operations."""
import pytest

ARG_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


def test_construction_touches_no_disk_and_makes_the_root_absolute(ctxvault, tmp_path, monkeypatch, client):
    monkeypatch.chdir(tmp_path)
    vault = ctxvault.CtxVault(root_path="./x//y/.", embedding_client=client)
    assert str(vault.root_path) == str(tmp_path / "x" / "y")
    assert list(tmp_path.iterdir()) == []
    assert vault.embedding_client is client and vault._vector_cache == {}


def test_default_client_comes_from_the_shared_factory(ctxvault, tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(ctxvault, "get_embedding_client", lambda **kw: calls.append(kw) or "shared")
    vault = ctxvault.CtxVault(root_path=str(tmp_path / "r"))
    assert vault.embedding_client == "shared"
    assert calls == [{"cache_path": str(tmp_path / "r" / ".embedding_cache")}]


@pytest.mark.parametrize(
    "call, name, expected, given",
    [
        (lambda v: v.add_vector(1, "h", "t"), "agent_id", "str", "int"),
        (lambda v: v.add_vector("a", None, "t"), "hash_id", "str", "NoneType"),
        (lambda v: v.add_vector("a", "h", b"t"), "text", "str", "bytes"),
        (lambda v: v.add_vector_raw("a", "h", (1.0,)), "vector", "list", "tuple"),
        (lambda v: v.get_vectors_batch("a", {"h"}), "hash_ids", "list", "set"),
        (lambda v: v.delete_vectors("a", "h"), "hash_ids", "list", "str"),
        (lambda v: v._save_vectors("a", []), "vectors", "dict", "list"),
        (lambda v: v.get_stats(None), "agent_id", "str", "NoneType"),
        (lambda v: v.clear_vectors(3.0), "agent_id", "str", "float"),
    ],
)
def test_argument_kinds(vault, client, call, name, expected, given):
    with pytest.raises(TypeError) as info:
        call(vault)
    assert str(info.value) == ARG_ERROR.format(name, expected, given)
    assert client.calls == []


def test_add_vector_stores_the_embedding_and_a_zero_vector_alike(vault, client):
    client.embed = lambda text: client.create_vector([0.0, 0.0])
    stored = vault.add_vector("agent", "h", "text")
    assert stored == [0.0, 0.0] and vault.get_vector("agent", "h") is stored


def test_raw_vector_is_copied(vault):
    given = [1.0, 2.0]
    vault.add_vector_raw("agent", "h", given)
    given.append(3.0)
    assert vault.get_vector("agent", "h") == [1.0, 2.0]


def test_to_list(ctxvault):
    class Bad:
        def tolist(self):
            return (1.0,)

    assert ctxvault.CtxVault._to_list((1, 2.5)) == [1, 2.5]
    assert ctxvault.CtxVault._to_list(ctxvault.create_vector([0.5])) == [0.5]
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        ctxvault.CtxVault._to_list(Bad())


def test_batch_look_up_keeps_request_order_once_per_id(vault):
    for key in ("a", "b", "c"):
        vault.add_vector_raw("agent", key, [1.0])
    batch = vault.get_vectors_batch("agent", ["c", "zz", "a", "c"])
    assert list(batch) == ["c", "a"]
    assert vault.get_vector("agent", "zz") is None


def test_deletes(vault, vectors_file, errors):
    for key in ("a", "b", "c"):
        vault.add_vector_raw("agent", key, [1.0])
    assert vault.delete_vector("agent", "zz") is False
    assert vault.delete_vectors("agent", ["zz"]) == 0
    assert vault.delete_vectors("agent", ["a", "a", "zz", "c"]) == 2
    assert vectors_file().read_text() == '{"b": [1.0]}'
    assert vault.delete_vector("agent", "b") is True
    assert vectors_file().read_text() == "{}"


def test_delete_with_no_ids_reads_nothing(vault, vectors_file, errors):
    vectors_file().parent.mkdir(parents=True)
    vectors_file().write_text("damaged")
    assert vault.delete_vectors("agent", []) == 0
    assert errors() == []


def test_stats_measure_the_first_member(vault):
    vault.add_vector_raw("agent", "first", [])
    vault.add_vector_raw("agent", "second", [1.0, 2.0])
    assert vault.get_stats("agent") == {"agent_id": "agent", "vector_count": 2, "dimension": 0}
    vault.delete_vector("agent", "first")
    assert vault.get_stats("agent")["dimension"] == 2


def test_module_surface(ctxvault):
    from tollmark_mcp.cairn import embedding

    assert ctxvault.RemoteEmbeddingClient is embedding.RemoteEmbeddingClient
    assert ctxvault.create_vector is embedding.create_vector
    assert ctxvault.logger.name == "tollmark_mcp.cairn_coding.ctxvault"
