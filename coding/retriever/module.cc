// tollmark_mcp.cairn_coding.ctxseeker: the hybrid chunk retriever.
#include <pybind11/pybind11.h>

#include <string>

#include "coding/retriever/chunkscan.h"
#include "coding/retriever/corpuscache.h"
#include "coding/retriever/queryside.h"
#include "coding/retriever/scoring.h"
#include "coding/retriever/searchentry.h"
#include "common/storeread.h"
#include "coding/retriever/vocabulary.h"
#include "common/args.h"
#include "common/gcsupport.h"
#include "common/hostmods.h"
#include "common/module.h"
#include "common/pyio.h"
#include "common/records.h"

namespace py = pybind11;
namespace seek = tollmark::seek;

namespace {

// The retriever keeps its collaborators in the instance dictionary (writable attributes); the
// C++ side holds only the word analysis it keeps between searches, which holds the records it
// describes and so is shown to the cyclic collector.
using seek::SeekerCore;

using H = py::object;

// The three collaborators become plain instance attributes, so callers may reassign them later. A
// falsy embedding_client, None by default, is replaced with the vault's own client.
void init_seeker(py::handle self, H store, H embedvault, H embedding_client) {
    py::setattr(self, "store", store);
    py::setattr(self, "embedvault", embedvault);
    // The vault's client is read once, now; a later change of it is not seen.
    py::object client = tollmark::truthy(embedding_client) ? embedding_client
                                                           : py::object(embedvault.attr("embedding_client"));
    py::setattr(self, "embedding_client", client);
}

}  // namespace

TM_MODULE(ctxseeker, m) {
    // Each import and host object below is set before the class is defined, so every operation
    // finds its module globals from the first call on.
    tollmark::import_record_modules();  // what common/records.h uses when it runs
    // The other host modules that the operations use, imported now (common/hostmods.h).
    tollmark::import_host_modules({"math", "os", "re"});
    std::string own = py::str(m.attr("__name__"));
    std::string pkg = tollmark::package_of(own);
    // root is package_of applied twice to this module's name. When it is empty, the embedding
    // module is imported by its bare name; otherwise it is imported under root.
    std::string root = tollmark::package_of(pkg);
    std::string embedding = root.empty() ? "cairn.embedding" : root + ".cairn.embedding";
    m.attr("RemoteEmbeddingClient") = tollmark::import_from(py::module_::import(embedding.c_str()), "RemoteEmbeddingClient");
    // The store class is published on the module and also handed to remember_store_class, for the
    // shared store helpers.
    py::object store_cls = tollmark::import_from(tollmark::import_sibling(own, "ctxcache"), "CodingContextStore");
    m.attr("CodingContextStore") = store_cls;
    m.attr("CtxVault") = tollmark::import_from(tollmark::import_sibling(own, "ctxvault"), "CtxVault");
    m.attr("retrieve_path") = tollmark::import_from(tollmark::import_sibling(own, "codeoutline"), "retrieve_path");
    m.attr("logger") = py::module_::import("logging").attr("getLogger")(own);
    // These two tables are module globals, not class attributes. The operations read them through
    // module_global at call time, so a replacement assigned on the module is seen by later calls.
    m.attr("_STOP_WORDS") = seek::make_stop_words();
    m.attr("_BROAD_INTENT_SIGNALS") = seek::make_broad_signals();
    // This binding must exist before any operation calls module_global. The class is defined only
    // after it.
    seek::set_module(m);
    tollmark::remember_store_class(store_cls);

    // dynamic_attr gives each instance a dict for its collaborators. The gc hook passes every host
    // object the cache holds to the cyclic collector, so cycles through cached context records can
    // be found and freed.
    py::class_<SeekerCore> cls(m, "CtxSeeker", py::dynamic_attr(),
                               tollmark::gc_members<SeekerCore>([](SeekerCore& core, auto&& each) {
                                   core.cache.visit(each);
                               }));
    // A new-style constructor sets the instance attributes first and only then allocates the C++
    // core. If init_seeker raises, no core is created.
    cls.def("__init__", [](py::detail::value_and_holder& v_h, H store, H embedvault, H embedding_client) {
           init_seeker(py::handle(reinterpret_cast<PyObject*>(v_h.inst)), store, embedvault, embedding_client);
           v_h.value_ptr() = new SeekerCore();
       }, py::detail::is_new_style_constructor(), py::arg("store"), py::arg("embedvault"),
       py::arg("embedding_client") = py::none())

        // Query analysis
        .def_static("_decompose_compound", [](H token) { return seek::decompose_compound(token); },
                    py::arg("token"))
        .def_static("_extract_line_numbers", [](H query) { return seek::extract_line_numbers(query); },
                    py::arg("query"))
        .def("_expand_concepts", [](H self, H keywords) { return seek::expand_concepts(self, keywords); },
             py::arg("keywords"))
        .def_static("_detect_query_intent", [](H query) { return seek::detect_query_intent(query); },
                    py::arg("query"))

        // Scoring and the search entry
        .def_static("_get_chunk_text_bag", [](H chunk) { return seek::chunk_text_bag(chunk); }, py::arg("chunk"))
        .def("_hybrid_search_chunks",
             [](H self, H agent_id, H query, H top_k, H alpha, H file_filter, H route_tokens, H is_broad,
                H file_paths_filter) {
                 // Every argument is passed through as a host object; hybrid_search_chunks
                 // validates them itself.
                 return seek::hybrid_search_chunks(self, agent_id, query, top_k, alpha, file_filter, route_tokens,
                                                   is_broad, file_paths_filter);
             },
             py::arg("agent_id"), py::arg("query"), py::arg("top_k"), py::arg("alpha"),
             py::arg("file_filter") = py::none(), py::arg("route_tokens") = py::none(),
             py::arg("is_broad") = false, py::arg("file_paths_filter") = py::none())
        .def("search",
             [](H self, H agent_id, H query, H top_k, H hybrid_alpha, H file_paths_filter) {
                 return seek::search(self, agent_id, query, top_k, hybrid_alpha, file_paths_filter);
             },
             py::arg("agent_id"), py::arg("query"), py::arg("top_k") = 5, py::arg("hybrid_alpha") = 0.55,
             py::arg("file_paths_filter") = py::none());

    // The maps are class attributes that expand_concepts reads through self, so an instance or a
    // subclass can shadow them.
    cls.attr("CONCEPT_MAP") = seek::make_concept_map();
    cls.attr("SYNONYM_MAP") = seek::make_synonym_map();

    // The class and its two static helpers are recorded, each with an added reference that is
    // never dropped. hybrid_search_chunks compares the current attributes of self and of the class
    // with these objects by identity, to tell whether a helper has been replaced.
    seek::Originals& o = seek::originals();
    o.cls = cls.ptr();
    Py_INCREF(o.cls);
    // Attribute access on a static method yields the wrapped function object. Later look-ups
    // return that same object for as long as nothing replaces it.
    o.decompose = cls.attr("_decompose_compound").ptr();
    Py_INCREF(o.decompose);
    o.text_bag = cls.attr("_get_chunk_text_bag").ptr();
    Py_INCREF(o.text_bag);
}
