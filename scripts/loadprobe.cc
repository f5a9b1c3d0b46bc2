// tollmark_mcp.cairn.loadprobe: checks that the MCP SDK's server class, its context class and two
// of its message types can be imported. All its work runs while it is loaded; each name imported
// before a failure stays an attribute of the module.
#include <pybind11/pybind11.h>

#include "common/module.h"
#include "scripts/script_support.h"

namespace py = pybind11;
namespace sc = tollmark::scripts;

namespace {

struct FromImport {
    const char* module;
    std::initializer_list<const char*> names;
};

const FromImport kImports[] = {
    {"mcp.server.fastmcp", {"FastMCP", "Context"}},
    {"mcp.types", {"UserMessage", "SystemMessage"}},
};

}  // namespace

TM_SCRIPT_MODULE(loadprobe, m) {
    py::object globals = m.attr("__dict__");
    try {
        for (const FromImport& imp : kImports) {
            py::list fromlist;
            for (const char* n : imp.names) fromlist.append(n);
            py::object module = sc::host_import(imp.module, globals, fromlist);
            for (const char* n : imp.names) m.attr(n) = sc::import_name(module, n);
        }
        sc::say("Imports successful");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        py::object error = e.value();
        sc::say(sc::join({py::str("Import failed: "), sc::text_form(error)}));
    }
}
