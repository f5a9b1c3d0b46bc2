// tollmark_mcp.cairn.embedvault: the memory vector vault and its module-wide instance.
#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>

#include "common/args.h"
#include "common/attrs.h"
#include "common/forkreset.h"
#include "common/gcsupport.h"
#include "common/hostlock.h"
#include "common/hostmods.h"
#include "common/module.h"
#include "common/pyio.h"
#include "common/records.h"
#include "common/vectorfile.h"
#include "memory/vectors/cosine.h"
#include "memory/vectors/search.h"
#include "memory/vectors/storage.h"

namespace py = pybind11;
namespace ev = tollmark::embedvault;

namespace {

using H = py::object;

const char* const kStopwords[] = {
    "a", "an", "the", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do",
    "does", "did", "will", "would", "could", "should", "may", "might", "must", "shall", "can", "need",
    "to", "of", "in", "for", "on", "with", "at", "by", "from", "as", "into", "through", "during",
    "before", "after", "and", "but", "if", "or", "because", "until", "while", "about", "against", "up",
    "down", "out", "off", "over", "under", "i", "me", "my", "we", "our", "you", "your", "he", "him",
    "his", "she", "her", "it", "its", "they", "them", "their", "what", "which", "who", "whom", "this",
    "that", "these", "those", "am", "how", "when", "where", "why", "all", "each", "few", "more", "most",
    "other", "some", "such", "no", "nor", "not", "only", "own", "same", "so", "than", "too", "very",
    "just", "user", "agent", "memory", "loves", "like", "likes"};

// The module-wide vault: made on first request under the module lock (which waits with the GIL
// released), dropped by reset.
py::object get_embedvault(H root_path) {
    // The argument is checked on every call, even though only the first creation uses it.
    tollmark::arg_str(root_path, "root_path");
    // Fast path without the lock: once the vault exists, every later call returns it, whatever
    // root_path that call names.
    py::object held = ev::module_global("_embedvault_singleton");
    if (!held.is_none()) return held;
    {
        // The creation lock waits with the GIL released.
        tollmark::HostLockHold hold(ev::module_global("_embedvault_lock"));
        // The singleton is checked again under the lock, because another thread may have made it
        // while this one waited.
        if (ev::module_global("_embedvault_singleton").is_none())
            ev::set_module_global("_embedvault_singleton",
                                  ev::module_global("LocalEmbedVault")(py::arg("root_path") = root_path));
    }
    // The result is read from the module global, so every caller gets the object stored there.
    return ev::module_global("_embedvault_singleton");
}

// The module-wide vault is shared by every thread of a process: in a forked child its creation
// lock and its own lock start free, whichever parent thread held them at the fork.
void reset_locks_in_child() {
    // The creation lock is reset first. Then the vault's own `_lock` is reset, but only when a
    // vault exists and has that attribute; optional_attr gives an empty object otherwise.
    tollmark::reset_lock_in_child(ev::module_global("_embedvault_lock"));
    py::object vault = ev::module_global("_embedvault_singleton");
    if (vault.is_none()) return;
    if (py::object lock = tollmark::optional_attr(vault, "_lock")) tollmark::reset_lock_in_child(lock);
}

}  // namespace

