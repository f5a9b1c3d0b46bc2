// Indexing, re-indexing, removal and listing of files, and their older names.
#include "coding/facade/globals.h"
#include "coding/facade/operations.h"
#include "coding/facade/sourcefiles.h"
#include "common/args.h"
#include "common/records.h"
#include "common/timeutil.h"

namespace tollmark::facade {

namespace {

// The checks run in this order, so the first bad argument is the one that raises. chunks may be
// None, which ingest_file takes as a request to chunk the file itself.
void check_ingest_args(py::handle agent_id, py::handle file_path, py::handle chunks) {
    arg_str(agent_id, "agent_id");
    arg_str(file_path, "file_path");
    arg_list(chunks, "chunks", true);
}

}  // namespace

py::object ingest_file(py::handle self, py::handle agent_id, py::handle file_path, py::handle chunks) {
    check_ingest_args(agent_id, file_path, chunks);
    // The language is detected from the path before any chunking, and the same value reaches both
    // the chunker and the builder.
    py::object language = chunking_name("detect_language")(file_path);
    py::object records = py::reinterpret_borrow<py::object>(chunks);
    if (records.is_none()) {
        // The file must exist on disk only when no chunks are given; chunks that are supplied are
        // indexed even for a path that is not there.
        if (!path_exists(file_path)) {
            return error_record(add(py::str("File not found for auto-chunking: "), file_path));
        }
        py::object engine = chunking_name("ChunkingEngine");
        try {
            records = cut_file(engine, language, file_path);
        } catch (py::error_already_set& e) {
            return ordinary_failure(e, "Auto-chunking failed: ");
        }
    }
    // Only the builder call is timed, not detection or chunking; the elapsed milliseconds are
    // recorded under "indexing".
    double start = monotonic_ms();
    py::object answer = self.attr("builder").attr("process_file_chunks")(
        py::arg("agent_id") = agent_id, py::arg("file_path") = file_path, py::arg("chunks") = records,
        py::arg("language") = language);
    double end = monotonic_ms();
    self.attr("_record_perf")("indexing", end - start);
    expect_dict(answer);
    return answer;
}

// Validates the arguments, then calls the named method on self with positional arguments, so any
// override of that method is honoured. The public and older ingest names reach _ingest_file
// through this hop.
py::object forward_ingest(py::handle self, const char* target, py::handle agent_id, py::handle file_path,
                          py::handle chunks) {
    check_ingest_args(agent_id, file_path, chunks);
    py::object answer = self.attr(target)(agent_id, file_path, chunks);
    expect_dict(answer);
    return answer;
}

py::object remove_index(py::handle self, py::handle agent_id, py::handle file_path) {
    arg_str(agent_id, "agent_id");
    arg_str(file_path, "file_path");
    return self.attr("store").attr("delete_code_mem")(agent_id, file_path);
}

py::object delete_mem(py::handle self, py::handle agent_id, py::handle file_path) {
    arg_str(agent_id, "agent_id");
    arg_str(file_path, "file_path");
    // Goes through self.remove_index rather than the store, so an override of remove_index also
    // applies to this alias; the arguments are checked at both levels.
    return self.attr("remove_index")(agent_id, file_path);
}

py::object list_indexed_files(py::handle self, py::handle agent_id, py::handle limit, py::handle offset) {
    arg_str(agent_id, "agent_id");
    // limit and offset must pass arg_int before reaching the store; the binding's defaults are 50
    // and 0.
    py::int_ lim = arg_int(limit, "limit");
    py::int_ off = arg_int(offset, "offset");
    py::object page = self.attr("store").attr("list_code_mems")(agent_id, lim, off);
    expect_dict(page);
    return page;
}

py::object list_mems(py::handle self, py::handle agent_id, py::handle limit, py::handle offset) {
    arg_str(agent_id, "agent_id");
    py::int_ lim = arg_int(limit, "limit");
    py::int_ off = arg_int(offset, "offset");
    // Calls self.list_indexed_files instead of the store, for the same reason that delete_mem
    // calls remove_index.
    py::object page = self.attr("list_indexed_files")(agent_id, lim, off);
    expect_dict(page);
    return page;
}

}  // namespace tollmark::facade
