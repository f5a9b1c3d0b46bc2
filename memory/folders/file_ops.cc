/*
 * Maps virtual file operations for an agent (read, write, delete and per-folder counts) onto
 * methods of the host object at `self.store`. Each call splits the virtual path into segments;
 * category_of picks the category from them, segment 1 names the subfolder, and segment 2, or the
 * last segment for delete, yields the entry's id or file name. Reads turn a stored entry into a
 * dict of content, metadata and type, and writes are taken only for context and documents. A path
 * that is too short or has an unknown category gives None, or False for delete, instead of an
 * error.
 */
#include "memory/folders/file_ops.h"

#include "common/args.h"
#include "common/json.h"
#include "common/records.h"
#include "common/timeutil.h"
#include "memory/folders/virtual_path.h"

namespace tollmark::folders {

namespace {

// str() of any value; a failing __str__ propagates.
py::str str_of(py::handle v) { return py::reinterpret_steal<py::str>(steal(PyObject_Str(v.ptr())).release()); }

py::object store_of(py::handle self) { return self.attr("store"); }

py::dict file_record(py::handle content, py::handle metadata, py::handle type) {
    py::dict r;
    rec_set(r, TM_KEY("content"), content);
    rec_set(r, TM_KEY("metadata"), metadata);
    rec_set(r, TM_KEY("type"), type);
    return r;
}

// An entry without metadata gets an empty dict.
py::object entry_metadata(py::handle entry) { return rec_get(entry, TM_KEY("metadata"), py::dict()); }

// "doc_YYYYmmdd_HHMMSS.md" in local time.
py::str default_document_name() { return py::str(local_now_text("doc_%Y%m%d_%H%M%S.md")); }

py::object nothing() { return py::none(); }

}  // namespace

py::object read_file(py::handle self, py::handle agent_id, py::handle virtual_path) {
    py::str agent = arg_str(agent_id, "agent_id");
    arg_str(virtual_path, "virtual_path");
    py::list segments = split_path(virtual_path);
    // A read needs at least three segments, because segment 2 carries the id.
    if (PyList_GET_SIZE(segments.ptr()) < 3) return nothing();
    py::str category = category_of(segments);
    py::str token = id_token(segments[2]);

    if (category.equal(py::str("context"))) {
        py::object entry = store_of(self).attr("get_memory_by_id")(agent, token);
        if (!truthy(entry)) return nothing();
        JsonWriteOptions opts;
        opts.indent = 2;
        // Memories are dumped with sorted keys, while checkpoints below keep the stored key order.
        opts.sort_keys = true;
        opts.default_str = true;
        return file_record(json_dumps_str(entry, opts), entry_metadata(entry), py::str("json"));
    }
    if (category.equal(py::str("documents"))) {
        py::object entry = store_of(self).attr("get_document_by_id")(agent, token);
        if (!truthy(entry)) return nothing();
        return file_record(rec_get(entry, TM_KEY("content"), py::str("")), entry_metadata(entry),
                           rec_get(entry, TM_KEY("content_type"), py::str("markdown")));
    }
    if (category.equal(py::str("checkpoints"))) {
        py::object entry = store_of(self).attr("get_checkpoint_by_id")(agent, token);
        if (!truthy(entry)) return nothing();
        JsonWriteOptions opts;
        opts.indent = 2;
        opts.default_str = true;
        return file_record(json_dumps_str(entry, opts), entry_metadata(entry), py::str("json"));
    }
    if (category.equal(py::str("logs"))) {
        py::object entry = store_of(self).attr("get_log_by_id")(agent, token);
        if (!truthy(entry)) return nothing();
        py::str created = str_of(rec_get(entry, TM_KEY("created_at"), py::str("")));
        py::str action = str_of(rec_get(entry, TM_KEY("action"), py::str("")));
        JsonWriteOptions opts;
        opts.indent = 2;
        // Gives "<created_at> - <action>", a blank line, "Details:" and the details as indented
        // JSON; logs always report empty metadata.
        std::string text = utf8_of(created) + " - " + utf8_of(action) + "\n\nDetails:\n" +
                           json_dumps(rec_get(entry, TM_KEY("details"), py::dict()), opts);
        return file_record(text_of(text), py::dict(), py::str("text"));
    }
    return nothing();
}

py::object write_file(py::handle self, py::handle agent_id, py::handle virtual_path, py::handle content,
                      py::handle metadata) {
    py::str agent = arg_str(agent_id, "agent_id");
    arg_str(virtual_path, "virtual_path");
    py::str text = arg_str(content, "content");
    arg_dict(metadata, "metadata", true);
    py::list segments = split_path(virtual_path);
    Py_ssize_t count = PyList_GET_SIZE(segments.ptr());
    // A write needs a category and a subfolder; a file name is optional.
    if (count < 2) return nothing();
    // None and an empty dict both become a new empty dict, so the store never receives None; a
    // non-empty dict is passed on as given.
    py::object meta = (!metadata.is_none() && PyDict_GET_SIZE(metadata.ptr()) > 0)
                          ? py::reinterpret_borrow<py::object>(metadata)
                          : py::object(py::dict());
    py::str category = category_of(segments);
    py::object sub = segments[1];

    py::object answer;
    if (category.equal(py::str("context"))) {
        if (!usable_name_segment(sub)) return nothing();
        py::dict kw;
        kw["agent_id"] = agent;
        kw["content"] = text;
        kw["memory_type"] = sub;
        kw["metadata"] = meta;
        answer = store_of(self).attr("add_memory")(**kw);
    } else if (category.equal(py::str("documents"))) {
        // Without a third segment a timestamped name is used; segments after the third are
        // ignored.
        py::object filename = count >= 3 ? py::object(segments[2]) : py::object(default_document_name());
        if (!usable_name_segment(sub) || !usable_name_segment(filename)) return nothing();
        py::dict kw;
        kw["agent_id"] = agent;
        kw["filename"] = filename;
        kw["content"] = text;
        kw["folder"] = sub;
        kw["metadata"] = meta;
        answer = store_of(self).attr("add_document")(**kw);
    } else {
        return nothing();
    }
    // The store's answer must be None or an exact str.
    if (!answer.is_none() && !PyUnicode_CheckExact(answer.ptr())) raise_expected("str", answer);
    return answer;
}

py::object delete_file(py::handle self, py::handle agent_id, py::handle virtual_path) {
    py::str agent = arg_str(agent_id, "agent_id");
    arg_str(virtual_path, "virtual_path");
    py::list segments = split_path(virtual_path);
    Py_ssize_t count = PyList_GET_SIZE(segments.ptr());
    // The id comes from the last segment, unlike read_file, which uses segment 2.
    if (count < 3) return py::bool_(false);
    py::str category = category_of(segments);
    py::str token = id_token(segments[count - 1]);
    static const std::pair<const char*, const char*> ops[] = {
        {"context", "delete_memory"}, {"documents", "delete_document"},
        {"checkpoints", "delete_checkpoint"}, {"logs", "delete_log"}};
    for (const auto& [cat, op] : ops)
        if (category.equal(py::str(cat))) return store_of(self).attr(op)(agent, token);
    return py::bool_(false);
}

// Asks the store for all ten subfolder counts, then adds totals for context and documents only;
// e.g. memory counts 1, 2, 0 and 3 give total_memories 6.
py::dict get_stats(py::handle self, py::handle agent_id) {
    py::str agent = arg_str(agent_id, "agent_id");
    py::object store = store_of(self);
    struct Group {
        const char* key;
        const char* count_op;
        std::initializer_list<const char*> subfolders;
        const char* total_key;  // nullptr: no total
    };
    static const Group groups[] = {
        {"context", "count_memories", {"episodic", "semantic", "procedural", "working"}, "total_memories"},
        {"documents", "count_documents", {"knowledge", "references"}, "total_documents"},
        {"checkpoints", "count_checkpoints", {"snapshots", "sessions"}, nullptr},
        {"logs", "count_logs", {"activity", "errors"}, nullptr},
    };
    py::dict stats;
    stats["agent_id"] = agent;
    for (const Group& g : groups) {
        py::dict counts;
        for (const char* sub : g.subfolders) counts[sub] = store.attr(g.count_op)(agent, py::str(sub));
        stats[g.key] = counts;
    }
    // Summed once every count is in, so a count that is no number fails after all ten requests.
    for (const Group& g : groups) {
        if (!g.total_key) continue;
        py::object total = py::int_(0);
        py::dict counts = stats[g.key];
        for (const char* sub : g.subfolders) total = add(total, counts[sub]);
        stats[g.total_key] = total;
    }
    return stats;
}

}  // namespace tollmark::folders
