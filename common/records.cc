/*
 * Helpers over host objects that turn each failed C API call into py::error_already_set, plus the
 * pickling support of record classes. reduce asks new_arguments for __new__'s arguments, picks
 * copyreg.__newobj__ or __newobj_ex__ and calls __getstate__. state_of packs field values with the
 * instance dict and set slots into (values, attributes). checked_values and restore_attributes
 * check and apply that same shape on the way back. Host functions come through host_attr and
 * host_module, from the modules import_record_modules names.
 */
#include "common/records.h"

#include "common/hostmods.h"
#include "common/paths.h"
#include "common/pycompat.h"

namespace tollmark {

// Takes ownership of a new reference; a null one means the call that made it failed with the error
// set, which is raised here.
py::object steal(PyObject* obj) {
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

// An exact dict is read directly, so a missing key gives `dflt` without a call; any other mapping
// goes through its own get(key, dflt). Either way an error of the look-up, such as an unhashable
// key, propagates.
py::object rec_get(py::handle rec, PyObject* key, py::handle dflt) {
    if (PyDict_CheckExact(rec.ptr())) {
        PyObject* v = PyDict_GetItemWithError(rec.ptr(), key);
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    py::object get = steal(PyObject_GetAttrString(rec.ptr(), "get"));
    return steal(PyObject_CallFunctionObjArgs(get.ptr(), key, dflt.ptr(), nullptr));
}

// Goes through the container's own item assignment, so a dict subclass's __setitem__ runs.
void rec_set(py::handle rec, PyObject* key, py::handle value) {
    if (PyObject_SetItem(rec.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

void set_add(py::handle set, py::handle item) {
    if (PySet_Add(set.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

// Uses __contains__ when the type has one, otherwise iteration, so `item` may be found by identity
// or by ==.
bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Unlike greater, an object counts as equal to itself here even when its __eq__ says otherwise,
// such as a float NaN.
bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool greater(py::handle a, py::handle b) {
    // RichCompareBool would take identity as equality; `>` never does.
    py::object r = steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT));
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// A negative length from the host always means an error is set, so it raises rather than answering
// it.
Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// Calls the object's own lower(), so anything with such a method is accepted, not only str.
py::object lower(py::handle text) {
    return steal(PyObject_CallMethodNoArgs(text.ptr(), TM_KEY("lower")));
}

// builtins.round is looked up once, on the first call, and the held object is kept for the rest of
// the process.
py::object round_to(py::handle x, int ndigits) {
    static py::object* round = new py::object(host_attr("builtins", "round"));
    return (*round)(x, ndigits);
}

py::list as_list(py::handle seq) {
    if (PyList_CheckExact(seq.ptr())) return py::reinterpret_borrow<py::list>(seq);
    py::object held = py::reinterpret_borrow<py::object>(seq);  // PySequence_List allocates first
    return py::reinterpret_steal<py::list>(steal(PySequence_List(held.ptr())).release());
}

// The cached UTF-8 form fails for a str holding lone surrogates. That error is cleared, and the
// text is encoded again with surrogatepass, which writes each surrogate as its own three-byte
// sequence instead of failing.
std::string utf8_of(py::handle text) {
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (u) return std::string(u, static_cast<size_t>(n));
    PyErr_Clear();
    py::object b = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// Decodes with surrogatepass, so text made by utf8_of round-trips to the same str, lone surrogates
// included.
py::str text_of(std::string_view utf8) {
    return py::reinterpret_steal<py::str>(
        steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass")).release());
}

// Only an exact str takes the native normpath over its UTF-8 form; bytes and str subclasses go to
// posixpath.normpath. An already normal path answers the very object passed in, with no new str
// made.
py::object norm_path(py::handle p) {
    if (PyUnicode_CheckExact(p.ptr())) {
        std::string in = utf8_of(p);
        std::string out = normpath(in);
        if (out == in) return py::reinterpret_borrow<py::object>(p);
        return text_of(out);
    }
    static py::object* host = new py::object(host_attr("posixpath", "normpath"));
    return (*host)(p);
}

// An exact str gets a new str from the native basename; anything else answers what
// posixpath.basename gives.
py::object base_name(py::handle p) {
    if (PyUnicode_CheckExact(p.ptr())) return text_of(basename(utf8_of(p)));
    static py::object* host = new py::object(host_attr("posixpath", "basename"));
    return (*host)(p);
}

// Sorts the positions 0..n-1 by keys[position], largest first; sorted stays stable with reverse,
// so equal keys keep their order. Example: keys [2, 5, 2] give [1, 0, 2].
py::list order_desc(const py::list& keys) {
    static py::object* sorted = new py::object(host_attr("builtins", "sorted"));
    py::object positions = steal(PyObject_CallFunction(
        reinterpret_cast<PyObject*>(&PyRange_Type), "n", PyList_GET_SIZE(keys.ptr())));
    py::dict kw;
    kw["key"] = keys.attr("__getitem__");
    kw["reverse"] = true;
    return (*sorted)(positions, **kw);
}

void import_record_modules() { import_host_modules({"builtins", "posixpath", "copyreg"}); }

// Must be called from within a catch block: the bare throw rethrows the exception being handled.
// An Exception is swallowed by returning; KeyboardInterrupt and SystemExit propagate.
void swallow_ordinary(py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
}

namespace record_state_detail {

// Accepts instances of the bound class of `info` and of its subclasses; anything else raises the
// host's own descriptor TypeError text naming `method`.
py::detail::value_and_holder slot_of(PyObject* self, const std::type_info& info, const char* method) {
    py::detail::type_info* bound = py::detail::get_type_info(info);
    if (!bound || !PyObject_TypeCheck(self, bound->type)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%.200s' object", method,
                     bound ? bound->type->tp_name : "?", Py_TYPE(self)->tp_name);
        throw py::error_already_set();
    }
    return reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(bound, true);
}

namespace {

// The format's single %s receives the type name of `culprit`.
[[noreturn]] void raise(PyObject* kind, const char* format, PyObject* culprit) {
    PyErr_Format(kind, format, Py_TYPE(culprit)->tp_name);
    throw py::error_already_set();
}

// The special method `name` of `self`'s class, bound to `self` and called without arguments, as
// the host calls __getnewargs__ (looked up on the class only); null when the class has none.
py::object call_special(PyObject* self, PyObject* name) {
    // A function found on the class is bound through its tp_descr_get, so staticmethod and
    // classmethod behave as attribute access would. An error raised by the call propagates.
    PyObject* found = pycompat::type_lookup(Py_TYPE(self), name);
    if (!found) return py::object();
    py::object method = py::reinterpret_borrow<py::object>(found);
    if (descrgetfunc get = Py_TYPE(found)->tp_descr_get)
        method = steal(get(found, self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
    return steal(PyObject_CallNoArgs(method.ptr()));
}

// The arguments of __new__ that `self` asks for, with the host's checks and texts
// (_PyObject_GetNewArguments): both null when its class defines neither method; kwargs null
// from __getnewargs__.
void new_arguments(PyObject* self, py::object& args, py::object& kwargs) {
    // __getnewargs_ex__ is tried first and wins even when __getnewargs__ exists too; its result
    // must be (tuple, dict), checked in the host's order with the host's texts.
    if (py::object got = call_special(self, TM_KEY("__getnewargs_ex__"))) {
        if (!PyTuple_Check(got.ptr()))
            raise(PyExc_TypeError, "__getnewargs_ex__ should return a tuple, not '%.200s'", got.ptr());
        if (PyTuple_GET_SIZE(got.ptr()) != 2) {
            PyErr_Format(PyExc_ValueError, "__getnewargs_ex__ should return a tuple of length 2, not %zd",
                         PyTuple_GET_SIZE(got.ptr()));
            throw py::error_already_set();
        }
        args = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(got.ptr(), 0));
        kwargs = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(got.ptr(), 1));
        if (!PyTuple_Check(args.ptr()))
            raise(PyExc_TypeError,
                  "first item of the tuple returned by __getnewargs_ex__ must be a tuple, not '%.200s'", args.ptr());
        if (!PyDict_Check(kwargs.ptr()))
            raise(PyExc_TypeError,
                  "second item of the tuple returned by __getnewargs_ex__ must be a dict, not '%.200s'", kwargs.ptr());
        return;
    }
    // Reached only when the class has no __getnewargs_ex__; kwargs stays null here.
    if (py::object got = call_special(self, TM_KEY("__getnewargs__"))) {
        if (!PyTuple_Check(got.ptr()))
            raise(PyExc_TypeError, "__getnewargs__ should return a tuple, not '%.200s'", got.ptr());
        args = std::move(got);
    }
}

// The slot names of `cls` as the host reads them (_PyType_GetSlotNames): its own __slotnames__,
// else what copyreg._slotnames gives (which caches it there). A new reference: a list, or None.
py::object slot_names(PyTypeObject* cls) {
    // Only the class's own dict is read, so a __slotnames__ inherited from a base is not taken as
    // this class's.
    PyObject* cached = PyDict_GetItemWithError(cls->tp_dict, TM_KEY("__slotnames__"));
    if (cached) {
        if (cached != Py_None && !PyList_Check(cached)) {
            PyErr_Format(PyExc_TypeError, "%.200s.__slotnames__ should be a list or None, not %.200s", cls->tp_name,
                         Py_TYPE(cached)->tp_name);
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(cached);
    }
    // A null from the look-up is a missing key unless an error is set, such as one from a key's
    // comparison.
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object copyreg = host_module("copyreg");
    py::object names =
        steal(PyObject_CallMethodOneArg(copyreg.ptr(), TM_KEY("_slotnames"), reinterpret_cast<PyObject*>(cls)));
    if (!names.is_none() && !PyList_Check(names.ptr())) {
        PyErr_SetString(PyExc_TypeError, "copyreg._slotnames didn't return a list or None");
        throw py::error_already_set();
    }
    return names;
}

// {name: value} of the slots of `self` that are set (null when none is), as the host's
// object.__getstate__ collects them.
py::object slot_values(PyObject* self) {
    // None or an empty list means no slots, and the caller then leaves the slot part out of the
    // state.
    py::object names = slot_names(Py_TYPE(self));
    if (names.is_none() || PyList_GET_SIZE(names.ptr()) == 0) return py::object();
    Py_ssize_t count = PyList_GET_SIZE(names.ptr());
    py::dict slots;
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object name = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(names.ptr(), i));
        PyObject* found = nullptr;
        // Raises only on errors other than AttributeError; an unset slot gives found null.
        if (pycompat::get_optional_attr(self, name.ptr(), &found) < 0) throw py::error_already_set();
        if (found) {  // an unset slot is left out
            py::object value = py::reinterpret_steal<py::object>(found);
            if (PyDict_SetItem(slots.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
        // The list is the class's own, so the attribute look-ups may change it (the host's text).
        if (PyList_GET_SIZE(names.ptr()) != count) {
            PyErr_SetString(PyExc_RuntimeError, "__slotsname__ changed size during iteration");
            throw py::error_already_set();
        }
    }
    // Slots that exist but are all unset also count as none.
    if (PyDict_GET_SIZE(slots.ptr()) == 0) return py::object();
    return slots;
}

bool is_dict_or_none(PyObject* obj) { return obj == Py_None || PyDict_Check(obj); }

// A slot dict of a state: None or a dict whose keys are texts (attribute names).
bool is_slot_state(PyObject* obj) {
    if (obj == Py_None) return true;
    if (!PyDict_Check(obj)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &pos, &key, &value))
        if (!PyUnicode_Check(key)) return false;
    return true;
}

// Whether `self.__getstate__` is anything but the host's own object.__getstate__ bound to `self`
// (the host's test before it asks the default state to stand for the whole object).
bool own_getstate(PyObject* self) {
    // The C function behind object.__getstate__ is fetched once; a bound method is the default
    // only when it wraps that function with `self` as its own self.
    static PyCFunction host_default = [] {
        py::object d = steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__getstate__"));
        return reinterpret_cast<PyMethodDescrObject*>(d.ptr())->d_method->ml_meth;
    }();
    // An ordinary attribute look-up, so an instance attribute named __getstate__ also counts as
    // the object's own.
    py::object bound = steal(PyObject_GetAttr(self, TM_KEY("__getstate__")));
    return !(PyCFunction_Check(bound.ptr()) && PyCFunction_GET_SELF(bound.ptr()) == self &&
             PyCFunction_GET_FUNCTION(bound.ptr()) == host_default);
}

}  // namespace

// Answers (callable, args, state) for pickling. With `state_required`, an object that gives no
// __new__ arguments and keeps the default __getstate__ cannot be pickled, and TypeError is raised
// before anything is built.
py::tuple reduce(PyObject* self, bool state_required) {
    py::object args, kwargs;
    new_arguments(self, args, kwargs);
    if (state_required && !args && !own_getstate(self)) {
        PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
        throw py::error_already_set();
    }
    py::object copyreg = host_module("copyreg");
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    py::object call, call_args;
    // With no keyword arguments the call is __newobj__(cls, *args): for args (1, 2) call_args is
    // (cls, 1, 2), and with no args at all it is (cls,).
    if (!kwargs || PyDict_GET_SIZE(kwargs.ptr()) == 0) {
        call = steal(PyObject_GetAttr(copyreg.ptr(), TM_KEY("__newobj__")));
        Py_ssize_t n = args ? PyTuple_GET_SIZE(args.ptr()) : 0;
        call_args = steal(PyTuple_New(n + 1));
        PyTuple_SET_ITEM(call_args.ptr(), 0, Py_NewRef(cls));
        for (Py_ssize_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(call_args.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args.ptr(), i)));
    } else {
        // Reached only from __getnewargs_ex__ with a non-empty dict, so args is a checked tuple
        // here.
        call = steal(PyObject_GetAttr(copyreg.ptr(), TM_KEY("__newobj_ex__")));
        call_args = py::make_tuple(py::handle(cls), args, kwargs);
    }
    // Called as a method of `self`, so an overriding __getstate__ supplies the state.
    py::object state = steal(PyObject_CallMethodNoArgs(self, TM_KEY("__getstate__")));
    return py::make_tuple(std::move(call), std::move(call_args), std::move(state));
}

// Answers (values, attributes): attributes is the instance dict, None when it is empty, or the
// pair (dict or None, slots) when some slot is set.
py::tuple state_of(PyObject* self, py::tuple values) {
    // PyObject_GenericGetDict makes the instance dict when it was not made yet, so no null dict
    // reaches the check below.
    py::object attributes = steal(PyObject_GenericGetDict(self, nullptr));
    if (PyDict_Check(attributes.ptr()) && PyDict_GET_SIZE(attributes.ptr()) == 0) attributes = py::none();
    if (py::object slots = slot_values(self)) attributes = py::make_tuple(std::move(attributes), std::move(slots));
    return py::make_tuple(std::move(values), std::move(attributes));
}

// Accepts exactly the shapes state_of gives, with `n` field values, and answers the values tuple
// borrowed from `state`. Example: with n 3, ((a, b, c), None) passes and ((a, b), None) raises
// TypeError.
PyObject* checked_values(PyObject* state, size_t n) {
    if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) == 2) {
        PyObject* values = PyTuple_GET_ITEM(state, 0);
        PyObject* attributes = PyTuple_GET_ITEM(state, 1);
        bool attributes_ok = is_dict_or_none(attributes) ||
                             (PyTuple_Check(attributes) && PyTuple_GET_SIZE(attributes) == 2 &&
                              is_dict_or_none(PyTuple_GET_ITEM(attributes, 0)) &&
                              is_slot_state(PyTuple_GET_ITEM(attributes, 1)));
        if (PyTuple_Check(values) && static_cast<size_t>(PyTuple_GET_SIZE(values)) == n && attributes_ok) return values;
    }
    PyErr_Format(PyExc_TypeError,
                 "__setstate__() takes the state __getstate__() gives: (%zu field values, dict or None, or the pair "
                 "(dict or None, slot values))",
                 n);
    throw py::error_already_set();
}

// Expects a state that checked_values has accepted, so the tuple items are read without checks.
void restore_attributes(PyObject* self, PyObject* state) {
    PyObject* attributes = PyTuple_GET_ITEM(state, 1);
    PyObject* slots = Py_None;
    if (PyTuple_Check(attributes)) {
        slots = PyTuple_GET_ITEM(attributes, 1);
        attributes = PyTuple_GET_ITEM(attributes, 0);
    }
    // The saved dict is merged into the instance dict rather than replacing it, so keys already
    // present and not saved are kept.
    if (attributes != Py_None) {
        py::object dict = steal(PyObject_GenericGetDict(self, nullptr));
        if (PyDict_Update(dict.ptr(), attributes) < 0) throw py::error_already_set();
    }
    if (slots == Py_None) return;
    // The state is kept alive by the caller; a setattr may run code that changes the dict.
    py::object items = steal(PyDict_Items(slots));
    for (py::handle item : items)
        if (PyObject_SetAttr(self, PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1)) < 0)
            throw py::error_already_set();
}

// Sets the descriptor through the class's own setattr, which also makes the host drop its cached
// look-ups for the class.
void add_descriptor(py::handle cls, PyMethodDef* def) {
    py::object descr = steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    if (PyObject_SetAttrString(cls.ptr(), def->ml_name, descr.ptr()) < 0) throw py::error_already_set();
}

}  // namespace record_state_detail

}  // namespace tollmark
