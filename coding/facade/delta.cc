// Incremental re-index of one changed file: new chunks compared with the cached ones by identity.
#include "coding/facade/globals.h"
#include "coding/facade/operations.h"
#include "coding/facade/sourcefiles.h"
#include "coding/facade/vectorkeep.h"
#include "common/args.h"
#include "common/contextpath.h"
#include "common/records.h"

namespace tollmark::facade {

namespace {

// The non-empty "hash_id"s of the chunks, in order, each once (a dict used as an ordered set).
py::dict identities(py::handle chunks) {
    // A dict keeps insertion order and drops repeats. For example, hash_ids "a", "", "b", "a" give
    // the ordered keys a, b.
    py::dict ids;
    for_each_item(chunks, [&](py::handle chunk) {
        py::object id = rec_get(chunk, TM_KEY("hash_id"), py::none());
        // Falsy ids (None, "") are skipped, so chunks without an identity never count as added,
        // removed or unchanged.
        if (truthy(id)) ids[id] = py::none();
    });
    return ids;
}

}  // namespace

py::object delta_update(py::handle self, py::handle agent_id, py::handle file_path) {
    // Both checks are for type only; their results are discarded and the original handles are used
    // below.
    arg_str(agent_id, "agent_id");
    arg_str(file_path, "file_path");
    py::object path = norm_path(file_path);
    // A missing file is answered with an error record before the store or the chunker is touched.
    if (!path_exists(path)) return error_record(add(py::str("File not found: "), path));

    py::object contexts = self.attr("store").attr("_load_agent_data")(agent_id, "file_contexts");
    // A negative position means the file was never indexed. old_ids then stays empty, and every
    // new identity counts as added.
    Py_ssize_t cached = find_context(contexts, PathTarget(path));
    py::dict old_ids;
    if (cached >= 0) {
        py::object context = py::reinterpret_borrow<py::object>(contexts)[py::int_(cached)];
        old_ids = identities(rec_get(context, TM_KEY("chunks"), py::list()));
    }

    py::object engine = chunking_name("ChunkingEngine");
    py::object detect_language = chunking_name("detect_language");
    py::list chunks;
    py::object language;
    // Reading, language detection and chunking share one try. Any host error among them becomes a
    // "Chunking failed: " record, and nothing is deleted or rebuilt.
    try {
        py::str text = read_source_text(path);
        language = detect_language(path);
        py::object chunker = engine.attr("get_chunker")(language);
        for_each_item(chunker.attr("chunk_file")(text, path), [&](py::handle chunk) {
            py::object record = chunk.attr("to_dict")();
            fill_summary(record);
            chunks.append(record);
        });
    } catch (py::error_already_set& e) {
        return ordinary_failure(e, "Chunking failed: ");
    }

    // Chunks without a hash_id get one derived from their content before identities are collected,
    // so they take part in the comparison. Chunks with empty content stay without one.
    for (py::handle record : chunks) {
        if (truthy(rec_get(record, TM_KEY("hash_id"), py::none()))) continue;
        py::object content = rec_get(record, TM_KEY("content"), py::none());
        if (truthy(content)) rec_set(record, TM_KEY("hash_id"), content_hash_id(content));
    }
    py::dict new_ids = identities(chunks);

    py::list removed;
    Py_ssize_t unchanged = 0;
    // Old ids still present count as unchanged, and the rest are removed. For example, old {a,b,c}
    // and new {b,c,d,e} give unchanged 2, removed [a] and added 4−2=2.
    for (auto item : old_ids) {
        if (new_ids.contains(item.first)) {
            ++unchanged;
        } else {
            removed.append(item.first);
        }
    }
    Py_ssize_t added = static_cast<Py_ssize_t>(new_ids.size()) - unchanged;
    // Vectors are deleted only when at least one old identity vanished, and this happens before
    // the builder runs.
    if (!removed.empty()) delete_unused_vectors(self, agent_id, removed, contexts, cached);

    py::object answer = self.attr("builder").attr("process_file_chunks")(
        py::arg("agent_id") = agent_id, py::arg("file_path") = path, py::arg("chunks") = chunks,
        py::arg("language") = language);
    // Only a dict answer whose status is "error" counts as failure. Its message, or "Builder
    // failed" when the message is absent or empty, becomes the error; any other answer falls
    // through to the counts.
    if (PyDict_Check(answer.ptr()) && equal(rec_get(answer, TM_KEY("status"), py::none()), py::str("error"))) {
        py::object message = rec_get(answer, TM_KEY("message"), py::none());
        return error_record(truthy(message) ? message : py::str("Builder failed"));
    }

    py::dict out;
    out["status"] = "delta_applied";
    out["file_path"] = path;
    out["chunks_added"] = added;
    out["chunks_removed"] = removed.size();
    out["chunks_unchanged"] = unchanged;
    // Counts every new chunk, including those without an identity, so it can exceed chunks_added
    // plus chunks_unchanged.
    out["total_chunks"] = chunks.size();
    return out;
}

}  // namespace tollmark::facade
