"""Every native function, method and class of the twelve modules has a call signature that
inspect and help() read, with the parameter names and defaults its definition declares, while its
__doc__ stays the text it had. A default made anew for each call shows as `<factory>`, as the host
shows a dataclass's default_factory, and no text signature inspect would refuse is published."""
import json

import pytest

from isolated import run_python, verdict
from package_modules import MODULES


# Walks the modules in a fresh interpreter (the three programs print and change sys.path when
# loaded). For each callable it answers what inspect and help() make of it, and the parameters as
# pybind11 itself declares them: the list it gives in the error for a call it cannot take (an
# unknown keyword is refused before any code of the function runs).
WALK = """
    import importlib, inspect, io, json, pydoc, re, sys, types

    def native(f):
        return (isinstance(f, types.BuiltinFunctionType)
                and type(f.__self__).__name__.startswith("pybind11_detail_function_record"))

    def signed_entry(raw):  # a class dict's entry that carries its own signature, as a function does
        return callable(raw) and isinstance(getattr(raw, "__signature__", None), inspect.Signature)

    def split(params):  # "a: object, b: dict[str, int] = 1" -> top-level parts
        parts, depth, start = [], 0, 0
        for i, c in enumerate(params):
            depth += c in "([{" and 1 or c in ")]}" and -1 or 0
            if depth == 0 and params.startswith(", ", i):
                parts.append(params[start:i])
                start = i + 2
        return [p for p in parts + [params[start:]] if p and p not in ("*", "/")]

    def declared(call):
        try:
            call(__no_such_parameter__=1)
        except TypeError as error:
            [line] = [l for l in str(error).splitlines() if l.startswith("    1. ")]
            inner = line[line.index("(") + 1:line.rindex(")")]
            out = []
            for part in split(inner):
                name, _, rest = part.partition(": ")
                out.append([name.lstrip("*"), rest.partition(" = ")[2] or None])
            return out
        raise AssertionError("the call was taken")

    def entry(qualname, obj, fixed_name, call, self_first=False):
        row = {"name": qualname, "doc": obj.__doc__, "text": getattr(obj, "__text_signature__", None)}
        # From 3.13 on, help() spreads a long signature over one line per parameter: joined again.
        text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
        row["help"] = re.sub(r"\\(\\n[ |]+", "(", re.sub(r",\\n[ |]+", ", ", re.sub(r"\\n[ |]*\\)", ")", text)))
        try:
            sig = inspect.signature(obj)
        except (TypeError, ValueError) as error:
            row["error"] = repr(error)
            if row["text"] and "**" not in row["text"]:
                row["declared"] = [["self", None]] * self_first + declared(call)
            return row
        row["signature"] = str(sig)
        row["params"] = [[p.name, p.kind.name, None if p.default is p.empty else repr(p.default)]
                         for p in sig.parameters.values()]
        # help() leaves out a class call without parameters, as it does for a Python class.
        row["shown"] = "" if isinstance(obj, type) and not sig.parameters else fixed_name + str(sig)
        if not any(p.kind is p.VAR_KEYWORD for p in sig.parameters.values()):
            row["declared"] = [["self", None]] * self_first + declared(call)
        return row

    rows = []
    for name in sys.argv[1:]:
        module = importlib.import_module(name)
        for attr, value in list(vars(module).items()):
            if native(value) and value.__module__ == name:
                rows.append(entry(name + "." + attr, value, attr, value))
            elif isinstance(value, type) and value.__module__ == name:
                cls = value
                for member, raw in list(vars(cls).items()):
                    inner = raw.__func__ if isinstance(raw, (staticmethod, classmethod)) else raw
                    inner = getattr(inner, "__func__", inner)  # an instancemethod's function
                    if not (native(inner) or signed_entry(raw)) or member.startswith("_pybind11_"):
                        continue
                    qualname = name + "." + attr + "." + member
                    if member == "__init__":  # pybind11 names a constructor's parameters without self
                        call = lambda cls=cls, **kw: cls.__init__(cls.__new__(cls), **kw)
                        rows.append(entry(qualname, getattr(cls, member), member, call, self_first=True))
                        rows.append(entry(name + "." + attr, cls, attr, call))
                    else:
                        rows.append(entry(qualname, getattr(cls, member), member, getattr(cls, member)))
    print(json.dumps(rows))
"""


