#include "records.h"

#include "common/args.h"
#include "common/json.h"
#include "common/owned.h"
#include "common/records.h"
#include "common/timeutil.h"

#include <vector>

namespace tollmark::blobvault {

namespace {

py::str text(const char* s) { return py::str(s); }

// dict.get(key, default) without building the default unless it is needed.
template <typename Default>
py::object get_or(const py::dict& d, const char* key, Default make_default) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), text(key).ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return make_default();
}

// dict[key], raising the host's KeyError(key) when it is missing.
py::object require(const py::dict& d, const char* key) {
    py::str k = text(key);
    PyObject* v = PyDict_GetItemWithError(d.ptr(), k.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, k.ptr());
    throw py::error_already_set();
}

py::object now_text() { return py::str(now_isoformat()); }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the host's listing of missing arguments.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

bool is_exact(py::handle obj, py::handle type) { return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == type.ptr(); }

}  // namespace

py::dict to_dict(const MemoryBlob& b) {
    py::dict d;
    d["type"] = text(kBlobType);
    d["content"] = b.content;
    d["memory_type"] = b.memory_type;
    d["importance"] = b.importance;
    d["tags"] = b.tags;
    d["keywords"] = b.keywords;
    d["persons"] = b.persons;
    d["metadata"] = b.metadata;
    d["created_at"] = b.created_at;
    return d;
}

py::dict to_dict(const TreeEntry& e) {
    py::dict d;
    d["mode"] = e.mode;
    d["sha"] = e.sha;
    d["path"] = e.path;
    d["name"] = e.name;
    return d;
}

py::dict to_dict(const CognitiveTree& t) {
    py::handle entry_type = py::type::of<TreeEntry>();
    py::list entries;
    for (py::handle e : py::iter(owned(t.entries))) {
        if (is_exact(e, entry_type)) entries.append(to_dict(e.cast<const TreeEntry&>()));
        else entries.append(e.attr("to_dict")());
    }
    py::dict d;
    d["type"] = text(kTreeType);
    d["entries"] = entries;
    return d;
}

py::dict to_dict(const MemoryCommit& c) {
    py::dict d;
    d["type"] = text(kCommitType);
    d["tree"] = c.tree_sha;
    d["parents"] = c.parents;
    d["author"] = c.author;
    d["agent_id"] = c.agent_id;
    d["message"] = c.message;
    d["timestamp"] = c.timestamp;
    d["stats"] = c.stats;
    return d;
}

std::string canonical_text(py::handle dict_form) {
    JsonWriteOptions opts;
    opts.indent = -1;
    opts.sort_keys = true;
    return json_dumps(dict_form, opts);
}

namespace {

// Appends a JSON string for `text` when it is an exact str of printable ASCII with no quotation
// mark or backslash (the host writes such a text between quotes, unchanged); false otherwise.
bool append_plain_text(std::string& out, PyObject* text) {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) return false;
    const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text));
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    out += '"';
    out.append(s, static_cast<size_t>(n));
    out += '"';
    return true;
}

// A text member value: plain texts directly, anything else through the shared JSON writer.
void append_text_value(std::string& out, PyObject* value) {
    if (!append_plain_text(out, value)) out += canonical_text(value);
}

}  // namespace

std::string canonical_text_of(const MemoryBlob& b) { return canonical_text(to_dict(b)); }
std::string canonical_text_of(const MemoryCommit& c) { return canonical_text(to_dict(c)); }

// Trees are the large objects (one entry per memory an agent has committed). When every entry is
// an exact TreeEntry holding exact texts, the text is written directly in sorted-key order:
// {"entries": [{"mode": .., "name": .., "path": .., "sha": ..}, ...], "type": "tree"}; any other
// tree goes through its dictionary form. Both give the host's json.dumps(..., sort_keys=True).
std::string canonical_text_of(const CognitiveTree& t) {
    PyObject* entries = t.entries.ptr();
    py::handle entry_type = py::type::of<TreeEntry>();
    if (PyList_CheckExact(entries)) {
        // Borrowed items are safe here: the loop runs no host code (exact types only), so the
        // list cannot change under it.
        std::string out = "{\"entries\": [";
        bool plain = true;
        for (Py_ssize_t i = 0; plain && i < PyList_GET_SIZE(entries); ++i) {
            py::handle e = PyList_GET_ITEM(entries, i);
            if (!is_exact(e, entry_type)) {
                plain = false;
                break;
            }
            const TreeEntry& te = e.cast<const TreeEntry&>();
            if (!PyUnicode_CheckExact(te.mode.ptr()) || !PyUnicode_CheckExact(te.name.ptr()) ||
                !PyUnicode_CheckExact(te.path.ptr()) || !PyUnicode_CheckExact(te.sha.ptr())) {
                plain = false;
                break;
            }
            if (i) out += ", ";
            out += "{\"mode\": ";
            append_text_value(out, te.mode.ptr());
            out += ", \"name\": ";
            append_text_value(out, te.name.ptr());
            out += ", \"path\": ";
            append_text_value(out, te.path.ptr());
            out += ", \"sha\": ";
            append_text_value(out, te.sha.ptr());
            out += '}';
        }
        if (plain) return out + "], \"type\": \"tree\"}";
    }
    return canonical_text(to_dict(t));
}

