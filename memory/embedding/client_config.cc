#include "client_config.h"

#include "common/hostmods.h"
#include "common/args.h"
#include "common/files.h"
#include "common/pyio.h"
#include "memory/embedding/embedding_cache.h"
#include "memory/embedding/module_state.h"
#include "memory/embedding/tls_fence.h"
#include "memory/embedding/url_rules.h"

#include <optional>

namespace tollmark::embedding {

namespace {

// The first non-empty text among the argument and the named variables, else none.
py::object first_non_empty(py::handle arg, py::handle environ, std::initializer_list<const char*> vars) {
    if (truthy(arg)) return py::reinterpret_borrow<py::object>(arg);
    for (const char* v : vars) {
        py::object value = environ.attr("get")(v);
        if (truthy(value)) return value;
    }
    return py::none();
}

// SSL_CERT_FILE / SSL_CERT_DIR as the host's default verify paths take them: unset or empty means
// the built-in default; a file variable naming no regular file contributes nothing.
std::optional<std::string> trust_path(py::handle environ, const char* name, bool file) {
    py::object v = environ.attr("get")(name);
    if (!truthy(v)) return std::nullopt;
    py::object os_path = host_attr("os", "path");
    if (file && !truthy(os_path.attr("isfile")(v))) return std::string();
    return fs_path(v);
}

}  // namespace

TlsTrust configure_client(py::handle self, const ClientArgs& a) {
    // Argument kinds first: nothing is set when one is wrong.
    arg_str(a.api_url, "api_url", true);
    arg_str(a.api_key, "api_key", true);
    arg_str(a.model_name, "model_name");
    py::object dim_arg = arg_int(a.dimension, "dimension", true);
    py::object timeout = arg_int(a.timeout, "timeout");
    bool cache_on = truthy(a.cache_embeddings);
    arg_str(a.cache_path, "cache_path", true);

    py::object environ = host_attr("os", "environ");

    py::object api_url = first_non_empty(a.api_url, environ,
                                         {"REMOTE_EMBEDDING_URL", "EMBEDDING_API_URL", "TOLLMARK_API_URL"});
    if (api_url.is_none()) api_url = self.attr("DEFAULT_API_URL");
    self.attr("api_url") = api_url;

    py::object api_key = first_non_empty(a.api_key, environ,
                                         {"EMBEDDING_API_KEY", "TOLLMARK_API_KEY", "HF_TOKEN"});
    if (api_key.is_none()) api_key = environ.attr("get")("HF_TOKEN");  // none, or "" when set empty
    self.attr("api_key") = api_key;

    self.attr("model_name") = a.model_name;

    py::object env_dim = environ.attr("get")("REMOTE_EMBEDDING_DIMENSION");
    py::object dimension;
    if (truthy(dim_arg)) {
        dimension = dim_arg;
    } else if (truthy(env_dim)) {
        PyObject* v = PyLong_FromUnicodeObject(env_dim.ptr(), 10);  // int(text), exactly
        if (!v) throw py::error_already_set();
        dimension = py::reinterpret_steal<py::object>(v);
    } else {
        dimension = self.attr("DEFAULT_DIMENSION");
    }
    self.attr("dimension") = dimension;

    self.attr("timeout") = timeout;
    self.attr("cache_embeddings") = py::bool_(cache_on);

    std::string url = text_of(api_url);
    bool gradio = url.find("gradio_api") != std::string::npos || url.find("/call/") != std::string::npos;
    self.attr("_is_gradio") = py::bool_(gradio);
    self.attr("_cache") = py::dict();

    py::object cache_path = truthy(a.cache_path) ? a.cache_path : py::none();
    self.attr("_cache_path") = cache_path;
    if (!cache_path.is_none() && truthy(host_attr("os", "path").attr("exists")(cache_path)))
        load_cache(self);

    self.attr("lock") = host_attr("threading", "Lock")();

    // The TLS context describes what the transport enforces: chain and host name verified against
    // the platform's trust store, where SSL_CERT_FILE / SSL_CERT_DIR replace the default bundle
    // file / folder as they do for the host's own TLS defaults. It is made inside the fence that
    // keeps fork() from catching it half-made (tls_fence.h).
    self.attr("ssl_context") = make_inside_tls_fence(host_attr("ssl", "create_default_context"));
    TlsTrust trust{trust_path(environ, "SSL_CERT_FILE", true), trust_path(environ, "SSL_CERT_DIR", false)};

    print_stderr("[Embedding] Using " + std::string(gradio ? "Gradio" : "REST") + " API: " + mask_url(url));
    print_stderr("[Embedding] Dimension: " + text_of(dimension));
    return trust;
}

}  // namespace tollmark::embedding
