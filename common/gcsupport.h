// Lets a bound class take part in the host's cyclic garbage collector.
//
// A native object that holds Python objects (a node's children, a tree's root, a builder's map)
// can sit in a reference cycle: a node added as its own child, a map that holds the nodes that
// hold the map. Plain reference counting never frees such a cycle; the collector can, once the
// type says which objects it holds (tp_traverse) and how to drop them (tp_clear).
//
// Use: pass gc_members<T>(visitor) to py::class_<T>, where visitor is a lambda without captures
// that hands every Python object the native T holds to `each`:
//
//     py::class_<Node>(m, "Node", py::dynamic_attr(),
//                      tollmark::gc_members<Node>([](Node& n, auto&& each) {
//                          each(n.left);
//                          each(n.right);
//                          for (py::object& o : n.extra) each(o);
//                      }));
//
// `each` takes an owned member by reference: a py::object, or a typed one (py::list, py::dict, ...);
// a null one is fine. While the collector looks for cycles it only visits the object; when it
// breaks a cycle it replaces a py::object member by None and a typed member by a new empty one of
// its kind, so code that still reaches the instance afterwards (a finaliser elsewhere in the
// cycle) reads a valid value, never a null pointer. The visitor must only hand over members: it must not call into the host, allocate, or
// throw. The instance __dict__ of a py::dynamic_attr() class is traversed and cleared as before.
// Instances not yet initialised (no native T yet) hold nothing and are skipped. Works for Python
// subclasses of T as well. Needs the GIL, as every collector callback has it.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <typeinfo>

namespace tollmark {
namespace py = pybind11;

namespace gc_detail {

// The native T inside `self`, or nullptr while it has none.
template <typename T>
T* native_of(PyObject* self) {
    static const py::detail::type_info* info = nullptr;
    if (!info) info = py::detail::get_type_info(typeid(T));
    if (!info) return nullptr;
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    py::detail::value_and_holder vh = inst->get_value_and_holder(info, false);
    if (!vh || !vh.holder_constructed()) return nullptr;
    return static_cast<T*>(vh.value_ptr());
}

template <typename T, typename Members>
struct Hooks {
    static inline traverseproc base_traverse = nullptr;  // the dict traversal of dynamic_attr
    static inline inquiry base_clear = nullptr;

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        if (base_traverse) {
            if (int r = base_traverse(self, visit, arg)) return r;
        } else {
            Py_VISIT(Py_TYPE(self));
        }
        T* native = native_of<T>(self);
        if (!native) return 0;
        int result = 0;
        Members{}(*native, [&](auto& member) {
            static_assert(std::is_base_of_v<py::object, std::remove_cv_t<std::remove_reference_t<decltype(member)>>>,
                          "gc_members visits owned py::object members only");
            if (result == 0 && member) result = visit(member.ptr(), arg);
        });
        return result;
    }

    static int clear(PyObject* self) {
        if (base_clear) base_clear(self);
        T* native = native_of<T>(self);
        if (!native) return 0;
        Members{}(*native, [](auto& member) {
            using M = std::remove_reference_t<decltype(member)>;
            if (!member || member.is_none()) return;
            if constexpr (std::is_same_v<M, py::object>) {
                M old = std::move(member);
                member = py::none();
                // `old` is released here, after the member already reads None.
            } else {
                // A typed member (py::list, py::dict, ...) keeps its kind: it becomes a new empty one.
                PyObject* fresh = nullptr;
                try {
                    fresh = M().release().ptr();
                } catch (...) {
                    PyErr_Clear();
                    return;  // no memory for an empty one: left as it is
                }
                M old = std::move(member);
                member = py::reinterpret_steal<M>(fresh);
            }
        });
        return 0;
    }
};

}  // namespace gc_detail

// The class attribute that makes T's type collectable; see the top of this file.
template <typename T, typename Members>
py::custom_type_setup gc_members(Members) {
    static_assert(std::is_empty_v<Members> && std::is_default_constructible_v<Members>,
                  "gc_members needs a lambda without captures");
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        using H = gc_detail::Hooks<T, Members>;
        PyTypeObject* type = &heap_type->ht_type;
        if (type->tp_flags & Py_TPFLAGS_HAVE_GC) {
            H::base_traverse = type->tp_traverse;
            H::base_clear = type->tp_clear;
        }
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = &H::traverse;
        type->tp_clear = &H::clear;
    });
}

}  // namespace tollmark
