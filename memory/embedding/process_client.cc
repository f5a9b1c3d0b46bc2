/*
 * Keeps one process-wide client in a module global, created on demand by a check, then a second
 * check under the creation lock. Every client passed to remember_client goes into a WeakSet, so
 * the handler run in a forked child can free the creation lock and each live client's `lock`.
 * get_embedding and get_embeddings check their argument before building any default client.
 */
#include "process_client.h"

#include "common/args.h"
#include "common/holds.h"
#include "common/forkreset.h"
#include "memory/embedding/module_state.h"

namespace tollmark::embedding {

namespace {

constexpr const char* kHolder = "_embedding_client_singleton";
constexpr const char* kLock = "_embedding_client_lock";

void set_global(const char* name, py::handle value) {
    if (PyDict_SetItemString(module_state().dict, name, value.ptr()) < 0) throw py::error_already_set();
}

py::object get_embedding_client(py::handle cache_path) {
    // Checked before the fast path, so a bad value raises even when the client already exists.
    arg_str(cache_path, "cache_path", true);
    py::object client = module_global(kHolder);
    if (!client.is_none()) return client;
    HostLockGuard guard(module_global(kLock));
    // Read again under the lock: another thread may have stored a client while this one waited, so
    // two racing first calls build one client.
    client = module_global(kHolder);
    if (client.is_none()) {
        py::dict kw;
        kw["cache_path"] = cache_path;
        // The class is looked up in the module dict at call time, so a rebound
        // RemoteEmbeddingClient is the one built.
        client = module_global("RemoteEmbeddingClient")(**kw);
        set_global(kHolder, client);
    }
    return client;
}

void reset_embedding_client() {
    // Taken under the creation lock, so a reset waits for a creation already under way and then
    // drops its result.
    HostLockGuard guard(module_global(kLock));
    set_global(kHolder, py::none());
}

// Every client of a process may be shared by its threads (the process-wide one always is): in a
// forked child, the creation lock and each live client's lock (which guards its cache map and
// dimension) start free, whichever parent thread held them at the fork.
void reset_locks_in_child() {
    ModuleState& state = module_state();
    // Each lock that can be reached is reset; a look-up that fails is reported as unraisable and
    // the others are still reset.
    if (state.dict) {
        PyObject* key = PyUnicode_FromString(kLock);
        // When the key is absent this returns null with no error set, so a lock removed from the
        // module is skipped silently.
        PyObject* lock = key ? PyDict_GetItemWithError(state.dict, key) : nullptr;  // borrowed
        Py_XDECREF(key);
        if (lock)
            reset_lock_in_child(lock);
        else if (PyErr_Occurred())
            PyErr_WriteUnraisable(state.dict);
    }
    if (!state.live_clients) return;
    // The list holds strong references, so each client stays alive while its lock is reset.
    py::list clients(py::reinterpret_borrow<py::object>(state.live_clients));
    for (py::handle client : clients) {
        PyObject* own = PyObject_GetAttr(client.ptr(), names().lock);
        if (!own) {
            // A client without `lock` is skipped silently; any other look-up error is reported,
            // and the loop goes on.
            if (PyErr_ExceptionMatches(PyExc_AttributeError))
                PyErr_Clear();
            else
                PyErr_WriteUnraisable(client.ptr());
            continue;
        }
        reset_lock_in_child(own);
        Py_DECREF(own);
    }
}

}  // namespace

void remember_client(py::handle client) {
    PyObject* live = module_state().live_clients;
    if (live) py::reinterpret_borrow<py::object>(live).attr("add")(client);
}

void define_process_client(py::module_& m) {
    m.attr(kHolder) = py::none();
    m.attr(kLock) = py::module_::import("threading").attr("Lock")();
    // The reference is moved into module_state and kept for the process; the set holds clients
    // weakly, so it never keeps one alive.
    module_state().live_clients = py::module_::import("weakref").attr("WeakSet")().release().ptr();
    run_in_forked_child(py::cpp_function([] { reset_locks_in_child(); }));

    m.def("get_embedding_client",
          [](py::object cache_path) { return get_embedding_client(cache_path); },
          py::arg("cache_path") = py::none(),
          "get_embedding_client(cache_path=None)\n\nThe process-wide RemoteEmbeddingClient, created "
          "on first use with `cache_path` as its cache folder; later calls ignore `cache_path`.");
    m.def("reset_embedding_client", [] { reset_embedding_client(); },
          "reset_embedding_client()\n\nDrops the process-wide client; the next request builds a new "
          "one.");
    m.def("get_embedding",
          [](py::object text, py::object client) {
              // The text is checked before a default client is fetched, so a bad argument never
              // builds one.
              arg_str(text, "text");
              if (client.is_none()) client = settle([] { return get_embedding_client(py::none()); });
              return py::object(client.attr("embed")(text));
          },
          py::arg("text"), py::arg("client") = py::none(),
          "get_embedding(text, client=None)\n\n`client.embed(text)`, by default with the "
          "process-wide client.");
    m.def("get_embeddings",
          [](py::object texts, py::object client) {
              arg_list(texts, "texts");
              if (client.is_none()) client = settle([] { return get_embedding_client(py::none()); });
              return py::object(client.attr("embed_batch")(texts));
          },
          py::arg("texts"), py::arg("client") = py::none(),
          "get_embeddings(texts, client=None)\n\n`client.embed_batch(texts)`, by default with the "
          "process-wide client.");
}

}  // namespace tollmark::embedding
