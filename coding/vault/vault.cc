#include "coding/vault/vault.h"

#include <optional>
#include <string>
#include <vector>

#include "common/args.h"
#include "common/diagtext.h"
#include "common/files.h"
#include "common/holds.h"
#include "common/hostlock.h"
#include "common/hostmods.h"
#include "common/moduleglobals.h"
#include "common/records.h"

namespace tollmark::vault {

namespace {

ModuleGlobals globals;

py::object module_global(const char* name) { return globals.get(name); }

// logger.error(text) with the text the pieces make, once the thread is outside our holds (the
// logging module's handlers take locks of their own and may call back into the vault). The
// logger is the module's `logger` at the time of the call; its errors propagate once the
// operation's work is whole.
void log_error(std::initializer_list<py::handle> pieces) {
    run_outside_holds([held = held_pieces(pieces)] { module_global("logger").attr("error")(join_text(held)); });
}

// Rethrows what is not an ordinary error (KeyboardInterrupt, SystemExit).

VectorFiles& files_of(py::handle self) { return self.cast<VaultCore&>().files; }

std::string path_text(py::handle self, py::handle agent_id) {
    return fs_path(vault_vectors_path(self, agent_id));
}

// The vault's own table of cached maps by agent id (read at call time: it may be replaced).
py::object cache_table(py::handle self) { return steal(PyObject_GetAttr(self.ptr(), TM_KEY("_vector_cache"))); }

// Records `map` under `agent_id` in _vector_cache as the map of the folder at `path`.
void mirror(py::handle self, const std::string& path, py::handle agent_id, py::handle map) {
    table_set(cache_table(self), agent_id, map);
    files_of(self).add_alias(path, agent_id);
}

void forget(py::handle self, const std::string& path) { files_of(self).forget(path, cache_table(self)); }

// Shows the map now cached for `path` in _vector_cache after a write of `written` that replaced
// `old` (the map cached before). A failure (memory short) leaves no entry showing another map than
// the file's (table_set, unmirror).
void show_written(py::handle self, const std::string& path, py::handle agent_id, py::handle old,
                  py::handle written) {
    VectorFiles& files = files_of(self);
    if (old && !old.is(written)) files.unmirror(path, cache_table(self), old);
    // What is cached now (code run since the write may have changed it again) is shown.
    if (py::object now = files.cached(path)) mirror(self, path, agent_id, now);
}

// The kind name of the first member of a decoded map whose value is not a list; empty when every
// value is one. Such a file is no vector map: it reads as damaged.
std::string non_list_member(py::handle map) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(map.ptr(), &pos, &key, &value))
        if (!PyList_CheckExact(value)) return kind_name(py::reinterpret_borrow<py::object>(value));
    return std::string();
}

bool usable_file(const VectorFileRead& r) {
    if (r.kind != VectorFileRead::kDecoded) return false;
    if (r.value.is_none()) return true;
    return PyDict_CheckExact(r.value.ptr()) && non_list_member(r.value).empty();
}

// The file write and cache update of a save, inside the hold of `path` (made ready). With `since`
// (VectorFiles::changes() taken before the map was read), throws StaleVectorFile when the file
// changed meanwhile, writing nothing.
// `written`, when given, is set once the file holds `vectors` (and they are its cached map): an
// error raised after that point (memory short to show the new map in _vector_cache, say) passes
// on with the file written, and the caller must keep the map as it was written.
bool save_held(py::handle self, py::handle agent_id, py::handle vectors, const std::string& path,
               const uint64_t* since = nullptr, bool* written = nullptr);

// save_held() of a map that a change read from the cache (and changed in place) with `since` taken
// before it read it. When the file changed meanwhile and the code that changed it wrote this very
// map (it read it from the cache, our change in it), the map is what the file holds plus what
// that code did since, and it is written; otherwise StaleVectorFile passes on.
bool save_checked(py::handle self, py::handle agent_id, py::handle map, const std::string& path, uint64_t since,
                  bool* written = nullptr) {
    for (int attempt = 0;; ++attempt) {
        try {
            return save_held(self, agent_id, map, path, &since, written);
        } catch (const StaleVectorFile&) {
            if (attempt == kStaleRetries || !files_of(self).cached(path).is(map)) throw;
            since = files_of(self).changes(path);
        }
    }
}

// A save of the vectors file `file` (a pathlib path), its folder made when missing; with `since`,
// as save_checked.
bool save_at(py::handle self, py::handle file, py::handle agent_id, py::handle vectors, const uint64_t* since,
             bool* written = nullptr) {
    std::optional<VectorFileHold> hold;
    std::string path = hold_vectors_file(hold, self, file);
    return since ? save_checked(self, agent_id, vectors, path, *since, written)
                 : save_held(self, agent_id, vectors, path, nullptr, written);
}

