"""Vector values in both modes: numpy float32 arrays, and PlainVector when numpy is absent.

Fallback behaviour is exercised in-process by rebinding HAS_NUMPY (the helpers read it on every
call); the real load without numpy runs in a subprocess that blocks numpy's import."""
import json
import textwrap

import numpy as np
import pytest

from isolated import run_python


@pytest.fixture(params=["numpy", "plain"])
def mode(request, emb, monkeypatch):
    monkeypatch.setattr(emb, "HAS_NUMPY", request.param == "numpy")
    return request.param


def test_create_vector_kinds_and_values(emb, mode):
    v = emb.create_vector([1, 2])
    empty = emb.create_vector([])
    assert len(empty) == 0 and empty.shape == (0,) and empty.tolist() == [] and emb.vector_norm(empty) == 0.0
    if mode == "numpy":
        assert isinstance(v, np.ndarray) and v.dtype == np.float32
        assert v.tolist() == [1.0, 2.0] and all(type(x) is float for x in v.tolist())
        assert emb.create_vector([0.1]).tolist() == [0.10000000149011612]
    else:
        assert type(v) is emb.PlainVector
        assert v.tolist() == [1, 2] and all(type(x) is int for x in v.tolist())
        assert emb.create_vector([0.1]).tolist() == [0.1]


@pytest.mark.parametrize("size, length", [(3, 3), (2.9, 2), (True, 1), (0, 0)])
def test_zeros_vector_sizes(emb, mode, size, length):
    z = emb.zeros_vector(size)
    assert len(z) == length and list(z.tolist()) == [0.0] * length


def test_zeros_vector_negative_size(emb, mode):
    if mode == "numpy":
        with pytest.raises(ValueError):
            emb.zeros_vector(-1)
    else:
        assert len(emb.zeros_vector(-1)) == 0


@pytest.mark.parametrize("call, arg, expected", [
    ("create_vector", (1.0, 2.0), "list, got tuple"),
    ("create_vector", None, "list, got NoneType"),
    ("stack_vectors", (), "list, got tuple"),
    ("zeros_vector", "3", "int, got str"),
    ("zeros_vector", None, "int, got NoneType"),
    ("zeros_vector", [3], "int, got list"),
])
def test_helper_argument_kinds(emb, mode, call, arg, expected):
    name = {"create_vector": "data", "stack_vectors": "vectors", "zeros_vector": "size"}[call]
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}\)$"):
        getattr(emb, call)(arg)


def test_create_vector_refuses_vectors(emb, mode):
    with pytest.raises(TypeError):
        emb.create_vector(emb.create_vector([1.0]))


def test_norm_and_dot(emb, mode):
    assert emb.vector_norm(emb.create_vector([3, 4])) == 5.0
    assert emb.vector_norm(emb.zeros_vector(4)) == 0.0
    assert type(emb.vector_norm(emb.create_vector([3, 4]))) is float
    a, b = emb.create_vector([1, 2, 3]), emb.create_vector([1, 1])
    if mode == "numpy":
        with pytest.raises(ValueError):
            emb.vector_dot(a, b)
        assert emb.vector_dot(a, a) == 14.0 and type(emb.vector_dot(a, a)) is float
    else:
        assert emb.vector_dot(a, b) == 3


def test_stack_vectors(emb, mode):
    if mode == "numpy":
        stacked = emb.stack_vectors([emb.zeros_vector(768), emb.zeros_vector(768)])
        assert stacked.shape == (2, 768)
        with pytest.raises(ValueError):
            emb.stack_vectors([])
        with pytest.raises(ValueError):
            emb.stack_vectors([emb.zeros_vector(2), emb.zeros_vector(3)])
    else:
        vectors = [emb.zeros_vector(2), emb.zeros_vector(3)]
        assert emb.stack_vectors(vectors) is vectors


def test_plain_vector_copies_input_and_shares_tolist(emb):
    source = [1.0, 2.0]
    v = emb.PlainVector(source)
    source.append(3.0)
    assert len(v) == 2 and v.shape == (2,)
    v.tolist().append(9.0)
    assert len(v) == 3 and v.tolist() is v.data
    assert emb.PlainVector.from_list(source).data is not source


