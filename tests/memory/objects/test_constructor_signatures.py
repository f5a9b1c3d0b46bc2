"""The record classes' signatures taken at their word: a default made anew for each record (a new
list or dict, the time of the call) shows as `<factory>`, and binding the signature with
apply_defaults builds what leaving the arguments out builds; the constructors read as a dataclass's
with the same fields do, also through a decorator and under a test's autospec patch, and give no
annotations, as a function written without them (the signature texts themselves are checked in
tests/common/test_text_signatures.py)."""
import contextlib
import copy
import dataclasses
import datetime
import functools
import inspect
import pickle
import sys
import typing
from unittest import mock

import pytest

STAMP = "2024-05-01T09:30:00"

# Per class: the required arguments, and the fields that default to the time of the call.
CASES = {
    "MemoryBlob": (("Paris caf\u00e9",), ("created_at",)),
    "CognitiveTree": ((), ()),
    "MemoryCommit": (("t" * 64, "m", "a", "g"), ("timestamp",)),
}
# Made anew for each record: a new empty list, a new empty dictionary, the local time at construction.
FACTORY = {
    "MemoryBlob": ["tags", "keywords", "persons", "metadata", "created_at"],
    "CognitiveTree": ["entries"],
    "MemoryCommit": ["parents", "timestamp", "stats"],
}


def made_between(stamp, before, after):
    """A Timestamp of the local time between the two moments (a second's leeway for clock steps)."""
    leeway = datetime.timedelta(seconds=1)
    return before - leeway <= datetime.datetime.fromisoformat(stamp) <= after + leeway


@pytest.mark.parametrize("name", sorted(CASES))
def test_the_bound_signature_builds_what_the_plain_call_builds(bv, name):
    cls = getattr(bv, name)
    args, stamped = CASES[name]
    bound = inspect.signature(cls).bind(*args)
    bound.apply_defaults()
    assert [p for p, v in bound.arguments.items() if repr(v) == "<factory>"] == FACTORY[name]
    before = datetime.datetime.now()
    built = cls(*bound.args, **bound.kwargs)
    plain = cls(*args)
    after = datetime.datetime.now()
    for field in stamped:  # the time of each call, as a Timestamp
        assert made_between(getattr(built, field), before, after)
        assert made_between(getattr(plain, field), before, after)
        setattr(built, field, getattr(plain, field))
    assert built == plain
    assert built.to_dict() == plain.to_dict()
    assert built.sha == plain.sha
    # Each record gets containers of its own.
    again = cls(*bound.args, **bound.kwargs)
    for field in FACTORY[name]:
        if field not in stamped:
            assert getattr(built, field) == getattr(again, field) and getattr(built, field) is not getattr(again, field)
            assert getattr(built, field) is not getattr(plain, field)


def test_the_commit_of_the_bound_signature_has_an_id(bv, store):
    # What an Ellipsis default used to build: a commit whose id raised TypeError.
    sig = inspect.signature(bv.MemoryCommit)
    bound = sig.bind("t" * 64, "message", "author", "agent")
    bound.apply_defaults()
    commit = bv.MemoryCommit(*bound.args, **bound.kwargs)
    assert commit.parents == [] and commit.stats == {} and isinstance(commit.timestamp, str)
    assert store.get_commit(store.store_commit(commit)) == commit


def test_the_factory_default_stands_for_a_missing_argument_by_position_or_name(bv):
    factory = inspect.signature(bv.MemoryBlob).parameters["tags"].default
    by_position = bv.MemoryBlob("x", "episodic", 0.5, factory, factory, factory, factory, STAMP)
    by_name = bv.MemoryBlob("x", tags=factory, keywords=factory, persons=factory, metadata=factory, created_at=STAMP)
    assert by_position == by_name == bv.MemoryBlob("x", created_at=STAMP)
    assert bv.CognitiveTree(factory) == bv.CognitiveTree(entries=factory) == bv.CognitiveTree()
    assert bv.MemoryCommit("t", "m", "a", "g", factory, STAMP, factory) == bv.MemoryCommit("t", "m", "a", "g",
                                                                                          timestamp=STAMP)


def test_any_other_value_is_kept_as_given(bv):
    # The constructors check no kinds: Ellipsis, None or a container of the caller's own is the field.
    mine = ["a"]
    blob = bv.MemoryBlob("x", tags=mine, keywords=..., persons=None, created_at=STAMP)
    assert blob.tags is mine and blob.keywords is Ellipsis and blob.persons is None
    assert bv.CognitiveTree(...).entries is Ellipsis
    assert bv.MemoryCommit("t", "m", "a", "g", parents=None).parents is None


