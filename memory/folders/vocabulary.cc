/*
 * Builds the module's enumerations and dataclass records while the module is defined, using the
 * host's enum and dataclasses modules, and holds the node factory. define_vocabulary must run
 * first: check_permission finds FolderType and FOLDER_PERMISSIONS through the module globals bound
 * there. create_node checks its arguments and builds a plain dictionary with the same keys, in the
 * same order, as FileNode.to_dict.
 */
#include "memory/folders/vocabulary.h"

#include "common/args.h"
#include "common/moduleglobals.h"
#include "common/records.h"
#include "common/settlecalls.h"
#include "common/timeutil.h"
#include "memory/folders/virtual_path.h"

namespace tollmark::folders {

namespace {

// Bound to the module in define_vocabulary; check_permission reads it at call time.
ModuleGlobals globals;

py::object module_global(const char* name) { return globals.get(name); }

struct Member {
    const char* name;
    const char* value;
};

// Each value is the leaf folder's path as the listing writes it (category "/" sub-folder). Row i
// of kPermissionTable belongs to member i, so the two must keep the same order.
constexpr Member kFolderTypes[] = {
    {"EPISODIC", "context/episodic"},      {"SEMANTIC", "context/semantic"},
    {"PROCEDURAL", "context/procedural"},  {"WORKING", "context/working"},
    {"KNOWLEDGE", "documents/knowledge"},  {"REFERENCES", "documents/references"},
    {"SNAPSHOTS", "checkpoints/snapshots"}, {"SESSIONS", "checkpoints/sessions"},
    {"ACTIVITY", "logs/activity"},         {"ERRORS", "logs/errors"},
};

constexpr Member kAccessLevels[] = {
    {"READ", "read"}, {"WRITE", "write"}, {"APPEND", "append"}, {"DELETE", "delete"}, {"FULL", "full"}, {"NONE", "none"},
};

// Permission fields in record order.
constexpr const char* kPermissionFields[] = {"user_read", "user_write", "user_delete",
                                             "agent_read", "agent_write", "agent_delete"};
// The values that a FolderPermissions() built with no arguments gets. Each table row below is read
// field by field; for example, KNOWLEDGE lets the user delete, while the agent may read but not
// write.
constexpr bool kPermissionDefaults[] = {true, false, false, true, true, false};

// One row per folder type, in enumeration order, fields in record order.
constexpr bool kPermissionTable[][6] = {
    {true, false, false, true, true, false},  // EPISODIC
    {true, true, false, true, true, false},   // SEMANTIC
    {true, true, false, true, true, false},   // PROCEDURAL
    {true, false, false, true, true, false},  // WORKING
    {true, true, true, true, false, false},   // KNOWLEDGE
    {true, true, true, true, false, false},   // REFERENCES
    {true, false, false, true, true, false},  // SNAPSHOTS
    {true, false, false, true, true, false},  // SESSIONS
    {true, false, false, true, true, false},  // ACTIVITY
    {true, false, false, true, true, false},  // ERRORS
};

template <size_t N>
py::object make_enum(const py::module_& m, const char* name, const Member (&members)[N], const char* doc) {
    py::list items;
    for (const Member& mb : members) items.append(py::make_tuple(mb.name, mb.value));
    py::dict kw;
    kw["module"] = m.attr("__name__");
    kw["qualname"] = name;
    py::object e = py::module_::import("enum").attr("Enum")(name, items, **kw);
    e.attr("__doc__") = doc;
    return e;
}

// A record class made by the host's dataclasses, so equality, repr and field handling are the
// host's own. `fields` holds (name, annotation, dataclasses.field(...)) tuples.
py::object make_record(const py::module_& m, const char* name, const py::list& fields, const char* doc) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    py::dict kw;
    kw["namespace"] = ns;
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 on make_dataclass names the module of its caller's frame (here the import
    // machinery) over the namespace's entry, unless told the module: the class and the methods it
    // generates then name this module and read its globals, so pickle and inspect find them here.
    kw["module"] = m.attr("__name__");
#endif
    return py::module_::import("dataclasses").attr("make_dataclass")(name, fields, **kw);
}

py::str now_text() { return py::str(now_isoformat()); }

// Keys are in the same order as in file_node_to_dict.
py::dict node_dict(py::handle name, py::handle path, const char* type, py::handle size, py::handle last_modified,
                   py::handle content_type, py::handle id) {
    py::dict d;
    rec_set(d, TM_KEY("name"), name);
    rec_set(d, TM_KEY("path"), path);
    rec_set(d, TM_KEY("type"), py::str(type));
    rec_set(d, TM_KEY("size"), size);
    rec_set(d, TM_KEY("last_modified"), last_modified);
    rec_set(d, TM_KEY("content_type"), content_type);
    rec_set(d, TM_KEY("id"), id);
    return d;
}

// FileNode.to_dict: the fields as they are, the path without "/" at either end.
py::dict file_node_to_dict(py::handle self) {
    py::object path = self.attr("path");
    // Any str, subclasses included, goes through strip_slashes; any other value must have its own
    // strip method.
    py::object stripped = PyUnicode_Check(path.ptr()) ? py::object(strip_slashes(path)) : path.attr("strip")("/");
    py::dict d;
    rec_set(d, TM_KEY("name"), self.attr("name"));
    rec_set(d, TM_KEY("path"), stripped);
    rec_set(d, TM_KEY("type"), self.attr("type"));
    rec_set(d, TM_KEY("size"), self.attr("size"));
    rec_set(d, TM_KEY("last_modified"), self.attr("last_modified"));
    rec_set(d, TM_KEY("content_type"), self.attr("content_type"));
    rec_set(d, TM_KEY("id"), self.attr("id"));
    return d;
}

}  // namespace

