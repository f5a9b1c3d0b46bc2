/*
 * Answers dependency_graph for up to ten files per call. The context list is read once for all
 * paths. For each path the code takes the file's imports and importers from the store and finds
 * its cached context by normalised path. From that context it derives outgoing calls, incoming
 * calls from every other cached file, external packages, and function chunks nobody appears to
 * call. incoming_calls must run before uncalled_functions because it fills the set of short names
 * that other files call. When depth exceeds 1, one further level of imports that resolve to cached
 * files is added. synthesised_calls uses the compiled pattern without checking it, so
 * init_self_call_pattern must have run first.
 */
#include "coding/facade/depgraph.h"

#include <memory>

#include "coding/facade/modulenames.h"
#include "coding/facade/sourcefiles.h"
#include "common/args.h"
#include "common/contextpath.h"
#include "common/hostmods.h"
#include "common/records.h"
#include "common/storeread.h"

namespace tollmark::facade {

namespace {

// Checked against the number of paths before anything is read; 11 paths give an error record.
constexpr Py_ssize_t kMaxPaths = 10;

// Null until init_self_call_pattern compiles it.
py::object* self_call = nullptr;  // self\.(\w+)\.(\w+)\s*\(

// Subscripting raises on a missing key; this is used only for the "file_path" of importer records.
py::object item(py::handle record, const char* key) { return record[py::str(key)]; }

// The "module" of each import record that has one, in order.
py::list module_names(py::handle imports) {
    // Import records without a "module" key are skipped instead of raising.
    py::list names;
    py::str key("module");
    for_each_item(imports, [&](py::handle record) {
        if (contains(record, key)) names.append(record[key]);
    });
    return names;
}

// Calls found in a method or function body without stored calls: one per self.<a>.<b>( match,
// all on the chunk's first line.
py::list synthesised_calls(py::handle chunk) {
    py::list calls;
    // Every synthesised call carries the chunk's start_line (0 when absent), not the line where
    // the match occurs.
    py::object line = rec_get(chunk, TM_KEY("start_line"), py::int_(0));
    py::object content = rec_get(chunk, TM_KEY("content"), py::str(""));
    py::str dot(".");
    // Each match gives the target "<group 1>.<group 2>"; for example, "self.store.get(" gives
    // "store.get".
    for_each_item(self_call->attr("finditer")(content), [&](py::handle match) {
        py::dict call;
        rec_set(call, TM_KEY("target"), add(add(match.attr("group")(1), dot), match.attr("group")(2)));
        rec_set(call, TM_KEY("line"), line);
        calls.append(call);
    });
    return calls;
}

py::list outgoing_calls(py::handle found) {
    py::list records;
    py::str empty(""), unknown("unknown");
    py::int_ zero(0);
    for_each_item(rec_get(found, TM_KEY("chunks"), py::list()), [&](py::handle chunk) {
        py::object calls = rec_get(chunk, TM_KEY("calls"), py::list());
        // Calls are synthesised only when the stored calls are falsy and the chunk defines a
        // function; other chunks without calls add nothing.
        if (!truthy(calls) && defines_function(chunk)) calls = synthesised_calls(chunk);
        for_each_item(calls, [&](py::handle call) {
            py::dict record;
            rec_set(record, TM_KEY("target"), rec_get(call, TM_KEY("target"), py::none()));
            rec_set(record, TM_KEY("from"), rec_get(chunk, TM_KEY("name"), unknown));
            rec_set(record, TM_KEY("line"), rec_get(call, TM_KEY("line"), zero));
            rec_set(record, TM_KEY("signature"), rec_get(call, TM_KEY("signature"), empty));
            rec_set(record, TM_KEY("parameters_passed"), rec_get(call, TM_KEY("parameters_passed"), empty));
            rec_set(record, TM_KEY("return_used_as"), rec_get(call, TM_KEY("return_used_as"), empty));
            records.append(record);
        });
    });
    return records;
}

// Calls into the module from every other cached file (stored path unequal to `normalized`);
// `short_names` collects the last dotted part of each accepted target.
py::list incoming_calls(py::handle contexts, py::handle normalized, const ModuleTarget& module,
                        py::set& short_names) {
    py::list records;
    py::str empty(""), unknown("unknown");
    py::int_ zero(0);
    for_each_item(contexts, [&](py::handle context) {
        py::object stored = rec_get(context, TM_KEY("file_path"), empty);
        // The requested file's own context is skipped by comparing its stored path with the
        // normalised request, so its own calls never count as incoming.
        if (equal(stored, normalized)) return;
        py::object caller_file;
        for_each_item(rec_get(context, TM_KEY("chunks"), py::list()), [&](py::handle chunk) {
            for_each_item(rec_get(chunk, TM_KEY("calls"), py::list()), [&](py::handle call) {
                py::object target = rec_get(call, TM_KEY("target"), empty);
                // A target that ModuleTarget rejects adds neither a record nor a short name.
                if (!module.reached_by(target)) return;
                // The caller's base name is computed once per file, on its first accepted call.
                if (!caller_file) caller_file = base_name(stored);
                py::dict record;
                rec_set(record, TM_KEY("caller"), rec_get(chunk, TM_KEY("name"), unknown));
                rec_set(record, TM_KEY("caller_file"), caller_file);
                rec_set(record, TM_KEY("line"), rec_get(call, TM_KEY("line"), zero));
                records.append(record);
                // These short names are what uncalled_functions later tests against, so a function
                // called from elsewhere by short name is not reported.
                set_add(short_names, short_name(target));
            });
        });
    });
    return records;
}

py::dict external_packages(py::handle found) {
    py::dict packages;
    for_each_item(rec_get(found, TM_KEY("external_imports"), py::list()), [&](py::handle name) {
        py::dict record;
        // Version and installed are fixed values and are not looked up. A name listed twice keeps
        // a single entry.
        record["version"] = "unknown";
        record["installed"] = true;
        packages[name] = record;
    });
    return packages;
}

// The call targets of one file: exact texts in a set, anything else kept for == comparison.
struct FileTargets {
    py::set texts;
    py::list others;

