// tollmark_mcp.cairn.foldermap: the agent-memory store seen as a tree of virtual folders and files.
#include <pybind11/pybind11.h>

#include "common/args.h"
#include "common/hostmods.h"
#include "common/module.h"
#include "memory/folders/file_ops.h"
#include "memory/folders/listing.h"
#include "memory/folders/vocabulary.h"

namespace py = pybind11;
namespace fm = tollmark::folders;
using tollmark::arg_str;

namespace {

// The view keeps its one member, `store`, in the instance dictionary.
struct FolderMapCore {};

using H = py::object;

}  // namespace

// json is imported while the module loads. define_vocabulary then binds the module globals that
// check_permission reads, before the class is defined.
TM_MODULE(foldermap, m) {
    // The host modules that the operations use, imported now (common/hostmods.h).
    tollmark::import_host_modules({"json"});
    m.doc() = "Virtual folder view over an agent-memory store: folder types, permissions, listing and file operations.";
    fm::define_vocabulary(m);

    // py::dynamic_attr gives instances a __dict__. That is where the constructor keeps store,
    // which FolderMapCore, being empty, cannot hold.
    py::class_<FolderMapCore>(m, "LocalFolderMap", py::dynamic_attr(),
                              "Presents an agent-memory store as folders and files, one agent at a time.")
        .def("__init__", [](py::detail::value_and_holder& v_h, H store) {
            // A new-style constructor must fill the holder's value pointer itself. v_h.inst is the
            // Python instance under construction, so store is set on that object.
            v_h.value_ptr() = new FolderMapCore();
            py::handle self(reinterpret_cast<PyObject*>(v_h.inst));
            self.attr("store") = store;
        }, py::detail::is_new_style_constructor(), py::arg("store"))

        // Nodes and permissions
        .def("_create_node", [](H self, H name, H is_dir, H path, H size, H date, H content_type, H id) {
            // self is unused; the method form only supplies the defaults size 0, date None,
            // content type "file" and id None.
            return fm::create_node(name, is_dir, path, size, date, content_type, id);
        }, py::arg("name"), py::arg("is_dir"), py::arg("path"), py::arg("size") = 0, py::arg("date") = py::none(),
           py::arg("content_type") = "file", py::arg("id") = py::none(),
           "A node's dictionary form; the path loses every \"/\" at either end.")
        .def("check_permission", [](H self, H folder_type, H actor, H action) {
            // actor and action must be text and raise otherwise. folder_type is passed on as it
            // is, so a value that is not a member answers False instead of raising.
            return fm::check_permission(folder_type, arg_str(actor, "actor"), arg_str(action, "action"));
        }, py::arg("folder_type"), py::arg("actor"), py::arg("action"),
           "Whether the actor (\"user\" or \"agent\") may read, write or delete in the folder type.")

        // Listing
        .def("list_dir", &fm::list_dir, py::arg("agent_id"), py::arg("path") = "",
             "The nodes of one virtual folder, read from the store now.")
        .def("_memories_to_nodes", [](H self, H memories, H base_path) {
            // The converters ignore self and can be called as methods with any entries list and
            // base path.
            return fm::memories_to_nodes(memories, base_path);
        }, py::arg("memories"), py::arg("base_path"))
        .def("_documents_to_nodes", [](H self, H documents, H base_path) {
            return fm::documents_to_nodes(documents, base_path);
        }, py::arg("documents"), py::arg("base_path"))
        .def("_checkpoints_to_nodes", [](H self, H checkpoints, H base_path) {
            return fm::checkpoints_to_nodes(checkpoints, base_path);
        }, py::arg("checkpoints"), py::arg("base_path"))
        .def("_logs_to_nodes", [](H self, H logs, H base_path) {
            return fm::logs_to_nodes(logs, base_path);
        }, py::arg("logs"), py::arg("base_path"))

        // File operations
        .def("read_file", &fm::read_file, py::arg("agent_id"), py::arg("virtual_path"),
             "The entry at a virtual path as {content, metadata, type}, or None.")
        .def("write_file", &fm::write_file, py::arg("agent_id"), py::arg("virtual_path"), py::arg("content"),
             py::arg("metadata") = py::none(), "Adds a memory or a document; answers its id, or None.")
        .def("delete_file", &fm::delete_file, py::arg("agent_id"), py::arg("virtual_path"),
             "Deletes the entry at a virtual path; answers the store's answer, or False.")
        .def("get_stats", &fm::get_stats, py::arg("agent_id"), "Entry counts of the ten leaf folders.");
}
