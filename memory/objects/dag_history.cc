// MemoryDAG: diff, checkout, branches, tags, export and search.
#include "memory_dag.h"
#include "own_refs.h"

#include "common/args.h"
#include "common/owned.h"

#include <algorithm>
#include <vector>

namespace tollmark::blobvault {

namespace {

// The tree of the commit `sha` names, or None when the id is empty, names no commit, or the
// commit's tree object is missing. `store` is the operation's own reference, never the member.
py::object tree_of(py::object store, py::handle sha) {
    if (!truthy(sha)) return py::none();
    py::object c = store.attr("get_commit")(sha);
    if (c.is_none()) return py::none();
    return store.attr("get_tree")(c.attr("tree_sha"));
}

// The distinct blob ids a tree lists, in first-seen order (a dict used as an ordered set).
py::dict tree_ids(const py::object& tree) {
    py::dict ids;
    if (tree.is_none()) return ids;
    for (py::handle e : py::iter(tree.attr("entries"))) ids[e.attr("sha")] = py::none();
    return ids;
}

// Summaries of the ids in `from` that `other` lacks; missing blobs are counted, not summarised.
size_t only_in(py::object store, const py::dict& from, const py::dict& other, py::list& summaries) {
    size_t count = 0;
    for (py::handle sha : py::iter(from)) {  // each id owned while the host's code runs
        if (other.contains(sha)) continue;
        ++count;
        py::object blob = store.attr("get_blob")(sha);
        if (blob.is_none()) continue;
        py::dict s;
        s["sha"] = sha;
        s["content"] = blob.attr("content");
        s["type"] = blob.attr("memory_type");
        s["importance"] = blob.attr("importance");
        summaries.append(s);
    }
    return count;
}

// What checkout answers once the head has moved to the commit `c` named `id`.
py::dict checked_out(py::object store, const py::object& id, const py::object& c) {
    py::object tree = store.attr("get_tree")(c.attr("tree_sha"));
    py::dict d;
    d["checked_out"] = id;
    d["message"] = c.attr("message");
    d["entries"] = tree.is_none() ? 0 : py::len(tree.attr("entries"));
    d["timestamp"] = c.attr("timestamp");
    return d;
}

py::dict branch_not_found(const py::str& name) {
    py::dict d;
    d["error"] = py::str("Branch '{}' not found").format(name);
    return d;
}

// branch and tag: points the ref `name` of namespace `ns` (store method `setter`, own method
// `method`) at `id`, or at the current agent's head when `id` is None; ValueError `no_commit` when
// that is empty.
py::str point_at(MemoryDAG& dag, const char* ns, RefMethod method, const char* setter, const py::str& name,
                 py::object id, const char* no_commit) {
    py::object vault = owned(dag.store), agent = owned(dag.current_agent);
    bool from_head = id.is_none();
    const BlobVault* own = from_head ? own_refs(vault, {RefMethod::kGetAgentHead, method}) : own_refs(vault, {method});
    if (own) {
        RefsHold hold(*own);  // the head read is the one the ref names
        if (from_head) id = own->get_named(BlobVault::kAgents, agent, "agent_id");
        if (id.is_none() || !truthy(id)) throw py::value_error(no_commit);
        own->set_named(ns, name, id, "name");
        return id;
    }
    if (from_head) id = vault.attr("get_agent_head")(agent);
    if (id.is_none() || !truthy(id)) throw py::value_error(no_commit);
    vault.attr(setter)(name, id);
    return id;
}

}  // namespace

py::dict MemoryDAG::diff(py::handle sha_a, py::handle sha_b) {
    py::str a = arg_str(sha_a, "sha_a");
    py::str b = arg_str(sha_b, "sha_b");
    py::object vault = owned(store);
    py::dict ids_a = tree_ids(tree_of(vault, a));
    py::dict ids_b = tree_ids(tree_of(vault, b));
    py::list added, removed;
    size_t n_added = only_in(vault, ids_b, ids_a, added);
    size_t n_removed = only_in(vault, ids_a, ids_b, removed);
    py::dict summary;
    summary["added"] = n_added;
    summary["removed"] = n_removed;
    summary["total_a"] = py::len(ids_a);
    summary["total_b"] = py::len(ids_b);
    py::dict d;
    d["from"] = a;
    d["to"] = b;
    d["summary"] = summary;
    d["added"] = added;
    d["removed"] = removed;
    return d;
}

py::dict MemoryDAG::checkout(py::handle sha) {
    py::str id = arg_str(sha, "sha");
    py::object vault = owned(store), agent = owned(current_agent);
    const BlobVault* own = own_refs(vault, {RefMethod::kSetAgentHead});
    py::object c = vault.attr("get_commit")(id);
    if (c.is_none()) return error_record("Commit not found");
    if (own) {
        RefsHold hold(*own);  // never between another writer's read of the head and its move
        own->set_named(BlobVault::kAgents, agent, id, "agent_id");
    } else {
        vault.attr("set_agent_head")(agent, id);
    }
    return checked_out(vault, id, c);
}

py::str MemoryDAG::branch(py::handle name, py::handle from_sha) {
    py::str n = arg_str(name, "name");
    py::object id = arg_str(from_sha, "from_sha", true);
    return point_at(*this, BlobVault::kHeads, RefMethod::kSetBranch, "set_branch", n, id, "No commit to branch from");
}

py::dict MemoryDAG::checkout_branch(py::handle name) {
    py::str n = arg_str(name, "name");
    py::object vault = owned(store), agent = owned(current_agent);
    const BlobVault* own = own_refs(vault, {RefMethod::kGetBranch, RefMethod::kSetAgentHead});
    if (!own) {
        py::object id = vault.attr("get_branch")(n);
        if (id.is_none() || !truthy(id)) return branch_not_found(n);
        return checkout(id);
    }
    py::object id = own->get_named(BlobVault::kHeads, n, "name");
    for (;;) {
        if (id.is_none() || !truthy(id)) return branch_not_found(n);
        py::object c = vault.attr("get_commit")(id);
        if (c.is_none()) return error_record("Commit not found");
        // The head moves to the commit the branch names when it moves.
        py::object now;
        bool moved = false;
        {
            RefsHold hold(*own);
            now = own->get_named(BlobVault::kHeads, n, "name");
            if (same_ref(now, id)) {
                own->set_named(BlobVault::kAgents, agent, id, "agent_id");
                moved = true;
            }
        }
        if (moved) return checked_out(vault, id, c);
        id = now;  // the branch moved meanwhile: check out where it points now
    }
}

py::object MemoryDAG::list_branches() {
    py::object r = owned(store).attr("list_branches")();
    expect_dict(r);
    return r;
}

py::str MemoryDAG::tag(py::handle name, py::handle sha, py::handle message) {
    py::str n = arg_str(name, "name");
    py::object id = arg_str(sha, "sha", true);
    arg_str(message, "message", true);  // accepted, and has no effect
    return point_at(*this, BlobVault::kTags, RefMethod::kCreateTag, "create_tag", n, id, "No commit to tag");
}

py::object MemoryDAG::list_tags() {
    py::object r = owned(store).attr("list_tags")();
    expect_dict(r);
    return r;
}

py::dict MemoryDAG::export_state(py::handle sha) {
    py::object id = arg_str(sha, "sha", true);
    py::object vault = owned(store);
    if (id.is_none()) id = vault.attr("get_agent_head")(owned(current_agent));
    if (id.is_none() || !truthy(id)) return error_record("No commits yet");
    py::object c = vault.attr("get_commit")(id);
    if (c.is_none()) return error_record("Commit not found");
    py::object tree = vault.attr("get_tree")(c.attr("tree_sha"));
    if (tree.is_none()) return error_record("Tree not found");
    py::list memories;
    for (py::handle e : py::iter(tree.attr("entries"))) {
        py::object blob_sha = e.attr("sha");
        py::object blob = vault.attr("get_blob")(blob_sha);
        if (blob.is_none()) continue;
        py::dict m;
        m["sha"] = blob_sha;
        m["path"] = e.attr("path");
        m["type"] = blob.attr("memory_type");
        m["content"] = blob.attr("content");
        m["importance"] = blob.attr("importance");
        m["tags"] = blob.attr("tags");
        m["keywords"] = blob.attr("keywords");
        m["persons"] = blob.attr("persons");
        m["created_at"] = blob.attr("created_at");
        memories.append(m);
    }
    py::dict d;
    d["commit"] = id;
    d["message"] = c.attr("message");
    d["timestamp"] = c.attr("timestamp");
    d["agent"] = c.attr("agent_id");
    d["memory_count"] = py::len(memories);
    d["memories"] = memories;
    return d;
}

py::list MemoryDAG::search(py::handle query, py::handle memory_type, py::handle limit) {
    py::str q = arg_str(query, "query");
    py::object type_filter = arg_str(memory_type, "memory_type", true);
    Py_ssize_t most = PyNumber_AsSsize_t(arg_int(limit, "limit").ptr(), nullptr);
    bool filtered = !type_filter.is_none() && truthy(type_filter);

    py::list none;
    py::object vault = owned(store);
    py::object head = vault.attr("get_agent_head")(owned(current_agent));
    if (head.is_none() || !truthy(head)) return none;
    py::object c = vault.attr("get_commit")(head);
    if (c.is_none()) return none;
    py::object tree = vault.attr("get_tree")(c.attr("tree_sha"));
    if (tree.is_none()) return none;

    py::object needle = q.attr("lower")();
    std::vector<std::pair<double, py::dict>> hits;
    for (py::handle e : py::iter(tree.attr("entries"))) {
        if (filtered) {
            int differs = PyObject_RichCompareBool(type_filter.ptr(), e.attr("mode").ptr(), Py_NE);
            if (differs < 0) throw py::error_already_set();
            if (differs) continue;
        }
        py::object blob_sha = e.attr("sha");
        py::object blob = vault.attr("get_blob")(blob_sha);
        if (blob.is_none()) continue;
        py::object content = blob.attr("content");
        py::object hay = content.attr("lower")();
        int found = PySequence_Contains(hay.ptr(), needle.ptr());
        if (found < 0) throw py::error_already_set();
        if (!found) continue;
        Py_ssize_t length = py::len(hay);
        // An empty query in an empty content is the one case without a divisor: it scores 0.0.
        double score = 0.0;
        if (length > 0) {
            Py_ssize_t times = PyUnicode_Count(hay.ptr(), needle.ptr(), 0, PY_SSIZE_T_MAX);
            if (times < 0) throw py::error_already_set();
            score = static_cast<double>(times) / static_cast<double>(length);
        }
        py::dict hit;
        hit["sha"] = blob_sha;
        hit["content"] = content;
        hit["type"] = blob.attr("memory_type");
        hit["importance"] = blob.attr("importance");
        hit["tags"] = blob.attr("tags");
        hit["keywords"] = blob.attr("keywords");
        hit["score"] = score;
        hits.emplace_back(score, std::move(hit));
    }
    std::stable_sort(hits.begin(), hits.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    py::list all;
    for (auto& h : hits) all.append(h.second);
    PyObject* cut = PySequence_GetSlice(all.ptr(), 0, most);
    if (!cut) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(cut);
}

}  // namespace tollmark::blobvault
