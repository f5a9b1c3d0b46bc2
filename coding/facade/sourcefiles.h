// Source files as the facade reads them, and the chunk helpers the indexing paths share.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::facade {
namespace py = pybind11;

// os.path.exists(path) for a text path: false for a path the system cannot name or examine.
bool path_exists(py::handle path);

// The whole file as text: UTF-8 with undecodable bytes replaced, "\r\n" and "\r" folded to "\n".
// Failures raise the host's OSError naming the path (IsADirectoryError for a folder).
py::str read_source_text(py::handle path);

// Gives a chunk record without a summary (missing or empty) the summary "Code unit: " followed by
// the text form of its "name", "unnamed" when it has none.
void fill_summary(py::handle record);

// Cuts the file with the chunker of `language`: get_chunker, chunk_file(text, path), to_dict per
// chunk, each record given a summary. Exceptions pass to the caller.
py::list cut_file(py::handle engine, py::handle language, py::handle path);

// The chunk identity of a content text: SHA-256 hex of the text with every whitespace run made
// one blank and both ends trimmed. Content of another kind raises what the host's re.sub raises.
py::object content_hash_id(py::handle content);

// The key under which a chunk's vector is kept: its "hash_id", else its "embedding_id"; None
// when neither is set.
py::object vector_key(py::handle chunk);

// When `e` is an ordinary error (an Exception), the status record "status": "error" with the
// message `prefix` followed by the error's text; otherwise `e` is raised again. Call it only
// inside the handler that caught `e`.
py::dict ordinary_failure(py::error_already_set& e, const char* prefix);

// {"status": "error", "message": message}.
py::dict error_record(py::handle message);

}  // namespace tollmark::facade
