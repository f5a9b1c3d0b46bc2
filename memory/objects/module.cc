// tollmark_mcp.cairn.blobvault: content-addressed memory objects, their store and the memory DAG.
#include "blob_vault.h"
#include "memory_dag.h"
#include "own_refs.h"
#include "records.h"

#include "common/args.h"
#include "common/gcsupport.h"
#include "common/hashing.h"
#include "common/hostmods.h"
#include "common/module.h"
#include "common/nativeclass.h"
#include "common/owned.h"
#include "common/recordfields.h"
#include "common/records.h"
#include "common/textsig.h"
#include "common/timeutil.h"

namespace tb = tollmark::blobvault;
namespace py = pybind11;
using tb::BlobVault;
using tb::CognitiveTree;
using tb::MemoryBlob;
using tb::MemoryCommit;
using tb::MemoryDAG;
using tb::TreeEntry;

namespace {

// A field whose default is made per record (a new container, the time of the call) is declared
// with tollmark::factory_default(), which the signatures show as `<factory>`; given, it stands for
// "not given", as a dataclass's factory default does.
using tollmark::factory_default;
using tollmark::is_factory_default;
// Replaces the factory marker with a list made for this record alone, so records never share a
// default container; any other value is kept as given.
py::object or_new_list(py::object v) { return is_factory_default(v) ? py::object(py::list()) : v; }
py::object or_new_dict(py::object v) { return is_factory_default(v) ? py::object(py::dict()) : v; }
// The time is read at each construction, so records built at different moments get different
// timestamps unless one is passed.
py::object or_now(py::object v) { return is_factory_default(v) ? py::object(py::str(tollmark::now_isoformat())) : v; }

using tollmark::FieldList;

// The fields as read-write attributes that read at a plain attribute's speed
// (common/recordfields.h); equality and repr as the host's record classes have them: equal when of
// the same class with equal fields; "Name(field=value, ...)". Copies and pickles as the host's do
// (common/records.h).
template <typename T>
void value_class(py::class_<T>& cls, const FieldList<T>& fields) {
    using State = tollmark::RecordState<T>;
    // Names are collected once and captured by value by __repr__ below, because `fields` is a
    // temporary at every call site in this file.
    std::vector<const char*> names;
    for (const auto& field : fields) names.push_back(field.first);
    // The attributes come first; __eq__ and __repr__ below read the fields only through
    // State::values.
    tollmark::record_fields(cls, fields);
    cls.def("__eq__", [](py::object self, py::object other) -> py::object {
        // Only the exact same type compares: a subclass instance or any other object gets
        // NotImplemented, so Python tries the other operand's __eq__ and then falls back to
        // identity.
        if (!Py_IS_TYPE(other.ptr(), Py_TYPE(self.ptr()))) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        // The field tuples are compared with ==, so fields compare pairwise in order and
        // containers by content; two blobs differing only in tags are unequal.
        PyObject* r = PyObject_RichCompare(State::values(self.cast<const T&>()).ptr(),
                                           State::values(other.cast<const T&>()).ptr(), Py_EQ);
        // An exception from a field's own __eq__ surfaces here as that Python error.
        if (!r) throw py::error_already_set();
        // The result is returned as the comparison gave it, not forced to bool.
        return py::reinterpret_steal<py::object>(r);
    }, py::arg("other"));
    // With __eq__ defined on mutable records, they are made unhashable, so they cannot serve as
    // dict keys or set members.
    cls.attr("__hash__") = py::none();
    cls.def("__repr__", [names](py::object self) {
        // The values are read once, before any text is built.
        py::tuple values = State::values(self.cast<const T&>());
        // The name comes from the instance's actual type, so a subclass prints its own name with
        // the base's fields.
        std::string out = py::str(py::type::of(self).attr("__qualname__"));
        out += "(";
        // names[i] is paired with the i-th value by position, so the FieldList order is also the
        // printed order.
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            out += names[i];
            out += "=";
            // Each value goes through repr, so text is quoted: MemoryBlob("hi") prints as
            // MemoryBlob(content='hi', memory_type='episodic', importance=0.5, ...).
            out += std::string(py::repr(values[i]));
        }
        return out + ")";
    });
}

// A record's id is the hex digest sha256_hex gives for its canonical text; the `sha` properties
// below recompute it on every read, so it follows any later change to the fields.
template <typename T>
std::string id_of(const T& record) { return tollmark::sha256_hex(tb::canonical_text_of(record)); }

}  // namespace

