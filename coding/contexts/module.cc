// tollmark_mcp.cairn_coding.ctxcache: the coding context store.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "coding/contexts/agents.h"
#include "coding/contexts/filecontexts.h"
#include "coding/contexts/invalidation.h"
#include "coding/contexts/moduleglobals.h"
#include "coding/contexts/persist.h"
#include "coding/contexts/queries.h"
#include "coding/contexts/registry.h"
#include "coding/contexts/sessions.h"
#include "coding/contexts/stats.h"
#include "coding/contexts/storecore.h"
#include "common/args.h"
#include "common/hostmods.h"
#include "common/module.h"
#include "common/pyio.h"
#include "common/records.h"

namespace py = pybind11;
namespace ctx = tollmark::ctx;
using tollmark::arg_dict;
using tollmark::arg_list;
using tollmark::arg_str;
using ctx::StoreCore;

namespace {

using H = py::object;

}  // namespace

// Set-up runs in a fixed order. Record and host modules are imported, then the outline and
// chunking classes are placed on this module. The default threshold is set next, and only then do
// set_module_globals and init_import_pattern run, before CodingContextStore is bound.
TM_MODULE(ctxcache, m) {
    tollmark::import_record_modules();  // what common/records.h uses when it runs
    // The other host modules that the operations use, imported now (common/hostmods.h).
    tollmark::import_host_modules({"datetime", "json", "pathlib", "shutil", "threading"});
    // This module's own __name__ is passed to import_sibling to locate codeoutline and
    // chunking_engine beside it.
    std::string own = py::str(m.attr("__name__"));
    py::module_ outline = tollmark::import_sibling(own, "codeoutline");
    // These classes become attributes of this module; store_file_chunks builds outlines with the
    // module's ContextTreeBuilder.
    m.attr("ContextTreeBuilder") = tollmark::import_from(outline, "ContextTreeBuilder");
    m.attr("BSTIndex") = tollmark::import_from(outline, "BSTIndex");
    m.attr("ChunkingEngine") = tollmark::import_from(tollmark::import_sibling(own, "chunking_engine"), "ChunkingEngine");
    // Set before set_module_globals and before any store exists, because init_store, load_config
    // and cleanup_stale_contexts read it through module_global.
    m.attr("STALE_DAYS_THRESHOLD") = 30;
    ctx::set_module_globals(m);
    ctx::init_import_pattern();

    // py::dynamic_attr lets each instance carry Python attributes, and the operations read some of
    // them, such as _config, by attribute lookup on self.
    py::class_<StoreCore>(m, "CodingContextStore", py::dynamic_attr())
        .def("__init__", [](py::detail::value_and_holder& v_h, H root_path) {
            // The core lives in a unique_ptr, so an exception from init_store frees it. Ownership
            // passes to the instance through value_ptr only after init_store returns.
            auto core = std::make_unique<StoreCore>();
            // init_store receives the raw instance, the root path (by default ./.cairn_coding,
            // taken against the working folder) and the module's default threshold.
            ctx::init_store(reinterpret_cast<PyObject*>(v_h.inst), root_path,
                            ctx::module_global("STALE_DAYS_THRESHOLD"), *core);
            v_h.value_ptr() = core.release();
        }, py::detail::is_new_style_constructor(), py::arg("root_path") = "./.cairn_coding")

        // Coding root and persistence
        .def("_ensure_dirs", [](H self) { ctx::ensure_dirs(self); })
        .def("_load_config", [](H self) {
            // The module default is what load_config falls back to for the stale threshold.
            ctx::load_config(self, ctx::module_global("STALE_DAYS_THRESHOLD"));
        })
        .def("_save_config", [](H self) { ctx::save_config(self); })
        .def("_load_chunks", [](H self) { return ctx::load_chunks(self); })
        .def("_save_chunks", [](H self, H chunks) {
            // arg_dict rejects a chunks value of the wrong kind, naming the argument, before
            // save_chunks runs.
            ctx::save_chunks(self, arg_dict(chunks, "chunks"));
        }, py::arg("chunks"))
        .def("_load_global_index", [](H self) { return ctx::load_global_index(self); })
        .def("_save_global_index", [](H self) { ctx::save_global_index(self); })
        .def("_update_global_index", [](H self, H file_path, H symbols) {
            // symbols must pass as a list and file_path as text before the index is touched.
            ctx::update_global_index(self, arg_str(file_path, "file_path"), arg_list(symbols, "symbols"));
        }, py::arg("file_path"), py::arg("symbols"))
        .def("_remove_from_global_index", [](H self, H file_path, H save) {
            arg_str(file_path, "file_path");
            // file_path is only checked here and then passed on as given. save is taken by
            // truthiness, so any truthy value saves.
            ctx::remove_from_global_index(self, file_path, tollmark::truthy(save));
        }, py::arg("file_path"), py::arg("save") = true)
        .def("_rewrite_global_index", [](H self, H change) { ctx::rewrite_global_index(self, change); },
             py::arg("change"))
        .def("_get_agent_path", [](H self, H agent_id) {
            return ctx::get_agent_path(self, arg_str(agent_id, "agent_id"));
        }, py::arg("agent_id"))
        .def("_ensure_agent", [](H self, H agent_id) {
            ctx::ensure_agent(self, arg_str(agent_id, "agent_id"));
        }, py::arg("agent_id"))
        .def("_load_agent_data", [](H self, H agent_id, H data_type) {
            return ctx::load_agent_data(self, arg_str(agent_id, "agent_id"), arg_str(data_type, "data_type"));
        }, py::arg("agent_id"), py::arg("data_type"))
        .def("_shared_agent_data", [](H self, H agent_id, H data_type) {
            // Only the value of the shared read is returned. It is the cached list under
            // shared_agent_data's read-only contract, so callers must not change it.
            return ctx::shared_agent_data(self, arg_str(agent_id, "agent_id"), arg_str(data_type, "data_type")).value;
        }, py::arg("agent_id"), py::arg("data_type"))
        .def("_save_agent_data", [](H self, H agent_id, H data_type, H data) {
            // data must pass as a list; save_agent_data then writes it as the agent's data of that
            // type.
            ctx::save_agent_data(self, arg_str(agent_id, "agent_id"), arg_str(data_type, "data_type"),
                                 arg_list(data, "data"));
        }, py::arg("agent_id"), py::arg("data_type"), py::arg("data"))

        // File contexts
        .def("store_file_chunks", &ctx::store_file_chunks, py::arg("agent_id"), py::arg("file_path"),
             py::arg("chunks"), py::arg("language") = "auto", py::arg("session_id") = "")
        .def("retrieve_file_context", &ctx::retrieve_file_context, py::arg("agent_id"), py::arg("file_path"))
        .def("list_code_mems", &ctx::list_code_mems, py::arg("agent_id"), py::arg("limit") = 50,
             py::arg("offset") = 0)
        .def("delete_code_mem", &ctx::delete_code_mem, py::arg("agent_id"), py::arg("file_path"))

        // Chunk registry
        .def("cache_chunk", [](H self, H chunk_data) { ctx::cache_chunk(self, chunk_data); },
             py::arg("chunk_data"))
        .def("get_cached_chunk", &ctx::get_cached_chunk, py::arg("hash_id"))

        // Sessions and reports
        .def("record_session_activity", [](H self, H agent_id, H session_id, H action, H file_path, H tokens) {
            // Unlike the bindings around it, this lambda checks no arguments itself; they go to
            // record_session_activity as handles, with tokens defaulting to 0.
            ctx::record_session_activity(self, agent_id, session_id, action, file_path, tokens);
        }, py::arg("agent_id"), py::arg("session_id"), py::arg("action"), py::arg("file_path"),
             py::arg("tokens") = 0)
        .def("get_token_savings_report", &ctx::get_token_savings_report, py::arg("agent_id"))
        .def("get_detailed_cache_stats", &ctx::get_detailed_cache_stats, py::arg("agent_id"))
        .def("get_usage_report", &ctx::get_usage_report, py::arg("agent_id"))

        // Import and symbol queries
        .def("get_file_imports", &ctx::get_file_imports, py::arg("agent_id"), py::arg("file_path"))
        .def("find_importers", &ctx::find_importers, py::arg("agent_id"), py::arg("module_name"))
        .def("find_symbol_references", &ctx::find_symbol_references, py::arg("agent_id"), py::arg("symbol"))

        // Invalidation and clean-up
        .def("invalidate_with_vectors", &ctx::invalidate_with_vectors, py::arg("agent_id"), py::arg("file_path"))
        .def("invalidate_stale", &ctx::invalidate_stale, py::arg("agent_id"))
        .def("cleanup_stale_contexts", &ctx::cleanup_stale_contexts, py::arg("agent_id"),
             py::arg("days_threshold") = py::none())

        // Agents
        .def("list_agents", &ctx::list_agents)
        .def("delete_agent_data", &ctx::delete_agent_data, py::arg("agent_id"));
}
