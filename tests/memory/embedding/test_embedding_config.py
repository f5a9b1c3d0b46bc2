"""Client configuration (arguments, environment, defaults), start-up lines and the cache file."""
import hashlib
import json
import pathlib
import ssl

import pytest


def startup(capsys):
    return capsys.readouterr().err.splitlines()


def test_defaults(emb, capsys):
    c = emb.RemoteEmbeddingClient()
    assert emb.RemoteEmbeddingClient.DEFAULT_API_URL == "https://embedding.invalid/gradio_api/call/embed_dense"
    assert (c.api_url, c._is_gradio, c.dimension, c.api_key, c.timeout, c.model_name) == (
        c.DEFAULT_API_URL, True, 768, None, 60, "dense-embedding")
    assert c.cache_embeddings is True and c._cache == {} and c._cache_path is None
    assert list(vars(c)) == ["api_url", "api_key", "model_name", "dimension", "timeout", "cache_embeddings",
                             "_is_gradio", "_cache", "_cache_path", "lock", "ssl_context"]
    assert startup(capsys) == [f"[Embedding] Using Gradio API: {c.DEFAULT_API_URL}", "[Embedding] Dimension: 768"]


def test_ssl_context_describes_verification(emb):
    ctx = emb.RemoteEmbeddingClient().ssl_context
    assert isinstance(ctx, ssl.SSLContext)
    assert ctx.check_hostname is True and ctx.verify_mode == ssl.CERT_REQUIRED


@pytest.mark.parametrize("arg, env, expected", [
    ("https://arg/x", {"REMOTE_EMBEDDING_URL": "https://env/x"}, "https://arg/x"),
    ("", {"REMOTE_EMBEDDING_URL": "https://env/x"}, "https://env/x"),
    (None, {"REMOTE_EMBEDDING_URL": "", "EMBEDDING_API_URL": "https://second/x"}, "https://second/x"),
    (None, {"TOLLMARK_API_URL": "https://third/x", "EMBEDDING_API_URL": ""}, "https://third/x"),
])
def test_api_url_sources(emb, monkeypatch, arg, env, expected):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert emb.RemoteEmbeddingClient(api_url=arg).api_url == expected


@pytest.mark.parametrize("arg, env, expected", [
    ("k-arg", {"EMBEDDING_API_KEY": "k-env"}, "k-arg"),
    (None, {"EMBEDDING_API_KEY": "k1", "HF_TOKEN": "hf"}, "k1"),
    ("", {"TOLLMARK_API_KEY": "k2", "HF_TOKEN": "hf"}, "k2"),
    (None, {"HF_TOKEN": "hf"}, "hf"),
    (None, {"EMBEDDING_API_KEY": "", "HF_TOKEN": ""}, ""),
    (None, {}, None),
])
def test_api_key_sources(emb, monkeypatch, arg, env, expected):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert emb.RemoteEmbeddingClient(api_key=arg).api_key == expected


@pytest.mark.parametrize("url, gradio", [
    ("https://h/gradio_api/call/embed_dense", True),
    ("https://h/api/call/x", True),
    ("https://h/gradio_api", True),
    ("https://h/embed", False),
    ("https://h/CALL/x", False),
])
def test_protocol_choice(emb, capsys, url, gradio):
    assert emb.RemoteEmbeddingClient(api_url=url)._is_gradio is gradio
    assert startup(capsys)[0] == f"[Embedding] Using {'Gradio' if gradio else 'REST'} API: {url}"


@pytest.mark.parametrize("arg, env, expected", [
    (0, None, 768),
    (None, "", 768),
    (384, "abc", 384),
    (None, "1024", 1024),
    (None, " 512 ", 512),
    (None, "+7", 7),
    (None, "-3", -3),
    (None, "1_000", 1000),
    (None, "\u0663\u0662", 32),  # Arabic-Indic digits, as int() reads them
    (None, "0", 0),
    (True, None, 1),
    (300.9, None, 300),
])
def test_dimension_sources(emb, monkeypatch, capsys, arg, env, expected):
    if env is not None:
        monkeypatch.setenv("REMOTE_EMBEDDING_DIMENSION", env)
    c = emb.RemoteEmbeddingClient(dimension=arg)
    assert c.dimension == expected and type(c.dimension) is int
    assert startup(capsys)[-1] == f"[Embedding] Dimension: {expected}"


