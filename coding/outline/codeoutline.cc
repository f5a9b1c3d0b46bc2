// tollmark_mcp.cairn_coding.codeoutline: code flow tree, keyword tree, context tree builder,
// path retrieval and language detection.
#include "common/gcsupport.h"
#include "common/hostmods.h"
#include "common/module.h"
#include "common/nativeclass.h"
#include "common/recordfields.h"
#include "common/records.h"
#include "flow_node.h"
#include "keyword_tree.h"
#include "path_retrieval.h"
#include "tree_builder.h"

namespace py = pybind11;
using namespace tollmark::outline;

namespace {
// Docstrings for the module, the ContextTreeBuilder class, its build method and retrieve_path,
// shown to callers as their __doc__ text.
const char* kModuleDoc =
    "\nCairn Coding - Code Flow Logic & Indexing\n\n"
    "Generates a structured Code Flow Tree (Start, Input, Processing, Decision, Iteration, Output, End)\n"
    "and a BST-based Symbol Index for efficient O(log n) retrieval.\n";
const char* kBuilderDoc = "\n    Builds a Code Flow Tree and BST Index from pre-chunked data.\n    ";
const char* kBuildDoc =
    "\n        Build the Code Flow structure and Index from chunks."
    "\n        Returns a dict with 'tree' and 'index'.\n        ";
const char* kRetrievePathDoc =
    "\n    Reconstruct path from Root to matching Nodes using the BST Index."
    "\n    Returns a list of node chains (one chain per match).\n    ";

// A py::class_ handle refers to the heap type object itself, so its pointer serves as the
// PyTypeObject that native code compares Py_TYPE against to tell exact instances from subclass
// instances.
PyTypeObject* type_of(const py::handle& cls) { return reinterpret_cast<PyTypeObject*>(cls.ptr()); }
}  // namespace