bool record_canonical_text(py::handle record, std::string& out) {
    if (is_exact(record, py::type::of<MemoryBlob>())) {
        out = canonical_text_of(record.cast<const MemoryBlob&>());
    } else if (is_exact(record, py::type::of<CognitiveTree>())) {
        out = canonical_text_of(record.cast<const CognitiveTree&>());
    } else if (is_exact(record, py::type::of<MemoryCommit>())) {
        out = canonical_text_of(record.cast<const MemoryCommit&>());
    } else {
        return false;
    }
    return true;
}

py::object blob_from_dict(py::handle data) {
    py::dict d = arg_dict(data, "data");
    MemoryBlob b;
    b.content = require(d, "content");
    b.memory_type = get_or(d, "memory_type", [] { return py::object(py::str("episodic")); });
    b.importance = get_or(d, "importance", [] { return py::object(py::float_(0.5)); });
    b.tags = get_or(d, "tags", [] { return py::object(py::list()); });
    b.keywords = get_or(d, "keywords", [] { return py::object(py::list()); });
    b.persons = get_or(d, "persons", [] { return py::object(py::list()); });
    b.metadata = get_or(d, "metadata", [] { return py::object(py::dict()); });
    b.created_at = get_or(d, "created_at", now_text);
    return py::cast(std::move(b));
}

namespace {

// The four field names of a tree entry, interned once for the whole process.
PyObject* entry_key(int i) {
    switch (i) {
        case 0: return TM_KEY("mode");
        case 1: return TM_KEY("sha");
        case 2: return TM_KEY("path");
        default: return TM_KEY("name");
    }
}

// The common case of a stored entry: an exact dict with exactly the four keys.
bool entry_from_exact_dict(py::handle element, py::object& out) {
    if (!PyDict_CheckExact(element.ptr()) || PyDict_GET_SIZE(element.ptr()) != 4) return false;
    // Each value is owned as soon as it is found: a later lookup can run a key's __eq__, which may
    // change the dict and drop the values found before.
    py::object v[4];
    for (int i = 0; i < 4; ++i) {
        PyObject* found = PyDict_GetItemWithError(element.ptr(), entry_key(i));
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        v[i] = py::reinterpret_borrow<py::object>(found);
    }
    out = py::cast(TreeEntry{v[0], v[1], v[2], v[3]});
    return true;
}

}  // namespace

py::object tree_entry_from_mapping(py::handle element) {
    py::object fast;
    if (entry_from_exact_dict(element, fast)) return fast;
    PyObject* as_dict = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), element.ptr());
    if (!as_dict) throw py::error_already_set();
    py::dict d = py::reinterpret_steal<py::dict>(as_dict);
    static const char* fields[] = {"mode", "sha", "path", "name"};
    for (auto item : d) {
        if (!PyUnicode_Check(item.first.ptr())) throw py::type_error("keywords must be strings");
        std::string key = py::str(item.first);
        bool known = false;
        for (const char* f : fields) known = known || key == f;
        if (!known) {
            PyErr_Format(PyExc_TypeError, "TreeEntry.__init__() got an unexpected keyword argument '%U'",
                         item.first.ptr());
            throw py::error_already_set();
        }
    }
    std::vector<std::string> missing;
    for (const char* f : fields) {
        if (!d.contains(f)) missing.push_back(f);
    }
    if (!missing.empty()) {
        std::string msg = "TreeEntry.__init__() missing " + std::to_string(missing.size()) + " required positional argument" +
                          (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing);
        throw py::type_error(msg);
    }
    return py::cast(TreeEntry{d["mode"], d["sha"], d["path"], d["name"]});
}

py::object tree_from_dict(py::handle data) {
    py::dict d = arg_dict(data, "data");
    py::object stored = get_or(d, "entries", [] { return py::object(py::list()); });
    py::list entries;
    for (py::handle e : py::iter(stored)) entries.append(tree_entry_from_mapping(e));
    return py::cast(CognitiveTree{entries});
}

py::object commit_from_dict(py::handle data) {
    py::dict d = arg_dict(data, "data");
    MemoryCommit c;
    c.tree_sha = require(d, "tree");
    c.message = require(d, "message");
    c.author = get_or(d, "author", [] { return py::object(py::str("system")); });
    c.agent_id = get_or(d, "agent_id", [] { return py::object(py::str("system")); });
    c.parents = get_or(d, "parents", [] { return py::object(py::list()); });
    c.timestamp = get_or(d, "timestamp", now_text);
    c.stats = get_or(d, "stats", [] { return py::object(py::dict()); });
    return py::cast(std::move(c));
}

py::object make_object_type(const py::module_& m) {
    py::list members;
    members.append(py::make_tuple("BLOB", kBlobType));
    members.append(py::make_tuple("TREE", kTreeType));
    members.append(py::make_tuple("COMMIT", kCommitType));
    py::dict kw;
    kw["module"] = m.attr("__name__");
    kw["qualname"] = "ObjectType";
    kw["type"] = py::module_::import("builtins").attr("str");
    return py::module_::import("enum").attr("Enum")("ObjectType", members, **kw);
}

}  // namespace tollmark::blobvault
