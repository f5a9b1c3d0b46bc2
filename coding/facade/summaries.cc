/*
 * Answers a summary of one cached source file. The path is normalised and looked up through the
 * store's cache, then re-indexed through the facade's own index_file when missing or stale and the
 * path exists. Only after a cache_hit is the file's record located in the store's raw
 * file_contexts list. brief_summary condenses that record's chunks into one line, detailed_chunks
 * copies five fields of each, and the normal answer uses the lookup's code flow instead.
 */
#include "coding/facade/summaries.h"

#include "coding/facade/sourcefiles.h"
#include "common/args.h"
#include "common/contextpath.h"
#include "common/records.h"

namespace tollmark::facade {

namespace {

// Only the first eight class and function names reach the "Key:" list.
constexpr Py_ssize_t kKeyNames = 8;  // names listed in a brief summary

py::object join(const char* separator, py::handle texts) {
    return py::str(separator).attr("join")(texts);
}

// "<file> (<language>): <n> chunks — <count> <type>s, .... Key: <name>, ..."
py::object brief_summary(py::handle file_name, py::handle language, py::handle chunks) {
    // A dict keeps insertion order, so type counts appear in the order their types first occur.
    py::dict counts;  // type -> count, in order of first occurrence
    py::list key_names;
    py::str block("block"), class_type("class"), function_type("function");
    py::int_ one(1);
    for_each_item(chunks, [&](py::handle chunk) {
        py::object type = rec_get(chunk, TM_KEY("type"), block);
        // A borrowed lookup where NULL without a pending error means the type has not been counted
        // yet.
        PyObject* seen = PyDict_GetItemWithError(counts.ptr(), type.ptr());
        if (!seen && PyErr_Occurred()) throw py::error_already_set();
        counts[type] = seen ? add(seen, one) : py::object(one);
        if (equal(type, class_type) || equal(type, function_type)) {
            py::object name = rec_get(chunk, TM_KEY("name"), py::none());
            if (truthy(name)) key_names.append(name);
        }
    });

    py::list type_texts;
    for (auto item : counts)
        type_texts.append(steal(PyUnicode_FromFormat("%S %Ss", item.second.ptr(), item.first.ptr())));
    // The slice clips, so fewer than eight names is fine, and with none the list joins to "".
    py::object names = join(", ", steal(PyList_GetSlice(key_names.ptr(), 0, kKeyNames)));

    py::list parts;
    parts.append(file_name);
    parts.append(" (");
    parts.append(py::str(language));
    parts.append("): ");
    // Counts every chunk, not only named ones. Example: "a.py (python): 3 chunks — 2 functions, 1
    // block. Key: run, stop".
    parts.append(py::str(py::int_(length(chunks))));
    parts.append(" chunks \u2014 ");
    parts.append(join(", ", type_texts));
    parts.append(". Key: ");
    parts.append(names);
    return join("", parts);
}

py::list detailed_chunks(py::handle chunks) {
    py::list records;
    py::str empty("");
    for_each_item(chunks, [&](py::handle chunk) {
        py::dict record;
        // Every record carries all five keys, with "" or an empty list where the chunk lacks one.
        rec_set(record, TM_KEY("name"), rec_get(chunk, TM_KEY("name"), empty));
        rec_set(record, TM_KEY("type"), rec_get(chunk, TM_KEY("type"), empty));
        rec_set(record, TM_KEY("content"), rec_get(chunk, TM_KEY("content"), empty));
        rec_set(record, TM_KEY("summary"), rec_get(chunk, TM_KEY("summary"), empty));
        rec_set(record, TM_KEY("keywords"), rec_get(chunk, TM_KEY("keywords"), py::list()));
        records.append(record);
    });
    return records;
}

}  // namespace

py::dict summarize_context(py::handle self, py::handle agent_id, py::handle file_path, py::handle verbosity) {
    py::object normalized = norm_path(file_path);
    py::object store = py::getattr(self, "store");
    py::object lookup = store.attr("retrieve_file_context")(agent_id, normalized);

    // A file that is not cached, or cached stale, is indexed anew when it exists.
    if (equal(rec_get(lookup, TM_KEY("status"), py::none()), py::str("cache_miss")) ||
        equal(rec_get(lookup, TM_KEY("freshness"), py::none()), py::str("stale"))) {
        // A missing path is not indexed, so a stale cache_hit is still summarised from its stale
        // context.
        if (path_exists(normalized)) {
            self.attr("index_file")(agent_id, normalized);
            // Looked up again so the status check below sees the context index_file just wrote.
            lookup = store.attr("retrieve_file_context")(agent_id, normalized);
        }
    }
    if (!equal(rec_get(lookup, TM_KEY("status"), py::none()), py::str("cache_hit")))
        return error_record(add(py::str("Could not retrieve context: "), normalized));

    // Reads the store's raw per-agent list, since the lookup record carries no chunks, and finds
    // the entry by normalised path.
    py::list contexts = as_list(store.attr("_load_agent_data")(agent_id, "file_contexts"));
    Py_ssize_t pos = find_context(contexts, PathTarget(normalized));
    if (pos < 0) return error_record(add(py::str("Context not found in store: "), normalized));
    py::object found = contexts[pos];

    py::object chunks = rec_get(found, TM_KEY("chunks"), py::list());
    py::object file_name = base_name(normalized);
    py::object language = rec_get(found, TM_KEY("language"), py::str("unknown"));

    py::dict answer;
    answer["status"] = "ok";
    // Verbosity is compared exactly, so any other value, None included, gives the normal answer.
    if (equal(verbosity, py::str("brief"))) {
        answer["verbosity"] = "brief";
        answer["file"] = file_name;
        answer["language"] = language;
        answer["summary"] = brief_summary(file_name, language, chunks);
    } else if (equal(verbosity, py::str("detailed"))) {
        py::list records = detailed_chunks(chunks);
        answer["verbosity"] = "detailed";
        answer["file"] = file_name;
        answer["language"] = language;
        answer["chunks"] = records;
        // total_chunks always equals the length of the chunks list just built.
        answer["total_chunks"] = py::int_(PyList_GET_SIZE(records.ptr()));
    } else {
        answer["verbosity"] = "normal";
        answer["file"] = file_name;
        answer["language"] = language;
        answer["code_flow"] = rec_get(lookup, TM_KEY("code_flow"), py::dict());
        answer["freshness"] = rec_get(lookup, TM_KEY("freshness"), py::str("unknown"));
    }
    return answer;
}

}  // namespace tollmark::facade