// Host modules are imported before any class is defined; the record classes come next, then the
// store with all its methods, and the store's ref methods are recorded only once they are all
// bound, before the DAG class.
TM_MODULE(blobvault, m) {
    tollmark::import_record_modules();  // what common/records.h uses when it runs
    // The other host modules that the operations use, imported now (common/hostmods.h).
    tollmark::import_host_modules({"copy", "json", "zlib"});
    m.doc() = "Content-addressed memory objects: blobs, trees and commits, their store and the memory DAG.";
    m.attr("ObjectType") = tb::make_object_type(m);

    // ---- records --------------------------------------------------------------------------
    py::class_<MemoryBlob> blob(m, "MemoryBlob", py::dynamic_attr(),
                                tollmark::gc_members<MemoryBlob>([](MemoryBlob& b, auto&& each) {
                                    // The same eight fields as the FieldList given to value_class
                                    // below; a field added to MemoryBlob belongs in both lists.
                                    each(b.content); each(b.memory_type); each(b.importance); each(b.tags);
                                    each(b.keywords); each(b.persons); each(b.metadata); each(b.created_at);
                                }),
                                "One memory: its text and descriptive attributes.");
    // content is required; memory_type and importance have plain defaults, while the four
    // containers and created_at take the factory marker: MemoryBlob("x") gets tags [], keywords
    // [], persons [], metadata {} and the current time.
    blob.def(py::init([](py::object content, py::object memory_type, py::object importance, py::object tags,
                         py::object keywords, py::object persons, py::object metadata, py::object created_at) {
                 // No argument is type-checked in this lambda; only the factory markers are
                 // replaced.
                 return MemoryBlob{content, memory_type, importance, or_new_list(tags), or_new_list(keywords),
                                   or_new_list(persons), or_new_dict(metadata), or_now(created_at)};
             }),
             py::arg("content"), py::arg("memory_type") = "episodic", py::arg("importance") = 0.5,
             py::arg("tags") = factory_default(), py::arg("keywords") = factory_default(),
             py::arg("persons") = factory_default(), py::arg("metadata") = factory_default(),
             py::arg("created_at") = factory_default())
        .def_property_readonly("sha", [](const MemoryBlob& b) { return id_of(b); }, "The object id.")
        .def("to_dict", [](const MemoryBlob& b) { return tb::to_dict(b); }, "The dictionary form.")
        .def_static("from_dict", &tb::blob_from_dict, py::arg("data"), "A blob rebuilt from its dictionary form.");
    // This order is the order __repr__ prints, and it matches the constructor's parameter order.
    value_class(blob, FieldList<MemoryBlob>{{"content", &MemoryBlob::content},
                                            {"memory_type", &MemoryBlob::memory_type},
                                            {"importance", &MemoryBlob::importance},
                                            {"tags", &MemoryBlob::tags},
                                            {"keywords", &MemoryBlob::keywords},
                                            {"persons", &MemoryBlob::persons},
                                            {"metadata", &MemoryBlob::metadata},
                                            {"created_at", &MemoryBlob::created_at}});

    // Unlike the other three records, entries get no `sha`, no `from_dict` and no defaults here:
    // all four fields must be given.
    py::class_<TreeEntry> entry(m, "TreeEntry", py::dynamic_attr(),
                                tollmark::gc_members<TreeEntry>([](TreeEntry& e, auto&& each) {
                                    // All four fields, as in the FieldList below.
                                    each(e.mode); each(e.sha); each(e.path); each(e.name);
                                }),
                                "One reference from a tree to a blob.");
    entry.def(py::init([](py::object mode, py::object sha, py::object path, py::object name) {
                  return TreeEntry{mode, sha, path, name};
              }),
              py::arg("mode"), py::arg("sha"), py::arg("path"), py::arg("name"))
        .def("to_dict", [](const TreeEntry& e) { return tb::to_dict(e); }, "The dictionary form.");
    value_class(entry, FieldList<TreeEntry>{{"mode", &TreeEntry::mode},
                                           {"sha", &TreeEntry::sha},
                                           {"path", &TreeEntry::path},
                                           {"name", &TreeEntry::name}});

    py::class_<CognitiveTree> tree(m, "CognitiveTree", py::dynamic_attr(),
                                   tollmark::gc_members<CognitiveTree>([](CognitiveTree& t, auto&& each) { each(t.entries); }),
                                   "A snapshot of an agent's memory state: its ordered tree entries.");
    // Each tree made without entries gets its own new list.
    tree.def(py::init([](py::object entries) { return CognitiveTree{or_new_list(entries)}; }),
             py::arg("entries") = factory_default())
        .def_property_readonly("sha", [](const CognitiveTree& t) { return id_of(t); }, "The object id.")
        .def("to_dict", [](const CognitiveTree& t) { return tb::to_dict(t); }, "The dictionary form.")
        .def_static("from_dict", &tb::tree_from_dict, py::arg("data"), "A tree rebuilt from its dictionary form.")
        .def("add_entry", [](CognitiveTree& t, py::object e) { tollmark::owned(t.entries).attr("append")(e); },
             py::arg("entry"),
             "Appends an entry.")
        .def("get_entry", [](CognitiveTree& t, py::object path) -> py::object {
            // The path goes through arg_str first; the entries are then scanned in list order and
            // the first match wins, so with duplicate paths the later entries are never returned.
            py::str p = tollmark::arg_str(path, "path");
            // Any object in the list is visited; it needs only a `path` attribute, and one without
            // raises AttributeError out of the scan.
            for (py::handle e : py::iter(tollmark::owned(t.entries))) {
                py::object ep = e.attr("path");
                // Only a str path (a subclass included) is compared, with Python ==; an entry
                // whose path is bytes or None is passed over.
                if (PyUnicode_Check(ep.ptr()) && p.equal(ep)) return py::reinterpret_borrow<py::object>(e);
            }
            // None when nothing matches, an empty tree included.
            return py::none();
        }, py::arg("path"), "The first entry with that path, or None.");
    // entries is the only field, so trees are equal when their entry lists are equal item by item,
    // in order.
    value_class(tree, FieldList<CognitiveTree>{{"entries", &CognitiveTree::entries}});

    py::class_<MemoryCommit> commit(m, "MemoryCommit", py::dynamic_attr(),
                                    tollmark::gc_members<MemoryCommit>([](MemoryCommit& c, auto&& each) {
                                        // Seven fields, the same as in the FieldList below.
                                        each(c.tree_sha); each(c.message); each(c.author); each(c.agent_id);
                                        each(c.parents); each(c.timestamp); each(c.stats);
                                    }),
                                    "A point in history: a tree, its parents, and who made it, for whom, when and why.");
    // Four fields are required; parents, timestamp and stats are made per commit, so
    // MemoryCommit(t, m, a, g) gets parents [], the current time and stats {}.
    commit.def(py::init([](py::object tree_sha, py::object message, py::object author, py::object agent_id,
                           py::object parents, py::object timestamp, py::object stats) {
                   return MemoryCommit{tree_sha, message, author, agent_id, or_new_list(parents), or_now(timestamp),
                                       or_new_dict(stats)};
               }),
               py::arg("tree_sha"), py::arg("message"), py::arg("author"), py::arg("agent_id"),
               py::arg("parents") = factory_default(), py::arg("timestamp") = factory_default(),
               py::arg("stats") = factory_default())
        .def_property_readonly("sha", [](const MemoryCommit& c) { return id_of(c); }, "The object id.")
        .def("to_dict", [](const MemoryCommit& c) { return tb::to_dict(c); }, "The dictionary form.")
        .def_static("from_dict", &tb::commit_from_dict, py::arg("data"), "A commit rebuilt from its dictionary form.");
    // Same order as the constructor's parameters, which is the order __repr__ prints.
    value_class(commit, FieldList<MemoryCommit>{{"tree_sha", &MemoryCommit::tree_sha},
                                               {"message", &MemoryCommit::message},
                                               {"author", &MemoryCommit::author},
                                               {"agent_id", &MemoryCommit::agent_id},
                                               {"parents", &MemoryCommit::parents},
                                               {"timestamp", &MemoryCommit::timestamp},
                                               {"stats", &MemoryCommit::stats}});

    // ---- object and ref store -------------------------------------------------------------
    using O = py::object;
    // Every method below is a thin lambda over BlobVault: store_blob, store_tree and store_commit
    // all call the same store_record, and the three get_ methods differ only in the expected
    // object type and the function that rebuilds the record; branches, tags and agent heads share
    // get_named, set_named and list_named, told apart by a namespace constant and an argument
    // name.
    py::class_<BlobVault> vault(m, "BlobVault", py::dynamic_attr(),
                                "Memory objects in zlib-compressed files named by their ids, with HEAD, branches, "
                                "tags and agent heads.");
    // The path attributes are read-only from Python, fixed once the store is built; set_head's
    // `symbolic` defaults to True, so a plain call points HEAD at a ref path rather than at an id.
    vault.def(py::init([](O root) { return BlobVault(root); }), py::arg("root_path") = "./.cairn")
        .def_readonly("root_path", &BlobVault::root_path)
        .def_readonly("objects_path", &BlobVault::objects_path)
        .def_readonly("refs_path", &BlobVault::refs_path)
        .def_readonly("heads_path", &BlobVault::heads_path)
        .def_readonly("tags_path", &BlobVault::tags_path)
        .def_readonly("agents_path", &BlobVault::agents_path)
        .def("_ensure_dirs", &BlobVault::ensure_dirs, "Creates the store's folders and HEAD when missing.")
        .def("_object_path", [](const BlobVault& s, O sha) { return s.object_path(sha); }, py::arg("sha"),
             "The path of an object's file.")
        .def("write_object", [](const BlobVault& s, O d, O sha) { return s.write_object(d, sha); },
             py::arg("obj_data"), py::arg("sha"), "Writes an object's file.")
        .def("read_object", [](const BlobVault& s, O sha) { return s.read_object(sha); }, py::arg("sha"),
             "An object's stored dictionary, or None.")
        .def("object_exists", [](const BlobVault& s, O sha) { return s.object_exists(sha); }, py::arg("sha"),
             "Whether something exists at an object's path.")
        .def("store_blob", [](const BlobVault& s, O r) { return s.store_record(r); }, py::arg("blob"),
             "Stores a blob once; returns its id.")
        .def("store_tree", [](const BlobVault& s, O r) { return s.store_record(r); }, py::arg("tree"),
             "Stores a tree once; returns its id.")
        .def("store_commit", [](const BlobVault& s, O r) { return s.store_record(r); }, py::arg("commit"),
             "Stores a commit once; returns its id.")
        .def("get_blob", [](const BlobVault& s, O sha) { return s.get_record(sha, tb::kBlobType, &tb::blob_from_dict); },
             py::arg("sha"), "The stored blob, or None.")
        .def("get_tree", [](const BlobVault& s, O sha) { return s.get_record(sha, tb::kTreeType, &tb::tree_from_dict); },
             py::arg("sha"), "The stored tree, or None.")
        .def("get_commit",
             [](const BlobVault& s, O sha) { return s.get_record(sha, tb::kCommitType, &tb::commit_from_dict); },
             py::arg("sha"), "The stored commit, or None.")
        .def("get_head", &BlobVault::get_head, "HEAD resolved one level.")
        .def("set_head", [](const BlobVault& s, O r, O sym) { s.set_head(r, sym); }, py::arg("ref_or_sha"),
             py::arg("symbolic") = true, "Points HEAD at a ref path or an id.")
        .def("_resolve_ref", [](const BlobVault& s, O r) { return s.resolve_ref(r); }, py::arg("ref_path"),
             "A ref's stripped text, or None.")
        .def("update_ref", [](const BlobVault& s, O r, O sha) { s.update_ref(r, sha); }, py::arg("ref_path"),
             py::arg("sha"), "Writes a ref.")
        .def("get_branch", [](const BlobVault& s, O n) { return s.get_named(BlobVault::kHeads, n, "name"); },
             py::arg("name"), "A branch's commit id, or None.")
        .def("set_branch", [](const BlobVault& s, O n, O sha) { s.set_named(BlobVault::kHeads, n, sha, "name"); },
             py::arg("name"), py::arg("sha"), "Points a branch at an id.")
        .def("get_tag", [](const BlobVault& s, O n) { return s.get_named(BlobVault::kTags, n, "name"); },
             py::arg("name"), "A tag's commit id, or None.")
        .def("create_tag", [](const BlobVault& s, O n, O sha) { s.set_named(BlobVault::kTags, n, sha, "name"); },
             py::arg("name"), py::arg("sha"), "Points a tag at an id.")
        .def("get_agent_head", [](const BlobVault& s, O a) { return s.get_named(BlobVault::kAgents, a, "agent_id"); },
             py::arg("agent_id"), "An agent's head commit id, or None.")
        .def("set_agent_head",
             [](const BlobVault& s, O a, O sha) { s.set_named(BlobVault::kAgents, a, sha, "agent_id"); },
             py::arg("agent_id"), py::arg("sha"), "Moves an agent's head.")
        .def("list_branches", [](const BlobVault& s) { return s.list_named(BlobVault::kHeads); },
             "Every branch: name to commit id.")
        .def("list_tags", [](const BlobVault& s) { return s.list_named(BlobVault::kTags); },
             "Every tag: name to commit id.")
        .def("list_agent_refs", [](const BlobVault& s) { return s.list_named(BlobVault::kAgents); },
             "Every agent head: agent id to commit id.");
    // Called only once every ref method above is bound on the class; per the DAG's header, a store
    // whose ref methods are later replaced or overridden is called through Python instead.
    tb::record_own_ref_methods(vault);  // what the memory DAG calls natively while they stay so

    // ---- memory DAG -----------------------------------------------------------------------
    py::class_<MemoryDAG> dag(m, "MemoryDAG", py::dynamic_attr(),
                          tollmark::gc_members<MemoryDAG>([](MemoryDAG& d, auto&& each) {
                              // The three attributes the DAG keeps; under_way_, which only points
                              // at commits still running, is not visited.
                              each(d.store); each(d.index); each(d.current_agent);
                          }),
                          "Staging, commits and history of agent memories over a BlobVault.");
    tollmark::allow_reinit(dag);  // store, index and current agent are its whole state
    // Same default root as BlobVault. store, index and _current_agent are read-write attributes,
    // so what the caller assigns is what the next operation uses; current_agent is a read-only
    // view of _current_agent. add's tags, keywords, persons and metadata default to None, unlike
    // the factory markers of MemoryBlob's own constructor; log and search default to 10 results,
    // and commit's author to None.
    dag.def(py::init([](O root) { return MemoryDAG(root); }), py::arg("root_path") = "./.cairn")
        .def_readwrite("store", &MemoryDAG::store)
        .def_readwrite("index", &MemoryDAG::index)
        .def_readwrite("_current_agent", &MemoryDAG::current_agent)
        .def_property_readonly("current_agent", [](const MemoryDAG& d) { return d.current_agent; },
                               "The agent whose head the operations use.")
        .def("set_agent", [](MemoryDAG& d, O a) { d.set_agent(a); }, py::arg("agent_id"),
             "Makes an agent the current one.")
        .def("add", [](MemoryDAG& d, O c, O t, O i, O tg, O k, O p, O md) { return d.add(c, t, i, tg, k, p, md); },
             py::arg("content"), py::arg("memory_type") = "episodic", py::arg("importance") = 0.5,
             py::arg("tags") = py::none(), py::arg("keywords") = py::none(), py::arg("persons") = py::none(),
             py::arg("metadata") = py::none(), "Stores a memory and stages it; returns its id.")
        .def("status", &MemoryDAG::status, "The staging list, the current agent and its head.")
        .def("reset", &MemoryDAG::reset, "Empties the staging list.")
        .def("commit", [](MemoryDAG& d, O msg, O a) { return d.commit(msg, a); }, py::arg("message"),
             py::arg("author") = py::none(), "Commits the staged memories onto the current agent's head.")
        .def("log", [](MemoryDAG& d, O n) { return d.log(n); }, py::arg("limit") = 10,
             "The current agent's commits, newest first.")
        .def("show", [](MemoryDAG& d, O sha) { return d.show(sha); }, py::arg("sha"), "A commit with its tree.")
        .def("diff", [](MemoryDAG& d, O a, O b) { return d.diff(a, b); }, py::arg("sha_a"), py::arg("sha_b"),
             "The memories added and removed between two commits.")
        .def("checkout", [](MemoryDAG& d, O sha) { return d.checkout(sha); }, py::arg("sha"),
             "Moves the current agent's head to a commit.")
        .def("branch", [](MemoryDAG& d, O n, O from) { return d.branch(n, from); }, py::arg("name"),
             py::arg("from_sha") = py::none(), "Points a branch at a commit; returns the id.")
        .def("checkout_branch", [](MemoryDAG& d, O n) { return d.checkout_branch(n); }, py::arg("name"),
             "Moves the current agent's head to a branch's commit.")
        .def("list_branches", &MemoryDAG::list_branches, "Every branch: name to commit id.")
        .def("tag", [](MemoryDAG& d, O n, O sha, O msg) { return d.tag(n, sha, msg); }, py::arg("name"),
             py::arg("sha") = py::none(), py::arg("message") = py::none(), "Points a tag at a commit; returns the id.")
        .def("list_tags", &MemoryDAG::list_tags, "Every tag: name to commit id.")
        .def("export_state", [](MemoryDAG& d, O sha) { return d.export_state(sha); }, py::arg("sha") = py::none(),
             "The memories of a commit.")
        .def("search", [](MemoryDAG& d, O q, O t, O n) { return d.search(q, t, n); }, py::arg("query"),
             py::arg("memory_type") = py::none(), py::arg("limit") = 10,
             "Memories of the current agent's head that contain a text, best first.");
}
