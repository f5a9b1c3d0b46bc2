#include "module.h"

#include <string>

#include "folderlock.h"
#include "textsig.h"

namespace tollmark {

namespace {

// Creation slot of the definition a sub-interpreter gets: fails the import, naming the module as
// it was imported. Plain host calls only; nothing here touches pybind11.
PyObject* refuse_in_subinterpreter(PyObject* spec, PyModuleDef*) {
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* path = PyObject_GetAttrString(spec, "origin");
    if (!path) PyErr_Clear();
    PyObject* msg = PyUnicode_FromFormat(
        "%S cannot be imported in a sub-interpreter: its classes and process-wide state belong to "
        "the main interpreter; import it there",
        name);
    if (msg) PyErr_SetImportError(msg, name, path && PyUnicode_Check(path) ? path : Py_None);
    Py_XDECREF(msg);
    Py_XDECREF(path);
    Py_DECREF(name);
    return nullptr;
}

PyModuleDef_Slot refusal_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&refuse_in_subinterpreter)},
#ifdef Py_mod_multiple_interpreters
    // Lets an isolated interpreter reach the creation slot, so it gets the same message as a
    // legacy one rather than the host's generic refusal: all this definition does is refuse.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef refusal_def{PyModuleDef_HEAD_INIT, "tollmark_mcp (refused in a sub-interpreter)", nullptr, 0,
                        nullptr, refusal_slots, nullptr, nullptr, nullptr};

}  // namespace

ModuleSlots module_slots(int (*exec)(PyObject*)) {
    return py::detail::init_slots(exec, py::multiple_interpreters::not_supported());
}

PyObject* module_entry(PyModuleDef* def) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return PyModuleDef_Init(&refusal_def);
    try {
        py::detail::ensure_internals();
        return PyModuleDef_Init(def);
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return nullptr;
}

void run_module_exec(PyObject* pm, void (*define)(py::module_&), ModuleOnce& once) {
    py::detail::ensure_internals();
    attach_folder_locks();
    auto m = py::reinterpret_borrow<py::module_>(pm);
    if (once.first == nullptr || once.run_every_load) {
        py::options opts;
        opts.disable_function_signatures();
        opts.disable_enum_members_docstring();
        define(m);
        add_text_signatures(m);
        if (once.first == nullptr) {
            Py_INCREF(pm);  // kept for the life of the process, like the shared object itself
            once.first = pm;
        }
        return;
    }
    // A second name for the same shared object: take over the first module's definitions. The
    // walk goes over a snapshot of the items, each owned: storing into the new dictionary may drop
    // an old value there and run host code that changes the first module's dictionary.
    static const char* own[] = {"__name__", "__file__", "__spec__", "__loader__", "__package__",
                                "__path__", "__cached__", "__builtins__"};
    py::dict src = py::reinterpret_borrow<py::module_>(once.first).attr("__dict__");
    py::dict dst = m.attr("__dict__");
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(src.ptr()));
    if (!items) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(PyList_GET_ITEM(items.ptr(), i));
        py::object key = item[0];
        bool skip = false;
        for (const char* k : own) skip = skip || key.equal(py::str(k));
        if (!skip) dst[key] = item[1];
    }
}

py::object import_from(py::handle module, const char* name) {
    PyObject* v = PyObject_GetAttrString(module.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object pkgname = py::reinterpret_steal<py::object>(PyObject_GetAttrString(module.ptr(), "__name__"));
    if (!pkgname || !PyUnicode_Check(pkgname.ptr())) {
        PyErr_Clear();
        pkgname = py::str("<unknown module name>");
    } else {
        std::string full = std::string(py::str(pkgname)) + "." + name;
        PyObject* sub = PyImport_GetModule(py::str(full).ptr());
        if (sub) return py::reinterpret_steal<py::object>(sub);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object path = py::reinterpret_steal<py::object>(PyModule_Check(module.ptr())
                                                            ? PyModule_GetFilenameObject(module.ptr())
                                                            : nullptr);
    if (!path) PyErr_Clear();
    py::str msg = (path && PyUnicode_Check(path.ptr()))
                      ? py::str("cannot import name {!r} from {!r} ({})").format(name, pkgname, path)
                      : py::str("cannot import name {!r} from {!r} (unknown location)").format(name, pkgname);
    PyErr_SetImportError(msg.ptr(), pkgname.ptr(), path ? path.ptr() : Py_None);
    throw py::error_already_set();
}

}  // namespace tollmark
