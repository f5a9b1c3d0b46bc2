#include "coding/facade/usage.h"

#include "coding/facade/modulenames.h"
#include "coding/facade/sourcefiles.h"
#include "common/args.h"
#include "common/contextpath.h"
#include "common/hostmods.h"
#include "common/records.h"
#include "common/storeread.h"

namespace tollmark::facade {

namespace {

// The host's re.escape and re.search; patterns built from data are escaped, so a name such as
// "*args" or "a.b" stands for itself.
struct HostRe {
    py::object escape, search;
    HostRe() {
        py::module_ re = host_module("re");
        escape = re.attr("escape");
        search = re.attr("search");
    }
};

const HostRe& host_re() {
    static HostRe* re = new HostRe();
    return *re;
}

// The first place where "line:<n>" and one white-space character follow each other, or None.
py::object line_marker(py::handle text, py::handle line) {
    const HostRe& re = host_re();
    py::object pattern = add(add(py::str("line:"), re.escape(py::str(line))), py::str(R"(\s)"));
    return re.search(pattern, text);
}

// A function's body in its lower-cased content: from the marker of the line after its first line
// on (empty without one) when the content marks its first line, else the whole content.
py::object function_body(py::handle content, py::handle start_line) {
    if (start_line.is_none() || line_marker(content, start_line).is_none())
        return py::reinterpret_borrow<py::object>(content);
    py::object next = line_marker(content, add(start_line, py::int_(1)));
    if (next.is_none()) return py::str("");
    return content[py::slice(next.attr("start")(), py::none(), py::none())];
}

// Whether `word` occurs in `text` between word boundaries (\b<word>\b).
bool whole_word_in(py::handle word, py::handle text) {
    const HostRe& re = host_re();
    py::str boundary(R"(\b)");
    return !re.search(add(add(boundary, re.escape(word)), boundary), text).is_none();
}

}  // namespace

py::dict usage_analysis(py::handle self, py::handle agent_id, py::handle file_path) {
    py::object normalized = norm_path(file_path);
    py::object store = py::getattr(self, "store");
    // The store's own list where the store is the package's: only read, and the answer handed on.
    bool shared = true;
    py::list contexts = as_list(read_file_contexts(store, agent_id, shared));
    PathTarget wanted(normalized);
    Py_ssize_t pos = find_context(contexts, wanted);
    py::object found = pos < 0 ? py::object() : contexts[pos];
    if (!found || !truthy(found)) return error_record(add(py::str("File not indexed: "), file_path));
    py::object chunks = rec_get(found, TM_KEY("chunks"), py::list());
    py::str empty("");

    // Functions and methods the file defines.
    py::list defined, defined_names;
    for_each_item(chunks, [&](py::handle chunk) {
        if (!defines_function(chunk)) return;
        py::dict record;
        py::object name = rec_get(chunk, TM_KEY("name"), py::none());
        rec_set(record, TM_KEY("name"), name);
        rec_set(record, TM_KEY("line"), rec_get(chunk, TM_KEY("start_line"), py::none()));
        defined.append(record);
        defined_names.append(name);
    });

    // Short names that other files call into this module by.
    ModuleTarget module(module_name(normalized));
    py::list used_externally;
    py::set external_seen;
    // The records' own get runs host code, which may change the list: each context is taken
    // (owned) by position, with the length read anew each time.
    for_each_item(contexts, [&](py::handle context) {
        if (path_matches(context, wanted)) return;
        for_each_item(rec_get(context, TM_KEY("chunks"), py::list()), [&](py::handle chunk) {
            for_each_item(rec_get(chunk, TM_KEY("calls"), py::list()), [&](py::handle call) {
                py::object target = rec_get(call, TM_KEY("target"), empty);
                if (!module.reached_by(target)) return;
                py::object func_name = short_name(target);
                if (contains(external_seen, func_name)) return;
                set_add(external_seen, func_name);
                used_externally.append(func_name);
            });
        });
    });

    // Names the file calls itself by: self.<...> by short name, a defined name as recorded.
    py::set used_internal;
    py::str self_prefix("self.");
    for_each_item(chunks, [&](py::handle chunk) {
        for_each_item(rec_get(chunk, TM_KEY("calls"), py::list()), [&](py::handle call) {
            py::object target = rec_get(call, TM_KEY("target"), empty);
            if (starts_with(target, self_prefix)) set_add(used_internal, short_name(target));
            else if (contains(defined_names, target)) set_add(used_internal, target);
        });
    });

    py::list unused;
    for (py::handle record : defined) {
        py::object name = short_name(record[py::str("name")]);
        if (!contains(external_seen, name) && !contains(used_internal, name)) unused.append(record);
    }

    // Parameters the body never mentions as a whole word (self and cls aside).
    py::list unused_parameters;
    py::str self_name("self"), cls_name("cls"), name_key("name");
    for_each_item(chunks, [&](py::handle chunk) {
        if (!defines_function(chunk)) return;
        py::object params = rec_get(chunk, TM_KEY("parameters"), py::list());
        py::object content = lower(rec_get(chunk, TM_KEY("content"), empty));
        py::object start_line = rec_get(chunk, TM_KEY("start_line"), py::none());
        py::object body = function_body(content, start_line);
        for_each_item(params, [&](py::handle param) {
            py::object pname = lower(param[name_key]);
            if (equal(pname, self_name) || equal(pname, cls_name)) return;
            if (whole_word_in(pname, body)) return;
            py::dict record;
            rec_set(record, TM_KEY("function"), rec_get(chunk, TM_KEY("name"), py::none()));
            rec_set(record, TM_KEY("param"), pname);
            rec_set(record, TM_KEY("line"), start_line);
            unused_parameters.append(record);
        });
    });

    py::dict answer;
    answer["functions_defined"] = defined;
    answer["functions_used_externally"] = used_externally;
    answer["functions_unused"] = unused;
    answer["parameters_unused"] = unused_parameters;
    return hand_on(answer, shared);
}

}  // namespace tollmark::facade