def test_the_factory_default_is_one_object(bv):
    defaults = {p.default for name in FACTORY for p in inspect.signature(getattr(bv, name)).parameters.values()
                if p.name in FACTORY[name]}
    assert len(defaults) == 1
    [factory] = defaults
    assert repr(factory) == str(factory) == "<factory>"
    assert copy.copy(factory) is factory and copy.deepcopy(factory) is factory
    sig = inspect.signature(bv.MemoryBlob)
    assert copy.deepcopy(sig) == sig and copy.deepcopy(sig).parameters["tags"].default is factory
    with pytest.raises(TypeError):
        type(factory)()
    with pytest.raises(TypeError):
        pickle.dumps(factory)


def test_the_signature_belongs_to_the_class_and_to_subclasses_that_keep_its_constructor(bv):
    sig = inspect.signature(bv.MemoryBlob)
    assert inspect.signature(bv.MemoryBlob) is sig  # made once

    class Kept(bv.MemoryBlob):
        pass

    class Own(bv.MemoryBlob):
        def __init__(self, text, *, weight=1.0):
            super().__init__(text, importance=weight)

    assert inspect.signature(Kept) == sig
    assert str(inspect.signature(Own)) == "(text, *, weight=1.0)"
    assert Own("x", weight=0.25).importance == 0.25
    assert not hasattr(bv.MemoryBlob("x"), "__signature__")
    # The constructor itself: the whole call, self first; no text signature, which could not
    # carry a `<factory>` default.
    assert bv.MemoryCommit.__init__.__text_signature__ is None
    assert str(inspect.signature(bv.MemoryCommit.__init__)) == (
        "(self, tree_sha, message, author, agent_id, parents=<factory>, timestamp=<factory>, stats=<factory>)")
    # A record class without such defaults has only its text signature.
    assert "__signature__" not in vars(bv.TreeEntry)
    assert str(inspect.signature(bv.TreeEntry.__init__)) == "(self, mode, sha, path, name)"


# The signatures carry no annotations: the constructor, on the class or bound to a record, has
# none to give, as a function written without them.
@pytest.mark.parametrize("read", [typing.get_type_hints, inspect.get_annotations], ids=lambda f: f.__name__)
@pytest.mark.parametrize("on", ["class", "record"])
@pytest.mark.parametrize("name", sorted(CASES))
def test_the_constructor_has_no_annotations(bv, name, on, read):
    cls = getattr(bv, name)
    init = cls.__init__ if on == "class" else cls(*CASES[name][0]).__init__
    assert read(init) == {}


@pytest.mark.parametrize("name", sorted(FACTORY))
def test_the_signature_follows_a_constructor_put_in_its_place(bv, name):
    """While the class's `__init__` is another function (a test's patch, a class decorator), the
    class and its subclasses read as that function, as a plain class does; once the bound one is
    back, so is its call, and it builds records as before."""
    from unittest import mock

    cls = getattr(bv, name)
    bound = inspect.signature(cls)
    required, _ = CASES[name]
    original = vars(cls)["__init__"]

    def replacement(self, alpha, *, beta=2):
        original(self, *required)
        self.replaced = (alpha, beta)

    class Kept(cls):
        pass

    with mock.patch.object(cls, "__init__", replacement):
        assert str(inspect.signature(cls)) == str(inspect.signature(Kept)) == "(alpha, *, beta=2)"
        assert inspect.signature(cls).bind(1).arguments == {"alpha": 1}
        assert Kept(1, beta=3).replaced == (1, 3)
    assert vars(cls)["__init__"] is original
    assert inspect.signature(cls) is bound and inspect.signature(Kept) is bound
    assert type(cls(*required).to_dict()) is dict
    with pytest.raises(TypeError):
        cls(*required, no_such_argument=1)

    cls.__init__ = replacement  # what a decorator that wraps the constructor does
    try:
        assert str(inspect.signature(cls)) == "(alpha, *, beta=2)"
    finally:
        cls.__init__ = original
    assert inspect.signature(cls) is bound


# ---- read as a dataclass with the same fields -------------------------------------------------

