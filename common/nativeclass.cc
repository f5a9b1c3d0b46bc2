#include "nativeclass.h"

#include <array>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gcpause.h"
#include "hostmods.h"
#include "ownclasses.h"
#include "pycompat.h"
#include "records.h"
#include "textsig.h"

namespace tollmark {

namespace {

using py::detail::type_info;

// ---- the common base type ------------------------------------------------------------------
//
// pybind11 makes every instance through one function, inherited from the common base type. Given
// a type with no bound class among its bases (the base type itself, a Python subclass of it) that
// function throws out of the host's C call, which ends the process; so does a failed allocation of
// the instance (pybind11's headers as this build has them throw there: cmake/checked_pybind11.cmake).
// The guard refuses such a type first, calls the function it replaced otherwise, and hands on
// whatever that throws as the host's error. The pointer is this shared object's: only the
// module that installed the guard (the first of ours to load) ever reads it.
newfunc g_unguarded_new = nullptr;

PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        if (py::detail::all_type_info(type).empty()) {
            PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
            return nullptr;
        }
        return g_unguarded_new(type, args, kwargs);  // throws the host's error when the allocation fails
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// The base type and the classes made on it are shared with every other extension module of the
// process built with a compatible pybind11, so the guard goes in all or nothing. Every subclass,
// however deep, is found first through the host's own `type.__subclasses__` (a class may define a
// `__subclasses__` of its own, which would answer anything), with the collector held off so that
// no Python code runs until the last function is replaced; the replacing itself cannot fail.
//
// `type` and every subclass of it, once each, in `found`.
void collect_subclasses(PyTypeObject* type, PyObject* subclasses_of, std::vector<PyTypeObject*>& found,
                        std::unordered_set<PyTypeObject*>& seen) {
    if (!seen.insert(type).second) return;
    found.push_back(type);
    py::object subclasses =
        py::reinterpret_steal<py::object>(PyObject_CallOneArg(subclasses_of, reinterpret_cast<PyObject*>(type)));
    if (!subclasses) throw py::error_already_set();
    if (!PyList_Check(subclasses.ptr())) throw std::runtime_error("type.__subclasses__() did not answer a list");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subclasses.ptr()); ++i) {
        PyObject* item = PyList_GET_ITEM(subclasses.ptr(), i);
        if (!PyType_Check(item)) throw std::runtime_error("type.__subclasses__() answered a non-type");
        collect_subclasses(reinterpret_cast<PyTypeObject*>(item), subclasses_of, found, seen);
    }
}

// What the process-wide record of the guard says: set once the guard is in, by whichever of our
// modules put it there.
constexpr const char* kBaseGuardKey = "tollmark_common_base_guard";

void install_base_guard() {
    auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    newfunc original = base->tp_new;
    // Never take a guard for the function it guards: this module's guard is in place only once the
    // record is set (guard_common_base returns early then), so finding it here means the record
    // went missing.
    if (original == &guarded_new) throw std::runtime_error("the base type's guard is in place without its record");
    GcPause no_collection;
    py::object subclasses_of =
        py::reinterpret_steal<py::object>(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyType_Type),
                                                                 "__subclasses__"));
    if (!subclasses_of) throw py::error_already_set();
    std::vector<PyTypeObject*> found;
    std::unordered_set<PyTypeObject*> seen;
    collect_subclasses(base, subclasses_of.ptr(), found, seen);
    // A type copies its base's function when it is made, and the host's `__new__` checks that a
    // class and the type whose `__new__` it uses agree on it: every class that still has the
    // original gets the guard.
    py::set_shared_data(kBaseGuardKey, reinterpret_cast<void*>(&guarded_new));
    g_unguarded_new = original;
    for (PyTypeObject* type : found)
        if (type->tp_new == original) type->tp_new = &guarded_new;
}

// ---- instances without a native part -----------------------------------------------------------
//
// pybind11 makes a missing native part on first use with the allocation function of the class's
// layout record, and then runs the member on uninitialised memory. The guard's allocation function
// raises instead. It gets only a size, so each class has a function of its own, which reads the
// class from the module's table of guarded classes: kRoom classes per extension module (each
// module links its own copy).
struct InitGuard;

struct GuardedClass {
    PyTypeObject* cls;  // the bound class
    InitGuard* init;    // the guard of its __init__ (below), null when it has none
};

constexpr size_t kRoom = 24;
std::array<GuardedClass, kRoom> g_classes{};
size_t g_count = 0;

template <size_t I>
void* refuse_allocation(size_t) {
    raise_not_initialised(g_classes[I].cls);
}