@pytest.fixture(scope="module")
def rows():
    return {row["name"]: row for row in json.loads(verdict(run_python(WALK, argv=MODULES, timeout=120)))}


def text_params(text):
    """A text signature's parameters with their defaults as written:
    "(self, a, b='x', *, c=<factory>)" -> [["self", None], ["a", None], ["b", "'x'"], ["c", "<factory>"]]."""
    parts, depth, start, inner = [], 0, 0, text[1:-1]
    for i, c in enumerate(inner):
        depth += c in "([{" and 1 or c in ")]}" and -1 or 0
        if depth == 0 and inner.startswith(", ", i):
            parts.append(inner[start:i])
            start = i + 2
    parts = [p for p in parts + [inner[start:]] if p and p not in ("*", "/")]
    return [[name.lstrip("*"), default or None] for name, _, default in (p.partition("=") for p in parts)]


BLOBVAULT = "tollmark_mcp.cairn.blobvault."
# The parameters whose default is made anew for each call (a new list or dict, the time of the
# call).
FACTORY_DEFAULTS = {
    "MemoryBlob": ["tags", "keywords", "persons", "metadata", "created_at"],
    "CognitiveTree": ["entries"],
    "MemoryCommit": ["parents", "timestamp", "stats"],
}


def test_every_callable_shows_its_declared_parameters(rows):
    faults = []
    for name, row in rows.items():
        if "error" in row:
            faults.append((name, row["text"], row["error"]))
            continue
        names = [p[0] for p in row["params"]]
        if names != [d[0] for d in row["declared"]]:
            faults.append((name, row["signature"], row["declared"]))
        for (param, _, default), (_, declared) in zip(row["params"], row["declared"]):
            if default != declared:
                faults.append((name, param, default, declared))
        if row["shown"] not in row["help"]:
            faults.append((name, "help", row["help"][:200]))
        if ")\n--\n\n" in (row["doc"] or ""):
            faults.append((name, "doc", row["doc"][:200]))
    assert faults == []
    # The walk reached every module that defines callables of its own (the load probe defines none).
    assert [m for m in MODULES if not any(name.startswith(m + ".") for name in rows)] == ["tollmark_mcp.cairn.loadprobe"]


# Every callable the modules hold (module functions, classes and nested classes, and every
# callable in a class's dict, as stored and as looked up on the class): the text signature each
# publishes, and what inspect.signature makes of it.
SCAN = """
    import importlib, inspect, json, sys

    def class_members(prefix, cls, module):
        for member, raw in list(vars(cls).items()):
            if isinstance(raw, type) and raw.__module__ == module:
                yield from own_class(prefix + "." + member, raw, module)
            elif callable(raw) or isinstance(raw, (staticmethod, classmethod)):
                yield prefix + "." + member, raw
                yield prefix + "." + member + " (looked up)", getattr(cls, member)

    def own_class(prefix, cls, module):
        yield prefix, cls
        yield from class_members(prefix, cls, module)

    texts, refused = {}, []
    for name in sys.argv[1:]:
        module = importlib.import_module(name)
        for attr, value in list(vars(module).items()):
            if isinstance(value, type) and value.__module__ == name:
                found = own_class(name + "." + attr, value, name)
            elif callable(value) and getattr(value, "__module__", None) == name:
                found = [(name + "." + attr, value)]
            else:
                continue
            for qualname, obj in found:
                text = getattr(obj, "__text_signature__", None)
                if text is None:
                    continue
                texts[qualname] = text
                try:
                    inspect.signature(obj)
                except (TypeError, ValueError) as error:
                    refused.append([qualname, text, repr(error)])
    print(json.dumps({"texts": texts, "refused": refused}))
"""


def test_no_callable_publishes_a_text_signature_inspect_refuses():
    scan = json.loads(verdict(run_python(SCAN, argv=MODULES, timeout=120)))
    assert scan["refused"] == []
    # The scan reached the signed callables: a method, its instance-method entry, a static method,
    # a module function, a constructor without factory defaults.
    for name, text in [("tollmark_mcp.cairn_coding.codeoutline.BSTIndex.search", "(self, key)"),
                       ("tollmark_mcp.cairn.blobvault.MemoryBlob.from_dict (looked up)", "(data)"),
                       ("tollmark_mcp.cairn.kindprobe.list_submodules", "(module)"),
                       ("tollmark_mcp.cairn.blobvault.TreeEntry.__init__", "(self, mode, sha, path, name)")]:
        assert scan["texts"][name] == text
    # The constructors with factory defaults publish none (their signatures are objects, above).
    assert [n for n in scan["texts"] if n.startswith(BLOBVAULT) and n.endswith("__init__")
            and n.split(".")[-2] in FACTORY_DEFAULTS] == []


