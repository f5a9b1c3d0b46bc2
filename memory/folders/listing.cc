/*
 * Turns one virtual folder path into a list of node dictionaries. list_dir strips and splits the
 * path, then matches its lower-cased first segment against a fixed category table. With one
 * segment it answers that category's fixed sub-folders. With more it calls the category's store
 * list method once and hands the result to that category's converter. The four converters share
 * convert_each for argument checks and for dropping failed entries, and EntryNames for timestamp
 * and id text. Every node, file or folder, is built by create_node.
 */
#include "memory/folders/listing.h"

#include "common/args.h"
#include "common/records.h"
#include "memory/folders/virtual_path.h"
#include "memory/folders/vocabulary.h"

namespace tollmark::folders {

namespace {

// The host's str() of any value, so numbers, None or dicts get their text form.
py::str str_of(py::handle v) { return py::reinterpret_steal<py::str>(steal(PyObject_Str(v.ptr())).release()); }

// Length in code points of the value's text form. For a dict this is the length of its repr, so {}
// counts as 2.
Py_ssize_t text_length(py::handle v) { return PyUnicode_GET_LENGTH(str_of(v).ptr()); }

// Answers the same object when it is already n or fewer code points long. For example,
// "2024-05-01T10:20:30.123456" cut at 19 gives "2024-05-01T10:20:30".
py::str prefix(const py::str& text, Py_ssize_t n) {
    if (PyUnicode_GET_LENGTH(text.ptr()) <= n) return text;
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Substring(text.ptr(), 0, n)).release());
}

// Joins the parts in order, starting from an empty string; PyUnicode_Concat raises TypeError for a
// part that is not text.
py::str concat(std::initializer_list<py::handle> parts) {
    py::str out("");
    for (py::handle p : parts) out = py::reinterpret_steal<py::str>(steal(PyUnicode_Concat(out.ptr(), p.ptr())).release());
    return out;
}

// What every entry's node name is made of: ts (created_at's first 19 characters with ":" as "-",
// "unknown" when empty), the id's text form and its first 8 characters.
struct EntryNames {
    // ts stays the empty string when names_of is called without timestamps.
    py::str ts, id, id8;
};

// Trace: created_at "2024-05-01T10:20:30.5" is cut to "2024-05-01T10:20:30" and becomes
// "2024-05-01T10-20-30". A missing created_at gives "" and then "unknown". A missing id gives
// "unknown", whose id8 is all 7 characters; an id of 12345 gives "12345".
EntryNames names_of(py::handle entry, bool with_ts) {
    EntryNames n;
    if (with_ts) {
        py::str created = str_of(rec_get(entry, TM_KEY("created_at"), py::str("")));
        py::str cut = prefix(created, 19);
        py::str ts = py::reinterpret_steal<py::str>(
            steal(PyUnicode_Replace(cut.ptr(), py::str(":").ptr(), py::str("-").ptr(), -1)).release());
        n.ts = PyUnicode_GET_LENGTH(ts.ptr()) == 0 ? py::str("unknown") : ts;
    }
    n.id = str_of(rec_get(entry, TM_KEY("id"), py::str("unknown")));
    n.id8 = prefix(n.id, 8);
    return n;
}

// The raw value becomes the node's date. create_node accepts only text or None, so any other value
// raises inside the converter, where convert_each may leave the entry out.
py::object created_at(py::handle entry) { return rec_get(entry, TM_KEY("created_at"), py::none()); }

// The file node of one entry; its path is the base path, "/" and its name.
py::dict entry_node(py::handle name, py::handle base_path, py::handle size, py::handle date, py::handle content_type,
                    py::handle id) {
    // The path uses the name's text form. create_node still requires the name itself to be text,
    // so a non-text document filename raises.
    py::str path = concat({base_path, py::str("/"), str_of(name)});
    return create_node(name, Py_False, path, size, date, content_type, id);
}

// The entries and base_path checks run outside the try, so their errors always propagate. Only
// errors raised while converting one entry reach swallow_ordinary; that entry is then skipped and
// the rest keep their order.
template <typename Convert>
py::list convert_each(py::handle entries, const char* param, py::handle base_path, Convert convert) {
    py::list list = arg_list(entries, param);
    arg_str(base_path, "base_path");
    py::list nodes;
    for_each_item(list, [&](py::handle entry) {
        try {
            nodes.append(convert(entry));
        } catch (py::error_already_set& e) {
            swallow_ordinary(e);
        }
    });
    return nodes;
}

// name matches the path's first segment. subfolders answer a one-segment path. store_op is called
// on self.store with the agent, the sub-folder and limit=; convert turns what it answers into
// nodes.
struct Category {
    const char* name;
    std::initializer_list<const char*> subfolders;
    const char* store_op;
    int limit;
    py::list (*convert)(py::handle, py::handle);
};

// Names are distinct, so at most one row matches. The checkpoints limit is 50; the others are 100.
const Category kCategories[] = {
    {"context", {"episodic", "semantic", "procedural", "working"}, "list_memories", 100, memories_to_nodes},
    {"documents", {"knowledge", "references"}, "list_documents", 100, documents_to_nodes},
    {"checkpoints", {"snapshots", "sessions"}, "list_checkpoints", 50, checkpoints_to_nodes},
    {"logs", {"activity", "errors"}, "list_logs", 100, logs_to_nodes},
};

// The root listing, in this order. "agents" has no Category row and is handled separately in
// list_dir.
constexpr const char* kRootFolders[] = {"context", "documents", "checkpoints", "logs", "agents"};

}  // namespace