template <size_t... I>
constexpr std::array<void* (*)(size_t), kRoom> refusals(std::index_sequence<I...>) {
    return {&refuse_allocation<I>...};
}
constexpr auto kRefusals = refusals(std::make_index_sequence<kRoom>{});

// ---- __class__ assignment ----------------------------------------------------------------------
//
// The host lets `obj.__class__ = Other` through when the two classes add the same slots to the
// same base. Bound classes all add the native part's room to the common base type in the same
// way, so each gets a slot list of its own (one name, invisible to Python: slot names are read
// from `__slots__` in the class dict, never from here), which no other class's list equals. The
// host compares the lists only between two different classes that each add to the common base, so
// assignment between a bound class and its Python subclasses is decided as before: allowed for a
// subclass that adds no slots (`__slots__ = ()`), refused for one whose instance dict is laid out
// anew (no `__slots__`), as for any class whose layout differs.
void mark_layout(PyTypeObject* type) {
    auto* heap = reinterpret_cast<PyHeapTypeObject*>(type);
    if (heap->ht_slots) return;
    py::object name = py::reinterpret_steal<py::object>(
        PyUnicode_FromFormat("<native part of %s at %p>", type->tp_name, static_cast<void*>(type)));
    if (!name) throw py::error_already_set();
    PyObject* slots = PyTuple_Pack(1, name.ptr());
    if (!slots) throw py::error_already_set();
    heap->ht_slots = slots;  // owned by the type from now on
}

// A class made in Python straight on the common base type (no bound class among its bases) adds
// to that base what a bound class adds, and has no slot list, so the host's check passes between
// the two. Every bound class's `__class__` therefore refuses such a class itself, with the host's
// text, and leaves every other assignment to the host's check.
PyObject* get_class(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(self))); }

int set_class(PyObject* self, PyObject* value, void*) {
    static PyObject* host = nullptr;  // borrowed from the host's base type, found at the first use that can
    if (!host) {
        PyObject* key = PyUnicode_InternFromString("__class__");
        if (!key) return -1;
        host = pycompat::type_lookup(&PyBaseObject_Type, key);
        Py_DECREF(key);
    }
    if (!host || !Py_TYPE(host)->tp_descr_set) {
        PyErr_SetString(PyExc_SystemError, "object.__class__ has no setter");
        return -1;
    }
    if (value && PyType_Check(value)) {
        auto* to = reinterpret_cast<PyTypeObject*>(value);
        bool on_base_alone;
        try {
            auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
            on_base_alone = PyType_IsSubtype(to, base) && py::detail::all_type_info(to).empty();
        } catch (...) {
            py::detail::try_translate_exceptions();
            return -1;
        }
        if (on_base_alone) {
            PyErr_Format(PyExc_TypeError, "__class__ assignment: '%s' object layout differs from '%s'", to->tp_name,
                         Py_TYPE(self)->tp_name);
            return -1;
        }
    }
    return Py_TYPE(host)->tp_descr_set(host, self, value);
}

