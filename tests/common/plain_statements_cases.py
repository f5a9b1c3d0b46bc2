"""The child side of test_plain_statements: how each native class is made, and the plain Python
statements run on one instance of it, one after another, in a child process of its own.

The child prints one JSON line when a statement starts and one with its outcome, straight to a
descriptor of its own (what the code under test prints goes to stderr), so the parent can name the
statement that was running when the child died. This module imports no native module until a child
runs it: the parent reads only the tables."""
import copy
import copyreg
import faulthandler
import importlib
import inspect
import json
import os
import pickle
import sys
import types

# name: the module that binds it
CLASSES = {
    "FlowNode": "tollmark_mcp.cairn_coding.codeoutline",
    "BSTNode": "tollmark_mcp.cairn_coding.codeoutline",
    "BSTIndex": "tollmark_mcp.cairn_coding.codeoutline",
    "ContextTreeBuilder": "tollmark_mcp.cairn_coding.codeoutline",
    "CodingContextStore": "tollmark_mcp.cairn_coding.ctxcache",
    "RemoteEmbeddingClient": "tollmark_mcp.cairn.embedding",
    "PlainVector": "tollmark_mcp.cairn.embedding",
    "CtxVault": "tollmark_mcp.cairn_coding.ctxvault",
    "CtxSeeker": "tollmark_mcp.cairn_coding.ctxseeker",
    "CtxFacade": "tollmark_mcp.cairn_coding.ctxfacade",
    "MemoryBlob": "tollmark_mcp.cairn.blobvault",
    "TreeEntry": "tollmark_mcp.cairn.blobvault",
    "CognitiveTree": "tollmark_mcp.cairn.blobvault",
    "MemoryCommit": "tollmark_mcp.cairn.blobvault",
    "BlobVault": "tollmark_mcp.cairn.blobvault",
    "MemoryDAG": "tollmark_mcp.cairn.blobvault",
    "LocalEmbedVault": "tollmark_mcp.cairn.embedvault",
    "LocalFolderMap": "tollmark_mcp.cairn.foldermap",
}

# Plain value classes: they copy and pickle, and compare by their fields.
RECORDS = {"FlowNode", "MemoryBlob", "TreeEntry", "CognitiveTree", "MemoryCommit", "PlainVector"}
# Records and these run __init__ again as a plain class does; the other classes refuse a second run.
REINITIALISED = RECORDS | {"BSTNode", "BSTIndex", "ContextTreeBuilder", "CtxFacade", "MemoryDAG"}
# Records whose class defines == over the fields.
COMPARED = {"MemoryBlob", "TreeEntry", "CognitiveTree", "MemoryCommit"}

WAYS = ("new", "subclass", "proper")
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
JUNK_STATES = [None, 1, (), ("x",), {"a": 1}, ("junk", 12345)]
JUNK_ARGS = [(), (None,), (12345,), ("junk",), ("junk", None)]
# A statement still running after this many seconds ends the child (exit 1, "Timeout" on stderr).
STATEMENT_SECONDS = 20
# Loopback, nothing listening: a request fails at once and never leaves the machine.
DEAD_URL = "https://127.0.0.1:9/x"
STAMP = "2024-05-01T09:30:00"
SHA = "ab" * 32


def native_class(name):
    return getattr(importlib.import_module(CLASSES[name]), name)


# ---- how each class is made: arguments, a second set for __init__ again, a use that must work ------

def _client():
    from tollmark_mcp.cairn import embedding
    return embedding.RemoteEmbeddingClient(api_url=DEAD_URL, timeout=1, cache_embeddings=False)


def _store(root):
    from tollmark_mcp.cairn_coding import ctxcache
    return ctxcache.CodingContextStore(root_path=root)


def _vault(root):
    from tollmark_mcp.cairn_coding import ctxvault
    return ctxvault.CtxVault(root_path=root, embedding_client=_client())


def _tree_entry(n):
    from tollmark_mcp.cairn import blobvault
    return blobvault.TreeEntry("semantic", SHA, "semantic/" + SHA, f"memory {n}")


