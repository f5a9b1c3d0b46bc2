/*
 * Implements the search entry point. It validates the arguments, splits the query on whitespace
 * and strips punctuation from each token. The first token whose extension is a known file
 * extension becomes the file filter and is removed from the query. Extensionless tokens containing
 * a slash, seen before that token, become route tokens. Any cleaned-query word found in the
 * module's broad-intent set marks the request broad. The cleaned query goes to the object's
 * _hybrid_search_chunks, and its list answer is wrapped in the result dict.
 */
#include "coding/retriever/searchentry.h"

#include <string>

#include "coding/retriever/queryside.h"
#include "coding/retriever/vocabulary.h"
#include "common/args.h"
#include "common/paths.h"
#include "common/records.h"

namespace tollmark::seek {

py::dict search(py::handle self, py::handle agent_id, py::handle query_arg, py::handle top_k_arg,
                py::handle hybrid_alpha, py::handle file_paths_filter) {
    py::int_ top_k = arg_int(top_k_arg, "top_k");
    double alpha = arg_real(hybrid_alpha);
    arg_str(agent_id, "agent_id");
    py::str query = arg_str(query_arg, "query");
    arg_list(file_paths_filter, "file_paths_filter", true);

    py::list route_tokens;
    py::object file_filter = py::none();
    py::object clean_query = query;
    for (py::handle token : steal(PyUnicode_Split(query.ptr(), nullptr, -1))) {
        // Only the stripped copy is tested, so "main.py," still counts as a file name.
        py::object clean_token = steal(PyObject_CallMethod(token.ptr(), "strip", "O", punctuation().ptr()));
        if (PyUnicode_GET_LENGTH(clean_token.ptr()) == 0) continue;
        std::string ext = splitext(utf8_of(clean_token)).second;
        if (contains(file_extensions(), lower(text_of(ext)))) {
            file_filter = clean_token;
            // The raw token, punctuation included, is removed at every place it occurs in the
            // original query, and the break stops route-token collection there.
            py::object removed = steal(PyUnicode_Replace(query.ptr(), token.ptr(), py::str("").ptr(), -1));
            clean_query = steal(PyObject_CallMethod(removed.ptr(), "strip", nullptr));
            break;
        }
        if (ext.empty() && contains(clean_token, py::str("/"))) route_tokens.append(clean_token);
    }
    // A query that was only the file name falls back to this fixed text.
    if (PyUnicode_GET_LENGTH(clean_query.ptr()) == 0) clean_query = py::str("summary overview");

    py::object signals = module_global("_BROAD_INTENT_SIGNALS");
    bool is_broad = false;
    for (py::handle w : steal(PyUnicode_Split(clean_query.ptr(), nullptr, -1))) {
        if (contains(signals, lower(w))) { is_broad = true; break; }
    }
    py::object effective = top_k;
    // Only a top_k from 5 to 7 is raised to 8 for broad requests: 5 becomes 8, while 4 or 9 stay
    // as they are.
    if (is_broad && !greater(py::int_(5), top_k) && greater(py::int_(8), top_k)) effective = py::int_(8);

    py::object results = self.attr("_hybrid_search_chunks")(
        agent_id, clean_query, effective, py::float_(alpha), py::arg("file_filter") = file_filter,
        py::arg("route_tokens") = route_tokens, py::arg("is_broad") = py::bool_(is_broad),
        py::arg("file_paths_filter") = file_paths_filter);
    expect_list(results);
    py::dict out;
    out["status"] = py::str("search_results");
    out["query"] = clean_query;
    out["filter"] = file_filter;
    out["results"] = results;
    out["count"] = py::int_(length(results));
    return out;
}

}  // namespace tollmark::seek
