// MemoryDAG: staging, commits and history of agent memories over one BlobVault.
//
// Its three members are real Python attributes, looked up at every call: `store` (the BlobVault,
// called through its Python methods, so a replaced or wrapped store is honoured), `index` (the
// staging list of MemoryBlob records) and `_current_agent` (text, "default" at construction).
// Neither the staging list nor the current agent is persisted. Every commit is a cumulative
// snapshot: its tree lists the entries of the agent's previous commit, then one entry per staged
// memory; it becomes the agent's head (refs/agents/<agent id>). Nothing here reads or moves HEAD.
//
// Failures of the store pass through unchanged; an agent's head moves only after the commit
// object is written, and the staging list is kept until then.
//
// Writers: each operation that reads a ref and then moves a ref (commit, from reading the agent's
// head to moving it; checkout; checkout_branch; branch; tag) holds the advisory lock on the
// store's refs folder (RefsHold) throughout, so a commit's parent is always the head it moves
// from, whatever other threads and processes commit on the same store meanwhile. Objects are
// content-addressed and written without it. The staging list and the current agent of one
// object are not guarded: calls on one object from several threads must not interleave.
#pragma once

#include <pybind11/pybind11.h>

#include "common/folderlock.h"

namespace tollmark::blobvault {
namespace py = pybind11;

struct MemoryDAG {
    py::object store, index, current_agent;

    explicit MemoryDAG(py::handle root_path);

    // Staging and commits.
    void set_agent(py::handle agent_id);
    // Stores the memory at once and stages a private copy of it (lists and metadata are copied,
    // so later changes by the caller cannot alter what is committed). Returns its id.
    py::str add(py::handle content, py::handle memory_type, py::handle importance, py::handle tags,
                py::handle keywords, py::handle persons, py::handle metadata);
    py::dict status();
    void reset();
    // ValueError "Nothing to commit (staging area empty)" when nothing is staged. Stores every
    // staged memory again (a no-op when present), so the tree never names a missing blob.
    py::str commit(py::handle message, py::handle author);
    // Follows first parents from the agent's head; stops at a commit already listed, so edited
    // commit files that name each other end the walk.
    py::list log(py::handle limit);
    py::dict show(py::handle sha);

    // History, branches, tags, export and search.
    py::dict diff(py::handle sha_a, py::handle sha_b);
    py::dict checkout(py::handle sha);
    py::str branch(py::handle name, py::handle from_sha);
    py::dict checkout_branch(py::handle name);
    py::object list_branches();
    py::str tag(py::handle name, py::handle sha, py::handle message);
    py::object list_tags();
    py::dict export_state(py::handle sha);
    py::list search(py::handle query, py::handle memory_type, py::handle limit);

    // The current agent's head (text or None).
    py::object agent_head();
};

// The advisory lock on the refs folder of `store` (its `refs_path`) for one read-then-move of
// refs, re-entrant in one thread. A store without such a folder (a stand-in) is not locked.
class RefsHold {
  public:
    explicit RefsHold(py::handle store);

  private:
    FolderLock lock_;
};

// Small helpers on host values shared by the DAG's operations.
py::object text_head(py::handle text, Py_ssize_t n);  // text[:n]
py::dict error_record(const char* message);           // {"error": message}

}  // namespace tollmark::blobvault
