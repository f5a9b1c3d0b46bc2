/*
 * Carries out the client's exchanges with a remote embedding service, turning one text into one
 * unit-length vector. call_api builds the headers and calls `_call_gradio_api` or `_call_rest_api`
 * on the client object; these POST through exchange, which runs the client's HttpClient with the
 * GIL released, then pass the JSON answer to `_parse_response` or `_parse_gradio_result` and
 * finally `_finalize_embedding`. Every step is reached through an attribute of `self`, so an
 * override on the client object takes effect. A thread-local mark records whether the returned
 * vector is the zero vector substituted after a failure. finalize_embedding normalises the vector
 * and updates the shared `dimension` under the client's lock.
 */
#include "wire_protocols.h"

#include <chrono>
#include <thread>

#include "common/hostmods.h"
#include "common/args.h"
#include "common/hostnames.h"
#include "common/files.h"
#include "common/json.h"
#include "common/pyio.h"
#include "memory/embedding/client.h"
#include "memory/embedding/module_state.h"
#include "memory/embedding/url_rules.h"
#include "memory/embedding/vectors.h"
#include "common/nogil.h"

namespace tollmark::embedding {

namespace {

// Bounds the Gradio wait to 30 polls, each a GET followed by a 0.1 s pause.
constexpr int kMaxAttempts = 30;
constexpr auto kPollPause = std::chrono::milliseconds(100);

// Per thread, so concurrent callers each read the outcome of their own call.
thread_local bool t_substitute = false;

bool is_number(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

bool non_empty_list(py::handle v) { return PyList_Check(v.ptr()) && PyList_GET_SIZE(v.ptr()) > 0; }

// The list's first element, owned: looking into it can run host code (a key's __eq__) that
// changes the list.
py::object first_of(py::handle list) { return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), 0)); }

// Only the first element is checked, so [1, "x"] passes here.
bool non_empty_list_of_number(py::handle v) { return non_empty_list(v) && is_number(first_of(v)); }

// dict member (owned) or a null object.
py::object member(py::handle dict, const char* key) {
    // A non-dict gives a null object, as does a missing key; the borrowed item is taken into an
    // owned reference.
    if (!PyDict_Check(dict.ptr())) return py::object();
    PyObject* v = dict_item(dict.ptr(), key);  // borrowed
    return py::reinterpret_borrow<py::object>(v);
}

py::object urllib_error(const char* name) { return host_attr("urllib.error", name); }

