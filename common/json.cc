#include "json.h"

namespace tollmark {

// Host-backed codec: exact by construction. The native codec replaces these bodies.
std::string json_dumps(py::handle obj, const JsonWriteOptions& opts) {
    py::module_ json = py::module_::import("json");
    py::dict kw;
    if (opts.indent >= 0) kw["indent"] = opts.indent;
    if (opts.sort_keys) kw["sort_keys"] = true;
    if (opts.default_str) kw["default"] = py::module_::import("builtins").attr("str");
    py::str s = json.attr("dumps")(obj, **kw);
    return std::string(s);
}

py::object json_loads(std::string_view text) {
    py::module_ json = py::module_::import("json");
    return json.attr("loads")(py::str(text.data(), text.size()));
}

}  // namespace tollmark
