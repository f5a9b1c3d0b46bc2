"""A plain model of the vault's three searches, written from their description, for differential
tests. It works on the vault's public operations (embedding client, _load_vectors, add_vector)."""

STOPWORDS = set(
    "a an the is are was were be been being have has had do does did will would could should may "
    "might must shall can need to of in for on with at by from as into through during before after "
    "and but if or because until while about against up down out off over under i me my we our you "
    "your he him his she her it its they them their what which who whom this that these those am how "
    "when where why all each few more most other some such no nor not only own same so than too very "
    "just user agent memory loves like likes".split())


def memory_text(memory):
    return memory.get("lossless_restatement") or memory.get("content", "")


def semantic(vault, emb, agent_id, query, memories, top_k=5, threshold=0.0):
    if not memories:
        return []
    try:
        q = vault.embedding_client.embed(query)
    except Exception:
        return []
    vectors = vault._load_vectors(agent_id)
    results = []
    for memory in memories:
        mid = memory.get("id")
        if not mid:
            continue
        if mid in vectors:
            vec = emb.create_vector(vectors[mid])
        elif vault.auto_embed:
            text = memory_text(memory)
            if not text:
                continue
            stored = vault.add_vector(agent_id, mid, text)
            if not stored:
                continue
            vec = emb.create_vector(stored)
        else:
            continue
        similarity = vault.embedding_client.cosine_similarity(q, vec)
        if similarity >= threshold:
            result = {**memory}
            result["semantic_score"] = float(similarity)
            results.append(result)
    results.sort(key=lambda r: r["semantic_score"], reverse=True)
    return results[:top_k]


def keyword(query, memories, top_k=5):
    pieces = query.lower().split()
    words = [w for w in pieces if w not in STOPWORDS and len(w) > 2]
    if not words:
        words = [w for w in pieces if len(w) > 2]
    if not words:
        return []
    results = []
    for memory in memories:
        text = memory_text(memory).lower()
        keywords = [k.lower() for k in memory.get("keywords", [])]
        topic = memory.get("topic", "").lower()
        persons = [p.lower() for p in memory.get("persons", [])]
        score = 0.0
        matched = 0
        if len(words) >= 2 and " ".join(words) in text:
            score += 2.0
        for w in words:
            word_score = 0.0
            if w in text:
                word_score += 0.3 + len(w) * 0.05
                matched += 1
            if any(w in k or k in w for k in keywords):
                word_score += 0.6
            if w in topic:
                word_score += 0.4
            if any(w in p for p in persons):
                word_score += 0.5
            score += word_score
        score *= 0.5 + matched / len(words)
        score *= 1 + memory.get("importance", 0.5)
        if score > 0.3 and matched > 0:
            result = {**memory}
            result["keyword_score"] = round(score, 3)
            results.append(result)
    results.sort(key=lambda r: r["keyword_score"], reverse=True)
    return results[:top_k]


def hybrid(vault, agent_id, query, memories, top_k=5, semantic_weight=0.6, keyword_weight=0.4, threshold=0.0):
    if not memories:
        return []
    count = min(3 * top_k, len(memories))
    sem = vault.semantic_search(agent_id=agent_id, query=query, memories=memories, top_k=count, threshold=0.0)
    kw = vault.keyword_search(query=query, memories=memories, top_k=count)
    max_sem = max((r.get("semantic_score", 0) for r in sem), default=0) or 1.0
    table = {}
    for r in sem:
        if r.get("id"):
            table[r["id"]] = [r, r.get("semantic_score", 0) / max_sem, 0.0]
    max_kw = max((r.get("keyword_score", 0) for r in kw), default=0) or 1.0
    for r in kw:
        if r.get("id"):
            k = r.get("keyword_score", 0) / max_kw
            if r["id"] in table:
                table[r["id"]][2] = k
            else:
                table[r["id"]] = [r, 0.0, k]
    results = []
    for record, s, k in table.values():
        h = semantic_weight * s + keyword_weight * k
        if h >= threshold:
            out = {**record}
            out["hybrid_score"] = round(h, 3)
            out["semantic_score"] = round(s, 3)
            out["keyword_score"] = round(k, 3)
            results.append(out)
    results.sort(key=lambda r: r["hybrid_score"], reverse=True)
    return results[:top_k]
