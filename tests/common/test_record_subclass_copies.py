"""Python subclasses of the six record classes copy and pickle as subclasses of a plain class do
(the host's object.__reduce_ex__, copyreg and copy): a differential test.

Each record class has a plain twin: a plain Python class whose __slots__ are the record's fields
(a record keeps them in its native part, as a plain instance keeps slot values) and __dict__. The
same subclass bodies are put over both. copy.copy, copy.deepcopy and pickle with protocols 2 to 5
must then give the same outcome for a record as for its twin: the class, the field values, the
instance __dict__, the slot values (unset slots stay unset, private names mangled as the host
does), which values are shared with the original, the arguments __new__ is called with
(__getnewargs_ex__ before __getnewargs__, keyword arguments through copyreg.__newobj_ex__), and
the host's own error for a __getnewargs__ that gives the wrong kind or a __new__ that lacks its
arguments. With protocols 0 and 1 the host pickles no class with __slots__ unless it defines its
own __getstate__ (the twins all have slots), and rebuilds others without calling their __new__;
records use the reduction of protocol 2 there too, so they are checked to give what protocol 2
gives. States written by the earlier form (field values, dict or None) still load, and a first
copy made while the interpreter finishes (no import works then) still works."""
import base64
import copy
import pickle
import types

import pytest

from isolated import run_python, verdict
from tollmark_mcp.cairn import blobvault as bv
from tollmark_mcp.cairn import embedding as emb
from tollmark_mcp.cairn_coding import codeoutline as co

STAMP = "2024-05-01T09:30:00"
SHA = "ab" * 32

# name: (record class, its fields in the order of its state, arguments that make one)
RECORDS = {
    "MemoryBlob": (bv.MemoryBlob,
                   ("content", "memory_type", "importance", "tags", "keywords", "persons", "metadata", "created_at"),
                   ("likes tea", "semantic", 0.75, ["pref"], ["tea"], ["ann"], {"source": ["chat", {"turn": 3}]},
                    STAMP)),
    "TreeEntry": (bv.TreeEntry, ("mode", "sha", "path", "name"), ("semantic", SHA, "semantic/" + SHA, "likes tea")),
    "CognitiveTree": (bv.CognitiveTree, ("entries",),
                      ([bv.TreeEntry("semantic", SHA, "semantic/" + SHA, "likes tea")],)),
    "MemoryCommit": (bv.MemoryCommit, ("tree_sha", "message", "author", "agent_id", "parents", "timestamp", "stats"),
                     (SHA, "two memories", "ann", "agent-1", ["cd" * 32], STAMP, {"added": 2, "kinds": ["semantic"]})),
    "FlowNode": (co.FlowNode, ("id", "type", "content", "line_number", "children", "parent_id", "scope_variables"),
                 ("processing", "total = sum(xs)", 7, ["xs", "total"])),
    "PlainVector": (emb.PlainVector, (), ([0.5, -1.25, 3],)),  # its `data` is an instance attribute
}

NEW_CALLS = []  # (tag, level) of every call of a test class's __new__


# ---- subclass bodies, each put over a record class and over its plain twin -----------------------

def slotted(base):
    class Slotted(base):
        __slots__ = ("owner", "__secret", "spare")  # __secret is stored as _Slotted__secret
    return Slotted


def slotted_two_levels(base):
    class Deeper(slotted(base)):
        __slots__ = "extra"  # one name as a bare string, as the host allows
    return Deeper


def new_args(base):
    class NewArgs(base):
        def __new__(cls, tag, level=0):
            NEW_CALLS.append((tag, level))
            return super().__new__(cls)

        def __getnewargs__(self):
            return (self.tag,)
    return NewArgs


def new_args_ex(base):
    class NewArgsEx(base):
        __slots__ = ("owner",)

        def __new__(cls, tag, *, level=0):
            NEW_CALLS.append((tag, level))
            return super().__new__(cls)

        def __getnewargs_ex__(self):
            return (self.tag,), {"level": 2}

        def __getnewargs__(self):  # never asked: __getnewargs_ex__ comes first
            raise AssertionError("__getnewargs__ called")
    return NewArgsEx


def new_args_ex_without_keywords(base):
    class NewArgsExPositional(base):
        def __new__(cls, tag, level=0):
            NEW_CALLS.append((tag, level))
            return super().__new__(cls)

        def __getnewargs_ex__(self):
            return (self.tag, 5), {}
    return NewArgsExPositional


