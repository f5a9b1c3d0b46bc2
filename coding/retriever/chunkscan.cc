/*
 * Walks a chunk record's text fields and gives each word, tagged with its Source bit, to a
 * WordSink. chunk_text_bag uses a sink that collects every word into a host set. The name's parts
 * come from the built-in splitting unless the class's _decompose_compound has been replaced, in
 * which case the replacement is called.
 */
#include "coding/retriever/chunkscan.h"

#include "coding/retriever/queryside.h"
#include "coding/retriever/textscan.h"
#include "common/args.h"
#include "common/records.h"

namespace tollmark::seek {

py::handle empty_text() {
    return TM_KEY("");
}

py::handle no_items() {
    static PyObject* l = nullptr;  // made at the first use that can make it
    // Made once and kept for the process; if making it fails, the next call tries again.
    if (!l) l = PyList_New(0);
    if (!l) throw py::error_already_set();
    return l;
}

void add_parts(py::handle parts, uint8_t source, WordSink& sink) {
    for_each_item(parts, [&](py::handle part) {
        // Members of the answer that are not text are skipped without any error.
        if (PyUnicode_Check(part.ptr())) sink.add(utf8_of(part), source);
    });
}

void walk_chunk(py::handle chunk, PyObject* name_decompose, bool keyword_parts, ChunkTexts& t, WordSink& sink) {
    for_each_item(rec_get(chunk, TM_KEY("keywords"), no_items()), [&](py::handle entry) {
        lower_into(entry, t.scratch);
        sink.add(t.scratch, kKeyword);
        if (keyword_parts) {
            // Called only for its check: an entry that is not an exact str raises the argument
            // error naming "token", after its lowered whole was added but before any part is.
            arg_str(entry, "token");
            decompose_into(utf8_of(entry), [&](std::string_view part) { sink.add(part, kKeywordPart); });
        }
    });
    lower_into(rec_get(chunk, TM_KEY("summary"), empty_text()), t.summary);
    for_each_word(t.summary, [&](std::string_view w) { sink.add(w, kSummary); });
    lower_into(rec_get(chunk, TM_KEY("content"), empty_text()), t.content);
    for_each_word(t.content, [&](std::string_view w) { sink.add(w, kContent); });
    lower_into(rec_get(chunk, TM_KEY("name"), empty_text()), t.name);
    // An empty name adds neither a word nor parts; everything before it has already been added.
    if (t.name.empty()) return;
    sink.add(t.name, kName);
    if (!name_decompose) {
        decompose_into(t.name, [&](std::string_view part) { sink.add(part, kNamePart); });
    } else {
        py::object parts = steal(PyObject_CallOneArg(name_decompose, text_of(t.name).ptr()));
        add_parts(parts, kNamePart, sink);
    }
}

py::set chunk_text_bag(py::handle chunk) {
    arg_dict(chunk, "chunk");
    struct SetSink final : WordSink {
        py::set bag;
        void add(std::string_view word, uint8_t) override { set_add(bag, text_of(word)); }
    } sink;
    // The class's splitting helper, looked up now, so that a replacement on the class counts.
    py::object dec = py::reinterpret_borrow<py::object>(originals().cls).attr("_decompose_compound");
    // Null selects the native splitting while the class still holds the original helper; a
    // replacement is called once per chunk, on the lowered name.
    PyObject* name_decompose = dec.ptr() == originals().decompose ? nullptr : dec.ptr();
    ChunkTexts texts;
    // keyword_parts is false, so the bag holds no keyword parts.
    walk_chunk(chunk, name_decompose, false, texts, sink);
    return sink.bag;
}

}  // namespace tollmark::seek
