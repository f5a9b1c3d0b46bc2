/*
 * Builds the SymbolScan table for one cached list of file contexts. The table is a single string
 * holding the lower-cased ASCII texts, with offset/size spans for each chunk's name, content and
 * keywords, and spans from each record into the chunk list. build walks the records in list order
 * and add_chunk lists each chunk. The first record or chunk of an unexpected shape ends the walk,
 * and stop_record/stop_chunk record where the query's own walk takes over. symbol_scan builds the
 * table on first use and stores it on the CachedFile, so later queries reuse it.
 */
#include "coding/contexts/symbolscan.h"

#include "coding/contexts/filecache.h"
#include "common/records.h"

namespace tollmark::ctx {

namespace {

// Called only on objects already checked to be exact str; the macro itself does not check the
// type.
bool ascii_text(PyObject* o) { return PyUnicode_IS_ASCII(o); }

// Appends the lower-cased bytes of an ASCII str.
SymbolScan::Text fold_into(std::string& out, PyObject* text) {
    // The span starts at the current end of `out`. For an ASCII str the length in code points
    // equals its byte count, so the one-byte data can be copied as is.
    SymbolScan::Text t{out.size(), static_cast<size_t>(PyUnicode_GET_LENGTH(text))};
    const char* p = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text));
    out.append(p, t.size);
    // Only the range just appended is folded. For example, "FooBar" appended at offset 10 becomes
    // "foobar" at 10..15, with Text{10, 6}.
    for (size_t i = t.offset; i < out.size(); ++i) {
        char& c = out[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return t;
}

// A chunk key's value: the value, null when absent; false when it is present but not exact text.
bool text_member(PyObject* chunk, PyObject* key, PyObject*& out) {
    // A null result means either a missing key or an error; PyErr_Occurred tells them apart.
    out = PyDict_GetItemWithError(chunk, key);
    if (!out) {
        if (PyErr_Occurred()) throw py::error_already_set();
        // A missing key is accepted with `out` left null, and the chunk is then listed without
        // that text.
        return true;
    }
    return PyUnicode_CheckExact(out);
}

// Lists one chunk; false (nothing listed) when the walk must take it.
bool add_chunk(SymbolScan& scan, PyObject* chunk) {
    // Every refusal happens before anything is appended, so a refused chunk leaves the table
    // untouched and the walk resumes exactly at it.
    if (!PyDict_CheckExact(chunk)) return false;
    PyObject *name, *content;
    if (!text_member(chunk, TM_KEY("name"), name) || !text_member(chunk, TM_KEY("content"), content)) return false;
    PyObject* keywords = PyDict_GetItemWithError(chunk, TM_KEY("keywords"));
    if (!keywords && PyErr_Occurred()) throw py::error_already_set();
    if (keywords && !PyList_CheckExact(keywords)) return false;
    Py_ssize_t nk = keywords ? PyList_GET_SIZE(keywords) : 0;
    // One non-ASCII text marks the whole chunk non-ASCII. Its texts are then left unfolded, and
    // its keyword range stays empty.
    bool ascii = (!name || ascii_text(name)) && (!content || ascii_text(content));
    for (Py_ssize_t i = 0; i < nk; ++i) {
        PyObject* k = PyList_GET_ITEM(keywords, i);
        if (!PyUnicode_CheckExact(k)) return false;
        ascii = ascii && ascii_text(k);
    }
    // Both keyword bounds start at the current end of `keywords`, so a non-ASCII chunk keeps an
    // empty range.
    SymbolScan::Chunk c{chunk, ascii, {}, {}, scan.keywords.size(), scan.keywords.size()};
    if (ascii) {
        if (name) c.name = fold_into(scan.folded, name);
        if (content) c.content = fold_into(scan.folded, content);
        for (Py_ssize_t i = 0; i < nk; ++i) scan.keywords.push_back(fold_into(scan.folded, PyList_GET_ITEM(keywords, i)));
        c.keywords_end = scan.keywords.size();
    }
    scan.chunks.push_back(c);
    return true;
}

void build(SymbolScan& scan, PyObject* list) {
    py::str empty("");
    Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t r = 0; r < n; ++r) {
        // The stop markers are set before the record is checked, so any early return leaves them
        // pointing at the record and chunk where the walk must resume.
        scan.stop_record = static_cast<size_t>(r);
        scan.stop_chunk = 0;
        PyObject* record = PyList_GET_ITEM(list, r);
        if (!PyDict_CheckExact(record)) return;
        PyObject* stored;
        if (!text_member(record, TM_KEY("file_path"), stored)) return;
        // A missing "file_path" is stored as the empty string.
        if (!stored) stored = empty.ptr();
        PyObject* chunks = PyDict_GetItemWithError(record, TM_KEY("chunks"));
        if (!chunks && PyErr_Occurred()) throw py::error_already_set();
        if (chunks && !PyList_CheckExact(chunks)) return;
        // The record is appended before its chunks are checked. A record that stops at chunk c is
        // therefore listed with only its chunks before c.
        SymbolScan::Record entry{py::reinterpret_borrow<py::object>(stored),
                                 norm_path(stored), scan.chunks.size(), scan.chunks.size()};
        scan.records.push_back(std::move(entry));
        Py_ssize_t nc = chunks ? PyList_GET_SIZE(chunks) : 0;
        for (Py_ssize_t c = 0; c < nc; ++c) {
            scan.stop_chunk = static_cast<size_t>(c);
            if (!add_chunk(scan, PyList_GET_ITEM(chunks, c))) return;
            // chunks_end advances only after a chunk is accepted, so it always covers exactly the
            // listed prefix.
            scan.records.back().chunks_end = scan.chunks.size();
        }
    }
    // Reached only when every record was listed. For example, with 3 records this gives
    // stop_record 3 and stop_chunk 0.
    scan.stop_record = static_cast<size_t>(n);
    scan.stop_chunk = 0;
}

}  // namespace

// The stored pointer is copied into a local first, and that local copy is what the function
// returns. A table is built and stored in the field only when none is stored yet.
std::shared_ptr<const SymbolScan> symbol_scan(const CachedFile& file) {
    std::shared_ptr<const SymbolScan> scan = file.symbol_scan;
    if (!scan) {
        auto built = std::make_shared<SymbolScan>();
        // build reads `value` with PyList_GET_SIZE, so the cached value must be an exact list.
        build(*built, file.value.ptr());
        file.symbol_scan = built;
        scan = std::move(built);
    }
    return scan;
}

}  // namespace tollmark::ctx