@pytest.mark.parametrize("arg, env", [(None, "abc"), (0, "4.5"), (None, "1__0")])
def test_dimension_variable_not_an_integer(emb, monkeypatch, capsys, arg, env):
    monkeypatch.setenv("REMOTE_EMBEDDING_DIMENSION", env)
    with pytest.raises(ValueError) as info:
        emb.RemoteEmbeddingClient(dimension=arg)
    with pytest.raises(ValueError) as host:
        int(env)
    assert str(info.value) == str(host.value)
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("kwargs, name, expected", [
    ({"api_url": 1}, "api_url", "str, got int"),
    ({"api_key": b"k"}, "api_key", "str, got bytes"),
    ({"model_name": None}, "model_name", "str, got NoneType"),
    ({"dimension": "3"}, "dimension", "int, got str"),
    ({"timeout": None}, "timeout", "int, got NoneType"),
    ({"cache_path": pathlib.Path("x")}, "cache_path", "str, got PosixPath"),
])
def test_argument_kinds(emb, capsys, kwargs, name, expected):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}\)$"):
        emb.RemoteEmbeddingClient(**kwargs)
    assert capsys.readouterr().err == ""


def test_numbers_and_truth_values(emb):
    c = emb.RemoteEmbeddingClient(timeout=7.9, cache_embeddings=[], dimension=True)
    assert (c.timeout, c.cache_embeddings, c.dimension) == (7, False, 1)
    positional = emb.RemoteEmbeddingClient("https://h/embed", "key", "m", 12, 3, 0, None)
    assert (positional.api_url, positional.api_key, positional.model_name, positional.dimension,
            positional.timeout, positional.cache_embeddings) == ("https://h/embed", "key", "m", 12, 3, False)


@pytest.mark.parametrize("url, printed", [
    ("https://h.example/gradio_api/call/embed_dense", "https://h.example/gradio_api/call/embed_dense"),
    ("https://user:secret@h.example/embed", "https://***@h.example/embed"),
    ("https://token@h.example:8443/embed", "https://***@h.example:8443/embed"),
    ("https://h.example/embed?api_key=secret&model=m", "https://h.example/embed?api_key=***&model=***"),
    ("https://h.example/embed?secret#frag", "https://h.example/embed?***#frag"),
    ("https://h.example/embed?a=&b", "https://h.example/embed?a=&***"),
    ("https://u:p@h.example/e?k=v", "https://***@h.example/e?k=***"),
])
def test_printed_endpoint_is_masked(emb, capsys, url, printed):
    c = emb.RemoteEmbeddingClient(api_url=url)
    assert c.api_url == url  # only the printed form is masked
    assert startup(capsys)[0].endswith(" API: " + printed)


def test_cache_key_rule(emb):
    a = emb.RemoteEmbeddingClient(api_url="https://a/embed", model_name="x")
    b = emb.RemoteEmbeddingClient(api_url="https://b/gradio_api", dimension=5)
    for text in ["", "hello", "h\u00e9llo \U0001F600"]:
        expected = hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]
        assert a._get_cache_key(text) == b._get_cache_key(text) == expected
    with pytest.raises(UnicodeEncodeError):
        a._get_cache_key("\ud800")
    with pytest.raises(TypeError, match="Argument 'text'"):
        a._get_cache_key(b"x")


# -- the cache file ---------------------------------------------------------------------------

def write_cache(folder, text):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "embedding_cache.json").write_bytes(text if isinstance(text, bytes) else text.encode())


def test_missing_folder_then_first_save_creates_it(emb, tmp_path, capsys):
    folder = tmp_path / "a" / "b" / ".embedding_cache"
    c = emb.RemoteEmbeddingClient(cache_path=str(folder))
    assert c._cache_path == str(folder) and not folder.exists()
    assert len(startup(capsys)) == 2  # no load line
    c.save_cache()
    assert (folder / "embedding_cache.json").read_bytes() == b"{}"


