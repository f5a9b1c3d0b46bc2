#include "memory/vectors/storage.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>

#include "common/args.h"
#include "common/diagtext.h"
#include "common/files.h"
#include "common/hostlock.h"
#include "common/hostmods.h"
#include "common/moduleglobals.h"
#include "common/pyio.h"
#include "common/records.h"
#include "common/nogil.h"

namespace tollmark::embedvault {

namespace {

ModuleGlobals globals;

using Owned = std::unordered_set<PyObject*>;

VectorFiles& files_of(py::handle self) { return self.cast<VaultCore&>().files; }

py::object cache_table(py::handle self) { return py::getattr(self, "_vector_cache"); }

// Shows the folder's vector map under `agent_id` and every other id of that folder.
void mirror(py::handle self, const std::string& path, py::handle agent_id, py::handle vecs) {
    VectorFiles& files = files_of(self);
    files.add_alias(path, agent_id);
    py::object table = cache_table(self);
    for (const py::object& id : files.aliases(path)) table_set(table, id, vecs);
}

void forget(py::handle self, const std::string& path) { files_of(self).forget(path, cache_table(self)); }

// The cached vector map of the folder when its file is unchanged; null otherwise (and then the
// folder is no longer cached).
py::object fresh_vectors(py::handle self, const std::string& path, py::handle agent_id) {
    VectorFiles& files = files_of(self);
    py::object vecs, lists;
    VectorFiles::Freshness f = files.check(path, vecs, lists);
    if (f == VectorFiles::Freshness::kSame) {
        mirror(self, path, agent_id, vecs);
        return vecs;
    }
    if (vecs) forget(self, path);
    return py::object();
}

// A list whose elements are floats that a 32-bit vector holds exactly: the vector's tolist()
// gives back equal values, so the list itself can stand for it.
bool float32_exact(PyObject* list) {
    if (!PyList_CheckExact(list)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* x = PyList_GET_ITEM(list, i);
        if (!PyFloat_CheckExact(x)) return false;
        double d = PyFloat_AS_DOUBLE(x);
        if (!std::isnan(d) && static_cast<double>(static_cast<float>(d)) != d) return false;
    }
    return true;
}

struct CacheMaps {
    py::dict vecs;   // entry id -> vector object
    py::dict lists;  // entry id -> the list handed out for that vector
};

// Vector objects for the members of `map`. A list that is the cached list of the same id keeps
// its vector; a list the vault made itself (`owned`, or all of them with trust_all) stands for its
// new vector when the vector holds it exactly; any other gets the vector's own list.
CacheMaps build_cache(py::handle map, const Owned* owned, bool trust_all) {
    CacheMaps out;
    py::object create = module_global("create_vector");
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(map.ptr(), &pos, &key, &value)) {
        py::object k = py::reinterpret_borrow<py::object>(key);
        py::object v = py::reinterpret_borrow<py::object>(value);
        py::object vec = create(v);
        py::object list;
        bool trusted = trust_all || (owned && owned->count(value));
        if (trusted && float32_exact(value))
            list = v;
        else
            list = to_list(vec);
        out.vecs[k] = vec;
        out.lists[k] = list;
    }
    return out;
}

// The same, reusing the cached vectors of lists handed out before.
CacheMaps rebuild_cache(py::handle self, const std::string& path, py::handle map, const Owned* owned) {
    VectorFiles& files = files_of(self);
    py::object prev_vecs = files.cached(path);
    py::object prev_lists = files.cached_extra(path);
    if (!prev_vecs) return build_cache(map, owned, false);
    CacheMaps out;
    py::object create = module_global("create_vector");
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(map.ptr(), &pos, &key, &value)) {
        py::object k = py::reinterpret_borrow<py::object>(key);
        py::object v = py::reinterpret_borrow<py::object>(value);
        PyObject* was = PyDict_GetItemWithError(prev_lists.ptr(), key);
        if (!was && PyErr_Occurred()) throw py::error_already_set();
        if (was == value) {
            PyObject* vec = PyDict_GetItemWithError(prev_vecs.ptr(), key);
            if (vec) {
                out.vecs[k] = py::reinterpret_borrow<py::object>(vec);
                out.lists[k] = v;
                continue;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        py::object vec = create(v);
        bool trusted = owned && owned->count(value);
        out.vecs[k] = vec;
        out.lists[k] = (trusted && float32_exact(value)) ? v : to_list(vec);
    }
    return out;
}

// The file write and cache update of a save, inside the hold of `path` (made ready). With `since`
// (VectorFiles::changes() taken before the map was read), throws StaleVectorFile when the file
// changed meanwhile, writing nothing.
bool save_held(py::handle self, const std::string& path, py::handle agent_id, py::handle vectors,
               const Owned* owned, const uint64_t* since = nullptr) {
    VectorFiles& files = files_of(self);
    CacheMaps maps;
    try {
        maps = rebuild_cache(self, path, vectors, owned);
        auto usable = [&](const VectorFileRead& r) {
            if (r.kind != VectorFileRead::kDecoded || !PyDict_CheckExact(r.value.ptr())) return false;
            try {
                build_cache(r.value, nullptr, true);
                return true;
            } catch (py::error_already_set& e) {
                swallow_ordinary(e);
                // Memory short to build the vectors says nothing about the file: the save fails.
                if (is_memory_error(e)) throw;
                return false;
            }
        };
        // The file holds `vectors` once this returns, and their vectors are the folder's cached maps.
        files.write(
            path, vectors, usable,
            [](const std::string& kept) {
                print_stderr_line({py::str("[EmbedVault] Kept the damaged vectors file as "), fs_decode(kept)});
            },
            maps.vecs, maps.lists, since);
    } catch (py::error_already_set& e) {
        swallow_ordinary(e);
        print_stderr_line({py::str("[EmbedVault] Failed to save vectors: "), e.value()});
        return false;
    }
    // What is cached now (code run since the write may have changed it again) is shown.
    if (py::object vecs = files.cached(path)) mirror(self, path, agent_id, vecs);
    return true;
}

// A save of the vectors file `file` (a pathlib path), its folder made when missing.
bool save_at(py::handle self, py::handle file, py::handle agent_id, py::handle vectors, const Owned* owned,
             const uint64_t* since = nullptr) {
    std::optional<VectorFileHold> hold;
    std::string path = hold_vectors_file(hold, self, file);
    return save_held(self, path, agent_id, vectors, owned, since);
}

bool save_impl(py::handle self, py::handle agent_id, py::handle vectors, const Owned* owned) {
    return save_at(self, vault_vectors_path(self, agent_id), agent_id, vectors, owned);
}

// The save diagnostic of a change whose file kept changing under it (code that its own steps let
// run changed the file again and again): it fails as a failed write does, answering false.
bool give_up(const std::string& path) {
    print_stderr_line({py::str("[EmbedVault] Failed to save vectors: "), vector_file_busy_error(path)});
    return false;
}

// Runs change() (a read of the agent's map, a change of it and its save, answering whether the file
// now holds it) again while code that its allocations let run changed the file it read
// (remade_while_stale); when the file keeps changing it fails with the save diagnostic.
template <class Change>
auto rewriting(const std::string& path, Change&& change) -> decltype(change()) {
    return remade_while_stale(change, [&] { return decltype(change())(give_up(path)); });
}

// The save diagnostic of a change that cannot be saved because the load it starts from failed
// (load_map's `failure`): the file may hold vectors that map lacks, so it is not written.
bool refuse_save(py::handle failure) {
    print_stderr_line({py::str("[EmbedVault] Failed to save vectors: "), failure});
    return false;
}

// load_vectors(); when the file could not be read or its vectors built for a reason that says
// nothing about its content (memory short, no access, an I/O error), `failure` gets that error.
// `source`, when given, gets the folder's cached map that the answer was taken from: null when the
// file was missing, damaged or unreadable. (What is cached by the time the call returns may be
// another thread's newer map.)
// `at`, when given, is the path of the agent's file that the caller holds (its root as it was when
// the operation began): the map is read there.
py::dict load_map(py::handle self, py::handle agent_id, py::object& failure, py::object* source = nullptr,
                  const std::string* at = nullptr);

// save_at(file), or save_held when `held` names the held file (`since` as save_held takes it).
bool save_in(py::handle self, const std::string* held, py::handle file, py::handle agent_id, py::handle vectors,
             const Owned* owned, const uint64_t* since) {
    return held ? save_held(self, *held, agent_id, vectors, owned, since) : save_at(self, file, agent_id, vectors, owned);
}

}  // namespace

void set_module(py::handle module) { globals.bind(module); }

py::object module_global(const char* name) { return globals.get(name); }

void set_module_global(const char* name, py::handle value) { globals.set(name, value); }

void init_vault(py::handle self, py::handle root_path, py::handle embedding_client, py::handle auto_embed) {
    py::str root = arg_str(root_path, "root_path");
    py::object path = host_attr("pathlib", "Path")(root).attr("absolute")();
    py::setattr(self, "root_path", path);
    py::setattr(self, "auto_embed", py::bool_(truthy(auto_embed)));
    py::setattr(self, "_lock", host_attr("threading", "RLock")());
    py::setattr(self, "_vector_cache", py::dict());
    py::object client = py::reinterpret_borrow<py::object>(embedding_client);
    if (!truthy(client)) {
        py::object cache_dir = steal(PyNumber_TrueDivide(path.ptr(), py::str(".embedding_cache").ptr()));
        client = module_global("get_embedding_client")(py::arg("cache_path") = py::str(cache_dir));
    }
    py::setattr(self, "embedding_client", client);
    std::string dir = fs_path(path);
    int err;
    {
        NoGil nogil;
        err = make_dirs(dir);
    }
    if (err) raise_os_error(err, dir);
}

py::object to_list(py::handle vector) {
    for (const char* name : {"tolist", "data"}) {
        PyObject* attr = PyObject_GetAttrString(vector.ptr(), name);
        if (attr) {
            py::object a = py::reinterpret_steal<py::object>(attr);
            py::object result = name[0] == 't' ? a() : a;
            expect_list(result);
            return result;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return steal(PySequence_List(vector.ptr()));
}

py::dict load_vectors(py::handle self, py::handle agent_id) {
    py::object failure;
    return load_map(self, agent_id, failure);
}

namespace {

py::dict load_map(py::handle self, py::handle agent_id, py::object& failure, py::object* source,
                  const std::string* at) {
    if (source) *source = py::object();
    std::string path = at ? *at : fs_path(vault_vectors_path(self, agent_id));
    VectorFiles& files = files_of(self);
    // The maps answered are the ones checked: a reader sees the old or the new map.
    py::object vecs, lists;
    VectorFiles::Freshness f = files.check(path, vecs, lists);
    if (f == VectorFiles::Freshness::kSame) {
        mirror(self, path, agent_id, vecs);
        if (source) *source = vecs;
        return steal(PyDict_Copy(lists.ptr()));
    }
    if (vecs) {
        forget(self, path);
        if (f == VectorFiles::Freshness::kVanished) return py::dict();
    }
    VectorFileRead r = files.read(path);
    if (r.kind == VectorFileRead::kMissing) return py::dict();
    py::object error = r.error;
    bool failed = r.kind == VectorFileRead::kFailed;  // no verdict on the file
    CacheMaps maps;
    if (r.kind == VectorFileRead::kDecoded) {
        if (!PyDict_CheckExact(r.value.ptr())) {
            error = py::handle(PyExc_TypeError)(py::str("Expected dict, got " + kind_name(r.value)));
        } else {
            try {
                maps = build_cache(r.value, nullptr, true);
            } catch (py::error_already_set& e) {
                swallow_ordinary(e);
                failed = is_memory_error(e);
                error = failed ? vector_file_memory_error(path) : e.value();
            }
        }
    }
    if (error) {
        if (failed) {
            // Let go of the decoded text before the diagnostic: memory is short.
            maps = CacheMaps();
            r.value = py::object();
        }
        print_stderr_line({py::str("[EmbedVault] Failed to load vectors: "), error});
        if (failed)
            failure = error;
        else
            files.note_damaged(path, r);
        return py::dict();
    }
    files.cache(path, maps.vecs, maps.lists, r);
    mirror(self, path, agent_id, maps.vecs);
    if (source) *source = maps.vecs;
    return py::reinterpret_borrow<py::dict>(r.value);
}

}  // namespace

bool save_vectors(py::handle self, py::handle agent_id, py::handle vectors, py::handle owned) {
    if (!owned) return save_impl(self, agent_id, vectors, nullptr);
    Owned set{owned.ptr()};
    return save_impl(self, agent_id, vectors, &set);
}

py::object add_vector(py::handle self, py::handle agent_id, py::handle entry_id, py::handle text) {
    arg_str(agent_id, "agent_id");
    arg_str(entry_id, "entry_id");
    arg_str(text, "text");
    try {
        py::object vector = py::getattr(self, "embedding_client").attr("embed")(text);
        py::object list = to_list(vector);
        // The map is read and written at one path: a root replaced meanwhile takes the next call.
        py::object file = vault_vectors_path(self, agent_id);
        bool saved = with_vector_file_hold(self, file, [&](const std::string* held) {
            auto change = [&] {
                uint64_t since = held ? files_of(self).changes(*held) : 0;
                py::object failure;
                py::dict map = load_map(self, agent_id, failure, nullptr, held);
                if (failure) return refuse_save(failure);
                map[entry_id] = list;
                Owned owned{list.ptr()};
                return save_in(self, held, file, agent_id, map, &owned, held ? &since : nullptr);
            };
            return held ? rewriting(*held, change) : change();
        });
        if (!saved) return py::none();
        return list;
    } catch (py::error_already_set& e) {
        swallow_ordinary(e);
        print_stderr_line({py::str("[EmbedVault] Failed to add vector: "), e.value()});
        return py::none();
    }
}

void cached_maps(py::handle self, py::handle agent_id, py::object& vectors, py::object& lists) {
    std::string path = fs_path(vault_vectors_path(self, agent_id));
    vectors = files_of(self).cached(path);
    lists = files_of(self).cached_extra(path);
}

py::object memory_text(py::handle memory) {
    py::object text = rec_get(memory, TM_KEY("lossless_restatement"), py::none());
    if (truthy(text)) return text;
    return rec_get(memory, TM_KEY("content"), py::str(""));
}

py::int_ add_vectors_batch(py::handle self, py::handle agent_id, py::handle entries) {
    arg_str(agent_id, "agent_id");
    py::list list = arg_list(entries, "entries");
    if (PyList_GET_SIZE(list.ptr()) == 0) return py::int_(0);
    // The map is read and written at one path: a root replaced meanwhile takes the next call.
    py::object file = vault_vectors_path(self, agent_id);
    std::string path = fs_path(file);
    // The map is taken with the folder's cached map it came from (none when the file was missing
    // or damaged). What is cached afterwards may be another thread's write that came in between
    // and that the map lacks, so it is never asked for here. A load that failed is met again below.
    py::object seen, ignored;
    py::dict map = load_map(self, agent_id, ignored, &seen, &path);
    Owned owned;
    py::list keep_alive;  // (id, list) of every vector embedded, in order
    long added = 0;
    for_each_item(list, [&](py::handle entry) {
        py::object id = rec_get(entry, TM_KEY("id"), py::none());
        if (!truthy(id)) return;
        int has = PyDict_Contains(map.ptr(), id.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) return;
        py::object text = memory_text(entry);
        if (!truthy(text)) return;
        try {
            py::object vector = py::getattr(self, "embedding_client").attr("embed")(text);
            py::object vec_list = to_list(vector);
            map[id] = vec_list;
            owned.insert(vec_list.ptr());
            keep_alive.append(py::make_tuple(id, vec_list));
            ++added;
        } catch (py::error_already_set& e) {
            swallow_ordinary(e);
            print_stderr_line({py::str("[EmbedVault] Failed to embed "), id, py::str(": "), e.value()});
        }
    });
    if (added == 0) return py::int_(0);
    // The embeddings are made: now the map is checked and written as one atomic change. When the
    // file is no longer the one the map came from, the new vectors go into the map read now, each
    // unless the file holds its id already.
    bool saved = with_vector_file_hold(self, file, [&](const std::string* held) {
        VectorFiles& files = files_of(self);
        bool stale = false;  // code that the last save's own steps let run changed the file
        return rewriting(path, [&] {
            uint64_t since = files.changes(path);
            py::object vecs, lists;
            bool unchanged = !stale && (seen ? files.check(path, vecs, lists) == VectorFiles::Freshness::kSame &&
                                                   vecs.is(seen)
                                             : files.still_damaged(path));
            stale = true;
            if (!unchanged) {
                py::object failure;
                map = load_map(self, agent_id, failure, nullptr, &path);
                if (failure) return refuse_save(failure);
                added = 0;
                for (py::handle pair : keep_alive) {
                    py::handle id = PyTuple_GET_ITEM(pair.ptr(), 0);
                    int has = PyDict_Contains(map.ptr(), id.ptr());
                    if (has < 0) throw py::error_already_set();
                    if (has) continue;
                    map[id] = py::handle(PyTuple_GET_ITEM(pair.ptr(), 1));
                    ++added;
                }
                if (added == 0) return true;
            }
            return save_in(self, held, file, agent_id, map, &owned, held ? &since : nullptr);
        });
    });
    if (!saved) return py::int_(0);
    if (added == 0) return py::int_(0);
    print_stderr_line({py::str("[EmbedVault] Added "), py::int_(added), py::str(" vectors for "), agent_id});
    return py::int_(added);
}

py::object get_vector(py::handle self, py::handle agent_id, py::handle entry_id) {
    arg_str(agent_id, "agent_id");
    arg_str(entry_id, "entry_id");
    std::string path = fs_path(vault_vectors_path(self, agent_id));
    if (py::object vecs = fresh_vectors(self, path, agent_id)) {
        PyObject* v = PyDict_GetItemWithError(vecs.ptr(), entry_id.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::dict map = load_vectors(self, agent_id);
    PyObject* list = PyDict_GetItemWithError(map.ptr(), entry_id.ptr());
    if (!list) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return module_global("create_vector")(py::handle(list));
}

bool delete_vector(py::handle self, py::handle agent_id, py::handle entry_id) {
    arg_str(agent_id, "agent_id");
    arg_str(entry_id, "entry_id");
    // The map is read and written at one path: a root replaced meanwhile takes the next call.
    std::string path = fs_path(vault_vectors_path(self, agent_id));
    // One atomic change of the file (removing_while_stale). The map load_map answers is a copy of
    // the cached one, so the removal is made in it and the cached maps stay as the file holds them
    // until the write; when code the save's own steps let run changed the file, the deletion is
    // made again, and answers, on the file as it is then.
    return removing_while_stale(
        self, files_of(self), path,
        [&](bool retry, uint64_t since) -> std::optional<bool> {
            py::object failure;  // a file that cannot be read holds nothing to delete: nothing is written
            py::dict map = load_map(self, agent_id, failure, nullptr, &path);
            int has = PyDict_Contains(map.ptr(), entry_id.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) return false;
            if (retry) return std::nullopt;
            if (PyDict_DelItem(map.ptr(), entry_id.ptr()) != 0) throw py::error_already_set();
            return save_held(self, path, agent_id, map, nullptr, &since);
        },
        [&] { return give_up(path); });
}

py::dict get_stats(py::handle self, py::handle agent_id) {
    arg_str(agent_id, "agent_id");
    py::dict map = load_vectors(self, agent_id);
    py::object client = py::getattr(self, "embedding_client");
    py::dict out;
    out["agent_id"] = agent_id;
    out["vector_count"] = py::int_(PyDict_GET_SIZE(map.ptr()));
    out["dimension"] = client.attr("dimension");
    out["cache_size"] = py::int_(length(client.attr("_cache")));
    return out;
}

void clear_vectors(py::handle self, py::handle agent_id) {
    std::string path = fs_path(vault_vectors_path(self, agent_id));
    {
        VectorFileHold hold(self, path);
        files_of(self).remove_file(path, cache_table(self), agent_id);
    }
    print_stderr_line({py::str("[EmbedVault] Cleared vectors for "), agent_id});
}

}  // namespace tollmark::embedvault
