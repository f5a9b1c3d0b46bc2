// tollmark_mcp.cairn.embedding: the embedding client of the agent-memory and coding services.
#include "common/module.h"
#include "common/pyio.h"
#include "common/records.h"
#include "memory/embedding/client.h"
#include "memory/embedding/module_state.h"
#include "memory/embedding/process_client.h"
#include "memory/embedding/vectors.h"

namespace py = pybind11;
namespace emb = tollmark::embedding;

namespace {

// numpy when it imports; an ImportError (absent, or a part of it missing) selects plain vectors;
// any other error fails the load.
bool import_numpy() {
    try {
        py::module_::import("numpy");
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        tollmark::print_stderr("[Embedding] numpy not available, using plain Python vectors (PlainVector) instead");
        return false;
    }
}

}  // namespace

TM_MODULE(embedding, m) {
    tollmark::import_record_modules();  // what common/records.h uses when it runs
    m.doc() = "Embedding client: vector values, the remote embedding client with its on-disk cache, "
              "and the process-wide client.";
    PyObject* dict = PyModule_GetDict(m.ptr());
    Py_INCREF(dict);
    emb::module_state().dict = dict;

    m.attr("HAS_NUMPY") = py::bool_(import_numpy());
    emb::define_vectors(m);
    emb::define_client(m);
    emb::define_process_client(m);
}
