// The two exchanges with the remote embedding service and the reading of their answers.
//
// Gradio protocol: POST {"data": [text]} to api_url; an answer with "event_id" is followed by up
// to 30 GETs of the event stream at api_url + "/" + id (0.1 s pause between attempts). REST
// protocol: one POST {"inputs": text, "options": {"wait_for_model": true}}. Failures of the HTTP
// layer surface as the host's urllib.error.HTTPError (a status outside 2xx, redirects included:
// none is followed), urllib.error.URLError (never delivered) or TimeoutError/OSError (failed
// after delivery), so call_api can sort them into its three diagnostic lines. Requests run with
// the GIL released and without the client's lock. All functions need the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::embedding {
namespace py = pybind11;

// One text to one vector; never raises for a failed exchange (prints one line, returns a zero
// vector of the current `dimension` and marks the result as a failure substitute).
py::object call_api(py::handle self, py::handle text);
py::object call_gradio_api(py::handle self, py::handle text, py::handle headers);
py::object call_rest_api(py::handle self, py::handle text, py::handle headers);
py::object parse_gradio_result(py::handle data);
py::object parse_response(py::handle data);
py::object finalize_embedding(py::handle self, py::handle embedding_list);

// Whether the last call_api / call_gradio_api on this thread returned a failure substitute
// rather than the service's answer (each call resets the mark when it starts). Clear before the
// call, read after it.
void clear_substitute_mark();
bool substitute_marked();

}  // namespace tollmark::embedding
