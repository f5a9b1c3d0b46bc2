// Cosine similarity of one query vector with many stored vector lists, exactly as the embedding
// client's own cosine_similarity(query, create_vector(list)) answers, without making a vector
// object per list.
//
// With numpy the client computes float(dot) / (float(norm(q)) * float(norm(v))) on 32-bit arrays,
// norm(x) being sqrt(x.dot(x)) in 32 bits; the kernel calls numpy's own 32-bit dot routine on the
// same 32-bit values, so every figure is the library's. Without numpy (plain vectors) it repeats
// the client's sequential double sums. A zero norm answers 0.0.
//
// The kernel only serves the embedding module's own client and create_vector (not replaced) and
// lists of exact floats; anything else (and any case where the client would raise, such as
// arrays of different lengths) is left to the caller's ordinary calls. Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace tollmark::embedvault {
namespace py = pybind11;

// Captures the embedding module's originals the kernel stands in for and, when the embedding
// module has numpy, takes numpy's C API now (an import: never made by a search, which may run on a
// worker thread or while the interpreter tears down). Call once at load.
void remember_embedding_module(py::handle embedding);

class __attribute__((visibility("hidden"))) CosineKernel {
public:
    // True when the kernel can stand in for client.cosine_similarity(query, create(list)).
    bool prepare(py::handle client, py::handle query, py::handle create);
    // Similarity with create(list); false when this list must take the ordinary calls.
    bool score(PyObject* list, double& out);
    // The same for a vector that create() already made of the list (the vault's cached vector):
    // its 32-bit values are read in place.
    bool score_made(PyObject* vector, PyObject* list, double& out);

private:
    bool score32(const float* v, size_t n, double& out);

    bool numpy_ = false;
    std::vector<float> query32_;
    std::vector<float> scratch_;
    std::vector<double> query64_;  // plain mode: the query's values
    double query_norm_ = 0.0;
};

}  // namespace tollmark::embedvault
