"""The native scoring against the plain model on random corpora: same hits, same order, same
score bits."""

import math
import random
import struct

import pytest

from tollmark_mcp.cairn_coding import ctxcache, ctxseeker

from seeker_doubles import StubClient, StubVault
from seeker_model import hybrid, search_cleaning

WORDS = ["auth", "token", "login", "parse", "config", "cache", "redis", "user", "store", "save", "database",
         "route", "api", "json", "protect", "expire", "version", "manage", "function", "class", "methods",
         "the", "is", "show", "all", "list", "how", "where", "which", "use", "call", "overview", "related",
         "Straße", "İstanbul", "\u212aelvin", "naïve", "ǅemal", "Σίσυφος", "数据", "line", "lines"]
IDENTS = ["getUserByID", "XMLParser", "MyClass.my_method", "parse_config", "__init__", "MyStore.save",
          "rate_limit", "HTTPServer", "sign_in_with_password", "cache_result", "Auth", "jsonify", "db"]
PATHS = ["src/app.py", "src/myapp.py", "lib/app.py.bak", "./src/a.py", "src/a.py", "SRC/a.py", "docs/README.md",
         "api/views.py", "src/ünï.py", ""]
TYPES = ["function", "method", "class", "block", "module", "import", "Function", ""]


def text(rng, n):
    out = []
    for _ in range(rng.randint(0, n)):
        r = rng.random()
        if r < 0.45:
            out.append(rng.choice(WORDS))
        elif r < 0.7:
            out.append(rng.choice(IDENTS))
        elif r < 0.78:
            out.append(rng.choice(["/api/users", "/admin/Users", "api/users/list", "/login"]))
        elif r < 0.86:
            out.append("line:%d" % rng.randint(0, 300))
        elif r < 0.93:
            out.append(str(rng.choice([42, 120, 2024, 65535, 100, 95])))
        else:
            out.append(rng.choice([",", "(x)", "a.b", "-", "@x", "Foo Bar"]))
    return " ".join(out)


def component(rng):
    r = rng.random()
    if r < 0.85:
        return rng.uniform(-1.0, 1.0)
    if r < 0.95:
        return rng.randint(-3, 3)
    return rng.choice([0.0, 1e-170, True, 10 ** 400, 1e200])


def vector(rng, dim):
    return [component(rng) if rng.random() < 0.1 else rng.uniform(-1.0, 1.0) for _ in range(dim)]


def corpus(rng, files, per_file, dim):
    contexts, vectors = [], {}
    for f in range(files):
        chunks = []
        for c in range(rng.randint(0, per_file)):
            ck = {}
            key = "h%d_%d" % (f, c)
            r = rng.random()
            if r < 0.7:
                ck["hash_id"] = key
            elif r < 0.8:
                ck["hash_id"] = rng.choice(["", None])
                ck["embedding_id"] = key
            for field, maker in (("name", lambda: rng.choice(IDENTS + WORDS + [""])),
                                 ("type", lambda: rng.choice(TYPES)),
                                 ("summary", lambda: text(rng, 8)),
                                 ("content", lambda: text(rng, 20)),
                                 ("keywords", lambda: [rng.choice(IDENTS + WORDS) for _ in range(rng.randint(0, 3))])):
                if rng.random() < 0.85:
                    ck[field] = maker()
            if rng.random() < 0.8:
                start = rng.choice([0, rng.randint(1, 300)])
                ck["start_line"] = start
                ck["end_line"] = start + rng.choice([0, 5, 20, 40, 200])
            ck["token_count"] = 3
            ck["language"] = "python"
            ck["calls"] = [{"target": "x"}]
            chunks.append(ck)
            if r < 0.8 and rng.random() < 0.9:
                vectors[key] = vector(rng, dim + rng.choice([0, 0, 0, -1, 1]))
        ctx = {"chunks": chunks}
        if rng.random() < 0.95:
            ctx["file_path"] = rng.choice(PATHS)
        contexts.append(ctx)
    return contexts, vectors


def query(rng):
    r = rng.random()
    if r < 0.05:
        return rng.choice(["", "   ", "the is a"])
    q = text(rng, 6)
    if rng.random() < 0.3:
        q += " " + rng.choice(["app.py", "README.MD", "views.py,", "a.py", ".env"])
    if rng.random() < 0.2:
        q += " line %d" % rng.randint(0, 300)
    return q


def bits(hits):
    return [(h["file_path"], h["chunk"], struct.pack("<d", h["score"])) for h in hits]


class OtherStore(ctxcache.CodingContextStore):
    """A store of another kind: read through _load_agent_data, each chunk walked per search."""


@pytest.mark.parametrize("store_kind", ["own", "other"])
@pytest.mark.parametrize("seed", range(60))
def test_scoring_matches_the_model(store, seed, store_kind):
    rng = random.Random(seed)
    dim = rng.choice([3, 8, 16])
    contexts, vectors = corpus(rng, rng.randint(0, 6), 8, dim)
    store._save_agent_data("agent", "file_contexts", contexts)
    if store_kind == "other":
        store = OtherStore(root_path=str(store.root_path))
    qvec = rng.choice([vector(rng, dim), [0.0] * dim, [rng.uniform(-1, 1) for _ in range(dim)], None])
    client = StubClient(qvec if qvec is not None else [], RuntimeError("down") if qvec is None else None)
    seeker = ctxseeker.CtxSeeker(store, StubVault(vectors, client))
    for _ in range(6):
        q = query(rng)
        top_k = rng.choice([0, 3, 5, 7, 50, -1, -3])
        alpha = rng.choice([0.55, 0.0, 1.0, 1.5, rng.uniform(-2, 2)])
        paths = rng.choice([None, None, None, [], ["./src/a.py"], ["src/app.py", "api/views.py"]])
        got = seeker.search("agent", q, top_k=top_k, hybrid_alpha=alpha, file_paths_filter=paths)
        clean, file_filter, routes, k = search_cleaning(q, top_k)
        want = hybrid(clean, qvec, contexts, vectors, k, alpha, file_filter, routes, paths)
        assert (got["query"], got["filter"], got["count"]) == (clean, file_filter, len(want))
        assert bits(got["results"]) == bits(want), q


@pytest.mark.parametrize("alpha, shown", [(0.9375, 0.062), (0.8125, 0.188), (0.4375, 0.562), (0.9895, 0.01)])
def test_scores_round_like_the_host_on_ties(make_seeker, alpha, shown):
    # A capped keyword part of 1.0 and no vector: the score is exactly 1 - alpha.
    seeker = make_seeker([{"file_path": "a.py", "chunks": [{"name": "parse_config", "summary": "parse config files"}]}])
    hits = seeker._hybrid_search_chunks("a", "parse config files now", 5, alpha)
    assert [h["score"] for h in hits] == [round(1.0 - alpha, 3)] == [shown]


def test_random_scores_round_like_the_host(make_seeker):
    rng = random.Random(7)
    seeker = make_seeker([{"file_path": "a.py", "chunks": [{"name": "parse_config", "summary": "parse config files"}]}])
    for _ in range(300):
        alpha = rng.uniform(-5.0, 0.99)
        hits = seeker._hybrid_search_chunks("a", "parse config files now", 5, alpha)
        assert hits[0]["score"] == round(1.0 - alpha, 3)
    assert math.isfinite(hits[0]["score"])
