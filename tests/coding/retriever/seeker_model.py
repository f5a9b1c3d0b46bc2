"""A plain Python model of the retriever's query analysis and hybrid scoring, written from the
behaviour the retriever promises, for differential tests and the benchmark. Sums over keyword
sets run in sorted order, as the native scoring does."""

import json
import math
import os
import re
import string

from seeker_words import BROAD_INTENT_SIGNALS, CONCEPT_MAP, FILE_EXTENSIONS, STOP_WORDS as STOP, SYNONYM_MAP

PUNCT = string.punctuation
TYPE_WORDS = {"class", "function", "module", "block", "import", "classes", "functions", "modules",
              "blocks", "method", "methods"}
DROPPED = ("hash_id", "embedding_id", "vector", "token_count", "language")
PART = re.compile(r"[a-z]+|[A-Z][a-z]*|[A-Z]+(?=[A-Z][a-z]|$)")
WORD = re.compile(r"[a-z0-9_]+")


def decompose(token):
    parts = set()
    clean = token.strip(PUNCT)
    if not clean:
        return parts
    if "_" in clean:
        for seg in clean.split("_"):
            seg = seg.lower().strip()
            if len(seg) >= 2:
                parts.add(seg)
    for m in PART.findall(clean):
        m = m.lower().strip()
        if len(m) >= 2:
            parts.add(m)
    parts.add(clean.lower())
    return parts


def _int(digits):
    value = 0
    for i in range(0, len(digits), 4000):
        piece = digits[i:i + 4000]
        value = value * 10 ** len(piece) + int(piece)
    return value


def line_numbers(query):
    out = [_int(m.group(1)) for m in re.finditer(r"\blines?\s*:?\s*(\d+)", query, re.IGNORECASE)]
    for m in re.finditer(r"\b(\d{3,})\b", query):
        n = _int(m.group(1))
        if n < 50000:
            out.append(n)
    return out


def intent(query):
    q = query.lower()
    if re.search(r"\bline\s*\d+", q):
        return "line"
    if re.search(r"\b(all|every|list|show me|overview)\b", q):
        return "broad"
    if re.search(r"\b(how is|where is|which.*use|interact|call)\b", q):
        return "usage"
    return "concept" if len([w for w in q.split() if w not in STOP]) > 2 else "symbol"


def expand(keywords):
    out = set(keywords)
    for kw in keywords:
        if kw in CONCEPT_MAP:
            out |= CONCEPT_MAP[kw]
        if kw in SYNONYM_MAP:
            out |= SYNONYM_MAP[kw]
    return out


def text_bag(chunk):
    bag = {kw.lower() for kw in chunk.get("keywords", [])}
    bag.update(WORD.findall(chunk.get("summary", "").lower()))
    bag.update(WORD.findall(chunk.get("content", "").lower()))
    name = chunk.get("name", "").lower()
    if name:
        bag.add(name)
        bag |= decompose(name)
    return bag


def _cosine(q, c):
    dot = 0.0
    for a, b in zip(q, c):
        dot += a * b
    mq = 0.0
    for x in q:
        mq += x * x
    mq = math.sqrt(mq)
    if mq == 0:
        mq = 1.0
    mc = 0.0
    for x in c:
        mc += x * x
    mc = math.sqrt(mc)
    if mc == 0:
        mc = 1.0
    v = dot / (mq * mc)
    return v if v > 0.0 else 0.0