def new_needs_arguments(base):
    class NeedsTag(base):
        def __new__(cls, tag):
            NEW_CALLS.append((tag, 0))
            return super().__new__(cls)
    return NeedsTag


def gives(method, result):
    """A subclass whose __getnewargs__ or __getnewargs_ex__ gives `result`."""
    def body(base):
        def new(cls, *args, **kwargs):
            NEW_CALLS.append((args, kwargs))
            return base.__new__(cls)
        return type("Gives", (base,), {"__new__": new, method: lambda self: result})
    return body


def set_slots(**values):
    def setup(obj):
        for name, value in values.items():
            setattr(obj, name, value)
    return setup


# kind: (subclass body, the arguments of __new__ when the test makes one, what the test sets on it,
#        whether copies succeed)
KINDS = {
    "slots": (slotted, (), set_slots(owner="ann", _Slotted__secret=[1, 2], note={"seen": [1]}), True),
    "slots_and_an_empty_dict": (slotted, (), set_slots(owner="ann"), True),
    "slots_unset": (slotted, (), set_slots(note={"seen": [1]}), True),
    "slots_two_levels": (slotted_two_levels, (), set_slots(owner=["ann"], extra={"k": 1}, _Slotted__secret=0), True),
    "getnewargs": (new_args, ("t1",), set_slots(tag="t1", note=[1]), True),
    "getnewargs_ex": (new_args_ex, ("t1",), set_slots(tag="t1", owner={"o": 1}), True),
    "getnewargs_ex_without_keywords": (new_args_ex_without_keywords, ("t1",), set_slots(tag="t1"), True),
    "new_without_its_arguments": (new_needs_arguments, ("t1",), set_slots(), False),
    "getnewargs_not_a_tuple": (gives("__getnewargs__", ["t1"]), (), set_slots(), False),
    "getnewargs_ex_not_a_tuple": (gives("__getnewargs_ex__", [(), {}]), (), set_slots(), False),
    "getnewargs_ex_not_a_pair": (gives("__getnewargs_ex__", ((), {}, None)), (), set_slots(), False),
    "getnewargs_ex_args_not_a_tuple": (gives("__getnewargs_ex__", (["t1"], {})), (), set_slots(), False),
    "getnewargs_ex_keywords_not_a_dict": (gives("__getnewargs_ex__", ((), [("level", 1)])), (), set_slots(), False),
}


def plain_twin(name, fields):
    return type("Plain" + name, (), {"__slots__": fields + ("__dict__",), "__module__": __name__,
                                     "__qualname__": "Plain" + name})


def publish(cls, qualname):
    """Makes `cls` (and its methods) findable by pickle under this module and `qualname`."""
    cls.__qualname__ = qualname
    cls.__module__ = __name__
    for attr, value in vars(cls).items():
        function = getattr(value, "__func__", value)
        if isinstance(function, types.FunctionType):
            function.__qualname__ = f"{qualname}.{attr}"
    globals()[qualname] = cls
    return cls


# (kind, record name, twin?): the subclass
CLASSES = {}
for _name, (_record, _fields, _args) in RECORDS.items():
    _twin = publish(plain_twin(_name, _fields), "Plain" + _name)
    for _kind, (_body, *_) in KINDS.items():
        CLASSES[_kind, _name, False] = publish(_body(_record), f"{_kind}__{_name}")
        CLASSES[_kind, _name, True] = publish(_body(_twin), f"{_kind}__Plain{_name}")


def make(name, kind):
    """A record of the subclass `kind` and its twin, holding the same field values."""
    record_cls, fields, args = RECORDS[name]
    _, arguments_of_new, setup, _ = KINDS[kind]
    record = CLASSES[kind, name, False].__new__(CLASSES[kind, name, False], *arguments_of_new)
    record_cls.__init__(record, *args)
    twin = CLASSES[kind, name, True].__new__(CLASSES[kind, name, True], *arguments_of_new)
    for field in fields:
        setattr(twin, field, getattr(record, field))
    if record_cls is emb.PlainVector:
        twin.data = record.data
    for obj in (record, twin):
        setup(obj)
    NEW_CALLS.clear()
    return record, twin


def slot_names(cls):
    """Every slot a test subclass adds, as stored (private names mangled)."""
    names = []
    for c in cls.__mro__:
        if "__slots__" in vars(c) and c.__module__ == __name__ and not c.__qualname__.startswith("Plain"):
            slots = vars(c)["__slots__"]
            for slot in ((slots,) if isinstance(slots, str) else slots):
                names.append(f"_{c.__name__}{slot}" if slot.startswith("__") else slot)
    return names


