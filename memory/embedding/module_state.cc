/*
 * Keeps the module's state in a function-local static. Reads module globals, interned names and
 * attributes, raising failures as the host's exceptions. Brackets a host lock's acquire() and
 * release() around a C++ scope.
 */
#include "module_state.h"

#include "common/hostnames.h"
#include "common/nogil.h"

namespace tollmark::embedding {

ModuleState& module_state() {
    static ModuleState state;
    return state;
}

py::object module_global(const char* name) {
    PyObject* d = module_state().dict;
    PyObject* v = d ? dict_item(d, name) : nullptr;  // borrowed
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

const Names& names() {
    // Set only after every InternedName exists; the Names object is never freed. The null check
    // relies on the GIL rather than on a guard of its own, so later calls get the same set.
    static Names* n = nullptr;  // made under the GIL, once every name exists
    if (!n) {
        static InternedName acquire{"acquire"}, release{"release"}, lock{"lock"}, cache{"_cache"},
            cache_embeddings{"cache_embeddings"}, call_api{"_call_api"};
        n = new Names{*acquire, *release, *lock, *cache, *cache_embeddings, *call_api};
    }
    return *n;
}

py::object get_attr(py::handle obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

std::string text_of(py::handle obj) {
    py::object bytes = py::str(obj).attr("encode")("utf-8", "backslashreplace");
    return bytes.cast<std::string>();
}

py::str lenient_text(std::string_view bytes) {
    PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

HostLockGuard::HostLockGuard(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) {
    PyObject* r = or_park([this] { return PyObject_CallMethodNoArgs(lock_.ptr(), names().acquire); });
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

HostLockGuard::~HostLockGuard() {
    // Keep a pending exception (the reason we unwind) across the release call.
    PyObject *type, *value, *tb;
    // Fetching clears the pending error so the release call starts clean. A failed release is
    // reported as unraisable and never replaces the error being unwound, which is restored
    // afterwards.
    PyErr_Fetch(&type, &value, &tb);
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), names().release);
    if (r) {
        Py_DECREF(r);
    } else {
        PyErr_WriteUnraisable(lock_.ptr());
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace tollmark::embedding
