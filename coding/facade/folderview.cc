/*
 * Passes folder listing, snapshot creation and snapshot comparison through to the object in the
 * facade's `foldermap` attribute, and wraps each answer in a status record. Each call reads that
 * attribute afresh, so replacing it on the instance takes effect at the next call. A false
 * snapshot id and a None diff become error records instead of raising.
 */
#include "coding/facade/folderview.h"

#include "coding/facade/sourcefiles.h"
#include "common/args.h"
#include "common/records.h"

namespace tollmark::facade {

namespace {
py::object foldermap(py::handle self) { return py::getattr(self, "foldermap"); }
}  // namespace

py::dict list_directory(py::handle self, py::handle agent_id, py::handle path) {
    py::object items = foldermap(self).attr("list_dir")(agent_id, path);
    py::dict answer;
    answer["status"] = "ok";
    // The reply shows "/" for an empty or None path, but list_dir was still called with the path
    // exactly as given.
    answer["path"] = truthy(path) ? py::reinterpret_borrow<py::object>(path) : py::str("/");
    answer["items"] = items;
    // The count is len(items), so items must support len; for example, a listing of three entries
    // gives 3.
    answer["count"] = py::int_(length(items));
    return answer;
}

py::dict create_snapshot(py::handle self, py::handle agent_id, py::handle message) {
    py::object sha = foldermap(self).attr("commit_snapshot")(agent_id, message);
    // Any false answer from commit_snapshot, not only None, is treated as a failed snapshot.
    if (!truthy(sha))
        return error_record(py::str("Snapshot failed. Is .cairn initialized? (Requires cairn DAG backend)"));
    py::dict answer;
    answer["status"] = "ok";
    answer["sha"] = sha;
    answer["message"] = message;
    return answer;
}

py::dict compare_snapshots(py::handle self, py::handle agent_id, py::handle sha_a, py::handle sha_b) {
    py::object diff = foldermap(self).attr("get_diff")(agent_id, sha_a, sha_b);
    if (diff.is_none()) {
        py::list parts;
        // The parts are joined into a message that names both ids as given, for example "Could not
        // compare snapshots a1 vs b2. Check SHAs or .cairn availability."
        parts.append("Could not compare snapshots ");
        parts.append(sha_a);
        parts.append(" vs ");
        parts.append(sha_b);
        parts.append(". Check SHAs or .cairn availability.");
        return error_record(py::str("").attr("join")(parts));
    }
    py::dict answer;
    answer["status"] = "ok";
    answer["sha_a"] = sha_a;
    answer["sha_b"] = sha_b;
    answer["diff"] = diff;
    return answer;
}

}  // namespace tollmark::facade
