#include "recordfields.h"

#include <structmember.h>

#include "pycompat.h"

#include <cstddef>
#include <stdexcept>

namespace tollmark {

namespace {

using record_fields_detail::MemberOf;

// What the subclass adds after the host's property: the field. A property of the subclass made
// otherwise than by read_directly has no class, and reads as the host's property does.
struct Field {
    PyTypeObject* cls;  // the bound class, borrowed (a class lives as long as the properties in its dict)
    MemberOf member;
    size_t index;
};

constexpr size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

size_t field_offset() { return round_up(static_cast<size_t>(PyProperty_Type.tp_basicsize), alignof(Field)); }

Field* field_of(PyObject* self) {
    static const size_t offset = field_offset();
    return reinterpret_cast<Field*>(reinterpret_cast<char*>(self) + offset);
}

// Member `index` of the native part of `obj`, an instance of a bound record class or of a Python
// subclass of it that holds that class alone: borrowed, or null when the part was never made or
// the member is null (then only pybind11's accessor answers rightly). pybind11's accessors find the
// native part the same way: the first value of the instance.
PyObject* native_member(PyObject* obj, MemberOf member, size_t index) {
    py::detail::value_and_holder part(reinterpret_cast<py::detail::instance*>(obj), nullptr, 0, 0);
    if (!part.value_ptr() || !part.holder_constructed()) return nullptr;
    return member(part.value_ptr(), index).ptr();
}

// The record's member behind `obj`, borrowed, or null when only the host's property answers
// rightly (see recordfields.h).
PyObject* member_behind(const Field& f, PyObject* obj) {
    if (!f.cls || !obj) return nullptr;
    PyTypeObject* type = Py_TYPE(obj);
    if (type != f.cls &&
        !(PyType_IsSubtype(type, f.cls) && reinterpret_cast<py::detail::instance*>(obj)->simple_layout))
        return nullptr;
    return native_member(obj, f.member, f.index);
}

PyObject* field_get(PyObject* self, PyObject* obj, PyObject* type) {
    if (PyObject* member = member_behind(*field_of(self), obj)) return Py_NewRef(member);
    return PyProperty_Type.tp_descr_get(self, obj, type);
}

// The subclass: the host's property with the read above. It is a static type named as the host's
// is, whose `__doc__` is the host's property's own, so that a field reads as the property it was in
// repr() and help(), and its doc stays where the host's property keeps it. Made once per module
// (each links its own copy of this file), kept for the life of the process; raises what the host
// raises when it cannot be made.
PyTypeObject g_field_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
bool g_field_type_ready = false;

PyTypeObject* field_type() {
    if (g_field_type_ready) return &g_field_type;
    PyTypeObject& t = g_field_type;
    t.tp_name = "property";
    t.tp_basicsize = static_cast<Py_ssize_t>(field_offset() + sizeof(Field));
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_base = &PyProperty_Type;
    t.tp_descr_get = &field_get;
    t.tp_traverse = PyProperty_Type.tp_traverse;  // what the host's property holds is all there is
    t.tp_clear = PyProperty_Type.tp_clear;
    if (PyType_Ready(&t) < 0) throw py::error_already_set();
    PyObject* doc = pycompat::type_lookup(&PyProperty_Type, py::str("__doc__").ptr());  // borrowed
    if (!doc) {
        PyErr_SetString(PyExc_SystemError, "property has no __doc__ member");
        throw py::error_already_set();
    }
    if (PyDict_SetItemString(t.tp_dict, "__doc__", doc) < 0) throw py::error_already_set();
    PyType_Modified(&t);
    g_field_type_ready = true;
    return &t;
}

py::object attribute(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace

namespace record_fields_detail {

namespace {

// Which fields the class dict of `type` still holds under their names: bit i for names[i].
unsigned long long fields_in_place(const ReadTable& table, PyTypeObject* type) {
    unsigned long long valid = 0;
    for (size_t i = 0; i < table.names.size(); ++i) {
        PyObject* found = pycompat::type_lookup(type, table.names[i]);  // borrowed; runs nothing
        if (found && Py_IS_TYPE(found, &g_field_type)) {  // made before any field was
            const Field& f = *field_of(found);
            if (f.cls == type && f.member == table.member && f.index == i) valid |= 1ULL << i;
        }
    }
    return valid;
}

// A version tag is never given twice, and any change of the class's attributes takes the class's
// away (sets it to 0, which no class has as a tag) until a look-up gives it a new one.
bool version_valid(PyTypeObject* type) { return type->tp_version_tag != 0; }

}  // namespace

PyObject* read_attribute(ReadTable& table, PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == table.cls) {
        if (type->tp_version_tag != table.version || table.version == 0) {
            // The class changed since its fields were found (or they never were): find them again,
            // and keep what was found while the class stays as it is now.
            table.version = 0;
            unsigned long long valid = fields_in_place(table, type);  // gives the class a tag when it can
            if (version_valid(type)) {
                table.valid = valid;
                table.version = type->tp_version_tag;
            }
        }
        if (table.version != 0) {
            for (size_t i = 0; i < table.names.size(); ++i) {
                if (table.names[i] != name) continue;
                if (table.valid & (1ULL << i))
                    if (PyObject* member = native_member(obj, table.member, i)) return Py_NewRef(member);
                break;
            }
        }
    }
    return table.base(obj, name);
}

void read_directly(py::handle cls, const char* name, const py::detail::type_info* info, MemberOf member,
                   size_t index) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* bound = PyDict_GetItemString(type->tp_dict, name);  // borrowed
    if (!bound || !Py_IS_TYPE(bound, &PyProperty_Type) || !info || info->type != type)
        throw std::logic_error("record_fields: a field is not the property def_readwrite made");
    py::handle property = bound;
    py::object fget = attribute(property, "fget"), fset = attribute(property, "fset"),
               fdel = attribute(property, "fdel"), doc = attribute(property, "__doc__");
    PyObject* args[] = {fget.ptr(), fset.ptr(), fdel.ptr(), doc.ptr()};
    py::object field = py::reinterpret_steal<py::object>(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(field_type()), args, 4, nullptr));
    if (!field) throw py::error_already_set();
    *field_of(field.ptr()) = Field{type, member, index};
    if (PyObject_SetAttrString(cls.ptr(), name, field.ptr()) < 0) throw py::error_already_set();
}

void look_up_through(py::handle cls, ReadTable& table, getattrofunc getattro, MemberOf member,
                     const std::vector<const char*>& names) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (names.size() > 64) throw std::logic_error("record_fields: more than 64 fields");
    if (table.cls) throw std::logic_error("record_fields: a class's look-up is set once");
    std::vector<PyObject*> interned;
    for (const char* name : names) {
        PyObject* text = PyUnicode_InternFromString(name);
        if (!text) {
            for (PyObject* made : interned) Py_DECREF(made);
            throw py::error_already_set();
        }
        interned.push_back(text);
    }
    table = ReadTable{type, type->tp_getattro, 0, 0, member, std::move(interned)};
    type->tp_getattro = getattro;
}

}  // namespace record_fields_detail

}  // namespace tollmark
