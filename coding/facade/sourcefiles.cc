/*
 * Reads source files and prepares chunk records for the indexing paths. path_exists and
 * read_source_text reach the file system, and cut_file turns the text into records through the
 * language's chunker, filling each summary. content_hash_id and vector_key give the identities
 * chunks and their vectors are kept under. error_record and ordinary_failure shape caught failures
 * into the status records the operations answer.
 */
#include "coding/facade/sourcefiles.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "common/files.h"
#include "common/hashing.h"
#include "common/hostmods.h"
#include "common/args.h"
#include "common/records.h"
#include "common/nogil.h"

namespace tollmark::facade {

bool path_exists(py::handle path) {
    PyObject* raw = PyUnicode_EncodeFSDefault(path.ptr());
    if (!raw) {
        // A path the file system cannot name (os.path.exists's ValueError) does not exist; any
        // other failure (memory short) is the caller's.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object holder = py::reinterpret_steal<py::object>(raw);
    const char* p = PyBytes_AS_STRING(raw);
    // A path with an embedded NUL cannot be handed to stat, so it counts as missing.
    if (static_cast<Py_ssize_t>(std::strlen(p)) != PyBytes_GET_SIZE(raw)) return false;
    struct stat st;
    int rc;
    {
        // stat runs without the GIL, and holder keeps the encoded path alive until it returns.
        NoGil nogil;
        rc = ::stat(p, &st);
    }
    return rc == 0;
}

py::str read_source_text(py::handle path) {
    std::string raw = read_file(fs_path(path));
    return text_of(source_text_utf8(raw));
}

void fill_summary(py::handle record) {
    // Any truthy summary is kept; an empty text or None is replaced.
    if (truthy(rec_get(record, TM_KEY("summary"), py::none()))) return;
    py::object name = rec_get(record, TM_KEY("name"), TM_KEY("unnamed"));
    // The name goes through str(), so a name of 42 gives "Code unit: 42".
    rec_set(record, TM_KEY("summary"), add(py::str("Code unit: "), steal(PyObject_Str(name.ptr()))));
}

py::list cut_file(py::handle engine, py::handle language, py::handle path) {
    py::str text = read_source_text(path);
    py::object chunker = engine.attr("get_chunker")(language);
    py::object chunks = chunker.attr("chunk_file")(text, path);
    py::list records;
    // Records keep the chunker's order, and each record is filled in place before it is appended.
    for_each_item(chunks, [&](py::handle chunk) {
        py::object record = chunk.attr("to_dict")();
        fill_summary(record);
        records.append(record);
    });
    return records;
}

py::object content_hash_id(py::handle content) {
    if (PyUnicode_CheckExact(content.ptr())) return py::str(chunk_hash_id(content));
    // Another kind goes the host's way, so it fails (or hashes) exactly as the host would.
    py::object folded = host_attr("re", "sub")("\\s+", " ", content).attr("strip")();
    return host_attr("hashlib", "sha256")(folded.attr("encode")("utf-8")).attr("hexdigest")();
}

py::object vector_key(py::handle chunk) {
    py::object key = rec_get(chunk, TM_KEY("hash_id"), py::none());
    // A falsy hash_id such as "" falls through to embedding_id, and if both are falsy the answer
    // is None.
    if (truthy(key)) return key;
    key = rec_get(chunk, TM_KEY("embedding_id"), py::none());
    return truthy(key) ? key : py::none();
}

py::dict error_record(py::handle message) {
    py::dict out;
    out["status"] = "error";
    out["message"] = message;
    return out;
}

py::dict ordinary_failure(py::error_already_set& e, const char* prefix) {
    // The bare throw rethrows the exception currently being handled, which is why this must run
    // inside that handler. BaseException kinds such as KeyboardInterrupt pass on.
    if (!e.matches(PyExc_Exception)) throw;
    // A ValueError("bad") with the prefix "X: " gives the message "X: bad".
    py::object text = steal(PyObject_Str(e.value().ptr()));
    return error_record(add(py::str(prefix), text));
}

}  // namespace tollmark::facade