// Size is the text length of content, or of lossless_restatement when content is falsy. The name
// looks like "2024-05-01T10-20-30_a1b2c3d4.json", which id_token reads back as "a1b2c3d4".
py::list memories_to_nodes(py::handle entries, py::handle base_path) {
    return convert_each(entries, "memories", base_path, [&](py::handle m) {
        EntryNames n = names_of(m, true);
        py::object body = rec_get(m, TM_KEY("content"), py::none());
        if (!truthy(body)) body = rec_get(m, TM_KEY("lossless_restatement"), py::str(""));
        py::str name = concat({n.ts, py::str("_"), n.id8, py::str(".json")});
        return entry_node(name, base_path, py::int_(text_length(body)), created_at(m), py::str("json"), n.id);
    });
}

// No timestamp is needed here. The record's filename is used as it is; only when it is missing is
// "Doc_<id8>.md" built. size_bytes defaults to 0.
py::list documents_to_nodes(py::handle entries, py::handle base_path) {
    return convert_each(entries, "documents", base_path, [&](py::handle d) {
        EntryNames n = names_of(d, false);
        py::object name = rec_get(d, TM_KEY("filename"), concat({py::str("Doc_"), n.id8, py::str(".md")}));
        py::object size = rec_get(d, TM_KEY("size_bytes"), py::int_(0));
        py::object content_type = rec_get(d, TM_KEY("content_type"), py::str("markdown"));
        return entry_node(name, base_path, size, created_at(d), content_type, n.id);
    });
}

// The size is the length of the metadata's text form, not a byte count of stored data.
py::list checkpoints_to_nodes(py::handle entries, py::handle base_path) {
    return convert_each(entries, "checkpoints", base_path, [&](py::handle c) {
        EntryNames n = names_of(c, true);
        py::object metadata = rec_get(c, TM_KEY("metadata"), py::dict());
        py::str name = concat({py::str("Checkpoint_"), n.ts, py::str("_"), n.id8, py::str(".json")});
        return entry_node(name, base_path, py::int_(text_length(metadata)), created_at(c), py::str("json"), n.id);
    });
}

// The size is the length of the details' text form; the node is named "Log_<ts>_<id8>.txt" with
// type "text".
py::list logs_to_nodes(py::handle entries, py::handle base_path) {
    return convert_each(entries, "logs", base_path, [&](py::handle l) {
        EntryNames n = names_of(l, true);
        py::object details = rec_get(l, TM_KEY("details"), py::dict());
        py::str name = concat({py::str("Log_"), n.ts, py::str("_"), n.id8, py::str(".txt")});
        return entry_node(name, base_path, py::int_(text_length(details)), created_at(l), py::str("text"), n.id);
    });
}

// The agent and the path are checked as text before anything else. The agent is only used in store
// calls.
py::list list_dir(py::handle self, py::handle agent_id, py::handle path) {
    py::str agent = arg_str(agent_id, "agent_id");
    arg_str(path, "path");
    py::list nodes;
    py::str stripped = strip_slashes(path);
    // "", "/" and "///" all strip to empty and answer the five root folders without calling the
    // store.
    if (PyUnicode_GET_LENGTH(stripped.ptr()) == 0) {
        for (const char* f : kRootFolders) nodes.append(folder_node(py::str(f), py::str(f)));
        return nodes;
    }
    // split_path strips the slashes again, so segments[0] is never a slash-free root. Segments
    // after the second are ignored.
    py::list segments = split_path(path);
    // Lower-cased, so "Context/Episodic" matches "context". The sub-folder is passed on unchanged,
    // and the base path joins c.name with it as given.
    py::str category = category_of(segments);
    Py_ssize_t count = PyList_GET_SIZE(segments.ptr());
    for (const Category& c : kCategories) {
        if (!category.equal(py::str(c.name))) continue;
        if (count == 1) {
            for (const char* sub : c.subfolders)
                nodes.append(folder_node(py::str(sub), py::str(std::string(c.name) + "/" + sub)));
            return nodes;
        }
        // The sub-folder is not checked against c.subfolders; whatever the second segment holds is
        // what the store receives.
        py::object sub = segments[1];
        py::dict kw;
        kw["limit"] = c.limit;
        // Store errors pass through. An answer that is not exactly a list makes the converter
        // raise TypeError.
        py::object entries = self.attr("store").attr(c.store_op)(agent, sub, **kw);
        return c.convert(entries, concat({py::str(c.name), py::str("/"), sub}));
    }
    if (category.equal(py::str("agents"))) {
        if (count == 1) {
            // Each agent name must be text. A non-text name raises from arg_str and ends the whole
            // listing, since nothing here catches it.
            py::object agents = self.attr("store").attr("list_agents")();
            for_each_item(agents, [&](py::handle a) {
                arg_str(a, "name");
                nodes.append(folder_node(a, concat({py::str("agents/"), a})));
            });
            return nodes;
        }
        // No store call: any second segment answers a context folder and a stats file,
        // "agents/<who>/stats.json", named "stats" with size 0.
        py::object who = segments[1];
        nodes.append(folder_node(py::str("context"), concat({py::str("agents/"), who, py::str("/context")})));
        nodes.append(create_node(py::str("stats"), Py_False, concat({py::str("agents/"), who, py::str("/stats.json")}),
                                 py::int_(0), py::none(), py::str("json"), py::none()));
    }
    // An unknown category answers an empty list.
    return nodes;
}

}  // namespace tollmark::folders
