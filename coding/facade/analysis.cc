/*
 * Registers the analysis operations on the facade class. Each binding checks its arguments as
 * text, list or int with the arg_* helpers, then calls the matching free function with `self`.
 * Defaults for verbosity, depth, path and message are set in the py::arg declarations.
 * init_self_call_pattern runs while the class is being set up, so the pattern that
 * dependency_graph needs is compiled before any call can reach it.
 */
#include "coding/facade/analysis.h"

#include "coding/facade/cycles.h"
#include "coding/facade/depgraph.h"
#include "coding/facade/folderview.h"
#include "coding/facade/summaries.h"
#include "coding/facade/usage.h"
#include "common/args.h"

namespace tollmark::facade {

namespace {

using H = py::object;

// Only list_directory, create_snapshot and compare_snapshots get docstrings; the other bindings
// have none.
const char* kListDirectoryDoc = "List indexed files through the VFS, organized by language.";
const char* kCreateSnapshotDoc =
    "Create an immutable snapshot of all cached contexts.\n\nWraps CodingFolderMap.commit_snapshot.";
const char* kCompareSnapshotsDoc = "Compare two snapshots and return the diff.\n\nWraps CodingFolderMap.get_diff.";

}  // namespace

// Arguments are checked one statement at a time, in parameter order, so that the first wrong one
// is the one named (the order in which a call's arguments are evaluated is unspecified).
void bind_analysis(FacadeClass& cls) {
    // Returns at once if the pattern is already compiled, so binding again does not compile it a
    // second time.
    init_self_call_pattern();
    cls
        // Summaries and analysis of cached files
        .def("summarize_context", [](H self, H agent_id, H file_path, H verbosity) {
            py::str agent = arg_str(agent_id, "agent_id");
            py::str path = arg_str(file_path, "file_path");
            // The last argument can be checked inside the call expression: by then every earlier
            // one has been checked in its own statement, so evaluation order no longer matters.
            return summarize_context(self, agent, path, arg_str(verbosity, "verbosity"));
        }, py::arg("agent_id"), py::arg("file_path"), py::arg("verbosity") = "brief")
        .def("dependency_graph", [](H self, H agent_id, H file_paths, H depth) {
            py::str agent = arg_str(agent_id, "agent_id");
            py::list paths = arg_list(file_paths, "file_paths");
            // depth is only checked to be an int here; dependency_graph compares it with 1 to
            // decide on transitive imports.
            return dependency_graph(self, agent, paths, arg_int(depth, "depth"));
        }, py::arg("agent_id"), py::arg("file_paths"), py::arg("depth") = 1)
        .def("usage_analysis", [](H self, H agent_id, H file_path) {
            py::str agent = arg_str(agent_id, "agent_id");
            return usage_analysis(self, agent, arg_str(file_path, "file_path"));
        }, py::arg("agent_id"), py::arg("file_path"))
        .def("circular_dependency_check", [](H self, H agent_id) {
            // With a single argument there is no order to keep, so the check sits inside the call.
            return circular_dependency_check(self, arg_str(agent_id, "agent_id"));
        }, py::arg("agent_id"))

        // Folder view and snapshots
        .def("list_directory", [](H self, H agent_id, H path) {
            py::str agent = arg_str(agent_id, "agent_id");
            return list_directory(self, agent, arg_str(path, "path"));
        }, py::arg("agent_id"), py::arg("path") = "", kListDirectoryDoc)
        .def("create_snapshot", [](H self, H agent_id, H message) {
            py::str agent = arg_str(agent_id, "agent_id");
            return create_snapshot(self, agent, arg_str(message, "message"));
        }, py::arg("agent_id"), py::arg("message") = "Snapshot", kCreateSnapshotDoc)
        .def("compare_snapshots", [](H self, H agent_id, H sha_a, H sha_b) {
            py::str agent = arg_str(agent_id, "agent_id");
            py::str a = arg_str(sha_a, "sha_a");
            // Same pattern with three texts: agent and sha_a are checked first, sha_b last.
            return compare_snapshots(self, agent, a, arg_str(sha_b, "sha_b"));
        }, py::arg("agent_id"), py::arg("sha_a"), py::arg("sha_b"), kCompareSnapshotsDoc);
}

}  // namespace tollmark::facade
