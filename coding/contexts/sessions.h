// Coding sessions of one agent (coding_sessions.json, at most 100 records, oldest first) and the
// token-savings report over them and the agent's file contexts.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::ctx {
namespace py = pybind11;

// Counts one "store", "retrieve" or "miss" activity in the session's record (created when the
// session id is new), keeps the last 100 records and writes the log back, also when the action
// counted nothing, holding an AgentFilesHold (persist.h) from the read to the write. A record missing the key an action updates raises KeyError; nothing is written.
void record_session_activity(py::handle self, py::handle agent_id, py::handle session_id, py::handle action,
                             py::handle file_path, py::handle tokens);

// The nine-key TokenSavingsReport; writes nothing but an unknown agent's default files.
py::dict get_token_savings_report(py::handle self, py::handle agent_id);

// Sum of record.get(key, 0) over `records`, with the host's `+` (int stays int, a float makes a
// float; the empty sum is the integer 0).
py::object sum_key(py::handle records, PyObject* key);

// round(hits / (hits + misses) * 100, 2) when hits + misses > 0, else the integer 0.
py::object hit_rate(py::handle hits, py::handle misses);

}  // namespace tollmark::ctx