[[noreturn]] void raise_py(py::object exc) {
    // Raises the given exception instance with its own type, so pybind11 hands it to the host
    // unchanged.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// Refuses the value of header `name`, saying why but never quoting it: the Authorization value
// holds the service key.
[[noreturn]] void refuse_header_value(py::handle name, const char* why) {
    PyErr_Format(PyExc_ValueError, "Invalid header value for %R: %s (value not shown)", name.ptr(), why);
    throw py::error_already_set();
}

// What in a header value would end the header early, or nothing.
const char* header_value_fault(const std::string& v) {
    // The first fault found is the one reported: a value holding both "\n" and "\r" is refused for
    // its line feed.
    if (v.find('\n') != std::string::npos) return "it holds a line feed";
    if (v.find('\r') != std::string::npos) return "it holds a carriage return";
    if (v.find('\0') != std::string::npos) return "it holds a NUL character";
    return nullptr;
}

// "Name: value" pairs from the header map, as http.client accepts them: names without
// separators or line breaks, values without line breaks (no header injection), latin-1.
std::vector<std::pair<std::string, std::string>> header_lines(py::handle headers) {
    std::vector<std::pair<std::string, std::string>> out;
    for (py::handle item : arg_dict(headers, "headers").attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object key = kv[0];
        // The name must be a str encodable as ASCII; otherwise the host's encode raises.
        std::string name = arg_str(key, "headers").attr("encode")("ascii").cast<std::string>();
        py::object value = kv[1];
        py::bytes raw;
        if (PyUnicode_Check(value.ptr())) {
            try {
                raw = value.attr("encode")("latin-1");
            } catch (py::error_already_set& e) {
                // The codec's own message would quote the offending character of the value.
                if (!e.matches(PyExc_UnicodeEncodeError)) throw;
                refuse_header_value(key, "it holds a character outside latin-1");
            }
        } else if (PyBytes_Check(value.ptr())) {
            raw = value;
        } else if (PyLong_Check(value.ptr())) {
            // An int becomes its decimal text, so 42 is sent as "42".
            raw = py::str(value).attr("encode")("ascii");
        } else {
            PyErr_Format(PyExc_TypeError, "Invalid header value type %.200s for %R",
                         Py_TYPE(value.ptr())->tp_name, key.ptr());
            throw py::error_already_set();
        }
        std::string v = raw.cast<std::string>();
        // The explicit count of 6 makes the NUL byte one of the searched characters, which a plain
        // C string would have cut off.
        bool bad_name = name.empty() || name.find_first_of(":\r\n\t \0", 0, 6) != std::string::npos;
        if (bad_name) {
            PyErr_Format(PyExc_ValueError, "Invalid header name %R",
                         py::bytes(name).ptr());
            throw py::error_already_set();
        }
        if (const char* fault = header_value_fault(v)) refuse_header_value(key, fault);
        out.emplace_back(std::move(name), std::move(v));
    }
    return out;
}

// One HTTP exchange on the client's transport, GIL released; returns the body of a 2xx answer.
std::string exchange(py::handle self, bool post, const std::string& url, py::handle headers,
                     std::string body = {}) {
    // A local copy of the shared pointer keeps the transport alive while the GIL is released, even
    // if the client drops its own.
    std::shared_ptr<HttpClient> http = core_of(self).http;
    HttpRequest req;
    req.post = post;
    req.url = url;
    req.headers = header_lines(headers);
    req.body = std::move(body);
    // The timeout is read from the client on each request.
    req.timeout_seconds = arg_int64(self.attr("timeout"), "timeout");
    HttpResponse res;
    {
        // Only C++ objects are touched while the GIL is released.
        NoGil nogil;
        res = http->perform(req);
    }
    switch (res.outcome) {
        case HttpResponse::Outcome::kOk:
            return std::move(res.body);
        case HttpResponse::Outcome::kHttpStatus:
        {
            // The status line is read as ISO-8859-1, as the host's HTTP client reads it.
            PyObject* reason = PyUnicode_DecodeLatin1(res.reason.data(),
                                                      static_cast<Py_ssize_t>(res.reason.size()), nullptr);
            if (!reason) throw py::error_already_set();
            // Built as urllib.error.HTTPError(url, code, msg, hdrs, fp) with no headers and no
            // body.
            raise_py(urllib_error("HTTPError")(lenient_text(url), res.status,
                                               py::reinterpret_steal<py::str>(reason), py::none(), py::none()));
        }
        case HttpResponse::Outcome::kNotDelivered:
            raise_py(urllib_error("URLError")(lenient_text(res.error)));
        // A failure after delivery falls through to the TimeoutError or OSError below.
        case HttpResponse::Outcome::kFailed:
            break;
    }
    PyErr_SetObject(res.timed_out ? PyExc_TimeoutError : PyExc_OSError, lenient_text(res.error).ptr());
    throw py::error_already_set();
}

// The body as text: strict UTF-8 (an undecodable byte fails the request).
py::str body_text(const std::string& raw) { return decode_utf8_strict(raw); }

py::object body_json(const std::string& raw) {
    // Decoded first only so that invalid UTF-8 fails before JSON parsing; the decoded text is
    // discarded.
    body_text(raw);
    return json_loads(raw);
}

// Uses the `dimension` current at the time of the failure, so an earlier answer's length sets the
// size of the substitute.
py::object zeros_of_current_dimension(py::handle self) { return zeros_vector(self.attr("dimension")); }

py::object finalize_via(py::handle self, py::handle list) {
    return self.attr("_finalize_embedding")(list);
}

// The endpoint as UTF-8 (a text that cannot be encoded fails the request with the host's error).
std::string api_url_of(py::handle self) {
    // str() runs first, so a non-str `api_url` is sent as its string form.
    return py::str(self.attr("api_url")).attr("encode")("utf-8").cast<std::string>();
}

}  // namespace

void clear_substitute_mark() { t_substitute = false; }
bool substitute_marked() { return t_substitute; }

