#include "common/records.h"

#include "common/hostmods.h"
#include "common/paths.h"

namespace tollmark {

py::object steal(PyObject* obj) {
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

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

void rec_set(py::handle rec, PyObject* key, py::handle value) {
    if (PyObject_SetItem(rec.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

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

Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::object lower(py::handle text) {
    static PyObject* name = PyUnicode_InternFromString("lower");
    return steal(PyObject_CallMethodNoArgs(text.ptr(), name));
}

py::object round_to(py::handle x, int ndigits) {
    static py::object* round = new py::object(host_attr("builtins", "round"));
    return (*round)(x, ndigits);
}

py::list as_list(py::handle seq) {
    if (PyList_CheckExact(seq.ptr())) return py::reinterpret_borrow<py::list>(seq);
    return py::reinterpret_steal<py::list>(steal(PySequence_List(seq.ptr())).release());
}

std::string utf8_of(py::handle text) {
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (u) return std::string(u, static_cast<size_t>(n));
    PyErr_Clear();
    py::object b = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

py::str text_of(std::string_view utf8) {
    return py::reinterpret_steal<py::str>(
        steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass")).release());
}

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

py::object base_name(py::handle p) {
    if (PyUnicode_CheckExact(p.ptr())) return text_of(basename(utf8_of(p)));
    static py::object* host = new py::object(host_attr("posixpath", "basename"));
    return (*host)(p);
}

py::list order_desc(const py::list& keys) {
    static py::object* sorted = new py::object(host_attr("builtins", "sorted"));
    py::object positions = steal(PyObject_CallFunction(
        reinterpret_cast<PyObject*>(&PyRange_Type), "n", PyList_GET_SIZE(keys.ptr())));
    py::dict kw;
    kw["key"] = keys.attr("__getitem__");
    kw["reverse"] = true;
    return (*sorted)(positions, **kw);
}

void swallow_ordinary(py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
}

namespace record_state_detail {

py::detail::value_and_holder slot_of(PyObject* self, const std::type_info& info, const char* method) {
    py::detail::type_info* bound = py::detail::get_type_info(info);
    if (!bound || !PyObject_TypeCheck(self, bound->type)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%.200s' object", method,
                     bound ? bound->type->tp_name : "?", Py_TYPE(self)->tp_name);
        throw py::error_already_set();
    }
    return reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(bound, true);
}

py::tuple reduce(py::handle self) {
    static py::object* newobj = new py::object(host_attr("copyreg", "__newobj__"));
    py::object state = steal(PyObject_CallMethodNoArgs(self.ptr(), TM_KEY("__getstate__")));
    return py::make_tuple(*newobj, py::make_tuple(py::type::of(self)), state);
}

py::tuple state_of(py::handle self, py::tuple values) {
    py::object attributes = steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (PyDict_Check(attributes.ptr()) && PyDict_GET_SIZE(attributes.ptr()) == 0) attributes = py::none();
    return py::make_tuple(std::move(values), std::move(attributes));
}

PyObject* checked_values(PyObject* state, size_t n) {
    if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) == 2) {
        PyObject* values = PyTuple_GET_ITEM(state, 0);
        PyObject* attributes = PyTuple_GET_ITEM(state, 1);
        if (PyTuple_Check(values) && static_cast<size_t>(PyTuple_GET_SIZE(values)) == n &&
            (attributes == Py_None || PyDict_Check(attributes)))
            return values;
    }
    PyErr_Format(PyExc_TypeError, "__setstate__() takes the state __getstate__() gives: (%zu field values, dict or None)",
                 n);
    throw py::error_already_set();
}

void restore_attributes(PyObject* self, PyObject* state) {
    PyObject* attributes = PyTuple_GET_ITEM(state, 1);
    if (attributes == Py_None) return;
    py::object dict = steal(PyObject_GenericGetDict(self, nullptr));
    if (PyDict_Update(dict.ptr(), attributes) < 0) throw py::error_already_set();
}

void add_descriptor(py::handle cls, PyMethodDef* def) {
    py::object descr = steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    if (PyObject_SetAttrString(cls.ptr(), def->ml_name, descr.ptr()) < 0) throw py::error_already_set();
}

}  // namespace record_state_detail

}  // namespace tollmark