PyGetSetDef g_class_getset[] = {
    {"__class__", &get_class, &set_class, "the object's class", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void guard_class_assignment(PyTypeObject* type) {
    py::object descriptor = py::reinterpret_steal<py::object>(PyDescr_NewGetSet(type, g_class_getset));
    if (!descriptor || PyDict_SetItemString(type->tp_dict, "__class__", descriptor.ptr()) < 0)
        throw py::error_already_set();
    PyType_Modified(type);
}

// ---- reduction -------------------------------------------------------------------------------

PyObject* reduce_method(PyObject* self, PyObject*) {
    return record_state_detail::as_method([&] { return record_state_detail::reduce(self, true).release().ptr(); });
}

PyMethodDef g_reduce_def{"__reduce__", &reduce_method, METH_NOARGS,
                         "__reduce__($self, /)\n--\n\nHelper for pickle: as protocol 2 reduces, at every protocol."};

// ---- __init__ --------------------------------------------------------------------------------
//
// The class's `__init__` entry becomes a function of the guard's around pybind11's: a first
// `__init__` goes straight through; a second one, which pybind11 would ignore, rebuilds the object
// or raises. The function keeps pybind11's record as its `__self__` and the wrapped function's doc
// (its text signature included), and the entry keeps its kind (common/textsig.h), so it reads as
// the function it wraps.
std::unordered_set<PyObject*>& reinit_classes() {
    static auto* classes = new std::unordered_set<PyObject*>();  // kept for the life of the process
    return *classes;
}

struct InitGuard {
    PyTypeObject* cls;      // the bound class
    const type_info* info;  // its layout record
    PyObject* wrapped;      // pybind11's function
    bool reinit;            // allow_reinit was declared
    PyObject* function;     // the guard's function (the class's `__init__` entry holds it bound)
    std::string doc;
    PyMethodDef def;        // the entry's name, call and doc
};

// The guard whose function has `record` (pybind11's record of the wrapped function) as __self__.
InitGuard* guard_of(PyObject* record) {
    for (size_t i = 0; i < g_count; ++i)
        if (g_classes[i].init && PyCFunction_GET_SELF(g_classes[i].init->wrapped) == record) return g_classes[i].init;
    return nullptr;
}

// The properties of `cls` itself that can be set.
py::list settable_properties(PyTypeObject* cls) {
    py::list found;
    py::object items = py::reinterpret_steal<py::object>(PyDict_Items(cls->tp_dict));
    if (!items) throw py::error_already_set();
    for (py::handle item : items) {
        PyObject* value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyObject_TypeCheck(value, &PyProperty_Type)) continue;
        py::object setter = py::reinterpret_steal<py::object>(PyObject_GetAttrString(value, "fset"));
        if (!setter) throw py::error_already_set();
        if (!setter.is_none()) found.append(value);
    }
    return found;
}

// A second __init__ on `self` (args[0]): a fresh instance of the bound class takes the arguments
// (so bad ones raise before anything changes), then `self` takes its properties and __dict__
// entries.
void rebuild(const InitGuard& g, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kwnames) {
    py::object fresh = py::reinterpret_steal<py::object>(g.cls->tp_new(g.cls, py::tuple().ptr(), nullptr));
    if (!fresh) throw py::error_already_set();
    // The positional arguments, then the keyword arguments' values.
    Py_ssize_t given = n + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    std::vector<PyObject*> fresh_args(args, args + given);
    fresh_args[0] = fresh.ptr();
    py::object done =
        py::reinterpret_steal<py::object>(PyObject_Vectorcall(g.wrapped, fresh_args.data(), n, kwnames));
    if (!done) throw py::error_already_set();
    PyObject* type = reinterpret_cast<PyObject*>(g.cls);
    for (py::handle prop : settable_properties(g.cls)) {
        descrgetfunc get = Py_TYPE(prop.ptr())->tp_descr_get;
        descrsetfunc set = Py_TYPE(prop.ptr())->tp_descr_set;
        py::object value = py::reinterpret_steal<py::object>(get(prop.ptr(), fresh.ptr(), type));
        if (!value || set(prop.ptr(), self, value.ptr()) < 0) throw py::error_already_set();
    }
    py::object made = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(fresh.ptr(), nullptr));
    if (!made) throw py::error_already_set();
    if (PyDict_GET_SIZE(made.ptr()) == 0) return;
    py::object own = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self, nullptr));
    if (!own || PyDict_Update(own.ptr(), made.ptr()) < 0) throw py::error_already_set();
}

PyObject* guarded_init(PyObject* record, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    InitGuard* g = guard_of(record);
    if (!g) {
        PyErr_SetString(PyExc_SystemError, "__init__ guard of an unknown class");
        return nullptr;
    }
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    PyObject* self = n > 0 ? args[0] : nullptr;
    // Not an instance (pybind11 says so in its own words), or a first __init__.
    if (!self || !PyObject_TypeCheck(self, g->cls)) return PyObject_Vectorcall(g->wrapped, args, nargsf, kwnames);
    py::detail::value_and_holder part =
        reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(g->info, false);
    if (!part || !part.instance_registered()) return PyObject_Vectorcall(g->wrapped, args, nargsf, kwnames);
    if (!g->reinit) {
        PyErr_Format(PyExc_TypeError, "%s.__init__() cannot run again on an initialised object; make a new one",
                     g->cls->tp_name);
        return nullptr;
    }
    return record_state_detail::as_method([&] {
        rebuild(*g, self, args, n, kwnames);
        return Py_NewRef(Py_None);
    });
}

// The guard of the bound class that `type` is or derives from.
InitGuard* guard_of_type(PyTypeObject* type) {
    for (PyTypeObject* t = type; t; t = t->tp_base)
        for (size_t i = 0; i < g_count; ++i)
            if (g_classes[i].cls == t) return g_classes[i].init;
    return nullptr;
}

