// MemoryDAG: construction, current agent, staging, commit, log and show.
#include "memory_dag.h"
#include "blob_vault.h"
#include "own_refs.h"
#include "records.h"

#include "common/args.h"
#include "common/files.h"
#include "common/gcpause.h"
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

// A new empty list; MemoryError when it cannot be made.
py::list new_list() {
    PyObject* made = PyList_New(0);
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(made);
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
    stage(record);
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

void MemoryDAG::reset() { index = new_list(); }

// A commit's hold on the staging object it took out of staging, from the take to the commit's end.
struct MemoryDAG::Taking {
    MemoryDAG& dag;
    py::object taken;  // the staging object as the commit took it
    // Made ready by add while the commit runs, when `taken` is a list: its memories, then those of
    // `next`, the staging list as that add left it.
    py::object joined, next;
    Taking* outer;

    Taking(MemoryDAG& d, py::object t) : dag(d), taken(std::move(t)), outer(d.under_way_.innermost) {
        d.under_way_.innermost = this;
    }
    // Out of the chain before its references go (dropping one can run a finalizer that adds).
    ~Taking() {
        for (Taking** at = &dag.under_way_.innermost; *at; at = &(*at)->outer) {
            if (*at == this) {
                *at = outer;
                break;
            }
        }
    }
    Taking(const Taking&) = delete;
    Taking& operator=(const Taking&) = delete;

    // Whether `joined` is the taken list's memories and then those of `staging`, as they stand.
    // Reads pointers only.
    bool joined_fits(PyObject* staging) const {
        if (!joined || staging != next.ptr() || !PyList_CheckExact(taken.ptr())) return false;
        PyObject* j = joined.ptr();
        Py_ssize_t n = PyList_GET_SIZE(taken.ptr()), m = PyList_GET_SIZE(staging);
        if (n + m != PyList_GET_SIZE(j)) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyList_GET_ITEM(j, i) != PyList_GET_ITEM(taken.ptr(), i)) return false;
        for (Py_ssize_t i = 0; i < m; ++i)
            if (PyList_GET_ITEM(j, n + i) != PyList_GET_ITEM(staging, i)) return false;
        return true;
    }
};

void MemoryDAG::stage(py::handle memory) {
    if (!under_way_.innermost) {
        // Nothing allocated between reading the member and the append to an exact list (the
        // caller's code, a finalizer's commit or reset, cannot run in between and leave the memory
        // on a dropped list); a staging object of the caller's stages through its own append.
        py::object staging = owned(index);
        int rc = PyList_CheckExact(staging.ptr()) ? PyList_Append(staging.ptr(), memory.ptr())
                                                  : (py::object(staging.attr("append")(memory)), 0);
        if (rc < 0) throw py::error_already_set();
        return;
    }
    // A commit of this object is under way (this add is the caller's code running inside it): for
    // each such commit that took a list, the list it puts in place should it fail (its memories,
    // then the staging list with this memory) is made now, so that putting it there cannot fail.
    // Two slots per commit: its joined list (None when it took no list) and this staging list.
    py::object made;  // set below only when the staging object is a list
    {
        GcPause pause;  // allocations and pointer copies only: nothing can change the lists meanwhile
        py::object staging = owned(index);
        if (PyList_CheckExact(staging.ptr())) {
            Py_ssize_t depth = 0;
            for (Taking* t = under_way_.innermost; t; t = t->outer) ++depth;
            made = py::reinterpret_steal<py::object>(PyList_New(2 * depth));
            if (!made) throw py::error_already_set();
            Py_ssize_t slot = 0;
            for (Taking* t = under_way_.innermost; t; t = t->outer, slot += 2) {
                PyObject* taken = t->taken.ptr();
                PyList_SET_ITEM(made.ptr(), slot + 1, Py_NewRef(staging.ptr()));
                if (!PyList_CheckExact(taken) || taken == staging.ptr()) {
                    PyList_SET_ITEM(made.ptr(), slot, Py_NewRef(Py_None));
                    continue;
                }
                Py_ssize_t n = PyList_GET_SIZE(taken), m = PyList_GET_SIZE(staging.ptr());
                PyObject* joined = PyList_New(n + m + 1);
                if (!joined) throw py::error_already_set();
                PyList_SET_ITEM(made.ptr(), slot, joined);  // `made` owns it from here
                for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(joined, i, Py_NewRef(PyList_GET_ITEM(taken, i)));
                for (Py_ssize_t i = 0; i < m; ++i)
                    PyList_SET_ITEM(joined, n + i, Py_NewRef(PyList_GET_ITEM(staging.ptr(), i)));
                PyList_SET_ITEM(joined, n + m, Py_NewRef(memory.ptr()));
            }
            if (PyList_Append(staging.ptr(), memory.ptr()) < 0) throw py::error_already_set();
        }
    }
    if (!made) {
        owned(index).attr("append")(memory);
        return;
    }
    // Staged. The lists go to their commits by swaps, so that the ones they held are dropped only
    // once every commit holds its new one (with `made`, on return).
    Py_ssize_t slot = 0;
    for (Taking* t = under_way_.innermost; t; t = t->outer, slot += 2) {
        PyObject* joined = PyList_GET_ITEM(made.ptr(), slot);
        if (joined == Py_None) continue;
        PyObject* old_joined = t->joined ? t->joined.release().ptr() : Py_NewRef(Py_None);
        PyObject* old_next = t->next ? t->next.release().ptr() : Py_NewRef(Py_None);
        t->joined = py::reinterpret_steal<py::object>(joined);
        t->next = py::reinterpret_steal<py::object>(PyList_GET_ITEM(made.ptr(), slot + 1));
        PyList_SET_ITEM(made.ptr(), slot, old_joined);
        PyList_SET_ITEM(made.ptr(), slot + 1, old_next);
    }
}

