// RemoteEmbeddingClient: the client of the remote embedding service.
//
// Its configuration, cache map, lock and TLS context are real Python attributes in the instance
// dictionary (other modules read `_cache` and `dimension`, and replace them in tests); the native
// part holds only the HTTPS transport, whose connections the client's requests reuse.
// Thread-safety: every operation may be called from any thread; the attributes are guarded as the
// methods document (the host lock `lock` for `_cache` and `dimension`), never by a C++ mutex.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "memory/embedding/http_client.h"

namespace tollmark::embedding {
namespace py = pybind11;

struct ClientCore {
    std::shared_ptr<HttpClient> http;
};

// The native part of a constructed client; raises TypeError when `self` is not one.
ClientCore& core_of(py::handle self);

// Registers RemoteEmbeddingClient on `m`.
void define_client(py::module_& m);

// The methods behind the class (also called from C++ without an attribute look-up).
py::object embed(py::handle self, py::handle text);
py::object embed_batch(py::handle self, py::handle texts, py::handle max_workers);
py::object cosine_similarity(py::handle vec1, py::handle vec2);
py::object batch_cosine_similarity(py::handle query_vec, py::handle doc_vecs);

}  // namespace tollmark::embedding