    explicit FileTargets(py::handle found) {
        for_each_item(rec_get(found, TM_KEY("chunks"), py::list()), [&](py::handle chunk) {
            for_each_item(rec_get(chunk, TM_KEY("calls"), py::list()), [&](py::handle call) {
                py::object target = rec_get(call, TM_KEY("target"), py::none());
                // Exact str targets go into the set. Other values such as None are kept in a list
                // and compared with == one by one, so they are never hashed.
                if (PyUnicode_CheckExact(target.ptr())) set_add(texts, target);
                else others.append(target);
            });
        });
    }

    bool holds(py::handle name) const {
        // The set holds only exact texts, so it is consulted only for an exact str name.
        if (PyUnicode_CheckExact(name.ptr()) && contains(texts, name)) return true;
        for (py::handle other : others)
            if (equal(other, name)) return true;
        return false;
    }
};

// Function and method chunks that neither their own file (by name or self.<short name>) nor
// another file (by short name) calls.
py::list uncalled_functions(py::handle found, const py::set& external_short_names) {
    py::list records;
    std::unique_ptr<FileTargets> targets;
    py::str empty(""), self_prefix("self.");
    py::int_ zero(0);
    for_each_item(rec_get(found, TM_KEY("chunks"), py::list()), [&](py::handle chunk) {
        if (!defines_function(chunk)) return;
        // Targets are collected once, and only when the file has at least one function chunk.
        if (!targets) targets = std::make_unique<FileTargets>(found);
        py::object name = rec_get(chunk, TM_KEY("name"), empty);
        py::object short_form = short_name(name);
        // A function counts as called within its own file when its name or "self.<short name>" is
        // among the file's targets. For example, chunk "Store.save" is not reported when a target
        // "self.save" exists.
        if (targets->holds(name) || targets->holds(add(self_prefix, short_form))) return;
        // Otherwise, a call from another file by short name also counts.
        if (contains(external_short_names, short_form)) return;
        py::dict record;
        rec_set(record, TM_KEY("function"), name);
        rec_set(record, TM_KEY("line"), rec_get(chunk, TM_KEY("start_line"), zero));
        record["reason"] = "no_external_callers";
        records.append(record);
    });
    return records;
}

// One level of imports of the requested file's imports that resolve to cached files.
class TransitiveImports {
public:
    TransitiveImports(py::handle store, py::handle agent_id, py::handle contexts)
        : store_(py::reinterpret_borrow<py::object>(store)),
          agent_id_(py::reinterpret_borrow<py::object>(agent_id)),
          contexts_(py::reinterpret_borrow<py::object>(contexts)) {}

