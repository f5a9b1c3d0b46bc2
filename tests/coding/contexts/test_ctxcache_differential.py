"""The symbol query held against a plain reading of its rules in the host's own str operations."""
import os.path

from hypothesis import given, settings, strategies as st

ALPHABET = "abAB_.xX\u212a\u0130i\u00e9\u00c9 \n"
texts = st.text(alphabet=ALPHABET, max_size=8)
chunks = st.fixed_dictionaries({}, optional={"name": texts, "keywords": st.lists(texts, max_size=3),
                                             "content": st.text(alphabet=ALPHABET, max_size=260),
                                             "type": texts, "start_line": st.integers(0, 9)})
contexts = st.lists(st.fixed_dictionaries({"file_path": st.sampled_from(["a.py", "./a.py", "b.py", ""]),
                                           "chunks": st.lists(chunks, max_size=4)}), max_size=4)
indexes = st.dictionaries(texts, st.lists(st.sampled_from(["a.py", "b.py"]), max_size=2), max_size=4)


def reference(index, records, symbol):
    symbol_lower = symbol.lower()
    matching = set()
    for key, paths in index.items():
        key_lower = key.lower()
        if symbol_lower in key_lower or key_lower in symbol_lower:
            matching.update(paths)
    references = []
    for ctx in records:
        in_matching = os.path.normpath(ctx.get("file_path", "")) in matching
        for chunk in ctx.get("chunks", []):
            name_lower = chunk.get("name", "").lower()
            keywords_lower = [k.lower() for k in chunk.get("keywords", [])]
            content_lower = chunk.get("content", "").lower()
            if (symbol_lower in name_lower or symbol_lower in keywords_lower
                    or (in_matching and symbol_lower in content_lower)):
                content = chunk.get("content", "")
                reason = ("definition" if symbol_lower == name_lower
                          else "keyword" if symbol_lower in keywords_lower else "usage")
                references.append({
                    "file_path": ctx.get("file_path", ""), "chunk_name": chunk.get("name", "unknown"),
                    "chunk_type": chunk.get("type", "unknown"), "start_line": chunk.get("start_line", 0),
                    "end_line": chunk.get("end_line", 0),
                    "context": content[:200] + "..." if len(content) > 200 else content,
                    "match_reason": reason})
    return {"symbol": symbol, "total_references": len(references),
            "files_matched": len({r["file_path"] for r in references}), "references": references}


@settings(max_examples=150, deadline=None)
@given(index=indexes, records=contexts, symbol=texts)
def test_symbol_query_matches_the_rules(ctxcache, tmp_path_factory, index, records, symbol):
    store = ctxcache.CodingContextStore(str(tmp_path_factory.mktemp("root")))
    store._global_index = index
    store._save_agent_data("ag", "file_contexts", records)
    assert store.find_symbol_references("ag", symbol) == reference(index, records, symbol)