# name: (first arguments, second arguments); each a function answering (args, kwargs), called in
# the child's own scratch folder.
ARGUMENTS = {
    "FlowNode": (lambda: (("processing", "total = sum(xs)", 7, ["xs", "total"]), {}),
                 lambda: (("end", "return total", 8, ["total"]), {})),
    "BSTNode": (lambda: (("key", ["1"]), {}), lambda: (("other", ["2"]), {})),
    "BSTIndex": (lambda: ((), {}), lambda: ((), {})),
    "ContextTreeBuilder": (lambda: ((), {}), lambda: ((), {})),
    "CodingContextStore": (lambda: ((), {"root_path": "coding"}), lambda: ((), {"root_path": "coding2"})),
    "RemoteEmbeddingClient": (lambda: ((), {"api_url": DEAD_URL, "timeout": 1, "cache_embeddings": False}),
                              lambda: ((), {"api_url": DEAD_URL + "2", "timeout": 2, "dimension": 8})),
    "PlainVector": (lambda: (([0.5, -1.25, 3],), {}), lambda: (([1.0, 2.0],), {})),
    "CtxVault": (lambda: ((), {"root_path": "vault", "embedding_client": _client()}),
                 lambda: ((), {"root_path": "vault2", "embedding_client": _client()})),
    "CtxSeeker": (lambda: ((_store("seek"), _vault("seek")), {}),
                  lambda: ((_store("seek2"), _vault("seek2")), {})),
    "CtxFacade": (lambda: ((), {"root_path": "facade"}), lambda: ((), {"root_path": "facade2"})),
    "MemoryBlob": (lambda: (("likes tea", "semantic", 0.75), {"tags": ["pref"], "keywords": ["tea"],
                                                              "persons": ["ann"], "metadata": {"turn": [3]},
                                                              "created_at": STAMP}),
                   lambda: (("met ann",), {"created_at": STAMP})),
    "TreeEntry": (lambda: (("semantic", SHA, "semantic/" + SHA, "likes tea"), {}),
                  lambda: (("episodic", "cd" * 32, "episodic/" + "cd" * 32, "met ann"), {})),
    "CognitiveTree": (lambda: (([_tree_entry(1), _tree_entry(2)],), {}), lambda: (([_tree_entry(3)],), {})),
    "MemoryCommit": (lambda: ((SHA, "two memories", "ann", "agent-1"), {"parents": ["ef" * 32], "timestamp": STAMP,
                                                                        "stats": {"added": 2}}),
                     lambda: (("cd" * 32, "one memory", "bob", "agent-2"), {"timestamp": STAMP})),
    "BlobVault": (lambda: (("blobs",), {}), lambda: (("blobs2",), {})),
    "MemoryDAG": (lambda: (("dag",), {}), lambda: (("dag2",), {})),
    "LocalEmbedVault": (lambda: ((), {"root_path": "embeds", "embedding_client": _client()}),
                        lambda: ((), {"root_path": "embeds2", "embedding_client": _client()})),
    "LocalFolderMap": (lambda: ((None,), {}), lambda: ((types.SimpleNamespace(),), {})),
}

# name: one use of a working object (an exception when it does not work).
USES = {
    "FlowNode": lambda o: o.to_dict(),
    "BSTNode": lambda o: o.key,
    "BSTIndex": lambda o: o.to_dict(),
    "ContextTreeBuilder": lambda o: o.node_map,
    "CodingContextStore": lambda o: o.list_agents(),
    "RemoteEmbeddingClient": lambda o: o.cosine_similarity([1.0, 0.0], [1.0, 0.0]),
    "PlainVector": lambda o: o.tolist(),
    "CtxVault": lambda o: o.get_stats("agent"),
    "CtxSeeker": lambda o: o.search("agent", "find total"),
    "CtxFacade": lambda o: o.list_indexed_files("agent"),
    "MemoryBlob": lambda o: o.to_dict(),
    "TreeEntry": lambda o: o.to_dict(),
    "CognitiveTree": lambda o: o.to_dict(),
    "MemoryCommit": lambda o: o.to_dict(),
    "BlobVault": lambda o: o.list_branches(),
    "MemoryDAG": lambda o: o.status(),
    "LocalEmbedVault": lambda o: o.get_stats("agent"),
    "LocalFolderMap": lambda o: o.check_permission("user", "memories", "read"),
}