// `cls(...)`: the type's own init slot, which calls the class's `__init__` (the guard's function)
// without looking it up and binding it first. A class whose `__init__` is replaced later, and a
// subclass with an `__init__` of its own, get the host's slot back, which looks it up.
int guarded_tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    InitGuard* g = guard_of_type(Py_TYPE(self));
    if (!g) {
        PyErr_SetString(PyExc_SystemError, "__init__ guard of an unknown class");
        return -1;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject* small[8];
    std::vector<PyObject*> large;
    PyObject** stack = small;
    if (n + 1 > 8) {
        large.resize(n + 1);
        stack = large.data();
    }
    stack[0] = self;
    for (Py_ssize_t i = 0; i < n; ++i) stack[i + 1] = PyTuple_GET_ITEM(args, i);
    py::detail::value_and_holder part =
        reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(g->info, false);
    // A first __init__ goes to pybind11's function; a second one to the guard's.
    PyObject* call = (!part || !part.instance_registered()) ? g->wrapped : g->function;
    PyObject* done = PyObject_VectorcallDict(call, stack, n + 1, kwargs);
    if (!done) return -1;
    Py_DECREF(done);
    return 0;
}

// The guard of `cls`'s `__init__` (kept for the life of the process), now in the class's dict and
// init slot; null when the class has no constructor of pybind11's.
InitGuard* guard_init(PyTypeObject* cls, const type_info* info, py::handle module_name) {
    PyObject* entry = PyDict_GetItemString(cls->tp_dict, "__init__");  // borrowed
    PyObject* wrapped = entry ? method_function(entry) : nullptr;
    if (!wrapped) return nullptr;  // pybind11's default: no constructor
    if (!PyCFunction_Check(wrapped) || !PyCFunction_GET_SELF(wrapped)) return nullptr;
    auto* g = new InitGuard{cls, info, Py_NewRef(wrapped), reinit_classes().count(reinterpret_cast<PyObject*>(cls)) != 0,
                            nullptr, {}, {}};
    if (const char* doc = reinterpret_cast<PyCFunctionObject*>(wrapped)->m_ml->ml_doc) g->doc = doc;
    g->def = PyMethodDef{"__init__",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_init)),
                         METH_FASTCALL | METH_KEYWORDS, g->doc.empty() ? nullptr : g->doc.c_str()};
    py::object function = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&g->def, PyCFunction_GET_SELF(wrapped), module_name.ptr()));
    if (!function) throw py::error_already_set();
    // An entry of the kind the class had (an instance method, or the constructor entry of
    // common/textsig.h, which keeps the signature), now around the guard's function.
    py::object method = method_entry_like(entry, function.ptr());
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(cls), "__init__", method.ptr()) < 0)
        throw py::error_already_set();
    g->function = function.release().ptr();  // kept with the guard
    cls->tp_init = &guarded_tp_init;  // after the entry is set, which gives the class the host's slot
    return g;
}

// ---- one class ------------------------------------------------------------------------------

void guard_class(PyTypeObject* cls, py::handle module_name) {
    const type_info* info = py::detail::get_type_info(cls);
    if (!info || info->type != cls) return;  // not a bound class of its own
    if (g_count == kRoom) {
        PyErr_Format(PyExc_ImportError, "%s binds more than %zu classes: make room in common/nativeclass.cc",
                     PyUnicode_AsUTF8(module_name.ptr()), kRoom);
        throw py::error_already_set();
    }
    GuardedClass& entry = g_classes[g_count];
    entry.cls = cls;
    const_cast<type_info*>(info)->operator_new = kRefusals[g_count];
    ++g_count;
    mark_layout(cls);
    guard_class_assignment(cls);
    if (!PyDict_GetItemString(cls->tp_dict, "__reduce__")) record_state_detail::add_descriptor(
        py::handle(reinterpret_cast<PyObject*>(cls)), &g_reduce_def);
    entry.init = guard_init(cls, info, module_name);
}

}  // namespace

void allow_reinit(py::handle cls) { reinit_classes().insert(cls.ptr()); }

void guard_common_base() {
    if (py::get_shared_data(kBaseGuardKey)) return;
    try {
        install_base_guard();
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "the guard of pybind11's common base type could not be installed");
        throw py::error_already_set();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_ImportError, "the guard of pybind11's common base type could not be installed: %s",
                     e.what());
        throw py::error_already_set();
    }
}

void guard_native_classes(py::module_ m) {
    import_host_modules({"copyreg"});  // what the reduction uses when it runs
    py::object module_name = m.attr("__name__");
    for_each_own_class(m, [&](py::handle cls) { guard_class(reinterpret_cast<PyTypeObject*>(cls.ptr()), module_name); });
}

void raise_not_initialised(PyTypeObject* type) {
    PyErr_Format(PyExc_TypeError, "%s object is not initialised: its __init__() never ran", type->tp_name);
    throw py::error_already_set();
}

}  // namespace tollmark
