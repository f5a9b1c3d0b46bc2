// Host-exact operations on live records, shared by every module that reads or builds records.
//
// Records are the host's own objects (dict, list, str, int, float). These helpers do what the
// host's expressions do on them, with the same results, number kinds and exceptions:
// record.get(key, default), `a + b`, `x in seq`, `a == b`, round(x, n), str.lower(), len(),
// os.path.normpath / basename, sorted(..., key=..., reverse=True). All need the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include "common/hostnames.h"

#include "holds.h"
#include "nativeclass.h"

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace tollmark {
namespace py = pybind11;

// An interned key text, made once per call site: TM_KEY("file_path") (common/hostnames.h; raises
// MemoryError while it cannot be made).
#define TM_KEY(text) ([]() -> PyObject* {                                   \
    static ::tollmark::InternedName key_{text};                            \
    return *key_;                                                           \
}())

// Wraps a new reference, raising the pending host error when it is null.
py::object steal(PyObject* obj);

// record.get(key, default): an exact dict is read directly; any other kind goes through its own
// `get` (a list raises the host's AttributeError).
py::object rec_get(py::handle rec, PyObject* key, py::handle dflt);
// record[key] = value.
void rec_set(py::handle rec, PyObject* key, py::handle value);

// The host's operators.
py::object add(py::handle a, py::handle b);            // a + b
bool contains(py::handle container, py::handle item);  // item in container
void set_add(py::handle set, py::handle item);        // set.add(item), raising what the host raises
bool equal(py::handle a, py::handle b);                // a == b
bool greater(py::handle a, py::handle b);              // a > b
Py_ssize_t length(py::handle obj);                     // len(obj)
py::object lower(py::handle text);                     // text.lower()
py::object round_to(py::handle x, int ndigits);        // round(x, ndigits)

// Walks any iterable as `for item in seq` does (None raises "'NoneType' object is not iterable");
// an exact list is walked by index. The walk holds its own reference to `seq` and to each item,
// so `fn` may run code that drops every other one (a member `seq` was read from, reassigned).
template <typename F>
void for_each_item(py::handle seq, F&& fn) {
    py::object held = py::reinterpret_borrow<py::object>(seq);
    PyObject* s = held.ptr();
    if (PyList_CheckExact(s)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(s); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, i));
            fn(item);
        }
        return;
    }
    py::object it = steal(PyObject_GetIter(s));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        fn(item);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// A list of the items of `seq` (list(seq)); an exact list is returned as is.
py::list as_list(py::handle seq);

// Text as UTF-8 with lone surrogates passed through, and back.
std::string utf8_of(py::handle text);
py::str text_of(std::string_view utf8);

// os.path.normpath(p): text is normalised here (the same object comes back when it is already
// normal); any other kind goes to the host's posixpath (bytes work, others raise its TypeError).
py::object norm_path(py::handle p);
// os.path.basename(p), with the same split between text and other kinds.
py::object base_name(py::handle p);

// Positions 0..n-1 of `keys` ordered as sorted(range(n), key=keys.__getitem__, reverse=True):
// stable for equal keys, the host's comparisons (mixed kinds raise as the host does).
py::list order_desc(const py::list& keys);

// Inside `try { ... } catch (py::error_already_set& e) { swallow_ordinary(e); }`: an ordinary
// error (an Exception) is dropped; an interruption or exit request is raised again.
void swallow_ordinary(py::error_already_set& e);