def _held(value):
    """What a field holding a collaborator amounts to: its class and the folder it works on."""
    root = getattr(value, "root_path", None) or getattr(value, "cairn_root", None)
    return type(value).__name__, str(root)


def _facade_fields(o):
    return {k: v if isinstance(v, (dict, list, str, int, float, type(None))) else _held(v)
            for k, v in vars(o).items() if k != "user_note"}


# name: the fields of an object of a class that runs __init__ again, less what is drawn anew (ids).
FIELDS = {
    "FlowNode": lambda o: (dict(o.to_dict(), id=None), o.parent_id),
    "BSTNode": lambda o: (o.key, o.value, o.left, o.right),
    "BSTIndex": lambda o: (o.to_dict(), o.root),
    "ContextTreeBuilder": lambda o: (o.node_map, o.bst.to_dict()),
    "PlainVector": lambda o: o.data,
    "CtxFacade": _facade_fields,
    "MemoryBlob": lambda o: o.to_dict(),
    "TreeEntry": lambda o: o.to_dict(),
    "CognitiveTree": lambda o: o.to_dict(),
    "MemoryCommit": lambda o: o.to_dict(),
    "MemoryDAG": lambda o: (_held(o.store), o.index, o.current_agent),
}


def record_view(record):
    """What two equal records share: class, fields, instance attributes."""
    fields = record.to_dict() if hasattr(type(record), "to_dict") else record.data
    return type(record), fields, vars(record)


def same_record(got, want, name):
    """'equal' when `got` is a copy of `want` as a plain class's copy would be, else what differs."""
    if record_view(got) != record_view(want):
        return f"differs: {record_view(got)!r} != {record_view(want)!r}"
    if name in COMPARED and not got == want:
        return "differs: == is False"
    if name == "FlowNode" and got.id != want.id:
        return f"differs: id {got.id!r} != {want.id!r}"
    return "equal"


def reduction_shape(value):
    """A reduction as 'length|callable|kind of args' (the parent compares them)."""
    if not isinstance(value, tuple):
        return f"not a tuple: {type(value).__name__}"
    call = getattr(value[0], "__qualname__", repr(value[0])) if value else "-"
    args = type(value[1]).__name__ if len(value) > 1 else "-"
    return f"{len(value)}|{call}|{args}"


# ---- the statements ------------------------------------------------------------------------------

class Context:
    """What the statements of one run share: the class, the instance, the last outcome."""

    def __init__(self, name, way):
        self.name, self.way = name, way
        self.cls = native_class(name)
        self.obj = None
        self.last_error = None  # the exception of the statement before, or None
        self.saved = None  # what a statement keeps for the one after it


