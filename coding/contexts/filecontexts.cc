#include "coding/contexts/filecontexts.h"

#include "coding/contexts/freshness.h"
#include "coding/contexts/moduleglobals.h"
#include "coding/contexts/persist.h"
#include "common/treecopy.h"
#include "common/records.h"
#include "common/args.h"
#include "common/hostmods.h"
#include "common/ids.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/timeutil.h"

#include <optional>
#include <vector>

namespace tollmark::ctx {

namespace {

py::str file_contexts_name() { return py::reinterpret_borrow<py::str>(TM_KEY("file_contexts")); }

void append(py::handle list, py::handle item) {
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
    } else {
        list.attr("append")(item);
    }
}

// json.loads of the stored skeleton: text goes to the codec, other kinds to the host's reader
// (bytes decode; anything else raises its TypeError).
py::object decode_skeleton(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) {
        Py_ssize_t n = 0;
        const char* u = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
        if (u) return json_loads(std::string_view(u, static_cast<size_t>(n)));
        PyErr_Clear();
    }
    return host_attr("json", "loads")(value);
}

// A record of the cached list to change: a new dict with the same keys in the same order, whose
// values are still shared with the cache (so only replaced, never changed in place).
py::object record_to_change(py::handle record) {
    if (PyDict_CheckExact(record.ptr())) return steal(PyDict_Copy(record.ptr()));
    return owned_copy(record);
}

// The cached list `shared` with `record` put at `pos` (appended at the list's length), to be
// saved. Only the record is copied, in the form reading the file back gives, and `built` tells
// that the new list can become the cached value (save_built_agent_data); a record that reading
// back would change is written as it is and the file decoded again by the next read.
py::object list_with_record(py::handle shared, Py_ssize_t pos, py::handle record, bool& built) {
    py::object kept = decoded_form_copy(record);
    py::handle put = kept ? py::handle(kept) : record;
    Py_ssize_t n = PyList_GET_SIZE(shared.ptr());
    py::object contexts = steal(PyList_GetSlice(shared.ptr(), 0, n));
    if (pos < n) {
        if (PyList_SetItem(contexts.ptr(), pos, put.inc_ref().ptr()) < 0) throw py::error_already_set();
    } else {
        append(contexts, put);
    }
    built = bool(kept);
    return contexts;
}

// Saves the cached list `shared` with `record` put at `pos`.
void save_with_record(py::handle self, py::handle agent_id, py::handle shared, Py_ssize_t pos,
                      py::handle record) {
    bool built = false;
    py::object contexts = list_with_record(shared, pos, record, built);
    if (built) save_built_agent_data(self, agent_id, file_contexts_name(), std::move(contexts));
    else save_agent_data(self, agent_id, file_contexts_name(), contexts);
}

}  // namespace

py::dict store_file_chunks(py::handle self, py::handle agent_id, py::handle file_path, py::handle chunks,
                           py::handle language, py::handle session_id) {
    arg_str(agent_id, "agent_id");
    arg_str(file_path, "file_path");
    arg_list(chunks, "chunks");
    arg_str(language, "language");
    arg_str(session_id, "session_id");

    py::object path = norm_path(file_path);
    py::object file_name = base_name(file_path);

    py::object outline = module_global("ContextTreeBuilder")().attr("build")(chunks, file_path);
    py::str skeleton = json_dumps_str(outline, {});
    py::object index = rec_get(outline, TM_KEY("index"), py::none());
    py::object keys;  // the symbols the path is indexed under; null when the outline has no index
    if (!index.is_none()) {
        keys = PyDict_CheckExact(index.ptr()) ? steal(PyDict_Keys(index.ptr()))
                                              : py::object(as_list(index.attr("keys")()));
    }

    py::str now(now_isoformat());
    py::object tokens = py::int_(0);
    try {
        for_each_item(chunks, [&](py::handle chunk) {
            tokens = add(tokens, rec_get(chunk, TM_KEY("token_count"), py::int_(0)));
        });
    } catch (py::error_already_set& e) {
        // Token counts that cannot be added up fail the store after the path's symbols are
        // indexed, with no record saved; a failed allocation changes nothing.
        if (!keys || e.matches(PyExc_MemoryError)) throw;
        IndexChange change(self, {path}, keys, true);
        change.commit();
        throw;
    }

    // From the read of the agent's list to its write, no other writer changes the list.
    AgentFilesHold hold(self, agent_id);
    SharedAgentData data = shared_agent_data(self, agent_id, file_contexts_name());
    PathTarget target(path);
    Py_ssize_t pos = data.file ? context_position(*data.file, target) : find_context(data.value, target);

    SourceProbe probe = probe_source(path);
    py::str content_hash(probe.state == SourceState::kRead ? probe.hash : std::string());

    py::object record = pos >= 0 ? record_to_change(steal(PySequence_GetItem(data.value.ptr(), pos)))
                                 : py::object(py::dict());
    rec_set(record, TM_KEY("file_path"), path);
    rec_set(record, TM_KEY("file_name"), file_name);
    rec_set(record, TM_KEY("compact_skeleton"), skeleton);
    rec_set(record, TM_KEY("chunks"), chunks);
    rec_set(record, TM_KEY("language"), language);
    rec_set(record, TM_KEY("agent_id"), agent_id);
    rec_set(record, TM_KEY("session_id"), session_id);
    rec_set(record, TM_KEY("last_accessed_at"), now);
    rec_set(record, TM_KEY("token_estimate"), tokens);
    rec_set(record, TM_KEY("file_modified_at"), now);
    rec_set(record, TM_KEY("content_hash"), content_hash);
    if (pos >= 0) {
        py::object count = rec_get(record, TM_KEY("access_count"), py::int_(0));
        rec_set(record, TM_KEY("access_count"), add(count, py::int_(1)));
    } else {
        rec_set(record, TM_KEY("id"), py::str(uuid4_text()));
        rec_set(record, TM_KEY("created_at"), now);
        rec_set(record, TM_KEY("access_count"), py::int_(1));
        pos = PyList_GET_SIZE(data.value.ptr());
    }
    Py_ssize_t count = length(chunks);
    // The agent's list and the symbol index change together or not at all: both are made ready
    // (every allocation done), then both files written.
    bool built = false;
    py::object contexts = list_with_record(data.value, pos, record, built);
    PreparedAgentWrite write(self, agent_id, file_contexts_name(), std::move(contexts), built);
    std::optional<IndexChange> change;
    if (keys) change.emplace(self, std::vector<py::object>{path}, keys, true);
    write.commit();
    if (change) change->commit();

    py::dict answer;
    answer["file_path"] = path;
    answer["message"] = py::str("File chunks stored. Count: " + std::to_string(count));
    return answer;
}