py::object call_api(py::handle self, py::handle text) {
    arg_str(text, "text");
    t_substitute = false;  // this call's outcome alone decides (a caller may call it again)
    py::dict headers;
    headers["Content-Type"] = "application/json";
    py::object key = self.attr("api_key");
    // Authorization is sent only for a non-empty str key; any other value sends no key.
    if (PyUnicode_Check(key.ptr()) && PyUnicode_GET_LENGTH(key.ptr()) > 0)
        headers["Authorization"] = py::str("Bearer ") + key;
    try {
        if (truthy(self.attr("_is_gradio"))) return self.attr("_call_gradio_api")(text, headers);
        return self.attr("_call_rest_api")(text, headers);
    } catch (...) {
        py::detail::try_translate_exceptions();
        py::error_already_set e;
        if (!e.matches(PyExc_Exception)) throw e;  // KeyboardInterrupt, SystemExit pass
        py::object exc = e.value();
        // HTTPError is a subclass of URLError, so it must be checked first or status errors would
        // print as URL errors.
        if (e.matches(urllib_error("HTTPError"))) {
            print_stderr("[Embedding] API HTTP error " + text_of(exc.attr("code")) + ": " +
                         text_of(exc.attr("reason")));
        } else if (e.matches(urllib_error("URLError"))) {
            print_stderr("[Embedding] API URL error: " + text_of(exc.attr("reason")));
        } else {
            print_stderr("[Embedding] API request failed: " + text_of(exc));
        }
    }
    py::object zeros = zeros_of_current_dimension(self);
    // Set only after the zero vector is built, so a failure building it leaves the mark clear.
    t_substitute = true;
    return zeros;
}

py::object call_gradio_api(py::handle self, py::handle text, py::handle headers) {
    arg_str(text, "text");
    // Reset here as well, since this method can be called without call_api.
    t_substitute = false;
    arg_dict(headers, "headers");
    std::string url = api_url_of(self);
    py::dict payload;
    py::list data;
    data.append(text);
    payload["data"] = data;
    py::object result = body_json(exchange(self, true, url, headers, json_dumps(payload)));

    py::object event_id = member(result, "event_id");
    // An answer without `event_id`, including one that is not a dict, is read as a direct answer.
    if (!event_id) return finalize_via(self, self.attr("_parse_response")(result));

    py::str id_text(event_id);
    // Non-ASCII ids become empty, which is_safe_path_segment rejects; an int id such as 123
    // becomes "123" and is accepted.
    std::string id = PyUnicode_IS_ASCII(id_text.ptr()) ? id_text.cast<std::string>() : std::string();
    if (!is_safe_path_segment(id)) {
        PyErr_Format(PyExc_ValueError, "Unsafe event id from the embedding service: %R", event_id.ptr());
        throw py::error_already_set();
    }
    std::string event_url = url + "/" + id;

    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        py::str stream = body_text(exchange(self, false, event_url, headers));
        py::object candidate = py::none();
        bool complete = false;
        // Reads the event stream line by line: "event:" lines can mark the stream complete, and
        // "data:" lines may carry the result.
        for (py::handle raw_line : stream.attr("strip")().attr("split")("\n")) {
            py::str line = raw_line.attr("strip")();
            if (line.attr("startswith")("event:").cast<bool>()) {
                py::object type = line[py::slice(6, std::nullopt, std::nullopt)].attr("strip")();
                if (type.equal(py::str("complete"))) complete = true;
            } else if (line.attr("startswith")("data:").cast<bool>()) {
                py::str payload_text = line[py::slice(5, std::nullopt, std::nullopt)].attr("strip")();
                if (py::len(payload_text) == 0) continue;
                py::object payload_json;
                try {
                    payload_json = json_loads(payload_text.cast<std::string>());
                } catch (py::error_already_set& err) {
                    // JSON decoding errors derive from ValueError and skip the line; any other
                    // error propagates.
                    if (!err.matches(PyExc_ValueError)) throw;
                    continue;  // not JSON: ignored
                }
                if (!non_empty_list(payload_json)) continue;
                py::object parsed = self.attr("_parse_gradio_result")(payload_json);
                // Within one poll a later data line that parses to a list replaces an earlier one.
                if (PyList_Check(parsed.ptr())) candidate = parsed;
            }
        }
        if (!candidate.is_none()) return finalize_via(self, candidate);
        // A finished stream without a result stops polling early and goes to the timeout fallback
        // below.
        if (complete) break;
        {
            NoGil nogil;
            std::this_thread::sleep_for(kPollPause);
        }
        // Lets Ctrl-C interrupt between polls; the KeyboardInterrupt passes through call_api.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    print_stderr("[Embedding] Gradio API timeout waiting for result");
    py::object zeros = zeros_of_current_dimension(self);
    t_substitute = true;
    return zeros;
}

