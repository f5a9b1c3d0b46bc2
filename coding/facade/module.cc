// tollmark_mcp.cairn_coding.ctxfacade: the agent-facing operations of the coding-context service.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "coding/facade/analysis.h"
#include "coding/facade/core.h"
#include "coding/facade/globals.h"
#include "coding/facade/operations.h"
#include "common/hostmods.h"
#include "common/module.h"
#include "common/storeread.h"
#include "common/nativeclass.h"
#include "common/pyio.h"
#include "common/records.h"

namespace py = pybind11;
namespace fc = tollmark::facade;

namespace {

using H = py::object;

// The class docstring lists the navigation and CRUD entry points; each binding below also carries
// its own docstring.
const char* const kClassDoc =
    "High-level API for coding context storage.\n"
    "\n"
    "VFS Navigation Tools (for MCP):\n"
    "  1. list_directory(path) \u2014 browse indexed files\n"
    "  2. search_codebase(query) \u2014 hybrid semantic+keyword search\n"
    "  3. get_token_savings() \u2014 savings report\n"
    "\n"
    "CRUD Operations:\n"
    "  4. index_file(file_path) \u2014 index/create\n"
    "  5. reindex_file(file_path) \u2014 re-index/update\n"
    "  6. remove_index(file_path) \u2014 delete\n"
    "  7. list_indexed_files() \u2014 list all";

// Kept as a macro so the compiler can concatenate it onto the string literals of the ingest
// docstrings, as in "Alias: create_mem.\n\n" CHUNKS_FALLBACK_DOC.
#define CHUNKS_FALLBACK_DOC "If chunks are not provided, falls back to local AST parsing."

}  // namespace