ContextLookup lookup_shared_context(py::handle self, py::handle agent_id, py::handle file_path) {
    arg_str(agent_id, "agent_id");
    arg_str(file_path, "file_path");
    py::object path = norm_path(file_path);
    SharedAgentData data = shared_agent_data(self, agent_id, file_contexts_name());
    PathTarget target(path);
    Py_ssize_t pos = data.file ? context_position(*data.file, target) : find_context(data.value, target);
    return {path, data.value, pos};
}

py::dict retrieve_file_context(py::handle self, py::handle agent_id, py::handle file_path) {
    arg_str(agent_id, "agent_id");
    arg_str(file_path, "file_path");
    // A hit counts the access: the look-up and that write are one step for other writers.
    AgentFilesHold hold(self, agent_id);
    auto [path, contexts, pos] = lookup_shared_context(self, agent_id, file_path);
    py::dict answer;
    if (pos < 0) {
        answer["status"] = "cache_miss";
        answer["file_path"] = path;
        answer["message"] = "File not found in coding context cache.";
        return answer;
    }
    py::object record = record_to_change(steal(PySequence_GetItem(contexts.ptr(), pos)));

    const char* freshness = "unknown";
    try {
        SourceProbe probe = probe_source(path);
        if (probe.state == SourceState::kMissing) {
            freshness = "missing";
        } else if (probe.state == SourceState::kRead) {
            bool same = hash_matches(probe, rec_get(record, TM_KEY("content_hash"), py::none()));
            freshness = same ? "fresh" : "stale";
        }
    } catch (py::error_already_set& e) {
        swallow_ordinary(e);
    }

    try {
        py::object count = rec_get(record, TM_KEY("access_count"), py::int_(0));
        rec_set(record, TM_KEY("access_count"), add(count, py::int_(1)));
        rec_set(record, TM_KEY("last_accessed_at"), py::str(now_isoformat()));
        save_with_record(self, agent_id, contexts, pos, record);
    } catch (py::error_already_set& e) {
        swallow_ordinary(e);
    }

    py::object code_flow = decode_skeleton(rec_get(record, TM_KEY("compact_skeleton"), py::str("{}")));
    answer["status"] = "cache_hit";
    answer["freshness"] = freshness;
    answer["file_path"] = path;
    answer["code_flow"] = code_flow;
    answer["storage_mode"] = owned_copy(rec_get(record, TM_KEY("storage_mode"), py::none()));
    answer["message"] = py::str(std::string("Code Mem retrieved. Status: ") + freshness);
    return answer;
}

py::dict list_code_mems(py::handle self, py::handle agent_id, py::handle limit, py::handle offset) {
    arg_str(agent_id, "agent_id");
    py::int_ lim = arg_int(limit, "limit");
    py::int_ off = arg_int(offset, "offset");
    py::object contexts = shared_agent_data(self, agent_id, file_contexts_name()).value;
    Py_ssize_t total = length(contexts);
    py::object end = add(off, lim);
    py::object bounds = steal(PySlice_New(off.ptr(), end.ptr(), nullptr));
    py::object page = steal(PyObject_GetItem(contexts.ptr(), bounds.ptr()));
    py::list items;
    for_each_item(page, [&](py::handle record) {
        py::dict item;
        rec_set(item, TM_KEY("file_path"), owned_copy(rec_get(record, TM_KEY("file_path"), py::none())));
        rec_set(item, TM_KEY("language"), owned_copy(rec_get(record, TM_KEY("language"), py::none())));
        items.append(item);
    });
    py::dict answer;
    answer["total"] = py::int_(total);
    answer["items"] = items;
    return answer;
}

bool delete_code_mem(py::handle self, py::handle agent_id, py::handle file_path) {
    arg_str(agent_id, "agent_id");
    arg_str(file_path, "file_path");
    AgentFilesHold hold(self, agent_id);
    py::object contexts = shared_agent_data(self, agent_id, file_contexts_name()).value;
    py::object path = norm_path(file_path);
    PathTarget target(path);
    Py_ssize_t loaded = length(contexts);
    py::list kept;  // cached records only: written and kept as the new cached list
    for_each_item(contexts, [&](py::handle record) {
        if (!path_matches(record, target)) kept.append(record);
    });
    if (PyList_GET_SIZE(kept.ptr()) >= loaded) return false;
    // The record and the path's index entries go together or not at all.
    PreparedAgentWrite write(self, agent_id, file_contexts_name(), std::move(kept), true);
    IndexChange change(self, {path}, py::handle(), true);
    write.commit();
    change.commit();
    return true;
}

}  // namespace tollmark::ctx
