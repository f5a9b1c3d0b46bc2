#include "coding/facade/cycles.h"

#include <cstddef>
#include <vector>

#include "coding/facade/modulenames.h"
#include "common/records.h"
#include "common/storeread.h"

namespace tollmark::facade {

namespace {

// The module graph with nodes numbered in order of first appearance: keys first, in key order,
// then the names that only occur as imports.
struct ModuleGraph {
    py::list names;                          // node -> module name
    std::vector<std::vector<size_t>> edges;  // node -> imported nodes, in import order
    size_t key_count = 0;

    py::handle name(size_t node) const {
        return PyList_GET_ITEM(names.ptr(), static_cast<Py_ssize_t>(node));
    }

    explicit ModuleGraph(const py::dict& graph) {
        py::dict ids;
        for (auto entry : graph) node(ids, entry.first);
        key_count = edges.size();
        size_t key = 0;
        for (auto entry : graph) {
            std::vector<size_t> out;
            for (py::handle name : py::reinterpret_borrow<py::list>(entry.second)) out.push_back(node(ids, name));
            edges[key++] = std::move(out);
        }
    }

private:
    size_t node(py::dict& ids, py::handle name) {
        PyObject* id = PyDict_GetItemWithError(ids.ptr(), name.ptr());
        if (id) return PyLong_AsSize_t(id);
        if (PyErr_Occurred()) throw py::error_already_set();
        size_t fresh = edges.size();
        ids[name] = py::int_(fresh);
        names.append(name);
        edges.emplace_back();
        return fresh;
    }
};

// Depth-first search from every unvisited key; the frames hold (node, next neighbour position)
// in place of the recursion's locals.
py::list find_cycles(const ModuleGraph& graph) {
    size_t n = graph.edges.size();
    std::vector<bool> visited(n, false);
    std::vector<long> path_pos(n, -1);  // position on the current path, -1 when off it
    std::vector<size_t> path;
    std::vector<std::pair<size_t, size_t>> frames;
    py::list cycles;

    auto enter = [&](size_t node) {
        visited[node] = true;
        path_pos[node] = static_cast<long>(path.size());
        path.push_back(node);
        frames.emplace_back(node, 0);
    };

    for (size_t root = 0; root < graph.key_count; ++root) {
        if (visited[root]) continue;
        enter(root);
        while (!frames.empty()) {
            auto& [node, next] = frames.back();
            const std::vector<size_t>& out = graph.edges[node];
            if (next == out.size()) {
                path_pos[node] = -1;
                path.pop_back();
                frames.pop_back();
                continue;
            }
            size_t neighbour = out[next++];
            if (!visited[neighbour]) {
                enter(neighbour);
            } else if (path_pos[neighbour] >= 0) {
                size_t from = static_cast<size_t>(path_pos[neighbour]);
                py::list cycle;
                for (size_t i = from; i < path.size(); ++i) cycle.append(graph.name(path[i]));
                cycle.append(graph.name(neighbour));
                cycles.append(cycle);
            }
        }
    }
    return cycles;
}

}  // namespace

py::dict circular_dependency_check(py::handle self, py::handle agent_id) {
    py::object store = py::getattr(self, "store");
    // The store's own list where the store is the package's: only read, and only module names
    // made from its paths reach the answer.
    bool shared = true;
    py::object contexts = read_file_contexts(store, agent_id, shared);
    py::dict graph;
    py::str empty(""), module_key("module");
    for_each_item(contexts, [&](py::handle context) {
        py::object file_path = rec_get(context, TM_KEY("file_path"), empty);
        py::object name = module_name(file_path);
        py::list imported;
        for_each_item(store.attr("get_file_imports")(agent_id, file_path), [&](py::handle record) {
            imported.append(first_part(record[module_key]));
        });
        graph[name] = imported;
    });

    py::list cycles = find_cycles(ModuleGraph(graph));
    bool found = PyList_GET_SIZE(cycles.ptr()) > 0;
    py::dict answer;
    answer["has_circular_deps"] = found;
    answer["cycles_found"] = cycles;
    answer["graph_type"] = found ? "DCG" : "DAG";
    answer["module_count"] = py::int_(length(graph));
    return answer;
}

}  // namespace tollmark::facade
