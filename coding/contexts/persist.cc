#include "coding/contexts/persist.h"

#include <pybind11/gil_safe_call_once.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "coding/contexts/agents.h"
#include "coding/contexts/diskops.h"
#include "coding/contexts/filemark.h"
#include "coding/contexts/storecore.h"
#include "common/treecopy.h"
#include "common/filestamp.h"
#include "common/gcpause.h"
#include "common/hostmods.h"
#include "common/records.h"
#include "common/agentid.h"
#include "common/args.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/timeutil.h"
#include "common/nogil.h"
#include "coding/contexts/indexwalk.h"
#include "common/owned.h"

namespace tollmark::ctx {

namespace {

// Host objects looked up once, from the modules imported at load (common/hostmods.h). The look-up
// is made through pybind11's GIL-safe once: a host attribute look-up may run host code that lets
// other threads run, and a plain function-local static would deadlock when a second thread waits
// on its guard while holding the GIL.
py::object path_class() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> cls;
    return cls.call_once_and_store_result([] { return host_attr("pathlib", "Path"); })
        .get_stored();
}

py::object join(py::handle base, const char* part) {
    return steal(PyNumber_TrueDivide(base.ptr(), py::str(part).ptr()));
}

bool is_json_decode_error(py::error_already_set& e) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> cls;
    return e.matches(
        cls.call_once_and_store_result([] { return host_attr("json", "JSONDecodeError"); })
            .get_stored());
}

// Calls read() while a file stands at `path`; true once it answered. A read that finds the file
// gone (moved away by an agent deletion after the test, and maybe made anew by a write since)
// reads what stands at the path now; nothing there, or the file gone again on each of
// kFolderRetries tries, is false: the file reads as absent. Other errors pass to the caller.
template <class Read>
bool read_standing_file(const std::string& path, Read&& read) {
    for (int attempt = 0; attempt <= kFolderRetries; ++attempt) {
        if (!path_exists(path)) return false;
        try {
            read();
            return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
    }
    return false;
}

// The registry and the symbol index: a damaged (non-JSON) file reads as an empty dict.
py::object load_dict_file(py::handle self, const char* member) {
    StoreLock hold(self);
    std::string path = member_path(self, member);
    py::object value;
    try {
        if (!read_standing_file(path, [&] { value = read_json_file(path); })) return py::dict();
    } catch (py::error_already_set& e) {
        if (!is_json_decode_error(e)) throw;
        return py::dict();
    }
    if (value.is_none() || PyDict_CheckExact(value.ptr())) return value;
    raise_expected("dict", value);
}

std::string agent_file(const std::string& folder, py::handle data_type) {
    py::object name = add(data_type, py::str(".json"));
    return folder + "/" + fs_path(name);
}

// The symbol index file at `path` by the rules of load_dict_file, `mark` then remembering the file
// that was read; a null object when nothing is there.
py::object read_index_file(const std::string& path, FileMark& mark) {
    std::string raw;
    FileStamp stamp;
    int err;
    {
        NoGil nogil;
        err = read_file_stamped(path, raw, stamp);
    }
    if (err == ENOENT || err == ENOTDIR) return py::object();
    if (err) raise_os_error(err, path);
    py::object value;
    try {
        value = decode_json_text(raw);
    } catch (py::error_already_set& e) {
        if (!is_json_decode_error(e)) throw;
        value = py::dict();
    }
    if (!value.is_none() && !PyDict_CheckExact(value.ptr())) raise_expected("dict", value);
    mark.remember(path, stamp);
    return value;
}

void write_global_index(py::handle self) {
    py::object index = py::getattr(self, "_global_index");
    std::string path = member_path(self, "global_index_path");
    std::string text = json_file_text(index, false, rewrite_size_hint(path));
    atomic_write(path, text);
    if (StoreCore* core = store_core(self)) core->index_file.remember_written(path, static_cast<int64_t>(text.size()));
}

// Takes `normalized` out of the in-memory index; the caller holds the IndexHold.
void remove_from_index(py::handle self, py::handle normalized);

// index.setdefault(symbol, []): in one step for an exact dict, so that the paths a finalizer adds
// for the symbol while the new list is made are kept, not replaced by it.
py::object symbol_paths(py::handle index, py::handle symbol) {
    if (PyDict_CheckExact(index.ptr())) {
        if (py::object paths = owned_value(index, symbol)) return paths;
        py::list fresh;
        PyObject* paths = PyDict_SetDefault(index.ptr(), symbol.ptr(), fresh.ptr());  // borrowed
        if (!paths) throw py::error_already_set();
        return owned(paths);
    }
    if (!contains(index, symbol)) rec_set(index, symbol.ptr(), py::list());
    return steal(PyObject_GetItem(index.ptr(), symbol.ptr()));
}

}  // namespace

