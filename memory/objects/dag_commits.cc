// MemoryDAG: construction, current agent, staging, commit, log and show.
#include "memory_dag.h"
#include "blob_vault.h"
#include "own_refs.h"
#include "records.h"

#include "common/args.h"
#include "common/files.h"
#include "common/hostmods.h"
#include "common/owned.h"
#include "common/timeutil.h"

namespace tollmark::blobvault {

py::object text_head(py::handle text, Py_ssize_t n) {
    PyObject* r = PySequence_GetSlice(text.ptr(), 0, n);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::dict error_record(const char* message) {
    py::dict d;
    d["error"] = message;
    return d;
}

namespace {

// A new list of the entries of the tree of the commit `head` names; empty when it names no
// commit or the commit's tree is missing.
py::list entries_at(const py::object& store, const py::object& head) {
    py::object parent_commit = store.attr("get_commit")(head);
    if (parent_commit.is_none()) return py::list();
    py::object parent_tree = store.attr("get_tree")(parent_commit.attr("tree_sha"));
    if (parent_tree.is_none()) return py::list();
    PyObject* copy = PySequence_List(parent_tree.attr("entries").ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

// A list parameter as staged: a new empty list for none or empty, else a deep copy.
py::object staged_copy(py::handle value, bool is_dict) {
    if (value.is_none() || !truthy(value)) return is_dict ? py::object(py::dict()) : py::object(py::list());
    return host_attr("copy", "deepcopy")(value);
}

// The tree entry that a commit makes for a staged memory stored under `sha`.
py::object entry_for(py::handle memory, const py::str& sha) {
    py::object memory_type = memory.attr("memory_type");
    py::object path = py::reinterpret_steal<py::object>(
        PyUnicode_FromFormat("%S/%S", memory_type.ptr(), text_head(sha, 12).ptr()));
    if (!path) throw py::error_already_set();
    py::object name = text_head(memory.attr("content"), 30).attr("replace")("\n", " ");
    return py::cast(TreeEntry{memory_type, sha, path, name});
}

// Adds `id` to `listed`; true when it was there already. An id that cannot be hashed is never
// listed (it names no commit file, and reading it fails with the store's own error).
bool seen_before(py::set& listed, py::handle id) {
    int found = PySet_Contains(listed.ptr(), id.ptr());
    if (found < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    if (found) return true;
    if (PySet_Add(listed.ptr(), id.ptr()) < 0) throw py::error_already_set();
    return false;
}

// Appends `memory` to the staging list as it stands at that moment. An exact list is appended to
// in place, with nothing allocated between reading the member and the append (the caller's code,
// a finalizer's commit or reset, cannot run in between and leave the memory on a dropped list).
void stage(const py::object& member, py::handle memory) {
    py::object staging = owned(member);
    int rc = PyList_CheckExact(staging.ptr()) ? PyList_Append(staging.ptr(), memory.ptr())
                                              : (py::object(staging.attr("append")(memory)), 0);
    if (rc < 0) throw py::error_already_set();
}

}  // namespace

MemoryDAG::MemoryDAG(py::handle root_path)
    : store(py::type::of<BlobVault>()(root_path)), index(py::list()), current_agent(py::str("default")) {}

py::object MemoryDAG::agent_head() { return owned(store).attr("get_agent_head")(owned(current_agent)); }

void MemoryDAG::set_agent(py::handle agent_id) { current_agent = arg_str(agent_id, "agent_id"); }

py::str MemoryDAG::add(py::handle content, py::handle memory_type, py::handle importance, py::handle tags,
                       py::handle keywords, py::handle persons, py::handle metadata) {
    MemoryBlob blob;
    blob.content = arg_str(content, "content");
    blob.memory_type = arg_str(memory_type, "memory_type");
    blob.importance = py::float_(arg_float(importance, "importance"));
    blob.tags = arg_list(tags, "tags", true);
    blob.keywords = arg_list(keywords, "keywords", true);
    blob.persons = arg_list(persons, "persons", true);
    blob.metadata = arg_dict(metadata, "metadata", true);
    blob.tags = staged_copy(blob.tags, false);
    blob.keywords = staged_copy(blob.keywords, false);
    blob.persons = staged_copy(blob.persons, false);
    blob.metadata = staged_copy(blob.metadata, true);
    blob.created_at = py::str(now_isoformat());
    py::object record = py::cast(std::move(blob));
    py::str sha = owned(store).attr("store_blob")(record);
    stage(index, record);
    return sha;
}

py::dict MemoryDAG::status() {
    py::object agent = owned(current_agent);
    // The staging list as it stands now, as a list of our own: the count and the memories listed
    // agree whatever a finalizer stages meanwhile.
    py::list staged = py::reinterpret_steal<py::list>(PySequence_List(owned(index).ptr()));
    if (!staged) throw py::error_already_set();
    py::list memories;
    for (py::handle m : staged) {
        py::dict item;
        item["sha"] = text_head(m.attr("sha"), 8);
        item["content"] = text_head(m.attr("content"), 50);
        item["type"] = m.attr("memory_type");
        memories.append(item);
    }
    py::dict d;
    d["staged"] = py::len(staged);
    d["memories"] = memories;
    d["current_agent"] = agent;
    d["head"] = owned(store).attr("get_agent_head")(agent);
    return d;
}

void MemoryDAG::reset() { index = py::list(); }

py::str MemoryDAG::commit(py::handle message, py::handle author) {
    py::str msg = arg_str(message, "message");
    py::object by = arg_str(author, "author", true);
    // The members as they stand when the commit starts: the caller's code (the store's methods,
    // a finalizer at any allocation) may replace them meanwhile.
    py::object vault = owned(store), agent = owned(current_agent);
    // The commit takes the staged memories out of staging as it starts: the new staging list is
    // made first, and nothing is allocated between reading the list and putting the new one in
    // its place, so a memory staged during the commit (by the store's methods or a finalizer) goes
    // to the new list and stays staged, and a commit made meanwhile never takes this commit's
    // memories as well. When the commit fails before the head moves, they are staged again.
    py::list fresh;
    py::object pending = owned(index);
    if (py::len(pending) == 0) throw py::value_error("Nothing to commit (staging area empty)");
    index = fresh;
    try {
        return commit_taken(vault, agent, pending, msg, by);
    } catch (...) {
        restage(pending, fresh);
        throw;
    }
}

void MemoryDAG::restage(const py::object& taken, const py::list& fresh) {
    // The error being raised is held by the exception object; a failure here leaves it as it is.
    try {
        py::list items = py::reinterpret_steal<py::list>(PySequence_List(taken.ptr()));
        if (!items) throw py::error_already_set();
        // From here on nothing is allocated before the memories are back.
        PyObject* now = index.ptr();
        if (now == fresh.ptr() && PyList_GET_SIZE(now) == 0) {
            index = taken;  // nothing staged meanwhile: the staging list is the one it was
        } else if (PyList_CheckExact(now)) {
            if (PyList_SetSlice(now, 0, 0, items.ptr()) < 0) throw py::error_already_set();
        } else {  // a staging object of the caller's: a new list, these memories and then its own
            PyObject* joined = PySequence_InPlaceConcat(items.ptr(), owned(index).ptr());
            if (!joined) throw py::error_already_set();
            Py_DECREF(joined);
            index = items;
        }
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

py::str MemoryDAG::commit_taken(const py::object& vault, const py::object& agent, const py::object& pending,
                                const py::str& msg, const py::object& by) {
    const BlobVault* own = own_refs(vault, {RefMethod::kGetAgentHead, RefMethod::kSetAgentHead});
    py::object parent = own ? own->get_named(BlobVault::kAgents, agent, "agent_id")
                            : py::object(vault.attr("get_agent_head")(agent));
    bool has_parent = !parent.is_none() && truthy(parent);
    py::list entries = has_parent ? entries_at(vault, parent) : py::list();

    // The memories taken, as a list of our own.
    py::list staged = py::reinterpret_steal<py::list>(PySequence_List(pending.ptr()));
    if (!staged) throw py::error_already_set();
    py::list added;
    for (py::handle memory : py::iter(staged)) {  // each item owned while the host's code runs
        py::str sha = vault.attr("store_blob")(memory);
        added.append(entry_for(memory, sha));
    }

    for (;;) {
        // The new tree: the parent tree's entries in their order, then one per staged memory.
        if (PyList_SetSlice(entries.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, added.ptr()) < 0)
            throw py::error_already_set();
        py::object tree = py::cast(CognitiveTree{entries});
        py::str tree_sha = vault.attr("store_tree")(tree);

        MemoryCommit c;
        c.tree_sha = tree_sha;
        c.message = msg;
        c.author = (!by.is_none() && truthy(by)) ? by : agent;
        c.agent_id = agent;
        py::list parents;
        if (has_parent) parents.append(parent);
        c.parents = parents;
        c.timestamp = py::str(now_isoformat());
        py::dict stats;
        stats["added"] = py::len(staged);
        stats["total"] = py::len(tree.attr("entries"));
        c.stats = stats;
        py::str commit_sha = vault.attr("store_commit")(py::cast(std::move(c)));

        // The head moves only from the head the commit was built on.
        py::object now;
        bool moved = false;
        if (own) {
            RefsHold hold(*own);
            now = own->get_named(BlobVault::kAgents, agent, "agent_id");
            if (same_ref(now, parent)) {
                own->set_named(BlobVault::kAgents, agent, commit_sha, "agent_id");
                moved = true;
            }
        } else {
            now = vault.attr("get_agent_head")(agent);
            int same = PyObject_RichCompareBool(now.ptr(), parent.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same) {
                vault.attr("set_agent_head")(agent, commit_sha);
                moved = true;
            }
        }
        if (moved) return commit_sha;  // staging is already the list made when the commit started
        // Another writer moved the head meanwhile: the commit goes on top of its head.
        parent = now;
        has_parent = !parent.is_none() && truthy(parent);
        entries = has_parent ? entries_at(vault, parent) : py::list();
    }
}

py::list MemoryDAG::log(py::handle limit) {
    Py_ssize_t most = PyNumber_AsSsize_t(arg_int(limit, "limit").ptr(), nullptr);
    py::list history;
    // The ids listed so far: edited commit files can name each other as parents, and the walk
    // stops where it would list a commit a second time.
    py::set listed;
    py::object vault = owned(store);
    py::object current = vault.attr("get_agent_head")(owned(current_agent));
    while (!current.is_none() && truthy(current) && PyList_GET_SIZE(history.ptr()) < most) {
        if (seen_before(listed, current)) break;
        py::object c = vault.attr("get_commit")(current);
        if (c.is_none()) break;
        py::dict record;
        record["sha"] = current;
        record["message"] = c.attr("message");
        record["author"] = c.attr("author");
        record["timestamp"] = c.attr("timestamp");
        record["stats"] = c.attr("stats");
        py::object parents = c.attr("parents");
        record["parents"] = parents;
        history.append(record);
        current = truthy(parents) ? py::object(parents[py::int_(0)]) : py::object(py::none());
    }
    return history;
}

py::dict MemoryDAG::show(py::handle sha) {
    py::str id = arg_str(sha, "sha");
    py::object vault = owned(store);
    py::object c = vault.attr("get_commit")(id);
    if (c.is_none()) return error_record("Commit not found");
    py::object tree_sha = c.attr("tree_sha");
    py::object tree = vault.attr("get_tree")(tree_sha);
    py::list entries;
    if (!tree.is_none()) {
        for (py::handle e : py::iter(tree.attr("entries"))) entries.append(e.attr("to_dict")());
    }
    py::dict tree_record;
    tree_record["sha"] = tree_sha;
    tree_record["entries"] = entries;
    py::dict d;
    d["sha"] = id;
    d["message"] = c.attr("message");
    d["author"] = c.attr("author");
    d["agent_id"] = c.attr("agent_id");
    d["timestamp"] = c.attr("timestamp");
    d["parents"] = c.attr("parents");
    d["stats"] = c.attr("stats");
    d["tree"] = tree_record;
    return d;
}

}  // namespace tollmark::blobvault
