"""A record field read takes the member straight from the native record (common/recordfields.h),
and answers what the property pybind11 made answered: the member after any write, the class's own
property, a subclass's or caller's replacement of it, and the TypeError of an instance whose native
part was never made."""
import pytest

from tollmark_mcp.cairn import blobvault as bv
from tollmark_mcp.cairn_coding import codeoutline as co

SHA = "ab" * 32

# class: (maker, its fields in constructor order)
RECORDS = {
    "MemoryBlob": (lambda cls: cls("likes tea", "semantic", 0.75, created_at="2024-05-01T09:30:00"),
                   ["content", "memory_type", "importance", "tags", "keywords", "persons", "metadata", "created_at"]),
    "TreeEntry": (lambda cls: cls("semantic", SHA, "semantic/" + SHA, "likes tea"), ["mode", "sha", "path", "name"]),
    "CognitiveTree": (lambda cls: cls(), ["entries"]),
    "MemoryCommit": (lambda cls: cls(SHA, "msg", "me", "agent", timestamp="2024-05-01T09:30:00"),
                     ["tree_sha", "message", "author", "agent_id", "parents", "timestamp", "stats"]),
    "FlowNode": (lambda cls: cls("processing", "x = 1", 3), ["id", "type", "content", "line_number", "children",
                                                              "parent_id", "scope_variables"]),
}
CLASSES = {"MemoryBlob": bv.MemoryBlob, "TreeEntry": bv.TreeEntry, "CognitiveTree": bv.CognitiveTree,
           "MemoryCommit": bv.MemoryCommit, "FlowNode": co.FlowNode}


def subclass(cls, **namespace):
    return type("Sub" + cls.__name__, (cls,), namespace)


def via_accessor(obj, cls, fields):
    return [vars(cls)[f].fget(obj) for f in fields]


@pytest.mark.parametrize("name", RECORDS)
@pytest.mark.parametrize("kind", ["class", "subclass", "slotted subclass"])
def test_a_read_is_the_member_the_accessor_reads_after_each_change(name, kind):
    cls = CLASSES[name]
    maker, fields = RECORDS[name]
    own = {"class": cls, "subclass": subclass(cls), "slotted subclass": subclass(cls, __slots__=("extra",))}[kind]
    obj = maker(own)
    assert [getattr(obj, f) for f in fields] == via_accessor(obj, cls, fields)
    for f in fields:
        assert getattr(obj, f) is vars(cls)[f].fget(obj)
    # written through the property, through __setstate__, by a second __init__ where allowed
    for f in fields:
        marker = object()
        setattr(obj, f, marker)
        assert getattr(obj, f) is marker
        assert getattr(obj, "".join(f)) is marker  # a name that is not the interned one
    state = obj.__getstate__()
    fresh = [object() for _ in fields]
    obj.__setstate__((tuple(fresh), state[1]))
    assert [getattr(obj, f) for f in fields] == fresh
    # the instance dict never shadows a field (the property is a data descriptor)
    vars(obj)[fields[0]] = "shadow"
    assert getattr(obj, fields[0]) is fresh[0]


@pytest.mark.parametrize("name", RECORDS)
def test_a_replaced_field_reads_as_its_replacement_until_put_back(name):
    cls = CLASSES[name]
    maker, fields = RECORDS[name]
    obj = maker(cls)
    field = fields[-1]
    original = vars(cls)[field]
    before = getattr(obj, field)
    try:
        setattr(cls, field, property(lambda self: "replaced"))
        assert getattr(obj, field) == "replaced"
        delattr(cls, field)
        with pytest.raises(AttributeError):
            getattr(obj, field)
        vars(obj)[field] = "from the dict"
        assert getattr(obj, field) == "from the dict"
        del vars(obj)[field]
    finally:
        setattr(cls, field, original)
    assert getattr(obj, field) is before
    assert [getattr(obj, f) for f in fields] == via_accessor(obj, cls, fields)


@pytest.mark.parametrize("name", RECORDS)
def test_a_subclass_overrides_a_field_as_it_would_a_plain_classs(name):
    cls = CLASSES[name]
    maker, fields = RECORDS[name]
    first, last = fields[0], fields[-1]
    for namespace, answers in [({first: property(lambda self: "own property")}, {first: "own property"}),
                               ({last: "class attribute"}, {last: "class attribute"})]:
        obj = maker(subclass(cls, **namespace))
        assert {f: getattr(obj, f) for f in answers} == answers
    seen = []

    def __getattribute__(self, attr):
        seen.append(attr)
        return cls.__getattribute__(self, attr)

    hooked = maker(subclass(cls, __getattribute__=__getattribute__))
    assert getattr(hooked, first) is vars(cls)[first].fget(hooked)
    assert seen[-1] == first
    base = maker(cls)
    assert getattr(base, first) is vars(cls)[first].fget(base)


@pytest.mark.parametrize("name", RECORDS)
def test_a_field_of_an_instance_never_initialised_raises_the_class_guards_typeerror(name):
    cls = CLASSES[name]
    _, fields = RECORDS[name]
    for own in (cls, subclass(cls)):
        obj = own.__new__(own)
        for f in fields:
            with pytest.raises(TypeError, match=rf"^{cls.__module__}\.{name} object is not initialised: "
                                                r"its __init__\(\) never ran$"):
                getattr(obj, f)


@pytest.mark.parametrize("name", RECORDS)
def test_the_fields_stay_properties_with_pybind11s_accessors(name):
    cls = CLASSES[name]
    maker, fields = RECORDS[name]
    obj = maker(cls)
    for f in fields:
        prop = vars(cls)[f]
        assert isinstance(prop, property) and prop.fdel is None
        assert getattr(cls, f) is prop
        assert repr(prop).startswith("<property object at ")
        assert prop.__get__(obj, cls) is prop.fget(obj)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            prop.__get__(5)
        made = prop.getter(lambda self: "made anew")
        assert type(made) is type(prop) and made.__get__(obj) == "made anew"
        with pytest.raises(AttributeError):
            delattr(obj, f)
