// The process-wide client and the two convenience functions.
//
// The client lives in the module global `_embedding_client_singleton` (read and written at call
// time, so a host or a test may read, replace or clear it), guarded by the host threading.Lock
// `_embedding_client_lock`, whose acquire() waits with the GIL released.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::embedding {
namespace py = pybind11;

// Notes a new client, whose lock a forked child finds free (see define_process_client).
void remember_client(py::handle client);

// Registers _embedding_client_singleton, _embedding_client_lock, get_embedding_client,
// reset_embedding_client, get_embedding and get_embeddings on `m`.
void define_process_client(py::module_& m);

}  // namespace tollmark::embedding
