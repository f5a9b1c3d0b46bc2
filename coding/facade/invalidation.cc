// Cache invalidation: one file, the stale files or all files of an agent, with their chunk vectors.
#include "coding/facade/operations.h"
#include "coding/facade/sourcefiles.h"
#include "coding/facade/vectorkeep.h"
#include "common/args.h"
#include "common/pycompat.h"
#include "common/records.h"

namespace tollmark::facade {

namespace {

py::object agent_contexts(py::handle self, py::handle agent_id) {
    return self.attr("store").attr("_load_agent_data")(agent_id, "file_contexts");
}

py::dict invalidate_file(py::handle self, py::handle agent_id, py::handle file_path) {
    py::object result = self.attr("store").attr("invalidate_with_vectors")(agent_id, file_path);
    bool removed = truthy(rec_get(result, TM_KEY("removed"), py::none()));
    py::object hash_ids = rec_get(result, TM_KEY("hash_ids"), py::list());
    if (removed && truthy(hash_ids)) {
        delete_unused_vectors(self, agent_id, hash_ids, agent_contexts(self, agent_id));
    }
    py::dict out;
    out["status"] = removed ? "invalidated" : "not_found";
    out["scope"] = "file";
    out["file_path"] = file_path;
    out["vectors_cleaned"] = length(hash_ids);
    return out;
}

py::dict invalidate_stale(py::handle self, py::handle agent_id) {
    py::object result = self.attr("store").attr("invalidate_stale")(agent_id);
    py::object hash_ids = rec_get(result, TM_KEY("hash_ids"), py::list());
    if (truthy(hash_ids)) {
        delete_unused_vectors(self, agent_id, hash_ids, agent_contexts(self, agent_id));
    }
    py::dict out;
    out["status"] = "invalidated";
    out["scope"] = "stale";
    out["invalidated"] = rec_get(result, TM_KEY("invalidated"), py::int_(0));
    out["files"] = rec_get(result, TM_KEY("files"), py::list());
    out["vectors_cleaned"] = length(hash_ids);
    return out;
}

// The symbol index without the given paths; symbols left without paths are dropped. The index is
// shared by every agent of the root, so only the named agent's paths leave it.
py::dict index_without(py::handle index, const py::set& paths) {
    py::dict out;
    // Walked over a copy of its entries: hashing and comparing a path or a symbol is host code
    // of the object, which may change the index under the walk.
    py::object entries = steal(PyDict_Items(index.ptr()));
    for_each_item(entries, [&](py::handle entry) {
        py::object symbol = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0));
        py::object where = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1));
        if (!PyList_Check(where.ptr())) {
            out[symbol] = where;
            return;
        }
        py::list kept;
        for_each_item(where, [&](py::handle p) {
            if (!paths.contains(p)) kept.append(p);
        });
        if (!kept.empty()) out[symbol] = kept;
    });
    return out;
}

py::dict invalidate_all(py::handle self, py::handle agent_id) {
    py::object store = self.attr("store");
    py::object contexts = agent_contexts(self, agent_id);
    py::list hash_ids;
    py::set paths;
    for_each_item(contexts, [&](py::handle context) {
        py::object path = rec_get(context, TM_KEY("file_path"), py::none());
        if (PyUnicode_Check(path.ptr())) set_add(paths, norm_path(path));
        for_each_item(rec_get(context, TM_KEY("chunks"), py::list()), [&](py::handle chunk) {
            py::object id = rec_get(chunk, TM_KEY("hash_id"), py::none());
            if (truthy(id)) hash_ids.append(id);
        });
    });
    if (!hash_ids.empty()) self.attr("embedvault").attr("delete_vectors")(agent_id, hash_ids);
    Py_ssize_t count = length(contexts);
    store.attr("_save_agent_data")(agent_id, "file_contexts", py::list());
    auto without = [paths](py::handle index) -> py::object {
        if (PyDict_Check(index.ptr())) return index_without(index, paths);
        return py::dict();
    };
    // The package's store changes the index under its locks, starting from the file's current
    // content, so that the symbols other writers stored meanwhile stay. Another store object
    // given to the facade gets the plain replacement and save.
    PyObject* found = nullptr;
    if (pycompat::get_optional_attr(store.ptr(), py::str("_rewrite_global_index").ptr(), &found) < 0)
        throw py::error_already_set();
    if (found) {
        steal(found)(py::cpp_function(without));
    } else {
        store.attr("_global_index") = without(store.attr("_global_index"));
        store.attr("_save_global_index")();
    }
    py::dict out;
    out["status"] = "invalidated";
    out["scope"] = "all";
    out["invalidated"] = count;
    out["vectors_cleaned"] = hash_ids.size();
    return out;
}

}  // namespace

py::object invalidate_cache(py::handle self, py::handle agent_id, py::handle file_path, py::handle scope) {
    arg_str(agent_id, "agent_id");
    arg_str(file_path, "file_path", true);
    arg_str(scope, "scope");
    py::str s = py::reinterpret_borrow<py::str>(scope);
    if (s.equal(py::str("file")) && truthy(file_path)) return invalidate_file(self, agent_id, file_path);
    if (s.equal(py::str("stale"))) return invalidate_stale(self, agent_id);
    if (s.equal(py::str("all"))) return invalidate_all(self, agent_id);
    return error_record(add(add(py::str("Invalid scope '"), scope), py::str("'. Use 'file', 'stale', or 'all'.")));
}

}  // namespace tollmark::facade