def test_load_then_save_round_trip(emb, tmp_path, capsys):
    folder = tmp_path / "cache"
    entries = {"b" * 16: [0.6, 0.8], "a" * 16: [1.0, 0.0, 0.0]}
    write_cache(folder, json.dumps(entries))
    c = emb.RemoteEmbeddingClient(cache_path=str(folder))
    lines = startup(capsys)
    assert lines[0] == "[Embedding] Loaded 2 cached embeddings" and lines[1].startswith("[Embedding] Using ")
    assert list(c._cache) == list(entries)
    assert c._cache["b" * 16].tolist() == pytest.approx([0.6, 0.8])
    c._cache["c" * 16] = emb.create_vector([0.25, -1.5, 1e-7, 3])
    c._cache["b" * 16] = emb.create_vector([1.0, 0.0])  # replaced: keeps its place
    c.save_cache()
    text = (folder / "embedding_cache.json").read_text()
    expected = {k: v.tolist() for k, v in c._cache.items()}
    assert text == json.dumps(expected)  # one line, ", " and ": ", float reprs, map order
    assert list(json.loads(text)) == ["b" * 16, "a" * 16, "c" * 16]


def test_loaded_cache_with_caching_off(emb, tmp_path):
    folder = tmp_path / "cache"
    write_cache(folder, '{"k": [1.0]}')
    c = emb.RemoteEmbeddingClient(cache_path=str(folder), cache_embeddings=False)
    assert list(c._cache) == ["k"]
    c.clear_cache()
    assert c._cache == {} and not (folder / "embedding_cache.json").exists()


@pytest.mark.parametrize("content", [
    "[1, 2]",                       # not an object
    '{"k": [0.1, 0.2',              # cut short
    "",                             # empty file
    b'{"k": [1.0]}\xff',            # not UTF-8
    '{"k": "text"}',                # a value that is not a list
])
def test_damaged_cache_file(emb, tmp_path, capsys, content):
    folder = tmp_path / "cache"
    write_cache(folder, content)
    c = emb.RemoteEmbeddingClient(cache_path=str(folder))
    first = startup(capsys)[0]
    assert first.startswith("[Embedding] Failed to load cache: ") and len(first) > len("[Embedding] Failed to load cache: ")
    assert c._cache == {}
    c._cache["k"] = emb.create_vector([1.0])
    c.save_cache()
    assert json.loads((folder / "embedding_cache.json").read_text()) == {"k": [1.0]}


def test_empty_object_loads_zero(emb, tmp_path, capsys):
    write_cache(tmp_path / "c", "{}")
    emb.RemoteEmbeddingClient(cache_path=str(tmp_path / "c"))
    assert startup(capsys)[0] == "[Embedding] Loaded 0 cached embeddings"


def test_cache_path_naming_a_file(emb, tmp_path, capsys):
    f = tmp_path / "not-a-folder"
    f.write_text("x")
    c = emb.RemoteEmbeddingClient(cache_path=str(f))
    assert len(startup(capsys)) == 2
    c._cache["k"] = emb.create_vector([1.0])
    c.save_cache()
    err = startup(capsys)
    assert len(err) == 1 and err[0].startswith("[Embedding] Failed to save cache: ")
    assert f.read_text() == "x"


@pytest.mark.parametrize("cache_path", [None, ""])
def test_no_cache_folder(emb, capsys, cache_path):
    c = emb.RemoteEmbeddingClient(cache_path=cache_path)
    capsys.readouterr()
    c._cache["k"] = emb.create_vector([1.0])
    cache = c._cache
    c.save_cache()
    c.clear_cache()
    assert c._cache_path is None and cache == {} and c._cache is cache
    assert capsys.readouterr().err == ""


def test_clear_cache_keeps_map_and_folder(emb, tmp_path):
    folder = tmp_path / "cache"
    write_cache(folder, '{"k": [1.0]}')
    c = emb.RemoteEmbeddingClient(cache_path=str(folder))
    cache = c._cache
    c.clear_cache()
    assert c._cache is cache and cache == {}
    assert folder.is_dir() and not (folder / "embedding_cache.json").exists()
    c.clear_cache()  # no file: nothing raised
