"""Outline one of this repository's own source files.

Cuts the file into chunks with the package's chunker, builds the code flow tree and the keyword
index from them, prints both, and retrieves the tree paths of one keyword.
"""
import json
import pathlib
import sys

from tollmark_mcp.cairn_coding.chunking_engine import ChunkingEngine, detect_language
from tollmark_mcp.cairn_coding.codeoutline import ContextTreeBuilder, retrieve_path

REPO = pathlib.Path(__file__).resolve().parent.parent
SOURCE = REPO / "host" / "tollmark_mcp" / "cairn_coding" / "chunking_engine.py"


def nested_index(node):
    """The keyword tree as nested {"key", "value", "left", "right"} records (walked with a stack)."""
    if node is None:
        return {}
    root = {}
    stack = [(node, root)]
    while stack:
        bst_node, record = stack.pop()
        record.update(key=bst_node.key, value=bst_node.value, left=None, right=None)
        for side in ("left", "right"):
            child = getattr(bst_node, side)
            if child is not None:
                record[side] = {}
                stack.append((child, record[side]))
    return root


def main(argv):
    path = pathlib.Path(argv[1]) if len(argv) > 1 else SOURCE
    text = path.read_text(encoding="utf-8", errors="replace")
    shown = str(path.relative_to(REPO)) if path.is_relative_to(REPO) else str(path)
    language = detect_language(shown)
    chunks = [c.to_dict() for c in ChunkingEngine.get_chunker(language).chunk_file(text, shown)]

    print(f"== {shown}: {language}, {len(chunks)} chunks")
    for c in chunks:
        print(f"  {c['type']:<9} {c['name']:<20} lines {c['start_line']}-{c['end_line']}"
              f"  ({c['token_count']} tokens)")

    builder = ContextTreeBuilder()
    record = builder.build(chunks, shown)
    if "error" in record:
        print("build failed:", record["error"])
        return 1

    print("\n== code flow tree")
    print(json.dumps(record["tree"], indent=2))

    index = record["index"]
    print(f"\n== keyword index ({len(index)} keys, first 12 shown)")
    print(json.dumps(dict(list(index.items())[:12]), indent=2))

    # The keyword carried by the most chunks (the first such key in index order).
    keyword = max(index, key=lambda k: len(index[k]))
    paths = retrieve_path(record["tree"], nested_index(builder.bst.root), keyword)
    print(f"\n== paths to the nodes carrying {keyword!r}")
    for steps in paths:
        print("  " + "  ->  ".join(f"[{s['type']} @{s['line']}] {s['content']}" for s in steps))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