AgentFilesHold::AgentFilesHold(py::handle self, py::handle agent_id)
    : store_(self), folder_(agent_dir(self, agent_id)), core_(store_core(self)) {
    // A missing folder (never made, or moved away by an agent deletion, also while this hold
    // waited for it) is made (not its parents), then locked.
    for (int attempt = 0;; ++attempt) {
        lock_.emplace(folder_);
        if (!lock_->missing() || attempt == kFolderRetries) break;
        lock_.reset();
        make_dir(folder_);
    }
    if (!core_) return;
    outer_ = std::move(core_->locked_agent_folder);
    core_->locked_agent_folder = folder_;
}

AgentFilesHold::~AgentFilesHold() {
    if (core_) core_->locked_agent_folder = std::move(outer_);
}

RegistryHold::RegistryHold(py::handle self) : store_(self), lock_(member_path(self, "root_path")) {}

IndexHold::IndexHold(py::handle self) : store_(self), lock_(member_path(self, "index_path")) {
    StoreCore* core = store_core(self);
    if (!core) return;
    std::string path = member_path(self, "global_index_path");
    if (!core->index_file.replaced(path)) return;
    py::object current = read_index_file(path, core->index_file);
    if (current) py::setattr(self, "_global_index", current);
}

std::string member_path(py::handle self, const char* name) {
    return fs_path(py::getattr(self, name));
}

