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
// head to moving it; checkout_branch, from reading the branch; branch and tag, from reading the
// agent's head) does so without losing another writer's move, whatever other threads and
// processes do on the same store meanwhile. A commit writes its objects (blobs, tree, commit)
// first, built on the head it read; then it reads the head again and moves it only when it is
// still that head; when another writer moved it meanwhile, the commit is built again on the new
// head (its tree: the new head's entries, then the staged ones; its parent: the new head) and the
// move is tried again. Where the store's ref methods are the package's own (own_refs.h), the
// second read and the move (and every other ref read-then-move, and checkout's move) happen under
// the advisory lock of the store's refs folder (RefsHold), by native code alone: nothing of the
// caller's runs while it is held. Elsewhere (a store whose ref methods are replaced, wrapped or
// overridden) those methods are called in the same order, without any lock. Objects are
// content-addressed, so a commit built again leaves its first tree and commit objects
// unreferenced and harmless. A writer whose own store calls keep moving the head (a store that
// logs each call to a handler committing for the same agent) builds its commit again each time.
// The staging list and the current agent of one object are not guarded: calls on one object from
// several threads must not interleave. Code of the caller's run on the same thread in the middle of
// an operation (a finalizer, the store's methods, a staging object's own methods) may call the
// object itself: a commit takes the staging object out of staging as it starts (the member then
// holds a new list), so what is staged meanwhile stays staged and a commit made meanwhile takes
// only that; a commit that fails before the head moves puts its memories back in front of it
// (commit() below).
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::blobvault {
namespace py = pybind11;

struct MemoryDAG {
    py::object store, index, current_agent;

    explicit MemoryDAG(py::handle root_path);

    // Staging and commits.
    void set_agent(py::handle agent_id);
    // Stores the memory at once and stages a private copy of it (lists and metadata are copied,
    // so later changes by the caller cannot alter what is committed). Returns its id. Called
    // while a commit of this object runs (from the caller's code inside it), it also makes the
    // list ready that the commit puts in place should it fail (commit()); a MemoryError there
    // stages nothing.
    py::str add(py::handle content, py::handle memory_type, py::handle importance, py::handle tags,
                py::handle keywords, py::handle persons, py::handle metadata);
    py::dict status();
    void reset();
    // ValueError "Nothing to commit (staging area empty)" when nothing is staged. Stores every
    // staged memory again (a no-op when present), so the tree never names a missing blob.
    // The commit takes the staging object out of staging before it looks into it (the member then
    // holds a new list; its length and iteration, when it is the caller's, run after that), so
    // a memory staged meanwhile stays staged and a commit made meanwhile takes only that. When the
    // commit fails before the head moves, staging is as it was: the very staging object with its
    // memories, when nothing was staged meanwhile (decided with nothing allocated or called, so it
    // cannot fail). Where something was: on lists, the commit's memories and then those staged
    // meanwhile (through add, that list is made ready as each is staged, so this cannot fail
    // either; a list grown meanwhile by the caller's own list operations is joined here, and a
    // failure to make that join raises with the commit's error as its context and keeps the
    // commit's memories staged, not those); a staging object of the caller's stays in place, taken back or
    // put there meanwhile, and the other memories are appended to it through its `append`, as
    // add stages (what that raises is raised).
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

private:
    // A commit under way on this object, from the moment it takes the staging object out of
    // staging to its end (dag_commits.cc). Commits the caller's code makes meanwhile on the same
    // object nest inside it.
    struct Taking;
    // The commits under way, innermost first. Belongs to the running calls, not to the object's
    // state: never copied with it.
    struct UnderWay {
        Taking* innermost = nullptr;
        UnderWay() = default;
        UnderWay(const UnderWay&) {}
        UnderWay& operator=(const UnderWay&) { return *this; }
    } under_way_;

    // commit() once the staging object `pending` is taken out of staging.
    py::str commit_taken(const py::object& vault, const py::object& agent, const py::object& pending,
                         const py::str& msg, const py::object& by);
    // Puts the staged memories of a commit that failed back in staging (see commit()). `failure`
    // is the commit's own error, when it is a Python one: an error raised here has it as context.
    void restage(Taking& taking, py::error_already_set* failure);
    // restage() where something was staged meanwhile that add did not make ready.
    void join_staged(Taking& taking);
    // Appends `memory` to the staging object as it stands at that moment (add's last step).
    void stage(py::handle memory);
};

// Small helpers on host values shared by the DAG's operations.
py::object text_head(py::handle text, Py_ssize_t n);  // text[:n]
py::dict error_record(const char* message);           // {"error": message}

}  // namespace tollmark::blobvault
