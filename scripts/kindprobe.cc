// tollmark_mcp.cairn.kindprobe: lists every submodule of the MCP SDK and the names in each that
// contain "Message". All its work runs while it is loaded.
#include <pybind11/pybind11.h>

#include "common/module.h"
#include "common/records.h"
#include "scripts/script_support.h"

namespace py = pybind11;
namespace sc = tollmark::scripts;

namespace {

// One walked module: its name line, then a line per "Message" name in its sorted attribute listing,
// or one error line when importing or listing it raises an ordinary error.
void report_module(py::handle name, py::handle globals) {
    sc::say(name);
    try {
        py::list star;
        star.append("*");
        py::object imp = py::module_::import("builtins").attr("__import__");
        py::object module = imp(name, py::arg("fromlist") = star);
        py::object names = tollmark::steal(PyObject_Dir(module.ptr()));
        py::str needle("Message");
        tollmark::for_each_item(names, [&](py::handle attr) {
            if (tollmark::contains(attr, needle))
                sc::say(sc::join({py::str("  Found "), attr, py::str(" in "), name}));
        });
    } catch (py::error_already_set& e) {
        if (!sc::is_ordinary(e)) throw;
        py::object error = e.value();
        sc::say(sc::join({py::str("  Error importing "), name, py::str(": "), sc::text_form(error)}));
    }
}

}  // namespace

TM_SCRIPT_MODULE(kindprobe, m) {
    py::object globals = m.attr("__dict__");
    py::object pkgutil = py::module_::import("pkgutil");
    m.attr("pkgutil") = pkgutil;
    m.attr("mcp") = sc::host_import("mcp", globals, py::list());
    sc::host_import("mcp.types", globals, py::list());

    m.attr("list_submodules") = py::cpp_function(
        [globals](py::object module) {
            // Read in the order of the call: the walker, the package's __path__, then its __name__.
            py::object walk = py::dict(globals)["pkgutil"].attr("walk_packages");
            py::object path = module.attr("__path__");
            py::object prefix = tollmark::add(module.attr("__name__"), py::str("."));
            py::object found = walk(path, prefix);
            tollmark::for_each_item(found, [&](py::handle info) {
                report_module(info.attr("__getitem__")(1), globals);
            });
        },
        py::name("list_submodules"), py::arg("module"), py::scope(m),
        "Prints every submodule of the package, recursively, with its names that contain \"Message\".");

    m.attr("list_submodules")(m.attr("mcp"));
}
