/*
 * Keeps the facade module's globals and resolves names from the sibling chunking_engine module at
 * call time. chunking_name imports that sibling relative to the module's own __name__ on every
 * call. It turns a missing attribute into the ImportError message that a from-import would give.
 */
#include "coding/facade/globals.h"

#include <string>

#include "common/attrs.h"
#include "common/moduleglobals.h"
#include "common/pyio.h"

namespace tollmark::facade {

namespace {
ModuleGlobals globals;
}

void set_module(py::handle module) { globals.bind(module); }

py::object module_global(const char* name) { return globals.get(name); }

py::object chunking_name(const char* name) {
    std::string own = py::str(globals.get("__name__"));
    py::module_ engine = import_sibling(own, "chunking_engine");
    PyObject* v = PyObject_GetAttrString(engine.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    // Only an AttributeError is rewritten; any other error raised by the lookup propagates
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    std::string mod = py::str(engine.attr("__name__"));
    py::object file = optional_attr(engine, "__file__");
    // A missing or None __file__ is reported as "unknown location".
    std::string where = !file || file.is_none() ? "unknown location" : std::string(py::str(file));
    std::string msg = "cannot import name '" + std::string(name) + "' from '" + mod + "' (" + where + ")";
    PyErr_SetString(PyExc_ImportError, msg.c_str());
    throw py::error_already_set();
}

}  // namespace tollmark::facade
