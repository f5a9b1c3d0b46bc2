// tollmark_mcp.cairn.embedding: the embedding client of the agent-memory and coding services.
#include "common/hostmods.h"
#include "common/module.h"
#include "common/pyio.h"
#include "common/records.h"
#include "memory/embedding/client.h"
#include "memory/embedding/module_state.h"
#include "memory/embedding/process_client.h"
#include "memory/embedding/tls_fence.h"
#include "memory/embedding/transfer_engine.h"
#include "memory/embedding/vectors.h"

namespace py = pybind11;
namespace emb = tollmark::embedding;

namespace {

// numpy when it imports; an ImportError (absent, or a part of it missing) selects plain vectors;
// any other error fails the load.
bool import_numpy() {
    try {
        tollmark::import_host_modules({"numpy"});
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        tollmark::print_stderr("[Embedding] numpy not available, using plain Python vectors (PlainVector) instead");
        return false;
    }
}

// The process-wide TLS state that a client's context needs, set up here on the importing thread:
// the first context of a process fetches the TLS library's algorithms, certificate decoders and
// store loaders under the library's write locks. One default context made now leaves later ones
// only the library's shorter locks, which the fence keeps away from fork() (tls_fence.h); its fork
// handlers are in place before this first making, so a fork on another thread never catches it
// either. A failure of the context is left to the clients to report, as they always did; a host
// without `ssl` loads the module still. libcurl's own set-up and the transfer engine's fork and
// exit handlers follow, so that those exit handlers run before the TLS library's.
void prepare_tls() {
    emb::install_tls_fence();
    try {
        tollmark::import_host_modules({"ssl"});
        emb::make_inside_tls_fence(tollmark::host_attr("ssl", "create_default_context"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interrupt fails the load as ever
    }
    emb::prepare_transfer_engine();
}

}  // namespace

TM_MODULE(embedding, m) {
    tollmark::import_record_modules();  // what common/records.h uses when it runs
    emb::names();                        // the names the lock guards use, made before any lock is taken
    m.doc() = "Embedding client: vector values, the remote embedding client with its on-disk cache, "
              "and the process-wide client.";
    PyObject* dict = PyModule_GetDict(m.ptr());
    Py_INCREF(dict);
    emb::module_state().dict = dict;

    // Every host module an operation of this module uses, imported now: never at the call, where
    // a fork could catch the import half-done or the interpreter's teardown has no import left.
    tollmark::import_host_modules({"os", "threading", "_thread", "weakref", "math", "json", "urllib.error"});
    prepare_tls();
    m.attr("HAS_NUMPY") = py::bool_(import_numpy());
    emb::define_vectors(m);
    emb::define_client(m);
    emb::define_process_client(m);
}
