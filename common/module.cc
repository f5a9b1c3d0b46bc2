#include "module.h"

#include <exception>
#include <string>

#include "folderlock.h"
#include "gcpause.h"
#include "holds.h"
#include "nativeclass.h"
#include "pyio.h"
#include "settlecalls.h"
#include "textsig.h"
#include "thread_parser.h"

namespace tollmark {

namespace {

bool in_main_interpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

// Fails the import of the module that `wanted` (the import's description of it) names, naming it as
// it was imported. Plain host calls only: nothing of pybind11 may run in a sub-interpreter.
void refuse_in_subinterpreter(PyObject* wanted) {
    PyObject* name = PyObject_GetAttrString(wanted, "name");
    if (!name) return;
    PyObject* path = PyObject_GetAttrString(wanted, "origin");
    if (!path) PyErr_Clear();
    PyObject* msg = PyUnicode_FromFormat(
        "%S cannot be imported in a sub-interpreter: its classes and process-wide state belong to "
        "the main interpreter; import it there",
        name);
    if (msg) PyErr_SetImportError(msg, name, path && PyUnicode_Check(path) ? path : Py_None);
    Py_XDECREF(msg);
    Py_XDECREF(path);
    Py_DECREF(name);
}

// The creation slot: the module object as pybind11 makes it, in the main interpreter only.
PyObject* create_module(PyObject* wanted, PyModuleDef* def) {
    if (!in_main_interpreter()) {
        refuse_in_subinterpreter(wanted);
        return nullptr;
    }
    try {
        return py::detail::cached_create_module(wanted, def);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return nullptr;
}

}  // namespace

ModuleSlots module_slots(int (*exec)(PyObject*)) {
    return {{
        {Py_mod_create, reinterpret_cast<void*>(&create_module)},
        {Py_mod_exec, reinterpret_cast<void*>(exec)},
#ifdef Py_mod_multiple_interpreters
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
        {0, nullptr},
#endif
        {0, nullptr},
    }};
}

PyObject* module_entry(PyModuleDef* def) {
    // Up to 3.12 the entry point runs in the importing interpreter, and pybind11's set-up there
    // would wait for the main interpreter's GIL state for ever; the creation slot refuses later.
    // From 3.13 on the host runs every entry point with the main interpreter active.
    if (in_main_interpreter()) {
        try {
            py::detail::ensure_internals();
        } catch (py::error_already_set& e) {
            py::raise_from(e, PyExc_ImportError, "initialization failed");
            return nullptr;
        } catch (const std::exception& e) {
            py::set_error(PyExc_ImportError, e.what());
            return nullptr;
        }
    }
    return PyModuleDef_Init(def);
}

// A C++ exception that reaches the host while the host's own error is set was thrown because a host
// call failed: pybind11 answers a failed container or text construction with std::runtime_error
// "Could not allocate list object!" over the MemoryError the host set. The host's error is the
// cause, and it is what the caller gets; the exception's own kind would replace it.
static void keep_the_hosts_error(std::exception_ptr thrown) {
    if (!thrown) return;
    if (!PyErr_Occurred()) std::rethrow_exception(thrown);
    try {
        std::rethrow_exception(thrown);
    } catch (py::error_already_set&) {
        throw;  // carries an error of its own
    } catch (const std::exception&) {
        return;  // the pending error stands
    }
}

void run_module_exec(PyObject* pm, void (*define)(py::module_&), ModuleOnce& once) {
    py::detail::ensure_internals();
    static bool translator_in = false;  // once per shared object, whatever the number of loads
    if (!translator_in) {
        py::register_local_exception_translator(&keep_the_hosts_error);
        translator_in = true;
    }
    attach_folder_locks();
    attach_holds();
    attach_gc_pauses();
    attach_thread_parsers();
    attach_streams();
    auto m = py::reinterpret_borrow<py::module_>(pm);
    if (once.first == nullptr || once.run_every_load) {
        py::options opts;
        opts.disable_function_signatures();
        opts.disable_enum_members_docstring();
        guard_common_base();  // before any class is made: each inherits it
        define(m);
        add_text_signatures(m);
        settle_every_call(m);  // before the class guard wraps constructors
        guard_native_classes(m);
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