TM_MODULE(embedvault, m) {
    // The record modules are imported before any operation can reach common/records.h.
    tollmark::import_record_modules();  // what common/records.h uses when it runs
    m.doc() = "Memory vector vault: per-agent memory vectors with semantic, keyword and hybrid "
              "search, and the module-wide vault.";
    // The other host modules that the operations use, imported now (common/hostmods.h).
    tollmark::import_host_modules({"json", "pathlib", "threading"});
    std::string own = py::str(m.attr("__name__"));
    // The sibling module is found relative to this module's own name.
    py::module_ embedding = tollmark::import_sibling(own, "embedding");
    // These names are re-exported onto this module. semantic_search reads create_vector through
    // this module, so replacing it here makes CosineKernel::prepare refuse, and scoring then takes
    // the client's ordinary calls.
    for (const char* name : {"RemoteEmbeddingClient", "get_embedding_client", "create_vector",
                             "zeros_vector", "vector_norm", "vector_dot", "HAS_NUMPY"})
        m.attr(name) = tollmark::import_from(embedding, name);
    // This must follow the sibling import. Later calls are ignored, because the originals are
    // captured only once.
    ev::remember_embedding_module(embedding);
    // keyword_search reads this set through module_global("STOPWORDS"). Its entries are lower
    // case, because they are compared with pieces of the already lowered query.
    py::set stopwords;
    for (const char* w : kStopwords) stopwords.add(py::str(w));
    m.attr("STOPWORDS") = stopwords;
    // The singleton slot and its lock both exist before any get_embedvault or fork handler can
    // read them.
    m.attr("_embedvault_singleton") = py::none();
    m.attr("_embedvault_lock") = py::module_::import("threading").attr("Lock")();
    // The handler is registered once, at import, and runs in each forked child.
    tollmark::run_in_forked_child(py::cpp_function([] { reset_locks_in_child(); }));
    // Later module_global and set_module_global calls read and write the module recorded here.
    ev::set_module(m);

    // The garbage-collection hooks let the host's collector see the Python objects held in the
    // core's file state.
    py::class_<ev::VaultCore>(m, "LocalEmbedVault", py::dynamic_attr(),
        tollmark::gc_members<ev::VaultCore>([](ev::VaultCore& core, auto&& each) {
            using Each = std::remove_reference_t<decltype(each)>;
            // visit_objects takes a plain function pointer and a void context. The generic visitor
            // is therefore passed by address and cast back to its own type inside the captureless
            // lambda.
            core.files.visit_objects([](py::object& o, void* c) { (*static_cast<const Each*>(c))(o); },
                                     const_cast<void*>(static_cast<const void*>(&each)));
        }),
        "Memory vectors per agent, keyed by memory id, in the agent's vectors.json under the memory\n"
        "vector root, with semantic, keyword and hybrid search over memory records.")
        .def("__init__", [](py::detail::value_and_holder& v_h, H root_path, H embedding_client, H auto_embed) {
            // init_vault sets up the instance before the C++ core is attached. If init_vault
            // raises, no core is allocated.
            ev::init_vault(reinterpret_cast<PyObject*>(v_h.inst), root_path, embedding_client, auto_embed);
            v_h.value_ptr() = new ev::VaultCore();
        }, py::detail::is_new_style_constructor(), py::arg("root_path") = "./.cairn_data",
           py::arg("embedding_client") = py::none(), py::arg("auto_embed") = true,
           "LocalEmbedVault(root_path=\"./.cairn_data\", embedding_client=None, auto_embed=True)")

        // Paths and the file
        .def("_get_agent_path", &tollmark::vault_agent_path, py::arg("agent_id"))
        .def("_get_vectors_path", &tollmark::vault_vectors_path, py::arg("agent_id"))
        .def_static("_to_list", &ev::to_list, py::arg("vector"))
        .def("_load_vectors", [](H self, H agent_id) {
            // agent_id is checked as a str before any path is built from it.
            tollmark::arg_str(agent_id, "agent_id");
            return ev::load_vectors(self, agent_id);
        }, py::arg("agent_id"))
        .def("_save_vectors", [](H self, H agent_id, H vectors) {
            tollmark::arg_str(agent_id, "agent_id");
            ev::save_vectors(self, agent_id, tollmark::arg_dict(vectors, "vectors"));
        }, py::arg("agent_id"), py::arg("vectors"))

        // Vectors
        .def("add_vector", &ev::add_vector, py::arg("agent_id"), py::arg("entry_id"), py::arg("text"))
        .def("add_vectors_batch", &ev::add_vectors_batch, py::arg("agent_id"), py::arg("entries"))
        .def("get_vector", &ev::get_vector, py::arg("agent_id"), py::arg("entry_id"))
        .def("delete_vector", &ev::delete_vector, py::arg("agent_id"), py::arg("entry_id"))

        // Search
        .def("semantic_search", &ev::semantic_search, py::arg("agent_id"), py::arg("query"),
             py::arg("memories"), py::arg("top_k") = 5, py::arg("threshold") = 0.0)
        .def("keyword_search", &ev::keyword_search, py::arg("query"), py::arg("memories"),
             py::arg("top_k") = 5)
        .def("hybrid_search", &ev::hybrid_search, py::arg("agent_id"), py::arg("query"),
             py::arg("memories"), py::arg("top_k") = 5, py::arg("semantic_weight") = 0.6,
             py::arg("keyword_weight") = 0.4, py::arg("threshold") = 0.0)

        // Statistics and clearing
        .def("get_stats", &ev::get_stats, py::arg("agent_id"))
        .def("clear_vectors", &ev::clear_vectors, py::arg("agent_id"));

    // Only the first call's root_path counts. Later calls return the same vault even when they
    // name another root.
    m.def("get_embedvault", &get_embedvault, py::arg("root_path") = "./.cairn_data",
          "get_embedvault(root_path=\"./.cairn_data\")\n\nThe module-wide LocalEmbedVault, made on the "
          "first call on the root that call names.");
    // Taking the creation lock keeps a reset from interleaving with a creation in progress. The
    // old vault is only dropped from the module, so callers that still hold it keep it.
    m.def("reset_embedvault", [] {
        tollmark::HostLockHold hold(ev::module_global("_embedvault_lock"));
        ev::set_module_global("_embedvault_singleton", py::none());
    }, "reset_embedvault()\n\nDrops the module-wide vault; the next get_embedvault makes a new one.");
}
