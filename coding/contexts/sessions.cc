/*
 * Tracks one agent's coding sessions and reports the token savings they record.
 * record_session_activity finds or creates the session's record, applies one action, trims the log
 * to its newest 100 records and saves it, all inside an AgentFilesHold. get_token_savings_report
 * only reads. It totals fields with sum_key and hit_rate, which the statistics reports also use.
 */
#include "coding/contexts/sessions.h"

#include "coding/contexts/persist.h"
#include "common/records.h"
#include "common/args.h"
#include "common/timeutil.h"

namespace tollmark::ctx {

namespace {

constexpr Py_ssize_t kMaxSessions = 100;

py::str data_name(PyObject* key) { return py::reinterpret_borrow<py::str>(key); }

// `if path not in record[list_key]: record[list_key].append(path)`
void add_path_once(py::handle record, PyObject* list_key, py::handle path) {
    // PyObject_GetItem raises KeyError when the record lacks the list.
    py::object paths = steal(PyObject_GetItem(record.ptr(), list_key));
    // The list is appended in place, so the change shows in the log that is saved afterwards.
    if (!contains(paths, path)) paths.attr("append")(path);
}

// record[key] += amount
void add_to(py::handle record, PyObject* key, py::handle amount) {
    py::object current = steal(PyObject_GetItem(record.ptr(), key));
    // The result is stored back, because an in-place add on an int creates a new object.
    rec_set(record, key, steal(PyNumber_InPlaceAdd(current.ptr(), amount.ptr())));
}

}  // namespace

py::object sum_key(py::handle records, PyObject* key) {
    py::object total = py::int_(0);
    py::int_ zero(0);
    // add uses the host's "+", so int and float totals mix as Python's would.
    for_each_item(records, [&](py::handle record) { total = add(total, rec_get(record, key, zero)); });
    return total;
}

py::object hit_rate(py::handle hits, py::handle misses) {
    py::object base = add(hits, misses);
    // A total of zero or less gives the integer 0. For 3 hits and 1 miss: 3/4 × 100 = 75.0.
    if (!greater(base, py::int_(0))) return py::int_(0);
    py::object ratio = steal(PyNumber_TrueDivide(hits.ptr(), base.ptr()));
    py::object percent = steal(PyNumber_Multiply(ratio.ptr(), py::int_(100).ptr()));
    return round_to(percent, 2);
}

void record_session_activity(py::handle self, py::handle agent_id, py::handle session_id, py::handle action,
                             py::handle file_path, py::handle tokens) {
    arg_str(agent_id, "agent_id");
    arg_str(session_id, "session_id");
    py::str act = arg_str(action, "action");
    arg_str(file_path, "file_path");
    py::int_ amount = arg_int(tokens, "tokens");

    AgentFilesHold hold(self, agent_id);
    py::object log = load_agent_data(self, agent_id, data_name(TM_KEY("coding_sessions")));
    py::object session;
    for_each_item(log, [&](py::handle record) {
        // The first record with this session_id wins; later duplicates are left untouched.
        if (!session && equal(rec_get(record, TM_KEY("session_id"), py::none()), session_id))
            session = py::reinterpret_borrow<py::object>(record);
    });
    if (!session) {
        py::dict fresh;
        fresh["session_id"] = session_id;
        fresh["agent_id"] = agent_id;
        fresh["files_stored"] = py::list();
        fresh["files_retrieved"] = py::list();
        fresh["tokens_stored"] = 0;
        fresh["tokens_retrieved"] = 0;
        fresh["cache_hits"] = 0;
        fresh["cache_misses"] = 0;
        fresh["started_at"] = py::str(now_isoformat());
        fresh["ended_at"] = "";
        // The new record is the last in the log, so the trim below never drops it.
        log.attr("append")(fresh);
        session = fresh;
    }
    // Paths are normalized, so one file under two spellings is listed once.
    py::object path = norm_path(file_path);

    std::string what = utf8_of(act);
    // Any other action changes no field, but the log is still saved below, new session included.
    if (what == "store") {
        add_path_once(session, TM_KEY("files_stored"), path);
        add_to(session, TM_KEY("tokens_stored"), amount);
    } else if (what == "retrieve") {
        add_path_once(session, TM_KEY("files_retrieved"), path);
        add_to(session, TM_KEY("tokens_retrieved"), amount);
        add_to(session, TM_KEY("cache_hits"), py::int_(1));
    } else if (what == "miss") {
        add_to(session, TM_KEY("cache_misses"), py::int_(1));
    }

    if (length(log) > kMaxSessions) {
        // With 101 records, the slice starts at index 1 and drops only the oldest.
        log = steal(PySequence_GetSlice(log.ptr(), length(log) - kMaxSessions, PY_SSIZE_T_MAX));
    }
    save_agent_data(self, agent_id, data_name(TM_KEY("coding_sessions")), log);
}

py::dict get_token_savings_report(py::handle self, py::handle agent_id) {
    arg_str(agent_id, "agent_id");
    py::object sessions = shared_agent_data(self, agent_id, data_name(TM_KEY("coding_sessions"))).value;
    py::object contexts = shared_agent_data(self, agent_id, data_name(TM_KEY("file_contexts"))).value;
    py::object stored = sum_key(sessions, TM_KEY("tokens_stored"));
    py::object retrieved = sum_key(sessions, TM_KEY("tokens_retrieved"));
    py::object hits = sum_key(sessions, TM_KEY("cache_hits"));
    py::object misses = sum_key(sessions, TM_KEY("cache_misses"));
    py::object cached = sum_key(contexts, TM_KEY("token_estimate"));

    py::dict report;
    report["total_tokens_stored"] = stored;
    report["total_tokens_retrieved_from_cache"] = retrieved;
    // The savings figure is the same total as the retrieved tokens.
    report["estimated_token_savings"] = retrieved;
    report["total_cache_hits"] = hits;
    report["total_cache_misses"] = misses;
    report["hit_rate"] = hit_rate(hits, misses);
    report["current_cache_token_value"] = cached;
    // One context record is counted per file.
    report["files_in_cache"] = py::int_(length(contexts));
    report["sessions_tracked"] = py::int_(length(sessions));
    return report;
}

}  // namespace tollmark::ctx
