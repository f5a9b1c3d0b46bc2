// Process-wide handles of the embedding module, set once while the module is first defined.
//
// The helpers and the process-wide accessor read module globals (HAS_NUMPY, the client holder and
// its lock) from `dict` at call time, so a host that rebinds them is obeyed. All members are
// strong references kept for the life of the process; they are touched only with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "common/holds.h"

namespace tollmark::embedding {
namespace py = pybind11;

struct ModuleState {
    PyObject* dict = nullptr;               // the defining module's __dict__
    PyObject* plain_vector_type = nullptr;  // PlainVector
    PyObject* client_type = nullptr;        // RemoteEmbeddingClient
    PyObject* live_clients = nullptr;       // weakref.WeakSet of every client made (fork reset)
};

ModuleState& module_state();

// Interned attribute names of the hot paths (made on first use, kept for the process).
struct Names {
    PyObject* acquire;
    PyObject* release;
    PyObject* lock;
    PyObject* cache;             // "_cache"
    PyObject* cache_embeddings;  // "cache_embeddings"
    PyObject* call_api;          // "_call_api"
};
const Names& names();

// getattr(obj, name) with an interned name; raises the host's AttributeError.
py::object get_attr(py::handle obj, PyObject* name);

// str(obj) as UTF-8 for printing; a lone surrogate is written as a backslash escape, never an error.
std::string text_of(py::handle obj);

// Bytes from the network as text: UTF-8 with undecodable bytes replaced (libcurl's messages).
py::str lenient_text(std::string_view bytes);

// dict[name]; a missing name raises the host's NameError ("name 'X' is not defined").
py::object module_global(const char* name);

// Calls `obj.acquire()` on construction and `obj.release()` on destruction: a host threading lock,
// whose acquire() waits with the GIL released. Construct and destroy with the GIL held. A thread
// that the interpreter ends while it waits (it is finishing) is parked there (common/nogil.h).
// While the lock is held the thread is inside a hold of ours (common/holds.h).
class HostLockGuard {
public:
    explicit HostLockGuard(py::handle lock);
    ~HostLockGuard();
    HostLockGuard(const HostLockGuard&) = delete;
    HostLockGuard& operator=(const HostLockGuard&) = delete;

private:
    py::object lock_;
    InsideHold mark_;  // from before the lock is asked for until after it is let go
};

}  // namespace tollmark::embedding
