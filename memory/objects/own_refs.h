// The memory DAG's read-then-move of refs, done by the package's own ref code under the refs hold.
//
// A MemoryDAG calls its store through the store's Python methods, so a replaced, wrapped or
// subclassed store is honoured. Where the ref methods an operation needs are the package's own
// (own_refs), the operation reads and moves those refs with the native code below instead, and
// holds the advisory lock of the store's refs folder (RefsHold) around that read-then-move alone:
// no code of the caller's runs while it is held, so nothing a caller does there (a store wrapper's
// upload, a logging handler that commits through another DAG on the same root) can keep other
// writers waiting or wait for them. Everything else an operation asks of its store (objects,
// commits, trees) happens before or after the hold.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "blob_vault.h"

#include "common/folderlock.h"
#include "common/gcpause.h"

namespace tollmark::blobvault {
namespace py = pybind11;

// The ref methods of BlobVault that the DAG's read-then-move replaces by native calls.
enum class RefMethod { kGetAgentHead, kSetAgentHead, kGetBranch, kSetBranch, kCreateTag };

// Keeps the BlobVault class and its ref methods as the module defined them (kept for the life of
// the process). Called once, while the module defines the class, before anything can replace them.
void record_own_ref_methods(py::handle vault_class);

// The native part of `store` when each of `methods` is, on `store`, the package's own: `store` is a
// BlobVault or an instance of a subclass; the methods, found along its class's resolution order,
// are the very functions this module defined (not overridden by a subclass, nor replaced on the
// class); none is replaced in the instance's __dict__; and its attribute look-up is the plain one
// (no __getattribute__ of a subclass). Calling such a method through Python does exactly what the
// native call does. nullptr otherwise: the caller then uses the store's Python methods.
// Looks at the types and the instance dict only; no attribute of `store` is looked up. Raises the
// TypeError of an instance whose __init__ never ran, as its methods would. The answer stays valid
// while `store` is referenced.
const BlobVault* own_refs(py::handle store, std::initializer_list<RefMethod> methods);

// Whether two refs read by the native code (text or None) name the same thing. Runs no code of the
// caller's.
bool same_ref(py::handle a, py::handle b);

// The advisory lock on the refs folder of a store whose ref methods are the package's own, for one
// read-then-move of refs; re-entrant in one thread (common/folderlock.h). While it is held, the
// host's cyclic collector is held off whenever this thread holds the GIL (a ref file's read or
// write lets the GIL go, and the switch is then as the caller left it: common/gcpause.h), so no
// collection, and no finalizer of the caller's, runs inside it on this thread either.
// Take it only around native ref calls: never call a store's Python methods, nor any other code
// that is not ours, while it is held.
class RefsHold {
  public:
    explicit RefsHold(const BlobVault& store) : lock_(store.refs_folder()) {}

  private:
    FolderLock lock_;  // taken first, let go last
    GcPauseUnderGil no_collection_;
};

}  // namespace tollmark::blobvault
