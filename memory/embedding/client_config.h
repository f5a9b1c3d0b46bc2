// Construction of a RemoteEmbeddingClient: arguments, then environment, then defaults.
#pragma once

#include <pybind11/pybind11.h>

#include "memory/embedding/http_client.h"

namespace tollmark::embedding {
namespace py = pybind11;

struct ClientArgs {
    py::object api_url, api_key, model_name, dimension, timeout, cache_embeddings, cache_path;
};

// Checks every argument's kind (TypeError naming it) before setting anything, then sets the
// fields api_url, api_key, model_name, dimension, timeout, cache_embeddings, _is_gradio, _cache,
// _cache_path, lock, ssl_context on `self` in that order, loads the cache file when the cache
// folder exists, and prints the "Using" and "Dimension" lines (the endpoint with its user
// information and query values masked). A REMOTE_EMBEDDING_DIMENSION that is not an integer
// raises the host's ValueError when the dimension argument is none or 0, before anything is
// printed. Returns the trust anchors that the TLS context was built from.
TlsTrust configure_client(py::handle self, const ClientArgs& args);

}  // namespace tollmark::embedding
