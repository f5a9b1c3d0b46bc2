/*
 * Removes file-context records of one agent in three ways: by one path, every record whose source
 * vanished or changed, and every record not accessed since a cutoff. Each reads the cached list
 * under an AgentFilesHold, builds a new list rather than editing the cached one, and writes it.
 * The first two prepare a PreparedAgentWrite and an IndexChange that drops the paths from the
 * symbol index, then commit the write before the index change. The age clean-up writes only the
 * list through save_built_agent_data.
 */
#include "coding/contexts/invalidation.h"

#include "coding/contexts/filecontexts.h"
#include "coding/contexts/freshness.h"
#include "coding/contexts/moduleglobals.h"
#include "coding/contexts/persist.h"
#include "common/records.h"
#include "common/treecopy.h"
#include "common/args.h"
#include "common/owned.h"
#include "common/timeutil.h"

#include <vector>

namespace tollmark::ctx {

namespace {

// The data_type name used for every read and write of the list in this file.
py::str file_contexts_name() { return py::reinterpret_borrow<py::str>(TM_KEY("file_contexts")); }

// The truthy hash_ids of the context's chunks, in chunk order, duplicates kept, as the caller's
// own values (the record is a cached one).
void collect_hash_ids(py::handle record, py::list& out) {
    // A record without chunks yields nothing, and a chunk whose hash_id is absent or falsy (None,
    // "", 0) is skipped.
    for_each_item(rec_get(record, TM_KEY("chunks"), py::list()), [&](py::handle chunk) {
        py::object id = rec_get(chunk, TM_KEY("hash_id"), py::none());
        if (truthy(id)) out.append(owned_copy(id));
    });
}

}  // namespace

py::dict invalidate_with_vectors(py::handle self, py::handle agent_id, py::handle file_path) {
    arg_str(agent_id, "agent_id");
    arg_str(file_path, "file_path");
    AgentFilesHold hold(self, agent_id);
    // pos is -1 when the agent has no record for the normalised path; the answer is then the
    // not-removed form with an empty hash_ids list.
    auto [path, contexts, pos] = lookup_shared_context(self, agent_id, file_path);
    py::dict answer;
    py::list hash_ids;
    if (pos < 0) {
        answer["removed"] = false;
        answer["hash_ids"] = hash_ids;
        return answer;
    }
    collect_hash_ids(steal(PySequence_GetItem(contexts.ptr(), pos)), hash_ids);
    // The cached list without the record, written and kept as the new cached list, together with
    // the path's removal from the symbol index: both or neither.
    py::object kept = steal(PyList_GetSlice(contexts.ptr(), 0, PyList_GET_SIZE(contexts.ptr())));
    // The copy from PyList_GetSlice leaves the cached list untouched; only the record at pos is
    // deleted from it.
    if (PySequence_DelItem(kept.ptr(), pos) < 0) throw py::error_already_set();
    PreparedAgentWrite write(self, agent_id, file_contexts_name(), std::move(kept), true);
    IndexChange change(self, {path}, py::handle(), true);
    write.commit();
    change.commit();
    answer["removed"] = true;
    answer["hash_ids"] = hash_ids;
    answer["file_path"] = path;
    return answer;
}

py::dict invalidate_stale(py::handle self, py::handle agent_id) {
    arg_str(agent_id, "agent_id");
    AgentFilesHold hold(self, agent_id);
    py::object contexts = shared_agent_data(self, agent_id, file_contexts_name()).value;
    py::list stale, hash_ids, files;
    py::str empty("");
    for_each_item(contexts, [&](py::handle record) {
        py::object stored = rec_get(record, TM_KEY("file_path"), empty);
        // A record with a missing or falsy file_path is passed over: it is never stale, and since
        // no stale path is empty, it is also kept.
        py::object path = truthy(stored) ? norm_path(stored) : py::object(empty);
        if (!truthy(path)) return;
        // Ordinary errors from probing or comparing one record go to swallow_ordinary, so that
        // record counts as fresh and the walk goes on.
        try {
            SourceProbe probe = probe_source(path);
            // A deleted file gives kMissing, so the record is stale. A file read with a hash
            // different from content_hash is also stale. A folder now at the path gives
            // kUnreadable, so the record is kept.
            bool is_stale = probe.state == SourceState::kMissing ||
                            (probe.state == SourceState::kRead &&
                             !hash_matches(probe, rec_get(record, TM_KEY("content_hash"), py::none())));
            if (!is_stale) return;
            py::list ids;
            collect_hash_ids(record, ids);
            stale.append(record);
            for_each_item(ids, [&](py::handle id) { hash_ids.append(id); });
        } catch (py::error_already_set& e) {
            swallow_ordinary(e);
        }
    });
    if (PyList_GET_SIZE(stale.ptr()) > 0) {
        // Filtering by normalised path drops every record sharing a stale path, even a duplicate
        // whose own hash matched.
        py::dict stale_paths;  // insertion-ordered set
        for_each_item(stale, [&](py::handle record) {
            stale_paths[norm_path(rec_get(record, TM_KEY("file_path"), empty))] = py::none();
        });
        py::list kept;
        for_each_item(contexts, [&](py::handle record) {
            if (!contains(stale_paths, norm_path(rec_get(record, TM_KEY("file_path"), empty)))) kept.append(record);
        });
        std::vector<py::object> paths;
        for (auto item : stale_paths) paths.push_back(owned(item.first));
        // The records and their paths' index entries go together or not at all.
        PreparedAgentWrite write(self, agent_id, file_contexts_name(), std::move(kept), true);
        IndexChange change(self, paths, py::handle(), true);
        write.commit();
        change.commit();
    }
    // files holds each stale record's stored file_path, not the normalised one, in walk order with
    // duplicates kept.
    for_each_item(stale, [&](py::handle record) {
        files.append(owned_copy(rec_get(record, TM_KEY("file_path"), empty)));
    });
    py::dict answer;
    // This counts stale records, which can be fewer than the records dropped when several share a
    // path.
    answer["invalidated"] = py::int_(PyList_GET_SIZE(stale.ptr()));
    answer["hash_ids"] = hash_ids;
    answer["files"] = files;
    return answer;
}

py::dict cleanup_stale_contexts(py::handle self, py::handle agent_id, py::handle days_threshold) {
    arg_str(agent_id, "agent_id");
    py::object given = arg_int(days_threshold, "days_threshold", true);
    py::object threshold = given;
    // A missing, zero or otherwise falsy days_threshold falls back first to the config's
    // stale_days_threshold, then to the module's STALE_DAYS_THRESHOLD.
    if (!truthy(given)) {
        threshold = rec_get(py::getattr(self, "_config"), TM_KEY("stale_days_threshold"),
                            module_global("STALE_DAYS_THRESHOLD"));
    }
    py::object cutoff = days_ago_isoformat(threshold);
    AgentFilesHold hold(self, agent_id);
    py::object contexts = shared_agent_data(self, agent_id, file_contexts_name()).value;
    Py_ssize_t loaded = length(contexts);
    py::list kept;
    py::str empty("");
    for_each_item(contexts, [&](py::handle record) {
        // Records are compared with the cutoff as text. A record without last_accessed_at gets "",
        // which sorts before any non-empty cutoff text, so it is dropped.
        py::object seen = rec_get(record, TM_KEY("last_accessed_at"), empty);
        py::object ge = steal(PyObject_RichCompare(seen.ptr(), cutoff.ptr(), Py_GE));
        if (truthy(ge)) kept.append(record);
    });
    Py_ssize_t removed = loaded - PyList_GET_SIZE(kept.ptr());
    // The list is written only when something was dropped. Unlike the invalidations, this leaves
    // the symbol index as it is and returns no hash_ids.
    if (removed > 0) save_built_agent_data(self, agent_id, file_contexts_name(), kept);
    py::dict answer;
    answer["status"] = "ok";
    answer["removed_count"] = py::int_(removed);
    answer["remaining_count"] = py::int_(PyList_GET_SIZE(kept.ptr()));
    // Reports the threshold actually used, whether given or the fallback.
    answer["threshold_days"] = threshold;
    return answer;
}

}  // namespace tollmark::ctx
