#include "json.h"

#include "hostmods.h"
#include "json_reader.h"
#include "json_writer.h"

namespace tollmark {

std::string json_dumps(py::handle obj, const JsonWriteOptions& opts) { return json_write(obj, opts); }

py::str json_dumps_str(py::handle obj, const JsonWriteOptions& opts) { return json_write_text(obj, opts); }

py::object json_loads(std::string_view text) {
    if (py::object native = json_read_native(text)) return native;
    // Whatever the native reader does not take exactly is the host's to answer: its result, or
    // its json.JSONDecodeError with the host's message and position. Invalid UTF-8 raises
    // UnicodeDecodeError here, as reading the text as UTF-8 would.
    py::object s = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    if (!s) throw py::error_already_set();
    return host_attr("json", "loads")(s);
}

}  // namespace tollmark