UNSET = "<unset>"


def summary(value):
    """A value as plain data: records and twins by their class's own name and their fields."""
    if isinstance(value, (list, tuple)):
        return type(value).__name__, [summary(v) for v in value]
    if isinstance(value, dict):
        return "dict", [(summary(k), summary(v)) for k, v in value.items()]
    for name, (record_cls, fields, _) in RECORDS.items():
        if isinstance(value, record_cls):
            return name, [summary(getattr(value, f)) for f in fields], summary(vars(value))
    return value


def observe(result, original, name):
    """What a copy has, and what of it is the original's own object."""
    fields = RECORDS[name][1]
    def seen(value, was):
        return summary(value), value is was
    return {
        "fields": [seen(getattr(result, f), getattr(original, f)) for f in fields],
        "dict": [(k, seen(v, vars(original).get(k))) for k, v in vars(result).items()],
        "slots": {s: seen(getattr(result, s), getattr(original, s, None)) if hasattr(result, s) else UNSET
                  for s in slot_names(type(original))},
        "new_calls": list(NEW_CALLS),
    }


def outcome(operation, obj, name):
    """What `operation` gives for `obj`: its observation, or its error with the class names taken out."""
    NEW_CALLS.clear()
    try:
        result = operation(obj)
    except Exception as error:
        return "error", type(error).__name__, str(error).replace(type(obj).__qualname__, "<class>")
    assert type(result) is type(obj)
    return "ok", observe(result, obj, name)


OPERATIONS = {"copy": copy.copy, "deepcopy": copy.deepcopy}
for _protocol in range(pickle.HIGHEST_PROTOCOL + 1):
    OPERATIONS[f"pickle{_protocol}"] = lambda obj, p=_protocol: pickle.loads(pickle.dumps(obj, p))
MEANINGFUL = [op for op in OPERATIONS if op not in ("pickle0", "pickle1")]


# ---- the differential test ---------------------------------------------------------------------

@pytest.mark.parametrize("operation", MEANINGFUL)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", RECORDS)
def test_a_subclass_copies_and_pickles_as_over_a_plain_class(name, kind, operation):
    record, twin = make(name, kind)
    got = outcome(OPERATIONS[operation], record, name)
    assert got == outcome(OPERATIONS[operation], twin, name)
    assert got[0] == ("ok" if KINDS[kind][3] else "error"), got


@pytest.mark.parametrize("operation", ["pickle0", "pickle1"])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", RECORDS)
def test_protocols_0_and_1_give_what_protocol_2_gives(name, kind, operation):
    record, twin = make(name, kind)
    assert outcome(OPERATIONS[operation], twin, name)[0] == "error"  # the host refuses a class with slots
    assert outcome(OPERATIONS[operation], record, name) == outcome(OPERATIONS["pickle2"], record, name)


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("kind", [kind for kind, (*_, succeeds) in KINDS.items() if succeeds])
@pytest.mark.parametrize("name", RECORDS)
def test_values_round_trip(name, kind, operation):
    record, _ = make(name, kind)
    before = observe(record, record, name)
    result = OPERATIONS[operation](record)
    after = observe(result, record, name)
    # The same values, slots set and unset alike; a copy shares them, the others have their own.
    assert [(k, v[0]) for k, v in after["dict"]] == [(k, v[0]) for k, v in before["dict"]]
    assert [v[0] for v in after["fields"]] == [v[0] for v in before["fields"]]
    assert {k: v if v == UNSET else v[0] for k, v in after["slots"].items()} == \
           {k: v if v == UNSET else v[0] for k, v in before["slots"].items()}
    if operation == "copy":
        assert after == dict(before, new_calls=after["new_calls"])
    if kind == "slots":
        assert result.owner == "ann" and result._Slotted__secret == [1, 2] and not hasattr(result, "spare")
    if kind.startswith("getnewargs"):
        assert after["new_calls"] == [{"getnewargs": ("t1", 0), "getnewargs_ex": ("t1", 2),
                                       "getnewargs_ex_without_keywords": ("t1", 5)}[kind]]
    if RECORDS[name][0] in (bv.MemoryBlob, bv.TreeEntry, bv.CognitiveTree, bv.MemoryCommit):
        assert result.sha == record.sha


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("kind", [kind for kind, (*_, succeeds) in KINDS.items() if succeeds])
@pytest.mark.parametrize("name", RECORDS)
def test_the_reduction_is_the_hosts_with_the_fields_beside_it(name, kind, protocol):
    # The plain twin's state is (dict or None, slots with the fields among them); a record's is
    # (field values, that state without the fields), and the form without slots when none is set.
    record, twin = make(name, kind)
    fields = RECORDS[name][1]
    call, args, state = record.__reduce_ex__(protocol)
    twin_call, twin_args, twin_state, *rest = twin.__reduce_ex__(protocol)
    assert call is twin_call and args[1:] == twin_args[1:] and rest == [None, None]
    assert args[0] is type(record) and twin_args[0] is type(twin)
    values, attributes = state
    twin_dict, twin_slots = twin_state if isinstance(twin_state, tuple) else (twin_state, {})
    own_dict, own_slots = attributes if isinstance(attributes, tuple) else (attributes, None)
    assert own_slots != {}  # no empty slot dict: the old form instead
    assert own_dict == twin_dict and dict(zip(fields, values), **(own_slots or {})) == twin_slots
    assert isinstance(attributes, tuple) == any(v != UNSET for v in observe(record, record, name)["slots"].values())


