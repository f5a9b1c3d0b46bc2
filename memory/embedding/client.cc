/*
 * Exposes RemoteEmbeddingClient to Python and implements its embedding and similarity methods. The
 * constructor lets configure_client set every instance attribute first, then attaches a ClientCore
 * whose HttpClient is built from the returned trust anchors. embed reads `_cache` under the host
 * lock `lock`, asks `_call_api` through an attribute look-up when the key is missing, and stores
 * the answer unless it was marked as a substitute. embed_batch runs `embed` over the texts on
 * worker threads through run_ordered and stacks the ordered results. The cosine functions combine
 * vector_norm and vector_dot, giving 0.0 when a norm is zero.
 */
#include "client.h"

#include "common/args.h"
#include "common/pyio.h"
#include "memory/embedding/batch_pool.h"
#include "memory/embedding/client_config.h"
#include "memory/embedding/embedding_cache.h"
#include "memory/embedding/module_state.h"
#include "memory/embedding/process_client.h"
#include "memory/embedding/url_rules.h"
#include "memory/embedding/vectors.h"
#include "memory/embedding/wire_protocols.h"

namespace tollmark::embedding {

namespace {

// Returns an empty object on a miss, which callers test with `if (hit)`. An exact dict is read
// with one borrowed look-up that reports errors apart from misses. Any other mapping is asked `key
// in cache` and then subscripted, so its own methods run.
py::object lookup(py::handle cache, py::handle key) {
    if (PyDict_CheckExact(cache.ptr())) {
        PyObject* v = PyDict_GetItemWithError(cache.ptr(), key.ptr());  // borrowed
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? py::reinterpret_borrow<py::object>(v) : py::object();
    }
    int has = PySequence_Contains(cache.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    return has ? py::reinterpret_borrow<py::object>(cache)[key] : py::object();
}

// Compares with Python `==` against the int 0, so float norms work as well as any other numeric
// type vector_norm may return. A comparison that raises propagates.
bool is_zero_float(py::handle n) {
    int r = PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace

// A null pointer from the cast is turned into TypeError, so the class's methods never dereference
// a client whose native part is missing.
ClientCore& core_of(py::handle self) {
    ClientCore* core = py::reinterpret_borrow<py::object>(self).cast<ClientCore*>();
    if (!core) {
        PyErr_SetString(PyExc_TypeError, "RemoteEmbeddingClient is not initialised");
        throw py::error_already_set();
    }
    return *core;
}

py::object embed(py::handle self, py::handle text) {
    arg_str(text, "text");
    const Names& n = names();
    // `cache_embeddings` is read again on every call, so changing the attribute takes effect on
    // the next call.
    bool cache_on = truthy(get_attr(self, n.cache_embeddings));
    py::str key;
    if (cache_on) {
        // The key is computed once and used for both the read and the later store.
        key = py::str(cache_key(text));
        // An exact dict is read under the lock; a mapping of the caller's in place of `_cache` runs
        // its own methods, never inside our hold (they may take locks of their own).
        py::object cache = get_attr(self, n.cache);
        py::object hit;
        if (PyDict_CheckExact(cache.ptr())) {
            // The lock covers only the read; the network call below runs without it, so other
            // threads can hit the cache meanwhile.
            HostLockGuard guard(get_attr(self, n.lock));
            hit = lookup(cache, key);
        } else {
            hit = lookup(cache, key);
        }
        if (hit) return hit;
    }
    // Clearing before the call keeps a mark left by an earlier call from blocking this result's
    // caching. Clearing afterwards keeps this call's mark from reaching the next call.
    clear_substitute_mark();
    py::object vec = get_attr(self, n.call_api)(text);
    bool substitute = substitute_marked();
    clear_substitute_mark();
    // A failure's zero vector is returned but never cached: the next call asks the service again.
    if (cache_on && !substitute) {
        // `_cache` is fetched again instead of reusing the earlier object, so an attribute
        // replaced during the call is the one written.
        py::object cache = get_attr(self, n.cache);
        if (PyDict_CheckExact(cache.ptr())) {
            HostLockGuard guard(get_attr(self, n.lock));
            if (PyDict_SetItem(cache.ptr(), key.ptr(), vec.ptr()) != 0) throw py::error_already_set();
            // Saves when the size lands on a multiple of 100, for example at the 100th and 200th
            // distinct keys. Rewriting an existing key leaves the size unchanged, so a cache that
            // stays at 100 entries is saved on every such store.
            if (PyDict_GET_SIZE(cache.ptr()) % 100 == 0) save_cache_locked(self);
        } else {
            // A mapping of the caller's is filled outside the lock; save_cache reads it there too.
            cache[key] = vec;
            if (py::len(cache) % 100 == 0) save_cache(self);
        }
    }
    return vec;
}

py::object embed_batch(py::handle self, py::handle texts, py::handle max_workers) {
    py::list list = arg_list(texts, "texts");
    py::int_ workers = arg_int(max_workers, "max_workers");
    size_t n = py::len(list);
    // Returns before printing or checking max_workers, so an empty `texts` with max_workers=0
    // returns [] instead of raising.
    if (n == 0) return py::list();
    // The message is printed before the range check, so max_workers=0 prints and then raises
    // ValueError.
    print_stderr("[Embedding] Batch embedding " + std::to_string(n) + " texts with " +
                 text_of(workers) + " workers...");
    int64_t w = arg_int64(workers, "max_workers");
    if (w < 1) {
        PyErr_SetString(PyExc_ValueError, "max_workers must be greater than 0");
        throw py::error_already_set();
    }
    std::vector<py::object> items;
    items.reserve(n);
    // Owned references keep each text alive while the workers run, even if the caller's list
    // changes.
    for (py::handle t : list) items.push_back(py::reinterpret_borrow<py::object>(t));
    // `embed` is looked up on the instance, so an override or replacement is what the workers
    // call. Its results come back in the order of `texts`, and the first raised error propagates.
    py::list results = run_ordered(self.attr("embed"), items, w);
    return stack_vectors(results);
}

// Example: [3, 4] and [4, 3] have norms 5 and 5 and a dot product of 24, so the result is 24 / 25
// = 0.96. The zero-norm test runs first, so the division never sees a zero denominator.
py::object cosine_similarity(py::handle vec1, py::handle vec2) {
    py::object norm1 = vector_norm(vec1);
    py::object norm2 = vector_norm(vec2);
    if (is_zero_float(norm1) || is_zero_float(norm2)) return py::float_(0.0);
    py::object dot = vector_dot(vec1, vec2);
    PyObject* denom = PyNumber_Multiply(norm1.ptr(), norm2.ptr());
    if (!denom) throw py::error_already_set();
    py::object d = py::reinterpret_steal<py::object>(denom);
    PyObject* q = PyNumber_TrueDivide(dot.ptr(), d.ptr());
    if (!q) throw py::error_already_set();
    py::object quotient = py::reinterpret_steal<py::object>(q);
    // The quotient is passed through float(), so the return value is always a Python float
    // whatever numeric type the division gave.
    PyObject* f = PyNumber_Float(quotient.ptr());
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

py::object batch_cosine_similarity(py::handle query_vec, py::handle doc_vecs) {
    // An empty sequence returns [] before the query norm is computed.
    if (!truthy(doc_vecs)) return py::list();
    py::object query_norm = vector_norm(query_vec);
    py::list out;
    // With a zero query norm, every document scores 0.0. Only their count is read, not their
    // components.
    if (is_zero_float(query_norm)) {
        Py_ssize_t n = py::len(doc_vecs);
        for (Py_ssize_t i = 0; i < n; ++i) out.append(py::float_(0.0));
        return out;
    }
    // Each pair goes through cosine_similarity, so a document with norm 0 also scores 0.0.
    for (py::handle doc : doc_vecs) out.append(cosine_similarity(query_vec, doc));
    return out;
}

void define_client(py::module_& m) {
    py::class_<ClientCore> cls(m, "RemoteEmbeddingClient", py::dynamic_attr(),
        "Client of the remote embedding service: turns texts into unit embedding vectors over\n"
        "HTTPS (Gradio or REST protocol), keeps them in an on-disk cache and compares them by\n"
        "cosine similarity.");
    cls.attr("DEFAULT_API_URL") = default_api_url();
    cls.attr("DEFAULT_DIMENSION") = 768;

    cls.def("__init__",
        [](py::detail::value_and_holder& v_h, py::object api_url, py::object api_key,
           py::object model_name, py::object dimension, py::object timeout,
           py::object cache_embeddings, py::object cache_path) {
            // The Python instance is the `self` that configure_client writes attributes to.
            py::handle self(reinterpret_cast<PyObject*>(v_h.inst));
            TlsTrust trust = configure_client(
                self, {api_url, api_key, model_name, dimension, timeout, cache_embeddings, cache_path});
            // The core is built only after configure_client returns, so an argument or environment
            // error raises before any native state exists.
            auto core = std::make_unique<ClientCore>();
            core->http = std::make_shared<HttpClient>(std::move(trust));
            // Ownership of the core passes to the instance's holder here.
            v_h.value_ptr() = core.release();
            remember_client(self);
        },
        py::detail::is_new_style_constructor(), py::arg("api_url") = py::none(),
        py::arg("api_key") = py::none(), py::arg("model_name") = "dense-embedding",
        py::arg("dimension") = py::none(), py::arg("timeout") = 60,
        py::arg("cache_embeddings") = true, py::arg("cache_path") = py::none(),
        "RemoteEmbeddingClient(api_url=None, api_key=None, model_name=\"dense-embedding\", "
        "dimension=None, timeout=60, cache_embeddings=True, cache_path=None)\n\n"
        "Endpoint, key and dimension come from the arguments, then REMOTE_EMBEDDING_URL /\n"
        "EMBEDDING_API_URL / TOLLMARK_API_URL, EMBEDDING_API_KEY / TOLLMARK_API_KEY / HF_TOKEN and\n"
        "REMOTE_EMBEDDING_DIMENSION, then the defaults. The cache folder's embedding_cache.json is\n"
        "loaded when it exists.");

    cls.def("_get_cache_key", [](py::object, py::object text) { return cache_key(text); },
            py::arg("text"), "Cache key of a text: first 16 hex digits of SHA-256 of its UTF-8.");
    cls.def("_load_cache", [](py::object self) { load_cache(self); },
            "Loads embedding_cache.json from the cache folder into _cache.");
    cls.def("_save_cache", [](py::object self) { save_cache_locked(self); },
            "Writes _cache to embedding_cache.json; the caller holds `lock`.");
    cls.def("save_cache", [](py::object self) { save_cache(self); },
            "save_cache()\n\nWrites the cache file now.");
    cls.def("clear_cache", [](py::object self) { clear_cache(self); },
            "clear_cache()\n\nEmpties the cache and deletes its file.");

    cls.def("_call_api", [](py::object self, py::object text) { return call_api(self, text); },
            py::arg("text"),
            "One request for one text; a failed exchange gives a zero vector of `dimension`.");
    cls.def("_call_gradio_api",
            [](py::object self, py::object text, py::object headers) {
                return call_gradio_api(self, text, headers);
            },
            py::arg("text"), py::arg("headers"), "The two-step Gradio call for one text.");
    cls.def("_call_rest_api",
            [](py::object self, py::object text, py::object headers) {
                return call_rest_api(self, text, headers);
            },
            py::arg("text"), py::arg("headers"), "The single REST call for one text.");
    cls.def("_parse_gradio_result", [](py::object, py::object data) { return parse_gradio_result(data); },
            py::arg("data"), "The vector in a Gradio event's data, or None.");
    cls.def("_parse_response", [](py::object, py::object data) { return parse_response(data); },
            py::arg("data"), "The vector in a REST answer; ValueError for an unknown shape.");
    cls.def("_finalize_embedding",
            [](py::object self, py::object embedding_list) { return finalize_embedding(self, embedding_list); },
            py::arg("embedding_list"),
            "The list as a unit vector (an all-zero list unscaled); sets `dimension` to its length.");

    cls.def("embed", [](py::object self, py::object text) { return embed(self, text); },
            py::arg("text"),
            "embed(text)\n\nThe text's embedding vector, from the cache or the service.");
    cls.def("embed_batch",
            [](py::object self, py::object texts, py::object max_workers) {
                return embed_batch(self, texts, max_workers);
            },
            py::arg("texts"), py::arg("max_workers") = 10,
            "embed_batch(texts, max_workers=10)\n\nEmbeds the texts on up to `max_workers` threads; "
            "the vectors stacked in the order of `texts`.");
    cls.def("cosine_similarity",
            [](py::object, py::object vec1, py::object vec2) { return cosine_similarity(vec1, vec2); },
            py::arg("vec1"), py::arg("vec2"),
            "cosine_similarity(vec1, vec2)\n\nCosine of the angle between two vectors; 0.0 when "
            "either has norm 0.");
    cls.def("batch_cosine_similarity",
            [](py::object, py::object query_vec, py::object doc_vecs) {
                return batch_cosine_similarity(query_vec, doc_vecs);
            },
            py::arg("query_vec"), py::arg("doc_vecs"),
            "batch_cosine_similarity(query_vec, doc_vecs)\n\ncosine_similarity of the query with "
            "each document vector, in order.");

    // The type is kept in module state with an extra reference, so it stays alive for as long as
    // that state refers to it.
    module_state().client_type = cls.ptr();
    Py_INCREF(cls.ptr());
}

}  // namespace tollmark::embedding