# Per class: its fields in constructor order, each with its default (a factory: a list, a dict, or
# the time of the call, here str), as a dataclass declares them.
REQUIRED = dataclasses.MISSING
FIELDS = {
    "MemoryBlob": [("content", REQUIRED), ("memory_type", "episodic"), ("importance", 0.5), ("tags", list),
                   ("keywords", list), ("persons", list), ("metadata", dict), ("created_at", str)],
    "CognitiveTree": [("entries", list)],
    "MemoryCommit": [("tree_sha", REQUIRED), ("message", REQUIRED), ("author", REQUIRED), ("agent_id", REQUIRED),
                     ("parents", list), ("timestamp", str), ("stats", dict)],
}


def twin(name):
    """A dataclass with the fields of the record class `name`."""
    def field(default):
        if default is REQUIRED:
            return dataclasses.field()
        return dataclasses.field(default_factory=default) if callable(default) else dataclasses.field(default=default)
    return dataclasses.make_dataclass(name, [(f, object, field(default)) for f, default in FIELDS[name]])


def shape(callable_):
    """What inspect.signature shows of the parameters: name, kind and default (its repr)."""
    return [(p.name, p.kind.name, None if p.default is p.empty else repr(p.default))
            for p in inspect.signature(callable_).parameters.values()]


def traced(init):
    """A decorator as tracing, deprecation and validation helpers write them."""
    @functools.wraps(init)
    def wrapper(*args, **kwargs):
        return init(*args, **kwargs)
    return wrapper


@contextlib.contextmanager
def arranged(cls, way):
    """`cls` with its constructor as `way` has it; yields the class to read."""
    if way == "as defined":
        yield cls
    elif way == "decorated":
        with mock.patch.object(cls, "__init__", traced(vars(cls)["__init__"])):
            yield cls
    elif way == "subclass passing through":
        class Passing(cls):
            @functools.wraps(cls.__init__)
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
        yield Passing
    elif way == "autospec":
        with mock.patch.object(cls, "__init__", autospec=True):
            yield cls
    elif way == "decorated, then autospec":
        with mock.patch.object(cls, "__init__", traced(vars(cls)["__init__"])):
            with mock.patch.object(cls, "__init__", autospec=True):
                yield cls


WAYS = ["as defined", "decorated", "subclass passing through", "autospec", "decorated, then autospec"]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("name", sorted(FIELDS))
def test_the_constructor_reads_as_a_dataclass_does(bv, name, way):
    plain = twin(name)
    with arranged(getattr(bv, name), way) as cls, arranged(plain, way) as expected:
        assert shape(cls.__init__) == shape(expected.__init__)
        assert shape(cls.__init__)[0] == ("self", "POSITIONAL_OR_KEYWORD", None)
        # The class call, self left out. An autospec of the constructor entry is a mock, which
        # the host calls without binding it (the dataclass's is a function): the class reads as a
        # plain class with that mock as its __init__ (from 3.13 on inspect keeps its self).
        if way == "autospec":
            class Plain:
                __init__ = vars(cls)["__init__"]
            assert shape(cls) == shape(Plain)
            assert shape(cls) == shape(expected) or sys.version_info >= (3, 13)
        else:
            assert shape(cls) == shape(expected)
        if way in ("as defined", "decorated", "subclass passing through"):
            args = CASES[name][0]
            made = cls(*args)
            assert shape(made.__init__) == shape(expected(*args).__init__)
            assert type(made.to_dict()) is dict


@pytest.mark.parametrize("name", sorted(FIELDS))
def test_after_an_autospec_patch_the_constructor_is_back(bv, name):
    cls = getattr(bv, name)
    args = CASES[name][0]
    entry, bound = vars(cls)["__init__"], inspect.signature(cls)
    with mock.patch.object(cls, "__init__", autospec=True) as patched:
        with pytest.raises(TypeError):  # the mock checks the call against the constructor's
            patched(cls.__new__(cls), *args, no_such_argument=1)
        patched(cls.__new__(cls), *args)
    assert vars(cls)["__init__"] is entry
    assert inspect.signature(cls) is bound
    made = cls(*args)
    assert made == cls(*args, **{f: getattr(made, f) for f, _ in FIELDS[name][len(args):]})
    with pytest.raises(TypeError):
        cls(*args, no_such_argument=1)
    with pytest.raises(TypeError):
        cls(*range(len(FIELDS[name]) + 1))  # one argument too many
