"""The record classes' signatures taken at their word: a default made anew for each record (a new
list or dict, the time of the call) shows as `<factory>`, and binding the signature with
apply_defaults builds what leaving the arguments out builds (the signature texts themselves are
checked in tests/common/test_text_signatures.py)."""
import copy
import datetime
import inspect
import pickle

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
    # The constructor's own text keeps the names; inspect cannot read a `<factory>` default.
    assert bv.MemoryCommit.__init__.__text_signature__ == (
        "(self, tree_sha, message, author, agent_id, parents=<factory>, timestamp=<factory>, stats=<factory>)")
    with pytest.raises(ValueError, match="invalid signature"):
        inspect.signature(bv.MemoryCommit.__init__)
    # A record class without such defaults has only its text signature.
    assert "__signature__" not in vars(bv.TreeEntry)
    assert str(inspect.signature(bv.TreeEntry.__init__)) == "(self, mode, sha, path, name)"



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
