// The fields of a bound record class, read as fast as a plain class's attributes.
//
// pybind11 binds a member (def_readwrite) as a property whose accessors are functions of its own:
// every read converts `self` through the call dispatcher and settles (common/settlecalls.h), some
// fifteen times what a plain class's attribute read costs. A field read takes no lock and runs
// nothing of the caller's, so it has nothing to settle.
//
// record_fields(cls, {{"name", &T::member}, ...}) binds each member as def_readwrite does and gives
// the class its copies and pickles (record_state, common/records.h) over the same members in the
// same order. Then two things make a read fast, each answering only where the answer is the
// member itself, and leaving everything else to what answered before:
//   - each property is replaced, at the same place in the class dict, by one of a subclass of the
//     host's property (named and documented as the host's, the same accessors, pybind11's, which
//     settle as before when called, the same doc) that answers a read through an instance of
//     `cls`, or of a Python subclass of it that holds no other bound class, with the member;
//   - the class's attribute look-up answers a read of a field by its interned name on an instance
//     of `cls` itself with the member, without looking the property up, while the class dict
//     still holds that property (checked again whenever the class's version tag changes, which any
//     change to the class's attributes does). Python subclasses inherit the look-up and get the
//     class's look-up as it was.
// A read answered so takes a new reference to the member and nothing else: no call, no allocation,
// no error possible, nothing of the caller's run. Everything else goes through the host's property
// and pybind11's accessors as before, and so answers exactly what it did: the class's own access
// (the property itself), writes and deletions, a read on an instance whose native part was never
// made (common/nativeclass.h's TypeError), a read on an instance of a Python class that inherits
// two bound classes, an object of another kind handed to the property by hand, a property that
// the subclass makes anew (`getter()`, `setter()`, `deleter()`), and a field whose property the
// caller replaced in the class dict.
//
// Call once per class, while the module defines it. Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <typeinfo>
#include <utility>
#include <vector>

#include "records.h"

namespace tollmark {
namespace py = pybind11;

// A record class's fields: name and member, in constructor order.
template <typename T>
using FieldList = std::vector<std::pair<const char*, py::object T::*>>;

namespace record_fields_detail {
// The member number `index` of the native record at `native`.
using MemberOf = py::object& (*)(void* native, size_t index);

template <typename T>
py::object& member_of(void* native, size_t index) {
    return static_cast<T*>(native)->*RecordState<T>::fields[index];
}

// The attribute look-up of one record class: a read of one of its fields, by the field's own
// (interned) name, on an instance of the class itself answers the member at once, while the class
// dict still holds the field there (checked again whenever the class's version tag changes: any
// change of the class's attributes changes it). Every other look-up, and every look-up on an
// instance of a subclass, is the class's look-up as it was.
struct ReadTable {
    PyTypeObject* cls = nullptr;
    getattrofunc base = nullptr;      // the class's look-up before
    unsigned int version = 0;         // the class's version tag when `valid` was found; 0: none
    unsigned long long valid = 0;     // bit i: the class dict holds field i under names[i]
    MemberOf member = nullptr;
    std::vector<PyObject*> names;     // interned, kept for the life of the process
};

// The look-up of `table`'s class for what its inline part below leaves: finds the fields again
// when the class changed, then answers as the inline part would, or as the class's look-up did.
PyObject* read_attribute(ReadTable& table, PyObject* obj, PyObject* name);

// The native T of `obj`, an instance whose type is T's bound class, or null when it was never
// made. The type's instances hold T alone, in the simple layout (checked all the same).
template <typename T>
T* native_of(PyObject* obj) {
    auto* inst = reinterpret_cast<py::detail::instance*>(obj);
    if (!inst->simple_layout || !inst->simple_holder_constructed) return nullptr;
    return static_cast<T*>(inst->simple_value_holder[0]);  // null while never made
}

// The class's look-up (its tp_getattro) for T: a read of a field on an instance of the class itself,
// while the class is as it was when its fields were last found, is answered here; the rest as
// read_attribute answers.
template <typename T>
struct Reads {
    static inline ReadTable table;
    static PyObject* getattro(PyObject* obj, PyObject* name) {
        PyTypeObject* type = Py_TYPE(obj);
        if (type == table.cls && type->tp_version_tag == table.version && table.version != 0) {
            for (size_t i = 0; i < table.names.size(); ++i) {
                if (table.names[i] != name) continue;
                if (table.valid & (1ULL << i))
                    if (T* native = native_of<T>(obj))
                        if (PyObject* member = (native->*RecordState<T>::fields[i]).ptr()) return Py_NewRef(member);
                return table.base(obj, name);
            }
            return table.base(obj, name);
        }
        return read_attribute(table, obj, name);
    }
};

// Replaces the property `name` of `cls` (as def_readwrite made it) by the fast-reading one, which
// reads member `index` through `member` from an instance of `cls`, the bound class of `info`.
void read_directly(py::handle cls, const char* name, const py::detail::type_info* info, MemberOf member,
                   size_t index);

// Gives `cls` the look-up `getattro` over `table`, for the fields `names` (in member order) read
// through `member`.
void look_up_through(py::handle cls, ReadTable& table, getattrofunc getattro, MemberOf member,
                     const std::vector<const char*>& names);
}  // namespace record_fields_detail

template <typename T>
void record_fields(py::class_<T>& cls, const FieldList<T>& fields) {
    namespace d = record_fields_detail;
    std::vector<py::object T::*> members;
    std::vector<const char*> names;
    for (const auto& [name, member] : fields) {
        cls.def_readwrite(name, member);
        members.push_back(member);
        names.push_back(name);
    }
    record_state(cls, std::move(members));  // RecordState<T>::fields, which member_of<T> reads
    const py::detail::type_info* info = py::detail::get_type_info(typeid(T));
    for (size_t i = 0; i < fields.size(); ++i) d::read_directly(cls, names[i], info, &d::member_of<T>, i);
    d::look_up_through(cls, d::Reads<T>::table, &d::Reads<T>::getattro, &d::member_of<T>, names);
}

}  // namespace tollmark
