#include "coding/contexts/queries.h"

#include <cstring>

#include "coding/contexts/filecontexts.h"
#include "common/gcpause.h"
#include "coding/contexts/persist.h"
#include "common/records.h"
#include "coding/contexts/textmatch.h"
#include "coding/contexts/treecopy.h"
#include "common/args.h"

namespace tollmark::ctx {

namespace {

constexpr Py_ssize_t kPreviewLength = 200;

py::object* import_pattern = nullptr;

py::str file_contexts_name() { return py::reinterpret_borrow<py::str>(TM_KEY("file_contexts")); }

py::object strip(py::handle text) { return text.attr("strip")(); }

// text[:200] + "...": ASCII text is cut straight into one new str.
py::object cut_preview(py::handle text, py::handle ellipsis) {
    PyObject* t = text.ptr();
    if (!PyUnicode_CheckExact(t) || !PyUnicode_IS_ASCII(t))
        return add(steal(PySequence_GetSlice(t, 0, kPreviewLength)), ellipsis);
    PyObject* out = PyUnicode_New(kPreviewLength + 3, 127);
    if (!out) throw py::error_already_set();
    Py_UCS1* dst = PyUnicode_1BYTE_DATA(out);
    std::memcpy(dst, PyUnicode_1BYTE_DATA(t), kPreviewLength);
    std::memcpy(dst + kPreviewLength, "...", 3);
    return steal(out);
}

}  // namespace

void init_import_pattern() {
    if (import_pattern) return;
    py::module_ re = py::module_::import("re");
    import_pattern = new py::object(re.attr("compile")(
        py::str(R"((?:line:\d+\s+)?(?:from\s+([\w.]+)\s+import|import\s+([\w.]+)))"), re.attr("MULTILINE")));
}

py::list get_file_imports(py::handle self, py::handle agent_id, py::handle file_path) {
    GcPause pause;
    auto [path, contexts, pos] = lookup_shared_context(self, agent_id, file_path);
    py::list imports;
    if (pos < 0) return imports;
    py::object record = steal(PySequence_GetItem(contexts.ptr(), pos));
    py::set seen;
    py::str empty("");
    py::int_ zero(0);
    for_each_item(rec_get(record, TM_KEY("chunks"), py::list()), [&](py::handle chunk) {
        py::object content = rec_get(chunk, TM_KEY("content"), empty);
        for_each_item(import_pattern->attr("finditer")(content), [&](py::handle match) {
            py::object from_name = match.attr("group")(1);
            py::object module = truthy(from_name) ? from_name : py::object(match.attr("group")(2));
            if (contains(seen, module)) return;
            seen.add(module);
            py::dict info;
            info["raw"] = strip(match.attr("group")(0));
            info["module"] = module;
            info["type"] = truthy(from_name) ? "from_import" : "direct_import";
            info["line"] = owned_copy(rec_get(chunk, TM_KEY("start_line"), zero));
            imports.append(info);
        });
    });
    return imports;
}

py::list find_importers(py::handle self, py::handle agent_id, py::handle module_name) {
    GcPause pause;
    arg_str(agent_id, "agent_id");
    arg_str(module_name, "module_name");
    py::object module_lower = lower(module_name);
    py::object parts = module_name.attr("split")(".");
    py::object basename_lower = lower(steal(PySequence_GetItem(parts.ptr(), -1)));
    py::str import_word("import ");
    py::object contexts = shared_agent_data(self, agent_id, file_contexts_name()).value;
    py::list importers;
    py::str empty("");
    py::int_ zero(0);
    for_each_item(contexts, [&](py::handle record) {
        py::object hit;
        for_each_item(rec_get(record, TM_KEY("chunks"), py::list()), [&](py::handle chunk) {
            if (hit) return;
            py::object content = lower(rec_get(chunk, TM_KEY("content"), empty));
            if ((contains(content, module_lower) || contains(content, basename_lower)) &&
                contains(content, import_word))
                hit = py::reinterpret_borrow<py::object>(chunk);
        });
        if (!hit) return;
        py::dict entry;
        entry["file_path"] = owned_copy(rec_get(record, TM_KEY("file_path"), empty));
        entry["import_statement"] = strip(rec_get(hit, TM_KEY("content"), empty));
        entry["line"] = owned_copy(rec_get(hit, TM_KEY("start_line"), zero));
        importers.append(entry);
    });
    return importers;
}

py::dict find_symbol_references(py::handle self, py::handle agent_id, py::handle symbol) {
    GcPause pause;
    arg_str(agent_id, "agent_id");
    arg_str(symbol, "symbol");
    LoweredQuery wanted(symbol);

    py::set matching_files;
    py::object index = py::getattr(self, "_global_index");
    FoldedText key;
    for_each_item(index.attr("items")(), [&](py::handle item) {
        key.fold(steal(PySequence_GetItem(item.ptr(), 0)), wanted);
        if (key.contains(wanted) || key.within(wanted))
            matching_files.attr("update")(steal(PySequence_GetItem(item.ptr(), 1)));
    });

    py::object contexts = shared_agent_data(self, agent_id, file_contexts_name()).value;
    py::list references;
    py::set files_seen;
    py::str empty(""), unknown_text("unknown"), ellipsis("...");
    py::int_ zero(0);
    FoldedText name, keyword, content;
    for_each_item(contexts, [&](py::handle record) {
        py::object stored = rec_get(record, TM_KEY("file_path"), empty);
        bool file_matches = tollmark::contains(matching_files, norm_path(stored));
        for_each_item(rec_get(record, TM_KEY("chunks"), py::list()), [&](py::handle chunk) {
            // Every text is lower-cased first (its errors surface whatever matches), then tested.
            name.fold(rec_get(chunk, TM_KEY("name"), empty), wanted);
            bool keyword_hit = false;
            for_each_item(rec_get(chunk, TM_KEY("keywords"), py::list()), [&](py::handle element) {
                keyword.fold(element, wanted);
                keyword_hit = keyword_hit || keyword.equals(wanted);
            });
            py::object text = rec_get(chunk, TM_KEY("content"), empty);
            bool content_folded = !folds_without_error(text);
            if (content_folded) content.fold(text, wanted);

            py::handle reason;
            if (name.equals(wanted)) {
                reason = TM_KEY("definition");
            } else if (keyword_hit) {
                reason = TM_KEY("keyword");
            } else if (name.contains(wanted)) {
                reason = TM_KEY("usage");
            } else if (file_matches) {
                if (!content_folded) content.fold(text, wanted);
                if (content.contains(wanted)) reason = TM_KEY("usage");
            }
            if (!reason) return;

            py::object preview = text;
            if (length(text) > kPreviewLength) preview = cut_preview(text, ellipsis);
            py::dict ref = steal(_PyDict_NewPresized(7));
            rec_set(ref, TM_KEY("file_path"), owned_copy(stored));
            rec_set(ref, TM_KEY("chunk_name"), owned_copy(rec_get(chunk, TM_KEY("name"), unknown_text)));
            rec_set(ref, TM_KEY("chunk_type"), owned_copy(rec_get(chunk, TM_KEY("type"), unknown_text)));
            rec_set(ref, TM_KEY("start_line"), owned_copy(rec_get(chunk, TM_KEY("start_line"), zero)));
            rec_set(ref, TM_KEY("end_line"), owned_copy(rec_get(chunk, TM_KEY("end_line"), zero)));
            rec_set(ref, TM_KEY("context"), preview);
            rec_set(ref, TM_KEY("match_reason"), reason);
            references.append(ref);
            files_seen.add(stored);
        });
    });

    py::dict answer;
    answer["symbol"] = symbol;
    answer["total_references"] = py::int_(PyList_GET_SIZE(references.ptr()));
    answer["files_matched"] = py::int_(length(files_seen));
    answer["references"] = references;
    return answer;
}

}  // namespace tollmark::ctx