def test_no_signature_shows_a_default_it_does_not_have(rows):
    # `...` read back as Ellipsis is what a default without a literal form used to show; a call
    # that passes Ellipsis stores it, it does not get the default.
    shown = {(name, p[0]) for name, row in rows.items() for p in row.get("params", []) if p[2] == "Ellipsis"}
    written = {(name, p[0]) for name, row in rows.items() for p in text_params(row["text"] or "()") if p[1] == "..."}
    assert shown == set() and written == set()


def test_factory_defaults_show_as_factory_in_exactly_those_parameters(rows):
    in_signatures = {(name, p[0]) for name, row in rows.items() for p in row.get("params", []) if p[2] == "<factory>"}
    assert in_signatures == {(BLOBVAULT + cls + init, p) for cls, params in FACTORY_DEFAULTS.items() for p in params
                             for init in ("", ".__init__")}
    # No text signature writes one: inspect refuses a default it cannot read back.
    assert [name for name, row in rows.items() if "<factory>" in (row["text"] or "")] == []


@pytest.mark.parametrize("cls", sorted(FACTORY_DEFAULTS))
def test_a_constructor_with_factory_defaults(rows, cls):
    call, init = rows[BLOBVAULT + cls], rows[BLOBVAULT + cls + ".__init__"]
    # The class call: every parameter of the constructor but self, the factory ones as <factory>,
    # and what pybind11 itself declares.
    assert [p[0] for p in call["params"]] == [d[0] for d in init["declared"][1:]]
    assert [p[0] for p in call["params"] if p[2] == "<factory>"] == FACTORY_DEFAULTS[cls]
    assert all(p[1] == "POSITIONAL_OR_KEYWORD" for p in call["params"])
    # The constructor's own signature is the same call with `self` first, as a dataclass's
    # __init__ reads; it publishes no text signature.
    assert init["signature"] == "(self, " + call["signature"][1:]
    assert init["params"][0] == ["self", "POSITIONAL_OR_KEYWORD", None] and init["params"][1:] == call["params"]
    assert init["text"] is None and init["doc"] is None


@pytest.mark.parametrize("cls", sorted(FACTORY_DEFAULTS))
def test_help_shows_the_factory_defaults(rows, cls):
    call, init = rows[BLOBVAULT + cls], rows[BLOBVAULT + cls + ".__init__"]
    assert cls + call["signature"] in call["help"]
    assert "Ellipsis" not in call["help"] and "Ellipsis" not in init["help"]
    # The constructor's entry, on its own and in the class's page, as a dataclass's __init__.
    entry = "__init__" + init["signature"]
    assert entry + "\n" in init["help"]
    assert " |  " + entry + "\n" in call["help"]