def _statements(ctx):
    """(kind, label, params, function) for every statement of the run, in order. A function answers
    a short text to report, or None; `setup` statements run even when the run starts later."""
    name, way, cls = ctx.name, ctx.way, ctx.cls
    record = name in RECORDS
    proper = way == "proper"
    args_of, second_of = ARGUMENTS[name]

    sub = None
    if way == "subclass":
        class Sub(cls):
            __slots__ = ()  # the class's own layout (see Plain)

            def __init__(self, *args, **kwargs):
                pass  # never runs the base's

        Sub.__name__ = Sub.__qualname__ = "Sub" + name
        sub = Sub

    # A subclass that adds no slots has its class's layout, so the host lets an instance move
    # between the two. (One without __slots__ gets an instance dict laid out anew, and the host
    # refuses that move for a native class as for any class whose dict is laid out otherwise.)
    class Plain(cls):
        __slots__ = ()

    Plain.__name__ = Plain.__qualname__ = "Plain" + name
    own = sub or cls  # the class of the instance

    def init_call(*args, **kwargs):
        # A subclass's own __init__ never runs the base's: the caller then runs the base's itself.
        return (cls.__init__(ctx.obj, *args, **kwargs) if sub else ctx.obj.__init__(*args, **kwargs))

    # -- making the instance
    if way == "subclass":
        yield "sub_call", f"{own.__name__}()", {}, lambda: own() and None
    if way == "proper":
        def make():
            args, kwargs = args_of()
            ctx.obj = cls(*args, **kwargs)
        yield "setup", f"{name}(<arguments>)", {"setup": True}, make
    else:
        def make():
            ctx.obj = own.__new__(own)
        yield "setup", f"{own.__name__}.__new__({own.__name__})", {"setup": True}, make

    # -- the object protocol
    yield "repr", "repr(obj)", {}, lambda: repr(ctx.obj) and None
    yield "str", "str(obj)", {}, lambda: str(ctx.obj) and None
    yield "hash", "hash(obj)", {}, lambda: hash(ctx.obj) and None
    yield "eq_self", "obj == obj", {}, lambda: repr(ctx.obj == ctx.obj)
    yield "eq_other", "obj == 12345", {}, lambda: repr(ctx.obj == 12345)
    yield "ne_self", "obj != obj", {}, lambda: repr(ctx.obj != ctx.obj)
    yield "dir", "dir(obj)", {}, lambda: dir(ctx.obj) and None

    # -- copies and pickles
    def copied(how):
        def run():
            got = how(ctx.obj)
            return same_record(got, ctx.obj, name) if record and proper else None
        return run

    yield "copy", "copy.copy(obj)", {}, copied(copy.copy)
    yield "copy", "copy.deepcopy(obj)", {}, copied(copy.deepcopy)
    for protocol in PROTOCOLS:
        def dumps(protocol=protocol):
            ctx.saved = None
            ctx.saved = pickle.dumps(ctx.obj, protocol)

        def loads():
            if ctx.saved is None:
                return "skipped"
            got = pickle.loads(ctx.saved)
            return same_record(got, ctx.obj, name) if record and proper else None

        yield "pickle", f"pickle.dumps(obj, {protocol})", {"protocol": protocol}, dumps
        yield "unpickle", f"pickle.loads(pickle.dumps(obj, {protocol}))", {"protocol": protocol}, loads
    yield "reduce", "obj.__reduce__()", {"protocol": None}, lambda: reduction_shape(ctx.obj.__reduce__())
    for protocol in PROTOCOLS:
        yield ("reduce", f"obj.__reduce_ex__({protocol})", {"protocol": protocol},
               lambda protocol=protocol: reduction_shape(ctx.obj.__reduce_ex__(protocol)))
    yield "copyreg", "copyreg._reduce_ex(obj, 0)", {}, lambda: copyreg._reduce_ex(ctx.obj, 0) and None
    yield "base", "type(obj).__mro__[-2]()", {}, lambda: type(ctx.obj).__mro__[-2]() and None

    # -- junk states
    for junk in JUNK_STATES:
        def set_state(junk=junk):
            ctx.saved = _fields_or_none(name, ctx.obj) if proper else None
            ctx.obj.__setstate__(junk)

        yield "setstate", f"obj.__setstate__({junk!r})", {}, set_state
        if record and proper:
            yield "unchanged", f"fields unchanged after obj.__setstate__({junk!r})", {}, _unchanged(ctx, name)

    # -- the class of the instance replaced by another native class
    others = [other for other in CLASSES if other != name]
    for other in others:
        def assign(other=other):
            ctx.obj.__class__ = native_class(other)

        yield "class_assign", f"obj.__class__ = {other}", {"other": other}, assign
        yield from _after_assignment(ctx, own, other, f"obj.__class__ = {other}")
    # ... and by a class made in Python straight on pybind11's common base type (no native class
    # among its bases), which adds to that base what a native class adds
    on_base = type("OnCommonBase", (cls.__mro__[-2],), {})

    def assign_on_base():
        ctx.obj.__class__ = on_base

    yield "class_assign", "obj.__class__ = OnCommonBase (made on the common base type)", {}, assign_on_base
    yield "class_kept", f"type(obj) is {own.__name__} after obj.__class__ = OnCommonBase", {}, _class_kept(ctx, own)
    if record and proper:
        yield from _states_naming_a_class(ctx, own)
    # ... and by its own subclass and back, as a plain class allows
    there = Plain if own is cls else cls

    def to_there():
        ctx.obj.__class__ = there
        assert type(ctx.obj) is there, type(ctx.obj)

    def back():
        ctx.obj.__class__ = own
        assert type(ctx.obj) is own, type(ctx.obj)

    relation = "a subclass of its class" if there is Plain else "its class's base"
    yield "class_own", f"obj.__class__ = {there.__name__} ({relation})", {}, to_there
    yield "class_own", f"obj.__class__ = {own.__name__} (back)", {}, back

    # -- __init__ again: on a working instance before the junk calls (so the fields compared are
    # the ones it was made with), on one never initialised after them
    if proper:
        yield from _init_again_statements(ctx, init_call, second_of)
        yield from _member_statements(ctx)
    else:
        yield from _member_statements(ctx)
        if record:  # a state sets the fields it holds: after the statements on a bare instance
            yield from _states_naming_a_class(ctx, own)
        call = f"{name}.__init__(obj, " if sub else "obj.__init__("
        yield "init_bad", call + "no_such_argument=1)", {}, lambda: init_call(no_such_argument=1)

        def first():
            args, kwargs = args_of()
            ctx.saved = (None, args, kwargs)
            init_call(*args, **kwargs)

        yield "init_first", call + "<arguments>)", {}, first
        yield "init_effect", f"the object after {call}<arguments>)", {"args": "first"}, _init_effect(ctx, name)


