// Read-only look-ups over one agent's cached chunks: a file's imports, the files that import a
// module, and the chunks that define, tag or use a symbol. No source file is read.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::ctx {
namespace py = pybind11;

// Compiles the import pattern once (the host's `re`, Unicode classes, multi-line).
void init_import_pattern();

// ImportInfoRecords of the first context of the path, one per module (first occurrence wins).
py::list get_file_imports(py::handle self, py::handle agent_id, py::handle file_path);

// One ImporterRecord per context whose first matching chunk names the module and "import ".
py::list find_importers(py::handle self, py::handle agent_id, py::handle module_name);

// {"symbol", "total_references", "files_matched", "references"}; reads self._global_index as it
// is at the time of the call.
py::dict find_symbol_references(py::handle self, py::handle agent_id, py::handle symbol);

}  // namespace tollmark::ctx