@pytest.mark.parametrize("name, signature", [
    ("tollmark_mcp.cairn_coding.ctxcache.CodingContextStore", "(root_path='./.cairn_coding')"),
    ("tollmark_mcp.cairn_coding.ctxcache.CodingContextStore.__init__", "(self, root_path='./.cairn_coding')"),
    ("tollmark_mcp.cairn_coding.ctxcache.CodingContextStore._ensure_dirs", "(self)"),
    ("tollmark_mcp.cairn_coding.ctxcache.CodingContextStore.list_code_mems", "(self, agent_id, limit=50, offset=0)"),
    ("tollmark_mcp.cairn_coding.ctxcache.CodingContextStore.cleanup_stale_contexts",
     "(self, agent_id, days_threshold=None)"),
    ("tollmark_mcp.cairn_coding.ctxseeker.CtxSeeker._decompose_compound", "(token)"),
    ("tollmark_mcp.cairn_coding.ctxseeker.CtxSeeker.search",
     "(self, agent_id, query, top_k=5, hybrid_alpha=0.55, file_paths_filter=None)"),
    ("tollmark_mcp.cairn_coding.codeoutline.BSTIndex", "()"),
    ("tollmark_mcp.cairn_coding.codeoutline.retrieve_path", "(tree_data, index_data, query)"),
    ("tollmark_mcp.cairn.embedding.RemoteEmbeddingClient",
     "(api_url=None, api_key=None, model_name='dense-embedding', dimension=None, timeout=60, "
     "cache_embeddings=True, cache_path=None)"),
    ("tollmark_mcp.cairn.embedding.PlainVector.dot", "(a, b)"),
    ("tollmark_mcp.cairn.blobvault.MemoryBlob",
     "(content, memory_type='episodic', importance=0.5, tags=<factory>, keywords=<factory>, persons=<factory>, "
     "metadata=<factory>, created_at=<factory>)"),
    ("tollmark_mcp.cairn.blobvault.CognitiveTree", "(entries=<factory>)"),
    ("tollmark_mcp.cairn.blobvault.MemoryCommit",
     "(tree_sha, message, author, agent_id, parents=<factory>, timestamp=<factory>, stats=<factory>)"),
    ("tollmark_mcp.cairn.blobvault.TreeEntry", "(mode, sha, path, name)"),
    ("tollmark_mcp.cairn.blobvault.TreeEntry.__init__", "(self, mode, sha, path, name)"),
    ("tollmark_mcp.cairn.embedtrial.main", "()"),
    ("tollmark_mcp.cairn.kindprobe.list_submodules", "(module)"),
])
def test_signatures_read_as_a_python_library_would(rows, name, signature):
    assert rows[name]["signature"] == signature


# Docs as they read before the signatures were added: none, one line, indented lines that start
# with a line break, and texts that begin with a call line of their own.
@pytest.mark.parametrize("name, doc", [
    ("tollmark_mcp.cairn_coding.ctxcache.CodingContextStore", None),
    ("tollmark_mcp.cairn_coding.ctxcache.CodingContextStore.list_code_mems", None),
    ("tollmark_mcp.cairn_coding.codeoutline.BSTIndex.search", "Return list of FlowNode IDs for the given symbol."),
    ("tollmark_mcp.cairn_coding.codeoutline.ContextTreeBuilder.build",
     "\n        Build the Code Flow structure and Index from chunks.\n        Returns a dict with 'tree' and "
     "'index'.\n        "),
    ("tollmark_mcp.cairn_coding.codeoutline.retrieve_path",
     "\n    Reconstruct path from Root to matching Nodes using the BST Index.\n    Returns a list of node chains "
     "(one chain per match).\n    "),
    ("tollmark_mcp.cairn.embedding.PlainVector.__init__", "PlainVector(data)\n\nA vector over a copy of the list `data`."),
    ("tollmark_mcp.cairn.embedding.PlainVector.tolist", "tolist()\n\nThe vector's own list of elements (not a copy)."),
    ("tollmark_mcp.cairn.embedding.RemoteEmbeddingClient.embed_batch",
     "embed_batch(texts, max_workers=10)\n\nEmbeds the texts on up to `max_workers` threads; the vectors stacked "
     "in the order of `texts`."),
    ("tollmark_mcp.cairn.embedding.get_embedding",
     "get_embedding(text, client=None)\n\n`client.embed(text)`, by default with the process-wide client."),
    ("tollmark_mcp.cairn.blobvault.MemoryBlob", "One memory: its text and descriptive attributes."),
    ("tollmark_mcp.cairn.blobvault.MemoryBlob.__init__", None),
    ("tollmark_mcp.cairn.blobvault.CognitiveTree", "A snapshot of an agent's memory state: its ordered tree entries."),
    ("tollmark_mcp.cairn.blobvault.MemoryCommit",
     "A point in history: a tree, its parents, and who made it, for whom, when and why."),
    ("tollmark_mcp.cairn.blobvault.MemoryBlob.from_dict", "A blob rebuilt from its dictionary form."),
    ("tollmark_mcp.cairn.embedtrial.cleanup_test_data", "Clean up test data."),
])
def test_docs_keep_their_text(rows, name, doc):
    assert rows[name]["doc"] == doc


def test_module_functions_still_pickle():
    done = run_python("""
        import pickle
        from tollmark_mcp.cairn import embedding
        print(pickle.loads(pickle.dumps(embedding.get_embedding)) is embedding.get_embedding)
    """)
    assert verdict(done) == "True"