# ---- states of the earlier form, and of another shape --------------------------------------------

# Pickles that the build before slot support wrote (state: field values, dict or None), protocols
# 0, 2 and 5, of the records that legacy_records() makes.
LEGACY = {
    ("MemoryBlob", 0): (
        "Y2NvcHlfcmVnCl9fbmV3b2JqX18KcDAKKGN0b2xsbWFya19tY3AuY2Fpcm4uYmxvYnZhdWx0Ck1lbW9yeUJsb2IKcDEKdHAy"
        "ClJwMwooKFZsaWtlcyB0ZWEKcDQKVnNlbWFudGljCnA1CkYwLjc1CihscDYKVnByZWYKcDcKYShscDgKVnRlYQpwOQphKGxw"
        "MTAKVmFubgpwMTEKYShkcDEyClZ0dXJuCnAxMwpJMwpzVjIwMjQtMDUtMDFUMDk6MzA6MDAKcDE0CnRwMTUKTnRwMTYKYi4="),
    ("MemoryBlob", 2): (
        "gAJjdG9sbG1hcmtfbWNwLmNhaXJuLmJsb2J2YXVsdApNZW1vcnlCbG9iCnEAKYFxAShYCQAAAGxpa2VzIHRlYXECWAgAAABz"
        "ZW1hbnRpY3EDRz/oAAAAAAAAXXEEWAQAAABwcmVmcQVhXXEGWAMAAAB0ZWFxB2FdcQhYAwAAAGFubnEJYX1xClgEAAAAdHVy"
        "bnELSwNzWBMAAAAyMDI0LTA1LTAxVDA5OjMwOjAwcQx0cQ1OhnEOYi4="),
    ("MemoryBlob", 5): (
        "gAWVlwAAAAAAAACMHHRvbGxtYXJrX21jcC5jYWlybi5ibG9idmF1bHSUjApNZW1vcnlCbG9ilJOUKYGUKIwJbGlrZXMgdGVh"
        "lIwIc2VtYW50aWOURz/oAAAAAAAAXZSMBHByZWaUYV2UjAN0ZWGUYV2UjANhbm6UYX2UjAR0dXJulEsDc4wTMjAyNC0wNS0w"
        "MVQwOTozMDowMJR0lE6GlGIu"),
    ("TreeEntry", 0): (
        "Y2NvcHlfcmVnCl9fbmV3b2JqX18KcDAKKGN0b2xsbWFya19tY3AuY2Fpcm4uYmxvYnZhdWx0ClRyZWVFbnRyeQpwMQp0cDIK"
        "UnAzCigoVnNlbWFudGljCnA0ClZhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFi"
        "YWJhYmFiYWJhYmFiCnA1ClZzZW1hbnRpYy9hYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFi"
        "YWJhYmFiYWJhYmFiYWJhYmFiCnA2ClZsaWtlcyB0ZWEKcDcKdHA4Ck50cDkKYi4="),
    ("TreeEntry", 2): (
        "gAJjdG9sbG1hcmtfbWNwLmNhaXJuLmJsb2J2YXVsdApUcmVlRW50cnkKcQApgXEBKFgIAAAAc2VtYW50aWNxAlhAAAAAYWJh"
        "YmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYnEDWEkAAABzZW1h"
        "bnRpYy9hYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFicQRY"
        "CQAAAGxpa2VzIHRlYXEFdHEGToZxB2Iu"),
    ("TreeEntry", 5): (
        "gAWV3gAAAAAAAACMHHRvbGxtYXJrX21jcC5jYWlybi5ibG9idmF1bHSUjAlUcmVlRW50cnmUk5QpgZQojAhzZW1hbnRpY5SM"
        "QGFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWKUjElzZW1h"
        "bnRpYy9hYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFilIwJ"
        "bGlrZXMgdGVhlHSUToaUYi4="),
    ("CognitiveTree", 0): (
        "Y2NvcHlfcmVnCl9fbmV3b2JqX18KcDAKKGN0b2xsbWFya19tY3AuY2Fpcm4uYmxvYnZhdWx0CkNvZ25pdGl2ZVRyZWUKcDEK"
        "dHAyClJwMwooKChscDQKZzAKKGN0b2xsbWFya19tY3AuY2Fpcm4uYmxvYnZhdWx0ClRyZWVFbnRyeQpwNQp0cDYKUnA3Cigo"
        "VnNlbWFudGljCnA4ClZhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFi"
        "YWJhYmFiCnA5ClZzZW1hbnRpYy9hYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFi"
        "YWJhYmFiYWJhYmFiCnAxMApWbGlrZXMgdGVhCnAxMQp0cDEyCk50cDEzCmJhdHAxNApOdHAxNQpiLg=="),
    ("CognitiveTree", 2): (
        "gAJjdG9sbG1hcmtfbWNwLmNhaXJuLmJsb2J2YXVsdApDb2duaXRpdmVUcmVlCnEAKYFxAV1xAmN0b2xsbWFya19tY3AuY2Fp"
        "cm4uYmxvYnZhdWx0ClRyZWVFbnRyeQpxAymBcQQoWAgAAABzZW1hbnRpY3EFWEAAAABhYmFiYWJhYmFiYWJhYmFiYWJhYmFi"
        "YWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFicQZYSQAAAHNlbWFudGljL2FiYWJhYmFiYWJhYmFi"
        "YWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJxB1gJAAAAbGlrZXMgdGVhcQh0cQlO"
        "hnEKYmGFcQtOhnEMYi4="),
    ("CognitiveTree", 5): (
        "gAWV/gAAAAAAAACMHHRvbGxtYXJrX21jcC5jYWlybi5ibG9idmF1bHSUjA1Db2duaXRpdmVUcmVllJOUKYGUXZRoAIwJVHJl"
        "ZUVudHJ5lJOUKYGUKIwIc2VtYW50aWOUjEBhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFi"
        "YWJhYmFiYWJhYmFiYWJhYmFilIxJc2VtYW50aWMvYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFi"
        "YWJhYmFiYWJhYmFiYWJhYmFiYWJhYpSMCWxpa2VzIHRlYZR0lE6GlGJhhZROhpRiLg=="),
    ("MemoryCommit", 0): (
        "Y2NvcHlfcmVnCl9fbmV3b2JqX18KcDAKKGN0b2xsbWFya19tY3AuY2Fpcm4uYmxvYnZhdWx0Ck1lbW9yeUNvbW1pdApwMQp0"
        "cDIKUnAzCigoVmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFi"
        "YWIKcDQKVm0KcDUKVmFubgpwNgpWYWdlbnQtMQpwNwoobHA4ClZjZGNkY2RjZGNkY2RjZGNkY2RjZGNkY2RjZGNkY2RjZGNk"
        "Y2RjZGNkY2RjZGNkY2RjZGNkY2RjZGNkY2RjZGNkCnA5CmFWMjAyNC0wNS0wMVQwOTozMDowMApwMTAKKGRwMTEKVmFkZGVk"
        "CnAxMgpJMQpzdHAxMwooZHAxNApWbm90ZQpwMTUKKGRwMTYKVnNlZW4KcDE3CihscDE4CkkxCmFJMgphc3N0cDE5CmIu"),
    ("MemoryCommit", 2): (
        "gAJjdG9sbG1hcmtfbWNwLmNhaXJuLmJsb2J2YXVsdApNZW1vcnlDb21taXQKcQApgXEBKFhAAAAAYWJhYmFiYWJhYmFiYWJh"
        "YmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYnECWAEAAABtcQNYAwAAAGFubnEEWAcA"
        "AABhZ2VudC0xcQVdcQZYQAAAAGNkY2RjZGNkY2RjZGNkY2RjZGNkY2RjZGNkY2RjZGNkY2RjZGNkY2RjZGNkY2RjZGNkY2Rj"
        "ZGNkY2RjZGNkY2RxB2FYEwAAADIwMjQtMDUtMDFUMDk6MzA6MDBxCH1xCVgFAAAAYWRkZWRxCksBc3RxC31xDFgEAAAAbm90"
        "ZXENfXEOWAQAAABzZWVucQ9dcRAoSwFLAmVzc4ZxEWIu"),
    ("MemoryCommit", 5): (
        "gAWVFgEAAAAAAACMHHRvbGxtYXJrX21jcC5jYWlybi5ibG9idmF1bHSUjAxNZW1vcnlDb21taXSUk5QpgZQojEBhYmFiYWJh"
        "YmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFilIwBbZSMA2FubpSMB2Fn"
        "ZW50LTGUXZSMQGNkY2RjZGNkY2RjZGNkY2RjZGNkY2RjZGNkY2RjZGNkY2RjZGNkY2RjZGNkY2RjZGNkY2RjZGNkY2RjZGNk"
        "Y2SUYYwTMjAyNC0wNS0wMVQwOTozMDowMJR9lIwFYWRkZWSUSwFzdJR9lIwEbm90ZZR9lIwEc2VlbpRdlChLAUsCZXNzhpRi"
        "Lg=="),
    ("FlowNode", 0): (
        "Y2NvcHlfcmVnCl9fbmV3b2JqX18KcDAKKGN0b2xsbWFya19tY3AuY2Fpcm5fY29kaW5nLmNvZGVvdXRsaW5lCkZsb3dOb2Rl"
        "CnAxCnRwMgpScDMKKChWbm9kZS03CnA0ClZwcm9jZXNzaW5nCnA1ClZ0b3RhbCA9IHN1bSh4cykKcDYKSTcKKGxwNwpOKGxw"
        "OApWeHMKcDkKYXRwMTAKKGRwMTEKVm5vdGUKcDEyClZrZXB0CnAxMwpzdHAxNApiLg=="),
    ("FlowNode", 2): (
        "gAJjdG9sbG1hcmtfbWNwLmNhaXJuX2NvZGluZy5jb2Rlb3V0bGluZQpGbG93Tm9kZQpxACmBcQEoWAYAAABub2RlLTdxAlgK"
        "AAAAcHJvY2Vzc2luZ3EDWA8AAAB0b3RhbCA9IHN1bSh4cylxBEsHXXEFTl1xBlgCAAAAeHNxB2F0cQh9cQlYBAAAAG5vdGVx"
        "ClgEAAAAa2VwdHELc4ZxDGIu"),
    ("FlowNode", 5): (
        "gAWVhQAAAAAAAACMJXRvbGxtYXJrX21jcC5jYWlybl9jb2RpbmcuY29kZW91dGxpbmWUjAhGbG93Tm9kZZSTlCmBlCiMBm5v"
        "ZGUtN5SMCnByb2Nlc3NpbmeUjA90b3RhbCA9IHN1bSh4cymUSwddlE5dlIwCeHOUYXSUfZSMBG5vdGWUjARrZXB0lHOGlGIu"),
    ("PlainVector", 0): (
        "Y2NvcHlfcmVnCl9fbmV3b2JqX18KcDAKKGN0b2xsbWFya19tY3AuY2Fpcm4uZW1iZWRkaW5nClBsYWluVmVjdG9yCnAxCnRw"
        "MgpScDMKKCh0KGRwNApWZGF0YQpwNQoobHA2CkYwLjUKYUYtMS4yNQphSTMKYXN0cDcKYi4="),
    ("PlainVector", 2): (
        "gAJjdG9sbG1hcmtfbWNwLmNhaXJuLmVtYmVkZGluZwpQbGFpblZlY3RvcgpxACmBcQEpfXECWAQAAABkYXRhcQNdcQQoRz/g"
        "AAAAAAAAR7/0AAAAAAAASwNlc4ZxBWIu"),
    ("PlainVector", 5): (
        "gAWVWQAAAAAAAACMHHRvbGxtYXJrX21jcC5jYWlybi5lbWJlZGRpbmeUjAtQbGFpblZlY3RvcpSTlCmBlCl9lIwEZGF0YZRd"
        "lChHP+AAAAAAAABHv/QAAAAAAABLA2VzhpRiLg=="),
}