// load_vectors(); when the file could not be read or decoded for a reason that says nothing about
// its content (memory short, no access, an I/O error), `failure` gets that error. `at`, when
// given, is the path of the agent's file that the caller holds (its root as it was when the
// operation began): the map is read there.
py::dict load_map(py::handle self, py::handle agent_id, py::object& failure, const std::string* at = nullptr);

// The diagnostic of a change whose file kept changing under it (code that its own steps let run
// changed the file again and again): it fails as a failed write does.
bool give_up(const std::string& path) {
    log_error({py::str("[CtxVault] Failed to save vectors: "), vector_file_busy_error(path)});
    return false;
}

// The save diagnostic of a change that cannot be saved because the load it starts from failed
// (load_map's `failure`): the file may hold vectors that map lacks, so it is not written.
bool refuse_save(py::handle failure) {
    log_error({py::str("[CtxVault] Failed to save vectors: "), failure});
    return false;
}

// Sets map[key] = list in the agent's map and saves it (with save_held when `held` names the
// held file, else at `file`); on failure the map is put back. With `since`, StaleVectorFile as
// save_held throws it (the map put back).
bool store_in(py::handle self, py::handle agent_id, py::handle key, py::handle list, py::handle file,
              const std::string* held, const uint64_t* since) {
    py::object failure;
    py::dict map = load_map(self, agent_id, failure, held);
    if (failure) return refuse_save(failure);
    PyObject* old_raw = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (!old_raw && PyErr_Occurred()) throw py::error_already_set();
    py::object old = py::reinterpret_borrow<py::object>(old_raw);
    map[key] = list;
    auto put_back = [&] {
        if (old)
            map[key] = old;
        else if (PyDict_DelItem(map.ptr(), key.ptr()) != 0)
            throw py::error_already_set();
    };
    // Once the file holds the change, the map (the cached one) keeps it whatever fails afterwards.
    bool written = false;
    bool saved;
    try {
        saved = held ? save_checked(self, agent_id, map, *held, *since, &written)
                     : save_at(self, file, agent_id, map, nullptr, &written);
    } catch (...) {
        if (!written) put_back();
        throw;
    }
    if (!saved && !written) put_back();
    return saved;
}

// store_in() as one atomic change of the agent's file, read and written at one path (a root
// replaced meanwhile takes the next call). When code that the save's own steps let run changed
// the file, the change is made again on the file as it is now.
bool store(py::handle self, py::handle agent_id, py::handle key, py::handle list) {
    py::object file = vault_vectors_path(self, agent_id);
    return with_vector_file_hold(self, file, [&](const std::string* held) {
        if (!held) return store_in(self, agent_id, key, list, file, held, nullptr);
        return remade_while_stale(
            [&] {
                uint64_t since = files_of(self).changes(*held);
                return store_in(self, agent_id, key, list, file, held, &since);
            },
            [&] { return give_up(*held); });
    });
}

// Runs remove(map, retry, since, path) as one removal from the agent's file (removing_while_stale):
// the map is the agent's map read under the hold, at one path (a root replaced meanwhile takes the
// next call), `since` the count of the file's changes taken before it was read. remove answers
// from that map, and saves a copy without what it removes (save_held given `since`): the cached map is
// never changed in place, so code that the save's own steps let run meets the map as the file
// holds it, and a removal made again (that code changed the file) answers from the file as it is
// then. When the file keeps changing, the removal fails with the save diagnostic and answers 0.
template <class Remove>
auto removing(py::handle self, py::handle agent_id, Remove&& remove) {
    std::string path = path_text(self, agent_id);
    return removing_while_stale(
        self, files_of(self), path,
        [&](bool retry, uint64_t since) {
            py::object failure;  // a file that cannot be read holds nothing to remove: nothing is written
            py::dict map = load_map(self, agent_id, failure, &path);
            return remove(map, retry, since, path);
        },
        [&] {
            give_up(path);
            return 0;
        });
}

