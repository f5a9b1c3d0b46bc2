// Codebase search: the retriever's record, timed, with the optional call chain and purpose groups.
#include <array>

#include "coding/facade/operations.h"
#include "common/args.h"
#include "common/records.h"
#include "common/timeutil.h"

namespace tollmark::facade {

namespace {

// f"{value}".
py::object text_form(py::handle value) {
    // An empty format spec makes this the host's format(value, ""), so an object's own __format__
    // applies and None becomes "None".
    return steal(PyObject_Format(value.ptr(), TM_KEY("")));
}

py::object hits_of(py::handle record) {
    // A record without "results" yields an empty list, so the chain and every group stay empty.
    return rec_get(record, TM_KEY("results"), py::list());
}

py::object chunk_of(py::handle hit) {
    return rec_get(hit, TM_KEY("chunk"), py::dict());
}

py::str concat(std::initializer_list<py::handle> parts) {
    py::list items;
    for (py::handle p : parts) items.append(p);
    // str.join takes only str parts, which is why every data value is passed through text_form
    // first.
    return py::str("").attr("join")(items);
}

// One head line per hit ("<file base name>:<name> [line <start>]"), each followed by one line per
// call its chunk makes ("  → <target> [line <line>]").
py::list call_chain(py::handle record) {
    py::list lines;
    py::str colon(":"), line_open(" [line "), close("]"), arrow("  \u2192 ");
    py::str empty(""), unknown("unknown");
    py::int_ zero(0);
    for_each_item(hits_of(record), [&](py::handle hit) {
        py::object chunk = chunk_of(hit);
        // A hit without "file_path" gets the base name of "", so its head line starts with ":".
        py::object base = base_name(rec_get(hit, TM_KEY("file_path"), empty));
        lines.append(concat({text_form(base), colon, text_form(rec_get(chunk, TM_KEY("name"), unknown)),
                             line_open, text_form(rec_get(chunk, TM_KEY("start_line"), zero)), close}));
        for_each_item(rec_get(chunk, TM_KEY("calls"), py::list()), [&](py::handle call) {
            // A call missing "target" or "line" shows "None" in that place, not an empty text.
            lines.append(concat({arrow, text_form(rec_get(call, TM_KEY("target"), py::none())), line_open,
                                 text_form(rec_get(call, TM_KEY("line"), py::none())), close}));
        });
    });
    return lines;
}

struct PurposeGroup {
    const char* key;
    std::initializer_list<const char*> keywords;
};

// Tested in this order; the first group with a keyword in the text takes the hit.
const std::array<PurposeGroup, 4> kPurposes = {{
    {"storage_operations",
     {"storage", "store", "save", "db", "database", "insert", "update", "delete", "foldermap"}},
    {"search_operations", {"search", "find", "query", "lookup", "retrieval", "retriever"}},
    {"encoding_operations", {"encoding", "encode", "embed", "vector", "token", "hash"}},
    {"llm_interactions", {"llm", "chat", "model", "prompt", "completion", "generate"}},
}};

py::dict group_by_purpose(py::handle record) {
    py::dict groups;
    // All five keys exist even when empty, the four purposes in table order with "other" last.
    for (const auto& g : kPurposes) groups[g.key] = py::list();
    groups["other"] = py::list();
    py::str empty(""), blank(" ");
    for_each_item(hits_of(record), [&](py::handle hit) {
        py::object chunk = chunk_of(hit);
        // The blank keeps the last word of the content from running into the first word of the
        // summary.
        py::object text = lower(concat({text_form(rec_get(chunk, TM_KEY("content"), empty)), blank,
                                        text_form(rec_get(chunk, TM_KEY("summary"), empty))}));
        const char* target = "other";
        for (const auto& g : kPurposes) {
            for (const char* word : g.keywords) {
                // Matching is by substring, not whole word, and group order decides ties. Text
                // holding both "database" and "find" goes to storage_operations.
                if (contains(text, py::str(word))) {
                    target = g.key;
                    break;
                }
            }
            // target points at either the "other" literal or a group key, so it is compared by
            // content, not by pointer.
            if (target != std::string_view("other")) break;
        }
        // Wrapping an existing list shares that object, so the append lands in the list stored in
        // groups.
        py::list(groups[target]).append(hit);
    });
    return groups;
}

}  // namespace

py::object search_codebase(py::handle self, py::handle agent_id, py::handle query, py::handle top_k,
                           py::handle file_paths, py::handle trace_calls, py::handle group_by) {
    arg_str(agent_id, "agent_id");
    arg_str(query, "query");
    py::int_ k = arg_int(top_k, "top_k");
    arg_list(file_paths, "file_paths", true);
    bool trace = truthy(trace_calls);  // taken on entry, like every other argument
    arg_str(group_by, "group_by", true);

    // The timing covers only the retriever call. It is recorded before expect_dict, so an answer
    // that fails the check is still counted.
    double start = monotonic_ms();
    py::object record = self.attr("retriever").attr("search")(agent_id, query, py::arg("top_k") = k,
                                                              py::arg("file_paths_filter") = file_paths);
    double end = monotonic_ms();
    self.attr("_record_perf")("search", end - start);
    expect_dict(record);

    // Grouping happens only for exactly "semantic_purpose"; any other group_by value adds nothing.
    if (trace) rec_set(record, TM_KEY("call_chain"), call_chain(record));
    if (!group_by.is_none() && equal(group_by, py::str("semantic_purpose"))) {
        rec_set(record, TM_KEY("grouped_results"), group_by_purpose(record));
    }
    return record;
}

py::object get_mem(py::handle self, py::handle agent_id, py::handle query, py::handle top_k,
                   py::handle file_paths) {
    arg_str(agent_id, "agent_id");
    arg_str(query, "query");
    py::int_ k = arg_int(top_k, "top_k");
    arg_list(file_paths, "file_paths", true);
    // Goes through the object's own search_codebase attribute, so an override takes effect. No
    // trace or group arguments are passed.
    py::object record = self.attr("search_codebase")(agent_id, query, k, file_paths);
    expect_dict(record);
    return record;
}

}  // namespace tollmark::facade