def legacy_records():
    records = {
        "MemoryBlob": bv.MemoryBlob("likes tea", "semantic", 0.75, tags=["pref"], keywords=["tea"], persons=["ann"],
                                    metadata={"turn": 3}, created_at=STAMP),
        "TreeEntry": bv.TreeEntry("semantic", SHA, "semantic/" + SHA, "likes tea"),
        "CognitiveTree": bv.CognitiveTree([bv.TreeEntry("semantic", SHA, "semantic/" + SHA, "likes tea")]),
        "MemoryCommit": bv.MemoryCommit(SHA, "m", "ann", "agent-1", parents=["cd" * 32], timestamp=STAMP,
                                        stats={"added": 1}),
        "FlowNode": co.FlowNode("processing", "total = sum(xs)", 7, ["xs"]),
        "PlainVector": emb.PlainVector([0.5, -1.25, 3]),
    }
    records["FlowNode"].id = "node-7"
    records["MemoryCommit"].note = {"seen": [1, 2]}
    records["FlowNode"].note = "kept"
    return records


@pytest.mark.parametrize("name, protocol", LEGACY)
def test_pickles_of_the_earlier_state_form_load(name, protocol):
    back = pickle.loads(base64.b64decode(LEGACY[name, protocol]))
    want = legacy_records()[name]
    assert type(back) is type(want)
    assert back.__getstate__() == want.__getstate__()
    assert len(back.__getstate__()[1] or {}) == len(vars(want))