void init_store(py::handle self, py::handle root_path, py::handle stale_days_default, StoreCore& core) {
    py::str root = arg_str(root_path, "root_path");
    std::string absolute;
    try {
        absolute = absolute_path(utf8_of(root));
    } catch (const std::system_error& e) {
        errno = e.code().value();
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    py::object root_obj = path_class()(text_of(absolute));
    py::setattr(self, "root_path", root_obj);
    py::setattr(self, "agents_path", join(root_obj, "agents"));
    py::object index_obj = join(root_obj, "index");
    py::setattr(self, "index_path", index_obj);
    py::setattr(self, "chunks_path", join(root_obj, "chunks.json"));
    py::setattr(self, "config_path", join(root_obj, "config.json"));
    py::setattr(self, "_lock", host_attr("threading", "RLock")());
    ensure_dirs(self);
    py::setattr(self, "global_index_path", join(index_obj, "global_index.json"));
    load_config(self, stale_days_default);
    StoreLock hold(self);
    std::string index = member_path(self, "global_index_path");
    py::object loaded = path_exists(index) ? read_index_file(index, core.index_file) : py::object();
    py::setattr(self, "_global_index", loaded ? loaded : py::dict());
    // Agent folders that a deletion moved aside and a process ended before removing go now; one
    // that cannot be removed stays for a later try.
    remove_moved_agent_copies(self);
}

void ensure_dirs(py::handle self) {
    std::string root = member_path(self, "root_path");
    if (int err = make_dirs(root)) raise_os_error(err, root);
    make_dir(member_path(self, "agents_path"));
    make_dir(member_path(self, "index_path"));
    std::string chunks = member_path(self, "chunks_path");
    if (!path_exists(chunks)) create_file_once(chunks, "{}");
}

void load_config(py::handle self, py::handle stale_days_default) {
    std::string path = member_path(self, "config_path");
    if (path_exists(path)) {
        py::setattr(self, "_config", read_json_file(path));
        return;
    }
    py::dict config;
    config["version"] = "1.0.0";
    config["created_at"] = py::str(now_isoformat());
    config["stale_days_threshold"] = stale_days_default;
    config["module"] = "cairn_coding";
    // Made only where nothing is: a config another store object has just created is read instead.
    std::string text = json_file_text(config, false);
    if (!create_file_once(path, text)) {
        if (path_exists(path)) {
            py::setattr(self, "_config", read_json_file(path));
            return;
        }
        atomic_write(path, text);  // only a dangling link is there: replaced, as any rewrite does
    }
    py::setattr(self, "_config", config);
}

void save_config(py::handle self) {
    write_json_file(member_path(self, "config_path"), py::getattr(self, "_config"), false);
}

py::object load_chunks(py::handle self) { return load_dict_file(self, "chunks_path"); }

py::object load_global_index(py::handle self) { return load_dict_file(self, "global_index_path"); }

void save_chunks(py::handle self, py::handle chunks) {
    RegistryHold hold(self);
    write_chunks(self, chunks);
}

void write_chunks(py::handle self, py::handle chunks) {
    write_json_file(member_path(self, "chunks_path"), chunks, false);
}

void save_global_index(py::handle self) {
    StoreLock store(self);
    FolderLock folder(member_path(self, "index_path"));
    write_global_index(self);
}

void update_global_index(py::handle self, py::handle file_path, py::handle symbols) {
    IndexChange change(self, {norm_path(file_path)}, symbols, true);
    change.commit();
}

void remove_from_global_index(py::handle self, py::handle file_path, bool save) {
    IndexChange change(self, {norm_path(file_path)}, py::handle(), save);
    change.commit();
}

void rewrite_global_index(py::handle self, py::handle change) {
    IndexHold hold(self);
    PyObject* member = TM_KEY("_global_index");
    py::object before = py::getattr(self, "_global_index");
    py::object next = py::reinterpret_borrow<py::object>(change)(before);
    // In place before it is written, so that a change made while the file is written (a
    // finalizer's) starts from it; a write that fails puts back the index it replaced, unless
    // another change has put its own in place meanwhile.
    if (PyObject_SetAttr(self.ptr(), member, next.ptr()) < 0) throw py::error_already_set();
    try {
        write_global_index(self);
    } catch (py::error_already_set&) {
        PyObject* now = PyObject_GetAttr(self.ptr(), member);
        if (!now) PyErr_Clear();  // cannot fail for the member in place: it allocates nothing
        if (now == next.ptr()) {
            if (PyObject_SetAttr(self.ptr(), member, before.ptr()) < 0) PyErr_Clear();
        }
        Py_XDECREF(now);
        throw;
    }
}

namespace {

// a == b for two exact texts (equal texts have the same kind and length).
bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

void remove_from_index(py::handle self, py::handle normalized) {
    py::object index = py::getattr(self, "_global_index");
    std::vector<std::pair<py::object, py::object>> emptied;  // (symbol, its emptied paths)
    auto visit = [&](py::handle symbol, py::handle paths) {
        if (PyList_CheckExact(paths.ptr())) {
            PyObject* list = paths.ptr();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
                // Own the entry: comparing it can run host code that changes the list.
                py::object entry = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, i));
                if (!equal(entry, normalized)) continue;
                if (i >= PyList_GET_SIZE(list)) break;
                if (PySequence_DelItem(list, i) < 0) throw py::error_already_set();
                if (PyList_GET_SIZE(list) == 0) emptied.emplace_back(owned(symbol), owned(paths));
                break;
            }
            return;
        }
        if (!contains(paths, normalized)) return;
        paths.attr("remove")(normalized);
        if (!truthy(paths)) emptied.emplace_back(owned(symbol), owned(paths));
    };
    // Over the entries as they stand when the walk begins (indexwalk.h): a visit can run Python
    // code (comparing or dropping a path that is no text, a paths container of the caller's, a
    // finalizer at an allocation), which must not change what is walked.
    PyObject* target = normalized.ptr();
    auto in_place = [&](PyObject* symbol, PyObject* paths) {
        // Texts up to the match: comparing and dropping them runs no Python code, makes no container.
        if (!PyUnicode_CheckExact(target) || !PyList_CheckExact(paths)) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(paths); ++i) {
            PyObject* entry = PyList_GET_ITEM(paths, i);
            if (!PyUnicode_CheckExact(entry)) return false;  // nothing changed yet: `visit` takes it
            if (!same_text(entry, target)) continue;
            if (PySequence_DelItem(paths, i) < 0) throw py::error_already_set();
            if (PyList_GET_SIZE(paths) == 0) emptied.emplace_back(owned(symbol), owned(paths));
            break;
        }
        return true;
    };
    walk_index(index, in_place, [&](py::object symbol, py::object paths) { visit(symbol, paths); });
    bool exact = PyDict_CheckExact(index.ptr());
    for (auto& [symbol, paths] : emptied) {
        if (exact) {
            // Only a list that is still the symbol's and still empty goes: one that code run
            // meanwhile filled again or put in its place stays, and a symbol already gone is no error.
            py::object now = owned_value(index, symbol);
            if (!now.is(paths) || truthy(paths)) continue;
        }
        if (PyObject_DelItem(index.ptr(), symbol.ptr()) < 0) throw py::error_already_set();
    }
}