py::str MemoryDAG::commit(py::handle message, py::handle author) {
    py::str msg = arg_str(message, "message");
    py::object by = arg_str(author, "author", true);
    // The members as they stand when the commit starts: the caller's code (the store's methods,
    // a finalizer at any allocation) may replace them meanwhile.
    py::object vault = owned(store), agent = owned(current_agent);
    // The commit takes the staging object out of staging before it looks into it: the new staging
    // list is made first, and nothing is allocated or called between reading the member and
    // putting the new list in its place. Its length and items are read after that (by
    // commit_taken), so the caller's code that runs there (a staging object's own __len__ and
    // __iter__, a finalizer, the store's methods) stages to the new list and a commit it makes
    // takes only what it staged.
    py::list fresh = new_list();
    Taking taking(*this, owned(index));
    index = fresh;
    try {
        return commit_taken(vault, agent, taking.taken, msg, by);
    } catch (py::error_already_set& failure) {
        restage(taking, &failure);
        throw;
    } catch (...) {
        restage(taking, nullptr);
        throw;
    }
}

void MemoryDAG::restage(Taking& taking, py::error_already_set* failure) {
    PyObject* now = index.ptr();
    if (now == taking.taken.ptr()) return;  // the caller's code put it back itself
    // Nothing staged meanwhile: staging is an empty list (the one the commit put there, or one a
    // commit made meanwhile or a reset left there). The staging object goes back as it was;
    // nothing is allocated or called.
    if (PyList_CheckExact(now) && PyList_GET_SIZE(now) == 0) {
        index = taking.taken;
        return;
    }
    // Staged meanwhile through add, which made the joined list ready.
    if (taking.joined_fits(now)) {
        index = taking.joined;
        return;
    }
    try {
        join_staged(taking);
    } catch (py::error_already_set& error) {
        if (failure && !error.value().is(failure->value()))
            PyException_SetContext(error.value().ptr(), failure->value().inc_ref().ptr());
        throw;
    }
}

void MemoryDAG::join_staged(Taking& taking) {
    py::object now = owned(index), taken = taking.taken;
    bool taken_list = PyList_CheckExact(taken.ptr()), now_list = PyList_CheckExact(now.ptr());
    if (taken_list && now_list) {
        // The taken list grown in place by the memories staged meanwhile, or else those memories'
        // list by the taken ones in front (whichever has the room); the taken list stays in place
        // when neither can be made.
        if (PyList_SetSlice(taken.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, now.ptr()) == 0) {
            index = taken;
            return;
        }
        PyErr_Clear();
        if (PyList_SetSlice(now.ptr(), 0, 0, taken.ptr()) == 0) return;
        index = taken;  // references only: `now` is still ours
        throw py::error_already_set();
    }
    // A staging object of the caller's stays in place: the one put there meanwhile, else the one
    // taken, which goes back. The other memories are appended to it as add stages.
    py::object target = now_list ? taken : now, other = now_list ? now : taken;
    py::list others = py::reinterpret_steal<py::list>(PySequence_List(other.ptr()));
    if (!others) throw py::error_already_set();
    index = target;
    for (py::handle memory : others) target.attr("append")(memory);
}

py::str MemoryDAG::commit_taken(const py::object& vault, const py::object& agent, const py::object& pending,
                                const py::str& msg, const py::object& by) {
    // The memories taken, as a list of our own: the one pass over the staging object.
    py::list staged = py::reinterpret_steal<py::list>(PySequence_List(pending.ptr()));
    if (!staged) throw py::error_already_set();
    if (PyList_GET_SIZE(staged.ptr()) == 0) throw py::value_error("Nothing to commit (staging area empty)");

    const BlobVault* own = own_refs(vault, {RefMethod::kGetAgentHead, RefMethod::kSetAgentHead});
    py::object parent = own ? own->get_named(BlobVault::kAgents, agent, "agent_id")
                            : py::object(vault.attr("get_agent_head")(agent));
    bool has_parent = !parent.is_none() && truthy(parent);
    py::list entries = has_parent ? entries_at(vault, parent) : py::list();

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