    // Each imported module's last dotted part is looked up among cached files' module names, and
    // modules without a match are skipped. For a match, every module that file imports is listed
    // together with the "via" name.
    py::list of(py::handle import_modules) {
        py::list records;
        for_each_item(import_modules, [&](py::handle module) {
            py::object via = short_name(module);
            // A null result means either no match or an error; PyErr_Occurred tells them apart.
            PyObject* stored = PyDict_GetItemWithError(by_module().ptr(), via.ptr());
            if (!stored) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return;
            }
            py::object imports = store_.attr("get_file_imports")(agent_id_, py::handle(stored));
            for (py::handle name : module_names(imports)) {
                py::dict record;
                rec_set(record, TM_KEY("via"), via);
                rec_set(record, TM_KEY("module"), name);
                records.append(record);
            }
        });
        return records;
    }

private:
    // Module name -> stored path of the first cached file with that module name.
    py::dict& by_module() {
        // The map is built on the first lookup and reused for every requested path in the same
        // call.
        if (!built_) {
            py::str empty("");
            for_each_item(contexts_, [&](py::handle context) {
                py::object stored = rec_get(context, TM_KEY("file_path"), empty);
                py::object name = module_name(stored);
                // The first cached file with a given module name wins; later ones with the same
                // name are ignored.
                if (!contains(map_, name)) map_[name] = stored;
            });
            built_ = true;
        }
        return map_;
    }

    py::object store_, agent_id_, contexts_;
    py::dict map_;
    bool built_ = false;
};

}  // namespace

void init_self_call_pattern() {
    if (self_call) return;
    // The compiled pattern lives in a heap object that is never deleted, so it lasts until the
    // process ends.
    self_call = new py::object(host_attr("re", "compile")(py::str(R"(self\.(\w+)\.(\w+)\s*\()")));
}

py::dict dependency_graph(py::handle self, py::handle agent_id, py::handle file_paths, py::handle depth) {
    if (length(file_paths) > kMaxPaths)
        return error_record(py::str("Too many file paths. Please limit to 10 files per call."));
    py::object store = py::getattr(self, "store");
    // The store's own list where the store is the package's: only read, and the answer handed on.
    bool shared = true;
    py::object contexts = read_file_contexts(store, agent_id, shared);
    // Uses the host's > comparison, so depth 2 or more asks for transitive imports and depth 1 or
    // less does not.
    bool transitive_asked = greater(depth, py::int_(1));
    // Created before the loop so its module map is built at most once and shared by all paths.
    TransitiveImports transitive(store, agent_id, contexts);
    py::dict results;

    for_each_item(file_paths, [&](py::handle file_path) {
        py::object normalized = norm_path(file_path);
        py::object file_basename = base_name(normalized);
        // The module name comes from the base name, while the cached context is matched by the
        // full normalised path.
        py::object module = module_name(file_basename);

        py::list imports = module_names(store.attr("get_file_imports")(agent_id, normalized));
        py::object importers = store.attr("find_importers")(agent_id, module);
        Py_ssize_t pos = find_context(contexts, PathTarget(normalized));
        // found stays null for an uncached path. calls_to, packages and unused are then empty, but
        // imports, importers and called_by are still filled.
        py::object found = pos < 0 ? py::object() : steal(PySequence_GetItem(contexts.ptr(), pos));

        py::list calls_to = found ? outgoing_calls(found) : py::list();
        py::set external_short_names;
        py::list called_by = incoming_calls(contexts, normalized, ModuleTarget(module), external_short_names);
        py::dict packages = found ? external_packages(found) : py::dict();
        py::list unused = found ? uncalled_functions(found, external_short_names) : py::list();
        py::list further = transitive_asked ? transitive.of(imports) : py::list();

        py::list imported_by;
        for_each_item(importers, [&](py::handle importer) { imported_by.append(item(importer, "file_path")); });

        py::dict record;
        record["status"] = "ok";
        record["file"] = file_basename;
        record["file_path"] = normalized;
        record["imports"] = imports;
        record["imported_by"] = imported_by;
        record["calls_to"] = calls_to;
        record["called_by"] = called_by;
        record["external_packages"] = packages;
        record["unused_functions"] = unused;
        // %S formats the base name with str(); the two counts are the list sizes.
        record["graph_summary"] = steal(PyUnicode_FromFormat(
            "%S depends on %zd modules and is used by %zd modules", file_basename.ptr(),
            PyList_GET_SIZE(imports.ptr()), PyList_GET_SIZE(imported_by.ptr())));
        // The "transitive_imports" key is added only when it has entries.
        if (PyList_GET_SIZE(further.ptr()) > 0) record["transitive_imports"] = further;
        // Results are keyed by the path as given, not as normalised. Two spellings of one file get
        // two entries, and a repeated path overwrites its earlier entry.
        rec_set(results, file_path.ptr(), record);
    });

    py::dict answer;
    answer["status"] = "ok";
    answer["results"] = results;
    return hand_on(answer, shared);
}

}  // namespace tollmark::facade