// Whether the change can be built on a new dict without running Python code: the index an exact
// dict of texts to exact lists of texts, the paths and symbols texts.
bool own_shape(py::handle index, const std::vector<py::object>& paths, const std::vector<py::object>& symbols) {
    if (!PyDict_CheckExact(index.ptr())) return false;
    for (const auto& p : paths)
        if (!PyUnicode_CheckExact(p.ptr())) return false;
    for (const auto& p : symbols)
        if (!PyUnicode_CheckExact(p.ptr())) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(index.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !PyList_CheckExact(value)) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
            if (!PyUnicode_CheckExact(PyList_GET_ITEM(value, i))) return false;
    }
    return true;
}

Py_ssize_t text_position(PyObject* list, PyObject* text) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        if (same_text(PyList_GET_ITEM(list, i), text)) return i;
    return -1;
}

// The changed index (own_shape holds; no Python code runs): `view`, a new dict with new lists
// where the change touches one, for the file's text; `lists`, each list of `index` that changes
// with its new items; `next`, when symbols come or go, the dict to put in place, holding the
// index's own lists (their items exchanged at commit) and the new symbols' new lists.
struct BuiltIndex {
    py::object view;
    std::vector<std::pair<py::object, py::object>> lists;
    py::object next;
};

BuiltIndex build_changed_index(py::handle index, const std::vector<py::object>& paths,
                               const std::vector<py::object>& symbols, bool add) {
    BuiltIndex built;
    py::object view = steal(PyDict_Copy(index.ptr()));
    bool reshaped = false;
    std::vector<py::object> fresh;  // the lists made here (owned by `view` as well)
    auto is_fresh = [&](PyObject* list) {
        for (const auto& f : fresh)
            if (f.ptr() == list) return true;
        return false;
    };
    // A list of `view` that may change: a copy of one of the index's is put in its place first.
    auto changeable = [&](PyObject* key, PyObject* list) -> PyObject* {
        if (is_fresh(list)) return list;
        py::object copy = steal(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
        if (PyDict_SetItem(view.ptr(), key, copy.ptr()) < 0) throw py::error_already_set();
        fresh.push_back(copy);
        built.lists.emplace_back(owned(list), copy);
        return copy.ptr();
    };
    for (const auto& path : paths) {
        std::vector<py::object> emptied;
        std::vector<std::pair<py::object, Py_ssize_t>> hits;  // (symbol, position of the path)
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(view.ptr(), &pos, &key, &value)) {
            Py_ssize_t at = text_position(value, path.ptr());
            if (at >= 0) hits.emplace_back(owned(key), at);
        }
        for (auto& [key, at] : hits) {
            PyObject* list = changeable(key.ptr(), PyDict_GetItemWithError(view.ptr(), key.ptr()));
            if (PySequence_DelItem(list, at) < 0) throw py::error_already_set();
            if (PyList_GET_SIZE(list) == 0) emptied.push_back(key);
        }
        for (const auto& key : emptied)
            if (PyDict_DelItem(view.ptr(), key.ptr()) < 0) throw py::error_already_set();
        reshaped = reshaped || !emptied.empty();
    }
    if (add) {
        PyObject* path = paths.front().ptr();
        for (const auto& symbol : symbols) {
            PyObject* list = PyDict_GetItemWithError(view.ptr(), symbol.ptr());  // borrowed
            if (!list) {
                if (PyErr_Occurred()) throw py::error_already_set();
                py::object made = steal(PyList_New(0));
                if (PyDict_SetItem(view.ptr(), symbol.ptr(), made.ptr()) < 0) throw py::error_already_set();
                fresh.push_back(made);
                reshaped = true;
                list = made.ptr();
            }
            if (text_position(list, path) >= 0) continue;
            list = changeable(symbol.ptr(), list);
            if (PyList_Append(list, path) < 0) throw py::error_already_set();
        }
    }
    if (reshaped) {
        // The index's own lists in place of their new copies (a list emptied and its symbol gone
        // is still emptied, as a removal in place would).
        built.next = steal(PyDict_Copy(view.ptr()));
        for (auto& [list, copy] : built.lists) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(built.next.ptr(), &pos, &key, &value)) {
                if (value != copy.ptr()) continue;
                if (PyDict_SetItem(built.next.ptr(), key, list.ptr()) < 0) throw py::error_already_set();
                break;
            }
        }
    }
    built.view = std::move(view);
    return built;
}

