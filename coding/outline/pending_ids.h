// The node ids of one keyword while no caller has seen them.
//
// The keyword tree keeps each id once per key, in order of first insertion. Checking a Python
// list for an id is a scan, so a key that thousands of chunks share made building an outline
// quadratic. A fresh key's ids are therefore held here, natively, with a hash set beside them:
// adding an id costs one look-up. The moment anybody may see the ids (the node's `value` is read,
// searched or flattened) they become the host list that stands for them from then on; that list
// may be changed by its holders in any way, so from then on the tree checks the list itself.
//
// Every id is an exact str (the tree checks its arguments), so the look-up by text equality
// answers exactly what the host's `in` would. Needs the GIL. Not thread-safe.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <unordered_set>
#include <vector>

namespace tollmark::outline {
namespace py = pybind11;

class PendingIds {
  public:
    // True while the ids are held here (from `start` until `release`).
    bool active() const { return !order_.empty(); }
    // Holds `first_id` (an exact str) as the only id.
    void start(py::handle first_id);
    // Appends `id` (an exact str) unless an equal text is held already.
    void add_unique(py::handle id);
    // How many ids are held.
    size_t size() const { return order_.size(); }
    // Moves the ids, in order of first insertion, into `ids`: a new list of exactly size() empty
    // slots, made by the caller (making it can run the caller's finalizers, which may add ids here
    // or take them: the caller checks size() again once it has the list). Allocates nothing, runs
    // no host code; nothing is held afterwards.
    void move_into(py::handle ids);
    // Lets go of the ids held (their texts are freed, which runs no host code).
    void clear();

  private:
    struct TextHash {
        size_t operator()(PyObject* s) const;
    };
    struct TextEqual {
        bool operator()(PyObject* a, PyObject* b) const;
    };
    // Up to this many ids a scan of `order_` is as quick as the set, and no set is built.
    static constexpr size_t kScanLimit = 8;

    std::vector<py::object> order_;                       // the ids, in order
    std::unordered_set<PyObject*, TextHash, TextEqual> seen_;  // the same ids, once order_ is long
};

}  // namespace tollmark::outline