// Each class's type pointer is stored right after the class is made and before any instance can
// exist, so the exact-type fast paths in the walks see it from the first call.
TM_MODULE(codeoutline, m) {
    tollmark::import_record_modules();  // what common/records.h uses when it runs
    m.doc() = kModuleDoc;

    // dynamic_attr gives instances a __dict__ for extra attributes; the lambda hands gc_members
    // each field holding a Python object, so a new object field belongs in this list too.
    py::class_<FlowNode> flow(m, "FlowNode", py::dynamic_attr(),
                              tollmark::gc_members<FlowNode>([](FlowNode& n, auto&& each) {
                                  each(n.id);
                                  each(n.type);
                                  each(n.content);
                                  each(n.line_number);
                                  each(n.children);
                                  each(n.parent_id);
                                  each(n.scope_variables);
                              }),
                              "Represents a node in the Code Flow Tree.");
    // While this is unset, walks_natively answers false and no child is written by the native
    // walk.
    flow_node_type = type_of(flow);
    // The method lambdas take self as a plain object so subclass instances pass through; add_child
    // reads id and children and sets parent_id through attributes, so subclass overrides are
    // honoured, while to_dict raises TypeError unless self is an initialised FlowNode.
    flow.def(py::init(&make_flow_node), py::arg("node_type"), py::arg("content"),
             py::arg("line_number"), py::arg("scope_variables") = py::none())
        .def("add_child", [](py::object self, py::object child) { add_child(self, child); },
             py::arg("child"))
        .def("to_dict", [](py::object self) { return flow_node_to_dict(self); });
    // Read-write fields that read at a plain attribute's speed, and copies and pickles as the host's
    // record classes have them (common/recordfields.h).
    tollmark::record_fields(flow, tollmark::FieldList<FlowNode>{{"id", &FlowNode::id},
                                                                {"type", &FlowNode::type},
                                                                {"content", &FlowNode::content},
                                                                {"line_number", &FlowNode::line_number},
                                                                {"children", &FlowNode::children},
                                                                {"parent_id", &FlowNode::parent_id},
                                                                {"scope_variables", &FlowNode::scope_variables}});

    py::class_<BSTNode> node(m, "BSTNode", py::dynamic_attr(),
                             tollmark::gc_members<BSTNode>([](BSTNode& n, auto&& each) {
                                 each(n.key);
                                 each(n.value);
                                 each(n.left);
                                 each(n.right);
                             }),
                             "Node for the Binary Search Tree Index.");
    // While this is unset, exact_node finds no BSTNode, so every node is read and written through
    // its attributes.
    bst_node_type = type_of(node);
    tollmark::allow_reinit(node);  // key, value, left and right are its whole state
    // The getter goes through visible_value, so the first read turns pending ids into the list the
    // node keeps; the setter drops pending ids with the old value. Example: after insert("k", "a")
    // the attribute reads ["a"], and after assigning [] a later insert("k", "b") appends to that
    // new list.
    node.def(py::init(&make_bst_node), py::arg("key"), py::arg("value"))
        .def_readwrite("key", &BSTNode::key)
        .def_property("value", [](BSTNode& n) { return n.visible_value(); },
                      [](BSTNode& n, py::object v) { n.set_value(std::move(v)); })
        .def_readwrite("left", &BSTNode::left)
        .def_readwrite("right", &BSTNode::right);

    py::class_<BSTIndex> index(m, "BSTIndex", py::dynamic_attr(),
                               tollmark::gc_members<BSTIndex>(
                                   [](BSTIndex& x, auto&& each) { each(x.root); }),
                               "Binary Search Tree for O(log n) symbol lookup.");
    bst_index_type = type_of(index);
    tollmark::allow_reinit(index);
    // A new index has root None; the first insert puts its leaf there directly.
    index.def(py::init([] { return BSTIndex{py::none()}; }))
        .def_readwrite("root", &BSTIndex::root)
        .def("insert", [](py::object self, py::object key, py::object node_id) {
                 index_insert(self, key, node_id);
             }, py::arg("key"), py::arg("node_id"))
        .def("search", [](py::object self, py::object key) { return index_search(self, key); },
             py::arg("key"), "Return list of FlowNode IDs for the given symbol.")
        .def("to_dict", [](py::object self) { return index_to_dict(self); },
             "Serialize BST to flat dictionary (Symbol -> NodeIDs).")
        .def("_insert_recursive", [](py::object self, py::object node, py::object key,
                                     py::object node_id) {
                 insert_below(node, key, node_id);
             }, py::arg("node"), py::arg("key"), py::arg("node_id"))
        .def("_search_recursive", [](py::object self, py::object node, py::object key) {
                 return search_below(node, key);
             }, py::arg("node"), py::arg("key"))
        .def("_flatten", [](py::object self, py::object node, py::object flat_index) {
                 flatten_into(node, flat_index);
             }, py::arg("node"), py::arg("flat_index"));

    // The builder's bst and node_map are its whole native state, handed to gc_members and exposed
    // read-write.
    py::class_<ContextTreeBuilder> builder(m, "ContextTreeBuilder", py::dynamic_attr(),
                                   tollmark::gc_members<ContextTreeBuilder>(
                                       [](ContextTreeBuilder& b, auto&& each) {
                                           each(b.bst);
                                           each(b.node_map);
                                       }),
                                   kBuilderDoc);
    tollmark::allow_reinit(builder);
    builder.def(py::init(&make_tree_builder))
        .def_readwrite("bst", &ContextTreeBuilder::bst)
        .def_readwrite("node_map", &ContextTreeBuilder::node_map)
        .def("build", [](py::object self, py::object chunks, py::object file_path) {
                 return build_tree(self, chunks, file_path);
             }, py::arg("chunks"), py::arg("file_path") = py::str(""), kBuildDoc)
        .def("_truncate_content", [](py::object self, py::object content, py::object max_length) {
                 return truncate_content(content, max_length);
             }, py::arg("content"), py::arg("max_length") = py::int_(kDisplayLength),
             "Keep content concise but informative.");

    // retrieve_path looks query up in the record form of the keyword tree, then for each id found
    // walks tree_data depth-first for the chain of node summaries from the root to that id; ids
    // with no path are dropped, so the answer can be shorter than the id list.
    m.def("retrieve_path", &retrieve_path, py::arg("tree_data"), py::arg("index_data"),
          py::arg("query"), kRetrievePathDoc);
    m.def("_search_bst_dict", &search_bst_dict, py::arg("node"), py::arg("key"));
    // current_path None starts the path empty; a list's elements are copied as the prefix of every
    // answer.
    m.def("_find_path_to_node", &find_path_to_node, py::arg("current_node"), py::arg("target_id"),
          py::arg("current_path") = py::none());
    // The extension is lower-cased before matching, so a path ending in ".PY" gives "python"; any
    // extension outside the four listed gives "other".
    m.def("detect_language", &detect_language, py::arg("file_path"),
          "Auto-detect language from file extension.");
}