// Exchanges the items of two exact lists; allocates nothing.
void exchange_items(PyObject* a, PyObject* b) {
    auto* x = reinterpret_cast<PyListObject*>(a);
    auto* y = reinterpret_cast<PyListObject*>(b);
    std::swap(x->ob_item, y->ob_item);
    std::swap(x->allocated, y->allocated);
    Py_ssize_t n = Py_SIZE(x);
    Py_SET_SIZE(x, Py_SIZE(y));
    Py_SET_SIZE(y, n);
}

}  // namespace

IndexChange::IndexChange(py::handle self, const std::vector<py::object>& paths, py::handle symbols, bool write)
    : hold_(self), self_(owned(self)), write_(write) {
    member_ = TM_KEY("_global_index");
    std::vector<py::object> listed;
    if (symbols) for_each_item(symbols, [&](py::handle symbol) { listed.push_back(owned(symbol)); });
    if (write_) path_ = member_path(self, "global_index_path");
    std::size_t hint = write_ ? rewrite_size_hint(path_) : 0;
    py::object index = py::getattr(self, "_global_index");
    if (own_shape(index, paths, listed)) {
        // Nothing here runs Python code, so nothing else changes the index while it is built.
        GcPause pause;
        BuiltIndex built = build_changed_index(index, paths, listed, bool(symbols));
        if (write_) text_ = json_file_text(built.view, false, hint);
        lists_ = std::move(built.lists);
        next_ = std::move(built.next);
        built_ = true;
        return;
    }
    for (const auto& path : paths) remove_from_index(self, path);
    if (!symbols) return;
    py::handle normalized = paths.front();
    py::object live = py::getattr(self, "_global_index");
    for (const auto& symbol : listed) {
        py::object paths_of = symbol_paths(live, symbol);
        if (contains(paths_of, normalized)) continue;
        if (PyList_CheckExact(paths_of.ptr())) {
            if (PyList_Append(paths_of.ptr(), normalized.ptr()) < 0) throw py::error_already_set();
        } else {
            paths_of.attr("append")(normalized);
        }
    }
}

void IndexChange::commit() {
    if (!built_) {
        if (write_) write_global_index(self_);
        return;
    }
    if (write_) {
        atomic_write(path_, text_);
        if (StoreCore* core = store_core(self_)) core->index_file.remember_written(path_, static_cast<int64_t>(text_.size()));
    }
    for (auto& [list, items] : lists_) exchange_items(list.ptr(), items.ptr());
    if (next_ && PyObject_SetAttr(self_.ptr(), member_, next_.ptr()) < 0) throw py::error_already_set();
}

py::object get_agent_path(py::handle self, py::handle agent_id) {
    return steal(PyNumber_TrueDivide(py::getattr(self, "agents_path").ptr(), safe_agent_id(agent_id).ptr()));
}

std::string agent_dir(py::handle self, py::handle agent_id) {
    std::string agents = member_path(self, "agents_path");
    std::string safe = utf8_of(safe_agent_id(agent_id));
    // The empty id names the agents folder itself: its files sit directly in it.
    return safe.empty() ? agents : agents + "/" + safe;
}