def hybrid(query, query_vector, contexts, vectors, top_k, alpha, file_filter=None, route_tokens=None,
           file_paths_filter=None):
    """The hits for `query` over `contexts` with the query vector given (None: embedding failed)."""
    kind = intent(query)
    query_vector = query_vector or []
    keywords = set()
    for token in query.split():
        cleaned = token.lower().strip(PUNCT)
        if cleaned and cleaned not in STOP:
            keywords.add(cleaned)
            keywords |= decompose(cleaned)
    keywords.discard("")
    original = set(keywords)
    keywords = expand(keywords)
    lines = line_numbers(query)
    routes = []
    for rt in route_tokens or []:
        clean_rt = rt.strip(PUNCT)
        routes.append(clean_rt)
        for seg in clean_rt.split("/"):
            if seg and seg not in STOP:
                keywords.add(seg.lower())
    vectors = vectors or {}

    path_filter = {os.path.normpath(p) for p in file_paths_filter} if file_paths_filter else None
    pairs = []
    for ctx in contexts:
        fp = ctx.get("file_path", "")
        if path_filter is not None and os.path.normpath(fp) not in path_filter:
            continue
        if file_filter:
            nf = file_filter.replace("/", os.sep).replace("\\", os.sep).lower()
            pl = fp.lower()
            if not (nf in pl or os.path.basename(nf) in os.path.basename(pl)):
                continue
        for chunk in ctx.get("chunks", []):
            pairs.append((chunk, fp))

    total = len(pairs) or 1
    df = {}
    for chunk, _ in pairs:
        bag = text_bag(chunk)
        for kw in original:
            if kw in bag:
                df[kw] = df.get(kw, 0) + 1

    def idf(term):
        return math.log((total + 1) / (df.get(term, 0) + 1)) + 1.0

    idf_total = 0.0
    for t in sorted(original):
        idf_total += idf(t)
    if idf_total == 0:
        idf_total = 1.0
    q_words = [w for w in query.lower().split() if w not in STOP]
    bigrams = [q_words[i] + " " + q_words[i + 1] for i in range(len(q_words) - 1)]
    mentions = keywords & TYPE_WORDS
    weight = {"symbol": 0.35, "usage": 0.4, "broad": 0.45, "line": 0.3}.get(kind, alpha)

    hits = []
    for chunk, fp in pairs:
        vec = 0.0
        key = chunk.get("hash_id") or chunk.get("embedding_id")
        cv = vectors.get(key) if key else None
        if query_vector and cv:
            try:
                vec = _cosine(query_vector, cv)
            except Exception:
                vec = 0.0
        kws = set()
        for kw in chunk.get("keywords", []):
            kws.add(kw.lower())
            kws |= decompose(kw)
        name = chunk.get("name", "").lower()
        name_parts = decompose(name)
        summary = chunk.get("summary", "").lower()
        content = chunk.get("content", "").lower()
        ctype = chunk.get("type", "").lower()
        sw = set(WORD.findall(summary))
        cw = set(WORD.findall(content)) if content else set()
        bag = kws | sw | cw | name_parts | {name}
        base = 0.0
        if keywords:
            overlap = keywords & bag
            kw_score = 0.0
            if overlap:
                s = 0.0
                for t in sorted(overlap & original):
                    s += idf(t)
                credit = (len(overlap - original) * 0.3) * 0.1
                kw_score = min(1.0, (s / idf_total) * 0.7 + credit)
            nm = 0.0
            if any(k == name for k in keywords):
                nm = 0.8
            elif any(k in name_parts for k in keywords):
                nm = 0.5
            elif any(k in name for k in keywords):
                nm = 0.4
            sm = 0.0
            if original & sw:
                sm = (len(original & sw) / len(original)) * 0.4
            cm = 0.0
            if content and original & cw:
                cm = min((len(original & cw) / len(original)) * 0.35, 0.35)
            rm = 0.6 if any(p in content or p in summary for p in routes) else 0.0
            tm = 0.0
            if mentions and ctype and any(m.rstrip("s") == ctype or m == ctype for m in mentions):
                tm = 0.2
            rel = 0.0
            if "." in name:
                parent = name.split(".", 1)[0]
                if parent in keywords or any(len(k) >= 4 and k in parent for k in keywords):
                    rel = 0.3
            bg = 0.25 if any(b in summary for b in bigrams) else 0.0
            base = min(1.0, kw_score + nm + sm + cm + rm + tm + rel + bg)
        line = 0.0
        if lines:
            start = chunk.get("start_line", 0)
            end = chunk.get("end_line", 0)
            if start or end:
                span = max(end - start, 1)
                for ln in lines:
                    if start <= ln <= end:
                        line = max(line, 0.5 + 0.4 * min(1.0, 20.0 / span))
                    elif abs(ln - start) <= 10 or abs(ln - end) <= 10:
                        line = max(line, 0.3)
        final = vec * weight + base * (1.0 - weight) + line
        if final > 0.01:
            hits.append({"file_path": fp, "chunk": {k: v for k, v in chunk.items() if k not in DROPPED},
                         "score": round(final, 3)})
    hits.sort(key=lambda h: h["score"], reverse=True)
    return hits[:top_k]


def search_cleaning(query, top_k):
    """(clean_query, file_filter, route_tokens, effective_top_k) as the search entry derives them."""
    routes, file_filter, clean = [], None, query
    for token in query.split():
        ct = token.strip(PUNCT)
        if not ct:
            continue
        ext = os.path.splitext(ct)[1]
        if ext.lower() in FILE_EXTENSIONS:
            file_filter = ct
            clean = query.replace(token, "").strip()
            break
        if "/" in ct and not ext:
            routes.append(ct)
    if not clean:
        clean = "summary overview"
    broad = any(w.lower() in BROAD_INTENT_SIGNALS for w in clean.split())
    k = max(top_k, 8) if broad and top_k >= 5 else top_k
    return clean, file_filter, routes, k


def search_from_file(path, query, query_vector, vectors, top_k=5, alpha=0.55, file_paths_filter=None):
    """The whole search as a plain host program: the agent's file contexts read with json."""
    with open(path, encoding="utf-8") as f:
        contexts = json.load(f)
    clean, file_filter, routes, k = search_cleaning(query, top_k)
    hits = hybrid(clean, query_vector, contexts, vectors, k, alpha, file_filter, routes, file_paths_filter)
    return {"status": "search_results", "query": clean, "filter": file_filter, "results": hits,
            "count": len(hits)}