def test_plain_vector_indexing(emb):
    v = emb.PlainVector([1.0, 2.0, 3.0])
    assert v[-1] == 3.0 and v[0] == 1.0
    assert v[0:2] == [1.0, 2.0] and type(v[0:2]) is list
    with pytest.raises(IndexError):
        v[3]


def test_plain_vector_division(emb):
    v = emb.PlainVector([1.0, 2.0])
    half = v / 2
    assert type(half) is emb.PlainVector and half.data == [0.5, 1.0] and v.data == [1.0, 2.0]
    assert (emb.PlainVector([1, 3]) / 2).data == [0.5, 1.5]
    with pytest.raises(ZeroDivisionError):
        v / 0


def test_plain_vector_statics(emb):
    P = emb.PlainVector
    assert P.zeros(3).data == [0.0, 0.0, 0.0] and P.zeros(-2).data == []
    assert P.dot(P([1, 2, 3]), P([4, 5])) == 14 and type(P.dot(P([1]), P([2]))) is int
    assert P.dot(P([]), P([1.0])) == 0
    assert P.norm(P([])) == 0.0 and P.norm(P([3, 4])) == 5.0
    with pytest.raises(AttributeError):
        P.norm([3, 4])
    with pytest.raises(AttributeError):
        P.dot(P([1]), [1.0])
    with pytest.raises(TypeError):
        P.norm(P(["a"]))


def left_to_right(terms):
    # The host's own arithmetic, one addition at a time from the integer 0. (The builtin sum()
    # compensates rounding from Python 3.12 on, so it is not the reference here.)
    total = 0
    for t in terms:
        total = total + t
    return total


@pytest.mark.parametrize("seed", range(5))
def test_plain_arithmetic_adds_left_to_right_like_the_host(emb, seed):
    import random

    rnd = random.Random(seed)
    a = [rnd.uniform(-1e3, 1e3) for _ in range(50)] + [rnd.randint(-5, 5)] + [rnd.uniform(-1, 1)]
    b = [rnd.uniform(-1e3, 1e3) for _ in range(60)]
    import math

    expected_dot = left_to_right(x * y for x, y in zip(a, b))
    expected_norm = math.sqrt(left_to_right(x * x for x in a))
    P = emb.PlainVector
    assert P.dot(P(a), P(b)) == expected_dot
    assert P.norm(P(a)) == expected_norm


def test_plain_vector_has_no_value_equality(emb):
    assert emb.PlainVector([1.0]) != emb.PlainVector([1.0])


NO_NUMPY_SCRIPT = textwrap.dedent("""
    import sys
    sys.modules["numpy"] = None  # import numpy -> ImportError
    from tollmark_mcp.cairn.embedding import (HAS_NUMPY, create_vector, zeros_vector, vector_norm,
                                              vector_dot, stack_vectors, PlainVector,
                                              RemoteEmbeddingClient, get_embedding_client)
    import json
    sys.stderr.flush()
    c = RemoteEmbeddingClient(api_url=sys.argv[1], timeout=10)
    vec = c.embed("plain vectors please")
    batch = c.embed_batch(["a", "b"])
    print(json.dumps({
        "has_numpy": HAS_NUMPY,
        "kind": type(vec).__name__,
        "norm": vector_norm(vec),
        "batch": [type(v).__name__ for v in batch],
        "dot": vector_dot(create_vector([1, 2, 3]), create_vector([1, 1])),
    }))
""")


def test_load_without_numpy(service, ca_file):
    unset = ("REMOTE_EMBEDDING_DIMENSION", "EMBEDDING_API_KEY", "TOLLMARK_API_KEY", "HF_TOKEN")
    proc = run_python(NO_NUMPY_SCRIPT, argv=[service.rest_url], env={**dict.fromkeys(unset), "SSL_CERT_FILE": ca_file})
    assert proc.returncode == 0, proc.stderr
    lines = proc.stderr.splitlines()
    notices = [ln for ln in lines if "numpy" in ln]
    assert len(notices) == 1 and notices[0].startswith("[Embedding] ")
    assert lines[0] == notices[0]  # printed while loading, before the client's lines
    out = json.loads(proc.stdout)
    assert out["has_numpy"] is False
    assert out["kind"] == "PlainVector" and out["batch"] == ["PlainVector", "PlainVector"]
    assert out["norm"] == pytest.approx(1.0) and out["dot"] == 3