// The agent's map less some members, a copy of `map` (the map as read): `map` stays as the file
// holds it until the save replaces it.
py::dict copy_of(py::handle map) {
    PyObject* copy = PyDict_Copy(map.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

py::object dict_get(py::handle map, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
}

}  // namespace

void set_module(py::handle module) { globals.bind(module); }

void init_vault(py::handle self, py::handle root_path, py::handle embedding_client) {
    py::str root = arg_str(root_path, "root_path");
    py::object path = host_attr("pathlib", "Path")(root).attr("absolute")();
    py::setattr(self, "root_path", path);
    py::setattr(self, "_lock", host_attr("threading", "RLock")());
    py::setattr(self, "_vector_cache", py::dict());
    py::object client = py::reinterpret_borrow<py::object>(embedding_client);
    if (client.is_none()) {
        py::object cache_dir = steal(PyNumber_TrueDivide(path.ptr(), py::str(".embedding_cache").ptr()));
        client = module_global("get_embedding_client")(py::arg("cache_path") = py::str(cache_dir));
    }
    py::setattr(self, "embedding_client", client);
}

py::object to_list(py::handle vector) {
    PyObject* method = PyObject_GetAttrString(vector.ptr(), "tolist");
    if (method) {
        py::object fn = py::reinterpret_steal<py::object>(method);
        py::object result = fn();
        expect_list(result);
        return result;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return steal(PySequence_List(vector.ptr()));
}

py::dict load_vectors(py::handle self, py::handle agent_id) {
    py::object failure;
    return load_map(self, agent_id, failure);
}

namespace {

py::dict load_map(py::handle self, py::handle agent_id, py::object& failure, const std::string* at) {
    std::string path = at ? *at : path_text(self, agent_id);
    VectorFiles& files = files_of(self);
    py::object cached, extra;
    VectorFiles::Freshness f = files.check(path, cached, extra);
    if (f == VectorFiles::Freshness::kSame) {
        mirror(self, path, agent_id, cached);
        return py::reinterpret_borrow<py::dict>(cached);
    }
    if (cached) {
        forget(self, path);
        if (f == VectorFiles::Freshness::kVanished) return py::dict();
    }
    VectorFileRead r = files.read(path);
    if (r.kind == VectorFileRead::kMissing) return py::dict();
    py::object error = r.error;
    py::dict map;
    if (r.kind == VectorFileRead::kDecoded) {
        if (PyDict_CheckExact(r.value.ptr())) {
            std::string odd = non_list_member(r.value);
            if (odd.empty())
                map = py::reinterpret_borrow<py::dict>(r.value);
            else
                error = py::handle(PyExc_TypeError)(py::str("Expected list, got " + odd));
        } else if (!r.value.is_none()) {
            error = py::handle(PyExc_TypeError)(py::str("Expected dict, got " + kind_name(r.value)));
        }
    }
    if (error) {
        log_error({py::str("[CtxVault] Failed to load vectors: "), error});
        if (r.kind == VectorFileRead::kFailed)
            failure = error;  // no verdict on the file: it is not reported as damaged
        else
            files.note_damaged(path, r);
        return py::dict();
    }
    files.cache(path, map, py::none(), r);
    mirror(self, path, agent_id, map);
    return map;
}

}  // namespace

bool save_vectors(py::handle self, py::handle agent_id, py::handle vectors) {
    std::optional<VectorFileHold> hold;
    std::string path = hold_vectors_file(hold, self, vault_vectors_path(self, agent_id));
    return save_held(self, agent_id, vectors, path);
}

namespace {

bool save_held(py::handle self, py::handle agent_id, py::handle vectors, const std::string& path,
               const uint64_t* since, bool* written) {
    VectorFiles& files = files_of(self);
    py::object old = files.cached(path);
    bool done = false;
    try {
        // The file holds `vectors` once this returns (or calls `kept`, which may fail for want of
        // memory), and `vectors` is the folder's cached map.
        files.write(
            path, vectors, usable_file,
            [&](const std::string& kept) {
                done = true;
                if (written) *written = true;
                log_error({py::str("[CtxVault] Kept the damaged vectors file as "), fs_decode(kept)});
            },
            vectors, py::none(), since);
    } catch (py::error_already_set& e) {
        if (done) {
            // The file was replaced: its error passes on once the table shows the new map.
            show_written(self, path, agent_id, old, vectors);
            throw;
        }
        swallow_ordinary(e);
        log_error({py::str("[CtxVault] Failed to save vectors: "), e.value()});
        return false;
    }
    if (written) *written = true;
    show_written(self, path, agent_id, old, vectors);
    return true;
}

}  // namespace

py::object add_vector(py::handle self, py::handle agent_id, py::handle hash_id, py::handle text) {
    arg_str(agent_id, "agent_id");
    arg_str(hash_id, "hash_id");
    arg_str(text, "text");
    try {
        py::object vector = py::getattr(self, "embedding_client").attr("embed")(text);
        py::object list = to_list(vector);
        if (!store(self, agent_id, hash_id, list)) return py::none();
        return list;
    } catch (py::error_already_set& e) {
        swallow_ordinary(e);
        log_error({py::str("[CtxVault] Failed to add vector for "), hash_id, py::str(": "), e.value()});
        return py::none();
    }
}

void add_vector_raw(py::handle self, py::handle agent_id, py::handle hash_id, py::handle vector) {
    arg_str(agent_id, "agent_id");
    arg_str(hash_id, "hash_id");
    arg_list(vector, "vector");
    store(self, agent_id, hash_id, to_list(vector));
}

py::object get_vector(py::handle self, py::handle agent_id, py::handle hash_id) {
    arg_str(agent_id, "agent_id");
    arg_str(hash_id, "hash_id");
    py::object v = dict_get(load_vectors(self, agent_id), hash_id);
    return v ? v : py::none();
}

py::dict get_vectors_batch(py::handle self, py::handle agent_id, py::handle hash_ids) {
    arg_str(agent_id, "agent_id");
    py::list ids = arg_list(hash_ids, "hash_ids");
    py::dict map = load_vectors(self, agent_id);
    py::dict out;
    for_each_item(ids, [&](py::handle id) {
        if (py::object v = dict_get(map, id)) out[id] = v;
    });
    return out;
}

bool delete_vector(py::handle self, py::handle agent_id, py::handle hash_id) {
    arg_str(agent_id, "agent_id");
    arg_str(hash_id, "hash_id");
    return removing(self, agent_id,
                    [&](py::dict& map, bool retry, uint64_t since, const std::string& path) -> std::optional<bool> {
        if (!dict_get(map, hash_id)) return false;
        if (retry) return std::nullopt;
        py::dict kept = copy_of(map);
        // Making the copy can run the caller's finalizers, which may have taken the vector out of
        // the map without saving it: that map is what this removal found.
        if (!dict_get(kept, hash_id)) return false;
        if (PyDict_DelItem(kept.ptr(), hash_id.ptr()) != 0) throw py::error_already_set();
        return save_held(self, agent_id, kept, path, &since);
    });
}

py::int_ delete_vectors(py::handle self, py::handle agent_id, py::handle hash_ids) {
    arg_str(agent_id, "agent_id");
    py::list ids = arg_list(hash_ids, "hash_ids");
    if (PyList_GET_SIZE(ids.ptr()) == 0) return py::int_(0);
    return removing(self, agent_id,
                    [&](py::dict& map, bool retry, uint64_t since, const std::string& path) -> std::optional<py::int_> {
        if (retry) {
            bool any = false;
            for_each_item(ids, [&](py::handle id) { any = any || dict_get(map, id); });
            if (any) return std::nullopt;
        }
        // The members are taken out of a copy, made when the first of them is found; an id given
        // twice is found (and counted) once.
        py::object kept;  // none until the first member found
        long count = 0;
        for_each_item(ids, [&](py::handle id) {
            if (!dict_get(kept ? kept : py::object(map), id)) return;
            if (!kept) {
                kept = copy_of(map);
                // Making the copy can run the caller's finalizers (see delete_vector).
                if (!dict_get(kept, id)) return;
            }
            if (PyDict_DelItem(kept.ptr(), id.ptr()) != 0) throw py::error_already_set();
            ++count;
        });
        if (count == 0) return py::int_(0);
        return py::int_(save_held(self, agent_id, kept, path, &since) ? count : 0);
    });
}

bool add_vectors(py::handle self, py::handle agent_id, py::handle vectors) {
    std::optional<VectorFileHold> hold;
    std::string path = hold_vectors_file(hold, self, vault_vectors_path(self, agent_id));
    // When code the save's own steps let run changed the file, the members go into its map as it
    // is now.
    return remade_while_stale(
        [&] {
            uint64_t since = files_of(self).changes(path);
            // A damaged file this vault has just reported (to the caller's load) is not read
            // again. A file that could not be read now is not written: it may hold vectors the map
            // would lack.
            py::object failure;
            py::dict held = files_of(self).still_damaged(path) ? py::dict() : load_map(self, agent_id, failure, &path);
            if (failure) return refuse_save(failure);
            PyObject* copy = PyDict_Copy(held.ptr());
            if (!copy) throw py::error_already_set();
            py::dict grown = py::reinterpret_steal<py::dict>(copy);
            if (PyDict_Update(grown.ptr(), vectors.ptr()) != 0) throw py::error_already_set();
            return save_held(self, agent_id, grown, path, &since);
        },
        [&] { return give_up(path); });
}

void clear_vectors(py::handle self, py::handle agent_id) {
    std::string path = path_text(self, agent_id);
    VectorFileHold hold(self, path);
    files_of(self).remove_file(path, cache_table(self), agent_id);
}

py::dict get_stats(py::handle self, py::handle agent_id) {
    arg_str(agent_id, "agent_id");
    py::dict map = load_vectors(self, agent_id);
    Py_ssize_t count = PyDict_GET_SIZE(map.ptr());
    Py_ssize_t dimension = 0;
    if (count > 0) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* first;
        PyDict_Next(map.ptr(), &pos, &key, &first);
        py::object held = py::reinterpret_borrow<py::object>(first);  // len() may run host code
        dimension = length(held);
    }
    py::dict out;
    out["agent_id"] = agent_id;
    out["vector_count"] = py::int_(count);
    out["dimension"] = py::int_(dimension);
    return out;
}

}  // namespace tollmark::vault