def _init_again_statements(ctx, init_call, second_of):
    """__init__ run again on a working instance that holds an attribute of the user's: with no
    arguments, with other arguments, with an argument that does not exist."""
    name = ctx.name

    def note():
        ctx.obj.user_note = ["kept"]

    yield "setattr", "obj.user_note = ['kept']", {}, note
    cases = (("none", lambda: ((), {}), {}, "obj.__init__()"),
             ("second", second_of, {}, "obj.__init__(<other arguments>)"),
             ("bad", second_of, {"no_such_argument": 1}, "obj.__init__(<other arguments>, no_such_argument=1)"))
    for which, make_args, extra, label in cases:
        def again(make_args=make_args, extra=extra):
            args, kwargs = make_args()
            ctx.saved = (_fields_or_none(name, ctx.obj), args, kwargs)
            init_call(*args, **kwargs, **extra)

        yield ("init_bad" if extra else "init_again"), label, {"args": which}, again
        yield "init_effect", f"the object after {label}", {"args": which}, _init_effect(ctx, name)


def _fields_or_none(name, obj):
    """The fields of a class that runs __init__ again, None for the others or when they cannot be read."""
    try:
        return FIELDS[name](obj) if name in FIELDS else None
    except Exception:  # noqa: BLE001 - then nothing to compare with
        return None


def _states_naming_a_class(ctx, own):
    """A record's state whose slot part names another native class as `__class__`."""
    for other in CLASSES:
        if other == ctx.name:
            continue

        def state_with_class(other=other):
            if ctx.way == "proper":
                values = ctx.obj.__getstate__()[0]
            else:
                args, kwargs = ARGUMENTS[ctx.name][0]()
                values = ctx.cls(*args, **kwargs).__getstate__()[0]
            ctx.obj.__setstate__((values, (None, {"__class__": native_class(other)})))

        yield ("class_assign", f"obj.__setstate__((values, (None, {{'__class__': {other}}})))",
               {"other": other}, state_with_class)
        yield from _after_assignment(ctx, own, other, f"a state naming {other}")


def _after_assignment(ctx, own, other, what):
    """The instance used as the other class would be, then as its own, then its class checked (and
    put back when it changed, so the statements after it run on the class they name)."""
    yield "class_use", f"obj used as a {other} after {what}", {}, _works(ctx, other)
    if ctx.way == "proper":
        yield "works", f"obj works as a {ctx.name} after {what}", {}, _works(ctx, ctx.name)
    yield "class_kept", f"type(obj) is {own.__name__} after {what}", {}, _class_kept(ctx, own)


def _member_statements(ctx):
    """Every property read, then every method, static method and class attribute, with junk
    arguments."""
    members = [(attr, inspect.getattr_static(ctx.cls, attr)) for attr in _members(ctx.cls)]
    for attr, found in members:
        if isinstance(found, property):
            yield "property", f"obj.{attr}", {"attr": attr}, _member_call(ctx, attr, None)
    for attr, found in members:
        if isinstance(found, property):
            continue
        if isinstance(found, (staticmethod, classmethod)) or not callable(found):
            kind = "static" if callable(found) else "class_attr"
            for args in (JUNK_ARGS if callable(found) else [None]):
                label = f"obj.{attr}" + ("" if args is None else f"({', '.join(map(repr, args))})")
                yield kind, label, {"attr": attr}, _member_call(ctx, attr, args)
        else:
            for args in JUNK_ARGS:
                yield ("method", f"obj.{attr}({', '.join(map(repr, args))})", {"attr": attr, "argc": len(args)},
                       _member_call(ctx, attr, args))