py::object call_rest_api(py::handle self, py::handle text, py::handle headers) {
    arg_str(text, "text");
    arg_dict(headers, "headers");
    py::dict options;
    options["wait_for_model"] = true;
    py::dict payload;
    payload["inputs"] = text;
    payload["options"] = options;
    py::object result = body_json(exchange(self, true, api_url_of(self), headers, json_dumps(payload)));
    return finalize_via(self, self.attr("_parse_response")(result));
}

py::object parse_gradio_result(py::handle data) {
    // Accepted shapes, in order: a list starting with a number as is, a dict's embedding list, or
    // a nested number list; e.g. [{"embedding": [0.1, 0.2]}] and [[0.1, 0.2]] both give [0.1,
    // 0.2].
    if (!non_empty_list(data)) return py::none();
    py::object first = first_of(data);
    if (is_number(first)) return py::reinterpret_borrow<py::object>(data);
    if (PyDict_Check(first.ptr())) {
        // Named keys are tried in this order before any other value in the dict's own order.
        for (const char* key : {"dense_embedding", "embedding", "vector", "embeddings", "data"}) {
            py::object v = member(first, key);
            if (v && non_empty_list_of_number(v)) return v;
        }
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(first.ptr(), &pos, &k, &v))
            if (non_empty_list_of_number(v)) return py::reinterpret_borrow<py::object>(v);
        return py::none();
    }
    if (non_empty_list_of_number(first)) return py::reinterpret_borrow<py::object>(first);
    return py::none();
}

py::object parse_response(py::handle data) {
    py::object found;
    // Accepts a flat number list, the first row of a list of lists, data[0].embedding or
    // dense_embedding, or a top-level embedding or dense_embedding; anything else raises
    // ValueError naming its type.
    if (non_empty_list(data) && is_number(first_of(data))) return py::reinterpret_borrow<py::object>(data);
    if (non_empty_list(data) && PyList_Check(first_of(data).ptr())) {
        found = first_of(data);
    } else if (PyDict_Check(data.ptr())) {
        py::object inner = member(data, "data");
        py::object first = inner && non_empty_list(inner) ? first_of(inner) : py::object();
        py::object v;
        if (first && PyDict_Check(first.ptr())) {
            v = member(first, "embedding");
            if (!v) v = member(first, "dense_embedding");
        }
        // The top-level keys are consulted only when data[0] gave nothing.
        if (!v) v = member(data, "embedding");
        if (!v) v = member(data, "dense_embedding");
        if (v) found = v;
    }
    if (!found) {
        std::string kind = py::str(py::type::handle_of(data)).cast<std::string>();
        PyErr_SetString(PyExc_ValueError, ("Unknown embedding response format: " + kind).c_str());
        throw py::error_already_set();
    }
    expect_list(found);
    return found;
}

py::object finalize_embedding(py::handle self, py::handle embedding_list) {
    arg_list(embedding_list, "embedding_list");
    py::object vec = create_vector(embedding_list);
    py::object n = vector_norm(vec);
    // -1 signals a failed comparison.
    int positive = PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    // A zero-norm vector is returned as it is, which avoids dividing by zero; [3, 4] has norm 5.0
    // and becomes [0.6, 0.8].
    if (positive) {
        PyObject* q = PyNumber_TrueDivide(vec.ptr(), n.ptr());
        if (!q) throw py::error_already_set();
        vec = py::reinterpret_steal<py::object>(q);
    }
    py::int_ length(py::len(vec));
    // The lock covers the compare and the assignment; `dimension` is written only when the length
    // differs.
    HostLockGuard guard(self.attr("lock"));
    if (!length.equal(self.attr("dimension"))) self.attr("dimension") = length;
    return vec;
}

}  // namespace tollmark::embedding
