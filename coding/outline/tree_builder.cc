/*
 * Builds a file's flow outline from its chunk records. A start node is named after the path's
 * basename; each chunk becomes a processing node under it, followed by one end node. Each chunk's
 * keywords and truthy name are inserted into the builder's keyword tree under that chunk node's
 * id. Start and chunk nodes go into node_map; the end node does not. build_tree checks its two
 * arguments, then turns any ordinary exception raised by the steps into the error record.
 * truncate_content supplies a chunk's display text when it has no summary.
 */
#include "tree_builder.h"

#include "common/args.h"
#include "common/hostnames.h"
#include "flow_node.h"
#include "keyword_tree.h"
#include "path_text.h"

namespace tollmark::outline {

namespace {
py::str slice_to(py::handle text, Py_ssize_t stop) {
    PyObject* r = PySequence_GetSlice(text.ptr(), 0, stop);  // negative stop counts from the end
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

py::str stripped(py::handle line) { return line.attr("strip")(); }

// chunk.get(key, default) through the chunk's own look-up (exact dicts read directly).
py::object chunk_get(py::handle chunk, const char* key, py::handle dflt) {
    if (PyDict_CheckExact(chunk.ptr())) {
        PyObject* v = tollmark::dict_item(chunk.ptr(), key);
        return py::reinterpret_borrow<py::object>(v ? v : dflt.ptr());
    }
    return chunk.attr("get")(key, dflt);
}

void bst_insert(py::handle bst, py::handle key, py::handle node_id) {
    // Only an exact BSTIndex is updated natively; a subclass or any other object goes through its
    // own insert method.
    if (bst_index_type && Py_TYPE(bst.ptr()) == bst_index_type) {
        index_insert(bst, key, node_id);
    } else {
        bst.attr("insert")(key, node_id);
    }
}

py::object bst_flat(py::handle bst) {
    if (bst_index_type && Py_TYPE(bst.ptr()) == bst_index_type) return index_to_dict(bst);
    return bst.attr("to_dict")();
}

void remember(py::handle self, py::handle node) {
    py::object node_map = py::getattr(self, "node_map");
    py::object id = py::getattr(node, "id");
    // PyObject_SetItem accepts any mapping assigned to node_map; with a dict, a repeated id
    // replaces the node stored earlier.
    if (PyObject_SetItem(node_map.ptr(), id.ptr(), node.ptr()) < 0) throw py::error_already_set();
}

py::dict build_steps(py::handle self, const py::list& chunks, const py::str& file_path) {
    py::object bst = py::getattr(self, "bst");
    py::str empty("");
    py::object start = new_flow_node(py::str("start"),
                                     py::str("File: ") + path_basename(file_path), py::int_(1));
    remember(self, start);
    // The size is read again on every pass, so the index stays in range even if host code run by
    // get or insert shrinks the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(chunks.ptr()); ++i) {
        py::object chunk = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(chunks.ptr(), i));
        py::object content = chunk_get(chunk, "content", empty);
        py::object summary = chunk_get(chunk, "summary", empty);
        // A truthy summary is shown as given. Otherwise the content is cut to kDisplayLength (500)
        // code points; a content that is not a str raises there and ends in the error record.
        py::object display = truthy(summary) ? summary : truncate_content(content, py::int_(kDisplayLength));
        py::object line = chunk_get(chunk, "start_line", py::int_(0));
        py::object node = new_flow_node(py::str("processing"), display, line);
        remember(self, node);
        add_child(start, node);
        py::object node_id = py::getattr(node, "id");
        py::object keywords = chunk_get(chunk, "keywords", py::list());
        // Any iterable is accepted here; each item is inserted as a key under this chunk node's
        // id.
        for (py::handle kw : py::iter(keywords)) bst_insert(bst, kw, node_id);
        py::object name = chunk_get(chunk, "name", py::none());
        if (truthy(name)) bst_insert(bst, name, node_id);
    }
    py::object end_line = py::int_(1);
    Py_ssize_t n = PyList_GET_SIZE(chunks.ptr());
    if (n > 0) {
        py::object last = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(chunks.ptr(), n - 1));
        end_line = chunk_get(last, "end_line", py::int_(0));
    }
    py::object end = new_flow_node(py::str("end"), py::str("End of File"), end_line);
    add_child(start, end);
    py::dict out;
    out["tree"] = flow_node_to_dict(start);
    out["index"] = bst_flat(bst);
    return out;
}

py::dict error_form(const py::error_already_set& e) {
    py::dict out;
    out["error"] = py::str(e.value());
    out["tree"] = py::none();
    out["index"] = py::none();
    return out;
}
}  // namespace

ContextTreeBuilder make_tree_builder() {
    return ContextTreeBuilder{py::cast(BSTIndex{py::none()}), py::dict()};
}

py::dict build_tree(py::handle self, py::handle chunks, py::handle file_path) {
    py::list list = arg_list(chunks, "chunks");
    py::str path = arg_str(file_path, "file_path");
    try {
        try {
            return build_steps(self, list, path);
        } catch (py::builtin_exception& e) {  // a pybind11-raised error: make it a host exception
            e.set_error();
            throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interruptions and exit requests pass through
        return error_form(e);
    }
}

py::str truncate_content(py::handle content, py::handle max_length) {
    int64_t max_len = arg_int64(max_length, "max_length");
    py::str text = arg_str(content, "content");
    // An empty text has no lines, so lines[0] below would fail; the empty answer is returned
    // before it.
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::str("");
    PyObject* raw = PyUnicode_Splitlines(text.ptr(), 0);
    if (!raw) throw py::error_already_set();
    py::list lines = py::reinterpret_steal<py::list>(raw);
    py::str result = stripped(lines[0]);
    Py_ssize_t stop = static_cast<Py_ssize_t>(max_len);
    // A single line is only cut, with no "...": "abcdef" with max_length 3 gives "abc".
    if (lines.size() == 1) return slice_to(result, stop);
    py::object second = lines[1];
    int docline = PySequence_Contains(second.ptr(), py::str("\"\"\"").ptr());
    if (docline < 0) throw py::error_already_set();
    // Only a second line holding triple quotes is joined, with one space. "def f():" followed by a
    // line holding a docstring gives "def f(): " plus that docstring line trimmed.
    if (docline) result = py::str(result + py::str(" ") + stripped(second));
    // The test uses max_len while the cut follows slice rules. A 15-point result with max_length
    // 10 gives its first 10 points plus "...". With max_length -2 the test always holds, and the
    // result loses its last two points before "..." is added.
    if (PyUnicode_GET_LENGTH(result.ptr()) > max_len) return py::str(slice_to(result, stop) + py::str("..."));
    return result;
}

}  // namespace tollmark::outline