// ---- copies and pickles of bound record classes ----------------------------------------------
//
// A bound record class (py::dynamic_attr(), its native part a set of py::object fields) copies
// and pickles as a plain class of the host does (object.__reduce_ex__ with protocol 2 and over):
// copy.copy shares the field values and those of the instance attributes, copy.deepcopy copies
// them (a record reached from its own fields included), and pickle (every protocol) rebuilds an
// equal record of the same class, a Python subclass included: its __slots__ values and the
// arguments its __new__ asks for through __getnewargs_ex__ / __getnewargs__ as well. No
// constructor runs: nothing made anew for a default, no id drawn again.
//
// The state is the pair (field values in the order given, attributes), where `attributes` is
// what the host's object.__getstate__() gives for a plain instance: None when the instance
// __dict__ is empty, else that dict; when a slot of a Python subclass is set (slot names as
// copyreg._slotnames lists them, cached in the class's __slotnames__; unset slots left out), the
// pair (that dict or None, {slot name: value}). The form without slots is the one every earlier
// version of the package wrote, so their pickles load.
//
// record_state(cls, {&T::a, &T::b, ...}) defines on `cls` (RecordState<T>::values then gives
// the field values of a T):
//   __reduce__()         (copyreg.__newobj__, (type(self), *args), self.__getstate__()), or, when
//                        __getnewargs_ex__ gives keyword arguments,
//                        (copyreg.__newobj_ex__, (type(self), args, kwargs), self.__getstate__());
//                        args and kwargs as the host takes them (__getnewargs_ex__ first, then
//                        __getnewargs__, none without either; a result of the wrong kind raises
//                        the host's own TypeError or ValueError). The same at every protocol:
//                        the host's protocol 0 and 1 path (copyreg._reduce_ex) cannot rebuild a
//                        native instance, and pickle writes these calls in every protocol.
//   __getstate__()       the state pair
//   __setstate__(state)  gives an instance made by cls.__new__ its native part holding the
//                        state's values, or replaces the fields of one that has it; then updates
//                        its __dict__ with the state's and sets the slots the state names
//                        (setattr, as the host's pickle does). A state of another shape raises
//                        TypeError and changes nothing; a slot that refuses its value raises that
//                        error with the fields and __dict__ already restored.
// The three are method descriptors of the host's own kind (pybind11 takes any function named
// __setstate__ for a constructor, which would do nothing on an instance that has its native part).
// Call once per class, when the module defines it; the module calls import_record_modules() when
// it loads. Everything here needs the GIL.
namespace record_state_detail {
// The native part of `self`, an instance of the bound type of `info` (subclasses included; a
// TypeError naming `method` otherwise), possibly not made yet.
py::detail::value_and_holder slot_of(PyObject* self, const std::type_info& info, const char* method);
// __reduce__ of `self` (above). With `state_required` it answers as the host's protocol 2 does
// for a class whose native part cannot be rebuilt from its state: TypeError "cannot pickle
// '<class>' object" unless the class asks for __new__ arguments or has a __getstate__ of its own.
py::tuple reduce(PyObject* self, bool state_required = false);
// The state pair of `self` with its field values `values`.
py::tuple state_of(PyObject* self, py::tuple values);
// The field values of `state` (borrowed) after checking its shape for `n` fields (TypeError
// otherwise).
PyObject* checked_values(PyObject* state, size_t n);
// Puts the attributes of a checked `state` into `self`: its dict into the __dict__ of `self`,
// then its slot values (setattr).
void restore_attributes(PyObject* self, PyObject* state);
// Sets the method descriptor of `def` on `cls` under its own name.
void add_descriptor(py::handle cls, PyMethodDef* def);
// Runs `body` (a new reference or a throw) as a C method: a C++ exception becomes the host's, and
// the call settles before it answers (common/holds.h), as every function a module binds does.
template <typename F>
PyObject* as_method(F&& body) noexcept {
    PyObject* answer = nullptr;
    try {
        answer = body();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return settle_answer(answer);
}
}  // namespace record_state_detail

// The host modules the helpers of this file use when they run (builtins, posixpath, copyreg),
// imported now into the module's table (common/hostmods.h). Every module whose operations use
// them calls it from its init; raises the import's own error.
void import_record_modules();

template <typename T>
struct RecordState {
    static inline std::vector<py::object T::*> fields;

    // The field values of `t`, in the order given.
    static py::tuple values(const T& t) {
        py::tuple out(fields.size());
        for (size_t i = 0; i < fields.size(); ++i) out[i] = t.*fields[i];
        return out;
    }

    static PyObject* reduce(PyObject* self, PyObject*) {
        return record_state_detail::as_method([&] { return record_state_detail::reduce(self).release().ptr(); });
    }

    static PyObject* getstate(PyObject* self, PyObject*) {
        return record_state_detail::as_method([&] {
            py::detail::value_and_holder vh = record_state_detail::slot_of(self, typeid(T), "__getstate__");
            if (!vh.holder_constructed()) raise_not_initialised(vh.type->type);
            return record_state_detail::state_of(self, values(*vh.value_ptr<T>())).release().ptr();
        });
    }

    static PyObject* setstate(PyObject* self, PyObject* state) {
        return record_state_detail::as_method([&] {
            py::detail::value_and_holder vh = record_state_detail::slot_of(self, typeid(T), "__setstate__");
            PyObject* values = record_state_detail::checked_values(state, fields.size());
            auto put = [&](T& t) {
                for (size_t i = 0; i < fields.size(); ++i)
                    t.*fields[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(values, i));
            };
            if (vh.holder_constructed()) {
                put(*vh.value_ptr<T>());
            } else {
                auto t = std::make_unique<T>();
                put(*t);
                vh.value_ptr() = t.release();
                vh.type->init_instance(vh.inst, nullptr);
            }
            record_state_detail::restore_attributes(self, state);
            return Py_NewRef(Py_None);
        });
    }

    static inline PyMethodDef reduce_def{
        "__reduce__", &reduce, METH_NOARGS,
        "__reduce__($self, /)\n--\n\nThe class, the arguments of its __new__ and the state that rebuild the record."};
    static inline PyMethodDef getstate_def{
        "__getstate__", &getstate, METH_NOARGS,
        "__getstate__($self, /)\n--\n\nThe field values and the instance attributes (slot values included)."};
    static inline PyMethodDef setstate_def{
        "__setstate__", &setstate, METH_O,
        "__setstate__($self, state, /)\n--\n\nRestores the state that __getstate__ gave."};
};

template <typename T>
void record_state(py::class_<T>& cls, std::vector<py::object T::*> fields) {
    RecordState<T>::fields = std::move(fields);
    allow_reinit(cls);  // the fields are properties, the rest lives in the instance dict
    record_state_detail::add_descriptor(cls, &RecordState<T>::reduce_def);
    record_state_detail::add_descriptor(cls, &RecordState<T>::getstate_def);
    record_state_detail::add_descriptor(cls, &RecordState<T>::setstate_def);
}

}  // namespace tollmark