// Order matters: globals are bound first, FolderType must exist before the table is keyed by its
// members, and FolderPermissions must exist before its rows are built.
void define_vocabulary(py::module_& m) {
    globals.bind(m);
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object field = dataclasses.attr("field");
    py::object bool_t = py::module_::import("builtins").attr("bool");
    py::object str_t = py::module_::import("builtins").attr("str");
    py::object int_t = py::module_::import("builtins").attr("int");

    py::object folder_type = make_enum(m, "FolderType", kFolderTypes,
                                       "The ten leaf folders; each value is the folder's virtual path.");
    m.attr("FolderType") = folder_type;
    m.attr("AccessLevel") = make_enum(m, "AccessLevel", kAccessLevels, "Access levels.");

    py::list perm_fields;
    for (size_t i = 0; i < 6; ++i) {
        py::dict kw;
        kw["default"] = py::bool_(kPermissionDefaults[i]);
        perm_fields.append(py::make_tuple(kPermissionFields[i], bool_t, field(**kw)));
    }
    py::object permissions = make_record(m, "FolderPermissions", perm_fields,
                                         "Who may read, write and delete in one folder.");
    m.attr("FolderPermissions") = permissions;

    py::dict table;
    size_t row = 0;
    // Iterating an Enum yields its members in definition order, which is the row order of
    // kPermissionTable. The table's keys are the members themselves.
    for (py::handle member : folder_type) {
        py::dict kw;
        for (size_t i = 0; i < 6; ++i) kw[kPermissionFields[i]] = py::bool_(kPermissionTable[row][i]);
        table[member] = permissions(**kw);
        ++row;
    }
    m.attr("FOLDER_PERMISSIONS") = table;

    py::list node_fields;
    node_fields.append(py::make_tuple("name", str_t));
    node_fields.append(py::make_tuple("path", str_t));
    node_fields.append(py::make_tuple("type", str_t));
    {
        py::dict kw;
        kw["default"] = 0;
        node_fields.append(py::make_tuple("size", int_t, field(**kw)));
    }
    {
        py::dict kw;
        // A default_factory gives each new FileNode the time at which it is made, not a time fixed
        // when the module loads.
        kw["default_factory"] = settling(py::cpp_function([] { return now_text(); }, py::name("now")));
        node_fields.append(py::make_tuple("last_modified", str_t, field(**kw)));
    }
    {
        py::dict kw;
        kw["default"] = "file";
        node_fields.append(py::make_tuple("content_type", str_t, field(**kw)));
    }
    {
        py::dict kw;
        kw["default"] = py::none();
        node_fields.append(py::make_tuple("id", py::module_::import("typing").attr("Optional")[str_t], field(**kw)));
    }
    py::object file_node = make_record(m, "FileNode", node_fields, "One node of the virtual folder tree.");
    // Attached after the class is made; is_method makes the function bind the instance as self.
    file_node.attr("to_dict") = py::cpp_function([](py::handle self) { return file_node_to_dict(self); },
                                                 py::name("to_dict"), py::is_method(file_node),
                                                 "The node's dictionary form; the path loses every \"/\" at either end.");
    m.attr("FileNode") = file_node;
}

py::dict create_node(py::handle name, py::handle is_dir, py::handle path, py::handle size, py::handle date,
                     py::handle content_type, py::handle id) {
    // Arguments are checked in parameter order, so the first bad one raises. The true flags let
    // date and id be None.
    py::str name_t = arg_str(name, "name");
    bool dir = truthy(is_dir);
    py::str path_t = arg_str(path, "path");
    py::int_ size_i = arg_int(size, "size");
    arg_str(date, "date", true);
    py::str content_type_t = arg_str(content_type, "content_type");
    arg_str(id, "id", true);
    // An empty or None date becomes the current time; any other text is kept as it is.
    py::object modified = (date.is_none() || PyUnicode_GET_LENGTH(date.ptr()) == 0) ? py::object(now_text())
                                                                                     : py::reinterpret_borrow<py::object>(date);
    // For example, "/context/episodic/" is stored as "context/episodic".
    return node_dict(name_t, strip_slashes(path_t), dir ? "directory" : "file", size_i, modified, content_type_t, id);
}

py::dict folder_node(py::handle name, py::handle path) {
    return create_node(name, Py_True, path, py::int_(0), py::none(), py::str("file"), py::none());
}

py::object check_permission(py::handle folder_type, const py::str& actor, const py::str& action) {
    py::object no = py::bool_(false);
    // An exact type check: only members of the FolderType class currently bound on the module
    // pass. A plain string such as "context/episodic" answers False.
    if (!Py_IS_TYPE(folder_type.ptr(), reinterpret_cast<PyTypeObject*>(module_global("FolderType").ptr()))) return no;
    py::object table = module_global("FOLDER_PERMISSIONS");
    py::object entry = rec_get(table, folder_type.ptr(), py::none());
    if (entry.is_none()) return no;
    const char* who;
    // Exact, case-sensitive matches: "User" answers False.
    if (actor.equal(py::str("user"))) who = "user_";
    else if (actor.equal(py::str("agent"))) who = "agent_";
    else return no;
    for (const char* act : {"read", "write", "delete"}) {
        // Reads the table's field, such as "agent_write". For KNOWLEDGE, actor "agent" and action
        // "write" this answers False.
        if (action.equal(py::str(act))) return entry.attr((std::string(who) + act).c_str());
    }
    return no;
}

}  // namespace tollmark::folders