def test_set_state_takes_both_forms_on_a_live_record():
    record, _ = make("MemoryBlob", "slots")
    other, _ = make("MemoryBlob", "slots_unset")
    other.content = "changed"
    values, attributes = record.__getstate__()
    record.__setstate__(other.__getstate__())  # the form without slots leaves the slots alone
    assert record.content == "changed" and record.owner == "ann"
    record.__setstate__((values, (None, {"owner": "bob", "spare": 1})))
    assert record.content == "likes tea" and (record.owner, record.spare) == ("bob", 1)
    record.__setstate__((values, ({"late": 1}, None)))
    assert record.late == 1


@pytest.mark.parametrize("attributes", [
    (None,), (None, None, None), ([], {}), (None, []), (None, {1: "value"}), [None, {}], ({}, {"a": 1}, None)])
def test_set_state_refuses_other_attribute_shapes_and_changes_nothing(attributes):
    record, _ = make("MemoryBlob", "slots")
    before = observe(record, record, "MemoryBlob")
    with pytest.raises(TypeError, match=r"takes the state __getstate__\(\) gives: \(8 field values"):
        record.__setstate__((record.__getstate__()[0][::-1], attributes))
    assert observe(record, record, "MemoryBlob") == before


def test_a_first_copy_while_the_interpreter_finishes():
    # The collector finds the cycle at exit, after the import system is gone: the records' first
    # copies then need no import (copyreg was imported when the modules loaded).
    done = run_python("""
        import copy, sys
        from tollmark_mcp.cairn import blobvault as bv, embedding as emb
        from tollmark_mcp.cairn_coding import codeoutline as co

        class Slotted(bv.MemoryBlob):
            __slots__ = ("owner",)

        class NewArgs(co.FlowNode):
            def __new__(cls, tag):
                return super().__new__(cls)
            def __getnewargs__(self):
                return ("t",)

        class AtExit:
            def __del__(self):
                try:
                    slotted = Slotted("x", created_at="2024")
                    slotted.owner = "me"
                    node = NewArgs.__new__(NewArgs, "t")
                    co.FlowNode.__init__(node, "end", "return", 2)
                    got = [copy.deepcopy(slotted).owner, copy.copy(slotted).owner, copy.deepcopy(node).content,
                           copy.copy(emb.PlainVector([1.0])).data, sys.meta_path]
                    sys.stdout.write(f"at exit: {got}\\n")
                except BaseException as error:
                    sys.stdout.write(f"at exit: {type(error).__name__}: {error}\\n")

        keep = AtExit()
        keep.cycle = keep
        print("loaded")
    """)
    assert verdict(done) == "at exit: ['me', 'me', 'return', [1.0], None]"