void ensure_agent(py::handle self, py::handle agent_id) {
    std::string dir = agent_dir(self, agent_id);
    const char* defaults[] = {"file_contexts.json", "coding_sessions.json", "settings.json"};
    bool whole = true;
    for (const char* name : defaults) whole = whole && path_exists(dir + "/" + name);
    if (whole) return;
    // Made under the folder's hold, so that an agent deletion running meanwhile cannot take the
    // folder away between its making and the files'. Defaults are made only where nothing is (no
    // replace): another store object or process may store the same file between the test and
    // the write, and its data wins.
    AgentFilesHold hold(self, agent_id);
    for (const char* name : {"file_contexts.json", "coding_sessions.json"}) {
        std::string path = dir + "/" + name;
        if (!path_exists(path)) create_file_once(path, "[]");
    }
    std::string settings = dir + "/settings.json";
    if (!path_exists(settings)) {
        py::dict record;
        record["created_at"] = py::str(now_isoformat());
        create_file_once(settings, json_file_text(record, true));
    }
}

void check_data_type(py::handle data_type) {
    std::string name = utf8_of(data_type);
    if (name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        PyErr_Format(PyExc_ValueError, "data_type must name a file of the agent folder, got %R",
                     data_type.ptr());
        throw py::error_already_set();
    }
}

StoreCore* store_core(py::handle self) { return py::cast<StoreCore*>(self); }

ParsedFileCache* agent_file_cache(py::handle self) {
    StoreCore* core = store_core(self);
    return core ? &core->agent_files : nullptr;
}

SharedAgentData shared_agent_data(py::handle self, py::handle agent_id, py::handle data_type) {
    check_data_type(data_type);
    ensure_agent(self, agent_id);
    std::string path = agent_file(agent_dir(self, agent_id), data_type);
    StoreLock hold(self);
    SharedAgentData data;
    ParsedFileCache* cache = agent_file_cache(self);
    bool found = read_standing_file(path, [&] {
        if (cache) {
            data.file = cache->load(path);
            data.value = data.file->value;
        } else {
            data.value = read_json_file(path);
        }
    });
    if (!found) return {py::list(), nullptr};
    if (data.value.is_none() || PyList_CheckExact(data.value.ptr())) return data;
    raise_expected("list", data.value);
}

py::object load_agent_data(py::handle self, py::handle agent_id, py::handle data_type) {
    SharedAgentData data = shared_agent_data(self, agent_id, data_type);
    if (!data.file) return data.value;
    GcPause pause;
    return owned_copy(data.value);
}

PreparedAgentWrite::PreparedAgentWrite(py::handle self, py::handle agent_id, py::handle data_type, py::object data,
                                       bool built)
    : store_((check_data_type(data_type), self)) {
    std::string folder = agent_dir(self, agent_id);
    path_ = agent_file(folder, data_type);
    // The folder's hold, unless this thread's hold of it is under way (the test is made under
    // _lock, which only that thread can hold then).
    StoreCore* core = store_core(self);
    if (!core || core->locked_agent_folder != folder) agent_.emplace(self, agent_id);
    ensure_agent(self, agent_id);
    text_ = json_file_text(data, true, rewrite_size_hint(path_));
    cache_ = core ? &core->agent_files : nullptr;
    if (built) built_ = std::move(data);
}

void PreparedAgentWrite::commit() {
    if (cache_) cache_->forget(path_);
    int64_t taken = file_clock_now_ns();
    atomic_write(path_, text_);
    if (!cache_) return;
    if (built_) cache_->remember_written_value(path_, std::move(text_), taken, std::move(built_));
    else cache_->remember_written(path_, std::move(text_), taken);
}

namespace {

// Writes `data`; the parse cache then holds it as the file's value when `built` (the contract of
// save_built_agent_data), else the written text.
void write_agent_data(py::handle self, py::handle agent_id, py::handle data_type, py::object data, bool built) {
    PreparedAgentWrite write(self, agent_id, data_type, std::move(data), built);
    write.commit();
}

}  // namespace

void save_agent_data(py::handle self, py::handle agent_id, py::handle data_type, py::handle data) {
    write_agent_data(self, agent_id, data_type, owned(data), false);
}

void save_built_agent_data(py::handle self, py::handle agent_id, py::handle data_type, py::object data) {
    write_agent_data(self, agent_id, data_type, std::move(data), true);
}

}  // namespace tollmark::ctx