def _members(cls):
    """Public names, and the private methods of the class itself (less pybind11's own hook)."""
    public = sorted(n for n in dir(cls) if not n.startswith("_"))
    private = sorted(n for n in vars(cls) if n.startswith("_") and not n.startswith("__")
                     and n != "_pybind11_conduit_v1_")
    return public + private


def _member_call(ctx, attr, args):
    def run():
        value = getattr(ctx.obj, attr)
        if args is not None:
            value(*args)
    return run


def _unchanged(ctx, name):
    def run():
        now = FIELDS[name](ctx.obj)
        assert ctx.saved is None or now == ctx.saved, f"{now!r} != {ctx.saved!r}"
    return run


def _class_kept(ctx, own):
    def run():
        now = type(ctx.obj)
        if now is not own:
            ctx.obj.__class__ = own  # put it back, so the statements after it run on the class
            raise AssertionError(f"the class became {now.__module__}.{now.__qualname__}")
    return run


def _works(ctx, name):
    def run():
        USES[name](ctx.obj)
    return run


def _init_effect(ctx, name):
    """After __init__ ran again: the fields of a fresh object made with the same arguments when it
    succeeded, the fields it had when it raised, and in both cases the user's attribute kept and the
    object working."""
    def run():
        before, args, kwargs = ctx.saved or (None, None, None)
        if name in FIELDS and args is not None:
            now = FIELDS[name](ctx.obj)
            if ctx.last_error is None:
                try:
                    fresh = ctx.cls(*args, **kwargs)
                except Exception as error:  # noqa: BLE001 - reported as the fault it shows
                    raise AssertionError(f"__init__ ran where {name}() with the same arguments raises "
                                         f"{type(error).__name__}: {error}") from None
                assert now == FIELDS[name](fresh), f"fields {now!r}, a fresh object's {FIELDS[name](fresh)!r}"
            elif before is not None:
                assert now == before, f"fields {now!r}, before {before!r}"
        if ctx.way == "proper":
            assert getattr(ctx.obj, "user_note", None) == ["kept"], "the instance attribute user_note is gone"
        USES[name](ctx.obj)
    return run


# ---- the runner ----------------------------------------------------------------------------------

def _text(error):
    try:
        said = str(error)
    except Exception:  # noqa: BLE001 - an exception whose str() fails is still reported
        said = "<str() failed>"
    return said[:600]


def run(name, way, start):
    """Runs the statements of (name, way) from number `start` on (the setup always), one JSON line
    before and one after each on the descriptor the parent reads."""
    out = os.dup(1)
    os.dup2(2, 1)  # whatever the code under test prints goes to stderr

    def say(**line):
        os.write(out, (json.dumps(line) + "\n").encode())

    ctx = Context(name, way)
    statements = list(_statements(ctx))
    for i, (kind, label, params, function) in enumerate(statements):
        if i < start and not params.get("setup"):
            continue
        faulthandler.dump_traceback_later(STATEMENT_SECONDS, exit=True)
        if i >= start:
            say(i=i, kind=kind, label=label, **{k: v for k, v in params.items() if k != "setup"})
        try:
            value = function()
        except Exception as error:  # noqa: BLE001 - every ordinary exception is an outcome
            ctx.last_error = error
            outcome = {"raised": type(error).__name__, "text": _text(error)}
        except BaseException as error:  # reported, and the run goes on
            ctx.last_error = error
            outcome = {"base": type(error).__name__, "text": _text(error)}
        else:
            ctx.last_error = None
            outcome = {"ok": True, "value": value if isinstance(value, str) else None}
        faulthandler.cancel_dump_traceback_later()
        if i >= start:
            say(i=i, **outcome)
    say(done=True)
    sys.stdout.flush()
    sys.stderr.flush()


CHILD = """
import sys
import plain_statements_cases
plain_statements_cases.run(sys.argv[1], sys.argv[2], int(sys.argv[3]))
"""
