// Cosine similarity between the query vector and one chunk vector, exactly as the host computes
// it: sequential sums from 0.0 left to right, x*x squares, a zero magnitude taken as 1.0, a zero
// denominator giving 0.0, and a negative or undefined cosine counting as 0.0. Lists of exact
// floats are read directly; anything else is computed with the host's own number operations.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace tollmark::seek {
namespace py = pybind11;

class QueryVector {
public:
    // `vec` is the query vector (a list, or anything iterable, taken as a list once). A true
    // value that cannot be taken as a list fails every chunk's cosine: each score is then 0.0.
    explicit QueryVector(py::handle vec);
    bool empty() const { return empty_; }
    // The score of one chunk vector (a true value); any ordinary error gives 0.0.
    double score(py::handle chunk_vec) const;

private:
    double native(PyObject* list, bool& ok) const;
    double host(py::handle chunk_vec) const;

    py::list items_;
    bool empty_ = true;
    bool unusable_ = false;  // a true value that is no sequence of components
    bool floats_ = false;  // every component an exact float
    std::vector<double> values_;
    double magnitude_ = 1.0;  // of the query, zero already replaced by 1.0
};

}  // namespace tollmark::seek
