/*
 * Holds one keyword's ids in order of first insertion and drops duplicates by text. While fewer
 * than kScanLimit ids are held it scans them; from then on it keeps a hash set over the same
 * pointers. move_into hands every id to a list the caller made and leaves nothing held.
 */
#include "pending_ids.h"

namespace tollmark::outline {

size_t PendingIds::TextHash::operator()(PyObject* s) const {
    return static_cast<size_t>(PyObject_Hash(s));  // a str's hash never fails and is cached
}

bool PendingIds::TextEqual::operator()(PyObject* a, PyObject* b) const {
    return a == b || PyUnicode_Compare(a, b) == 0;  // two str: no error, no host code
}

void PendingIds::start(py::handle first_id) {
    order_.clear();
    seen_.clear();
    order_.push_back(py::reinterpret_borrow<py::object>(first_id));
}

void PendingIds::add_unique(py::handle id) {
    if (order_.size() < kScanLimit) {
        for (const py::object& held : order_) {
            if (TextEqual{}(held.ptr(), id.ptr())) return;
        }
    } else {
        // The set is built once, from every held id, when the eighth id is already held. After
        // that each add is one set insert, and a failed insert means the text is held already.
        if (seen_.empty()) {
            for (const py::object& held : order_) seen_.insert(held.ptr());
        }
        if (!seen_.insert(id.ptr()).second) return;
    }
    order_.push_back(py::reinterpret_borrow<py::object>(id));
}

void PendingIds::move_into(py::handle ids) {
    for (size_t i = 0; i < order_.size(); ++i) {
        // PyList_SET_ITEM takes over the reference that release() gives up, so each id ends up
        // owned by the list alone. clear() then drops only empty objects.
        PyList_SET_ITEM(ids.ptr(), static_cast<Py_ssize_t>(i), order_[i].release().ptr());
    }
    clear();
}

void PendingIds::clear() {
    seen_.clear();
    order_.clear();
}

}  // namespace tollmark::outline
