/*
 * Adds to and reads the shared chunk registry. cache_chunk copies chunk_data without its "vector"
 * key, then loads, tests and saves the registry while holding a RegistryHold. get_cached_chunk
 * loads the registry without a hold and returns the entry under the hash_id.
 */
#include "coding/contexts/registry.h"

#include "coding/contexts/persist.h"
#include "common/records.h"
#include "common/args.h"

namespace tollmark::ctx {

void cache_chunk(py::handle self, py::handle chunk_data) {
    py::dict chunk = arg_dict(chunk_data, "chunk_data");
    py::object hash_id = rec_get(chunk, TM_KEY("hash_id"), py::none());
    // A falsy hash_id, such as None or an empty string, stores nothing.
    if (!truthy(hash_id)) return;
    // Each key and value is held while it is compared: a key's own __eq__ may change `chunk`
    // (which then fails as the host's iteration does).
    py::dict entry;
    const Py_ssize_t size = PyDict_GET_SIZE(chunk.ptr());
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    for (;;) {
        // Size is checked before every PyDict_Next, because a key's __eq__ may resize chunk.
        if (PyDict_GET_SIZE(chunk.ptr()) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw py::error_already_set();
        }
        if (!PyDict_Next(chunk.ptr(), &pos, &k, &v)) break;
        py::object key = py::reinterpret_borrow<py::object>(k);
        py::object value = py::reinterpret_borrow<py::object>(v);
        if (!equal(key, TM_KEY("vector"))) rec_set(entry, key.ptr(), value);
    }
    // The copy is built before the hold is taken, so no user __eq__ runs while it is held.
    RegistryHold hold(self);
    py::object registry = load_chunks(self);
    // An existing entry is kept, so the first insert wins and nothing is written.
    if (contains(registry, hash_id)) return;
    rec_set(registry, hash_id.ptr(), entry);
    write_chunks(self, registry);
}

py::object get_cached_chunk(py::handle self, py::handle hash_id) {
    arg_str(hash_id, "hash_id");
    py::object registry = load_chunks(self);
    py::object entry = rec_get(registry, hash_id.ptr(), py::none());
    expect_dict(entry);
    return entry;
}

}  // namespace tollmark::ctx
