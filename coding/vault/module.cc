// tollmark_mcp.cairn_coding.ctxvault: the chunk vector vault.
#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>

#include "coding/vault/vault.h"
#include "common/args.h"
#include "common/gcsupport.h"
#include "common/hostmods.h"
#include "common/module.h"
#include "common/pyio.h"
#include "common/vectorfile.h"

namespace py = pybind11;
namespace vault = tollmark::vault;

namespace {

using H = py::object;

// The embedding module of this package: <package root>.cairn.embedding.
py::module_ import_embedding(const std::string& own) {
    // package_of is applied twice to this module's own dotted name, and the embedding module is
    // imported under the root that results.
    std::string root = tollmark::package_of(tollmark::package_of(own));
    // An empty root means the module is imported as the top-level "cairn.embedding".
    std::string name = root.empty() ? "cairn.embedding" : root + ".cairn.embedding";
    return py::module_::import(name.c_str());
}

}  // namespace

TM_MODULE(ctxvault, m) {
    m.doc() = "Chunk vector vault: one embedding vector per code chunk and agent, in the agent's "
              "vectors.json under the coding root.";
    // The host modules that the operations use, imported now (common/hostmods.h).
    tollmark::import_host_modules({"json", "pathlib", "threading"});
    // The module's own name is used for the embedding import and as the logger's name.
    std::string own = py::str(m.attr("__name__"));
    py::module_ embedding = import_embedding(own);
    // These three names and logger become module attributes. vault.cc looks up
    // get_embedding_client and logger by name through module_global when each call runs.
    m.attr("RemoteEmbeddingClient") = tollmark::import_from(embedding, "RemoteEmbeddingClient");
    m.attr("get_embedding_client") = tollmark::import_from(embedding, "get_embedding_client");
    m.attr("create_vector") = tollmark::import_from(embedding, "create_vector");
    m.attr("logger") = py::module_::import("logging").attr("getLogger")(own);
    // Binds the globals that vault.cc's module_global reads to this module.
    vault::set_module(m);

    py::class_<vault::VaultCore>(m, "CtxVault", py::dynamic_attr(),
        tollmark::gc_members<vault::VaultCore>([](vault::VaultCore& core, auto&& each) {
            using Each = std::remove_reference_t<decltype(each)>;
            // visit_objects takes a plain function and a context pointer, so the visitor travels
            // as the context and the capture-free lambda casts it back to Each. This lets the
            // collector reach every host object that the core's VectorFiles reports.
            core.files.visit_objects([](py::object& o, void* c) { (*static_cast<const Each*>(c))(o); },
                                     const_cast<void*>(static_cast<const void*>(&each)));
        }),
        "Chunk vectors per agent, keyed by chunk hash, cached per agent folder and handed out as\n"
        "the very objects (callers must not change them).")
        .def("__init__", [](py::detail::value_and_holder& v_h, H root_path, H embedding_client) {
            // init_vault sets root_path, _lock, _vector_cache and embedding_client on the instance
            // first; if it raises, the core below is never allocated.
            vault::init_vault(reinterpret_cast<PyObject*>(v_h.inst), root_path, embedding_client);
            v_h.value_ptr() = new vault::VaultCore();
        }, py::detail::is_new_style_constructor(), py::arg("root_path") = "./.cairn_coding",
           py::arg("embedding_client") = py::none(),
           "CtxVault(root_path=\"./.cairn_coding\", embedding_client=None)")

        // Paths and the file
        .def("_get_agent_path", &tollmark::vault_agent_path, py::arg("agent_id"))
        .def("_get_vectors_path", &tollmark::vault_vectors_path, py::arg("agent_id"))
        .def_static("_to_list", &vault::to_list, py::arg("vector"))
        .def("_load_vectors", [](H self, H agent_id) {
            // vault::load_vectors, save_vectors and add_vectors do not check their arguments, so
            // these private wrappers do it before calling them.
            tollmark::arg_str(agent_id, "agent_id");
            return vault::load_vectors(self, agent_id);
        }, py::arg("agent_id"))
        .def("_save_vectors", [](H self, H agent_id, H vectors) {
            tollmark::arg_str(agent_id, "agent_id");
            vault::save_vectors(self, agent_id, tollmark::arg_dict(vectors, "vectors"));
        }, py::arg("agent_id"), py::arg("vectors"))
        .def("_add_vectors", [](H self, H agent_id, H vectors) {
            tollmark::arg_str(agent_id, "agent_id");
            return vault::add_vectors(self, agent_id, tollmark::arg_dict(vectors, "vectors"));
        }, py::arg("agent_id"), py::arg("vectors"))

        // Vectors
        .def("add_vector", &vault::add_vector, py::arg("agent_id"), py::arg("hash_id"), py::arg("text"))
        .def("add_vector_raw", &vault::add_vector_raw, py::arg("agent_id"), py::arg("hash_id"),
             py::arg("vector"))
        .def("get_vector", &vault::get_vector, py::arg("agent_id"), py::arg("hash_id"))
        .def("get_vectors_batch", &vault::get_vectors_batch, py::arg("agent_id"), py::arg("hash_ids"))
        .def("delete_vector", &vault::delete_vector, py::arg("agent_id"), py::arg("hash_id"))
        .def("delete_vectors", &vault::delete_vectors, py::arg("agent_id"), py::arg("hash_ids"))
        .def("clear_vectors", &vault::clear_vectors, py::arg("agent_id"))
        .def("get_stats", &vault::get_stats, py::arg("agent_id"));
}