// Runs once per load, in this order: record and host modules, collaborator classes, the store
// class, the module binding, and finally the class and its methods.
TM_MODULE(ctxfacade, m) {
    tollmark::import_record_modules();  // what common/records.h uses when it runs
    // The other host modules that the operations use, imported now (common/hostmods.h).
    tollmark::import_host_modules({"hashlib", "re"});
    // The collaborators, imported as `from .<sibling> import <name>` in this order; a failure fails
    // the load with the error those imports raise.
    std::string own = py::str(m.attr("__name__"));
    // A failing import stops the load at that pair, so the names listed after it are never set on
    // the module.
    static const std::pair<const char*, const char*> kSiblings[] = {
        {"ctxcache", "CodingContextStore"}, {"ctxvault", "CtxVault"},
        {"coding_memory_builder", "CodingMemoryBuilder"}, {"ctxseeker", "CtxSeeker"},
        {"coding_foldermap", "CodingFolderMap"}};
    for (const auto& [sibling, name] : kSiblings)
        m.attr(name) = tollmark::import_from(tollmark::import_sibling(own, sibling), name);
    tollmark::remember_store_class(m.attr("CodingContextStore"));  // the analyses read its own list
    // Must precede any use of the facade, because module_global and chunking_name read through the
    // module bound here.
    fc::set_module(m);

    // py::dynamic_attr gives each instance a __dict__, which holds the collaborators that the
    // operations read as self.store, self.builder, self.foldermap and so on.
    fc::FacadeClass cls(m, "CtxFacade", kClassDoc, py::dynamic_attr());
    tollmark::allow_reinit(cls);  // its whole state is in the instance dict
    // The constructor works on the raw value_and_holder so that init_facade can set up the
    // instance's attributes before the C++ value exists; root_path defaults to "./.cairn_coding".
    cls.def("__init__", [](py::detail::value_and_holder& v_h, H root_path) {
           fc::init_facade(py::handle(reinterpret_cast<PyObject*>(v_h.inst)), root_path);
           // Allocated only after init_facade returns without raising.
           v_h.value_ptr() = new fc::FacadeCore();
       }, py::detail::is_new_style_constructor(), py::arg("root_path") = "./.cairn_coding")

        // Timing and reports
        .def("_record_perf", [](H self, H op, H elapsed_ms) { fc::record_perf(self, op, elapsed_ms); },
             "Record a performance measurement.", py::arg("op"), py::arg("elapsed_ms"))
        .def("performance_profile", &fc::performance_profile,
             "Get performance timing data for key operations (session-scoped).", py::arg("agent_id"))
        .def("get_token_savings", [](H self, H agent_id) {
            // The three reports differ only in the name of the store method handed to
            // store_report.
            return fc::store_report(self, "get_token_savings_report", agent_id);
        }, "Get the token savings report.", py::arg("agent_id"))
        .def("cache_stats", [](H self, H agent_id) {
            return fc::store_report(self, "get_detailed_cache_stats", agent_id);
        }, "Get comprehensive cache statistics with per-file freshness and recommendations.\n"
           "\n"
           "Enhanced replacement for get_token_savings.", py::arg("agent_id"))
        .def("usage_report", [](H self, H agent_id) {
            return fc::store_report(self, "get_usage_report", agent_id);
        }, "Get aggregate usage analytics: access counts, tokens, indexing stats.", py::arg("agent_id"))
        .def("_estimate_file_tokens", &fc::estimate_file_tokens, "Estimate tokens for a file on disk.",
             py::arg("file_path"))

        // Indexing, removal and listing
        .def("index_file", [](H self, H agent_id, H file_path, H chunks) {
            // index_file and reindex_file both forward to _ingest_file by attribute lookup, so
            // they behave the same apart from their names and docstrings.
            return fc::forward_ingest(self, "_ingest_file", agent_id, file_path, chunks);
        }, "Index a file (create Code Mem). Alias: create_mem.\n\n" CHUNKS_FALLBACK_DOC,
           py::arg("agent_id"), py::arg("file_path"), py::arg("chunks") = py::none())
        .def("reindex_file", [](H self, H agent_id, H file_path, H chunks) {
            return fc::forward_ingest(self, "_ingest_file", agent_id, file_path, chunks);
        }, "Re-index a file (update Code Mem). Alias: update_mem.\n\n" CHUNKS_FALLBACK_DOC,
           py::arg("agent_id"), py::arg("file_path"), py::arg("chunks") = py::none())
        .def("_ingest_file", &fc::ingest_file, "Shared logic for index_file and reindex_file.",
             py::arg("agent_id"), py::arg("file_path"), py::arg("chunks") = py::none())
        .def("remove_index", &fc::remove_index, "Remove a file's index. Alias: delete_mem.",
             py::arg("agent_id"), py::arg("file_path"))
        .def("list_indexed_files", &fc::list_indexed_files, "List all indexed files. Alias: list_mems.",
             py::arg("agent_id"), py::arg("limit") = 50, py::arg("offset") = 0)

        // Older names
        .def("create_mem", [](H self, H agent_id, H file_path, H chunks) {
            // The older names forward to the newer public names rather than to _ingest_file, so
            // overriding index_file also changes create_mem; the arguments are checked at every
            // hop.
            return fc::forward_ingest(self, "index_file", agent_id, file_path, chunks);
        }, "Backward-compatible alias for index_file.",
           py::arg("agent_id"), py::arg("file_path"), py::arg("chunks") = py::none())
        .def("get_mem", &fc::get_mem, "Backward-compatible alias for search_codebase.",
             py::arg("agent_id"), py::arg("query"), py::arg("top_k") = 5, py::arg("file_paths") = py::none())
        .def("update_mem", [](H self, H agent_id, H file_path, H chunks) {
            // Chains update_mem to reindex_file, then to _ingest_file, and finally to ingest_file.
            return fc::forward_ingest(self, "reindex_file", agent_id, file_path, chunks);
        }, "Backward-compatible alias for reindex_file.",
           py::arg("agent_id"), py::arg("file_path"), py::arg("chunks") = py::none())
        .def("delete_mem", &fc::delete_mem, "Backward-compatible alias for remove_index.",
             py::arg("agent_id"), py::arg("file_path"))
        .def("list_mems", &fc::list_mems, "Backward-compatible alias for list_indexed_files.",
             py::arg("agent_id"), py::arg("limit") = 50, py::arg("offset") = 0)

        // Search
        .def("search_codebase", &fc::search_codebase,
             "Search the indexed codebase with hybrid semantic + keyword search.\n\nAlias: get_mem.",
             py::arg("agent_id"), py::arg("query"), py::arg("top_k") = 5, py::arg("file_paths") = py::none(),
             py::arg("trace_calls") = false, py::arg("group_by") = py::none())

        // Invalidation and incremental re-index
        .def("invalidate_cache", &fc::invalidate_cache,
             "Explicitly invalidate cache entries. scope: 'file', 'stale', or 'all'.", py::arg("agent_id"),
             py::arg("file_path") = py::none(), py::arg("scope") = "file")
        .def("delta_update", &fc::delta_update,
             "Re-chunk a changed file and update only the chunks whose content changed.",
             py::arg("agent_id"), py::arg("file_path"));

    // The analysis methods are added last, onto the same class object.
    fc::bind_analysis(cls);
}
