/*
 * Builds two reports over one agent's file contexts and sessions. get_detailed_cache_stats checks
 * each context's source for freshness, orders per-file entries by tokens, largest first, totals
 * them and adds advice strings. get_usage_report lists the ten most-accessed files, counts
 * languages and averages chunks per file. Both orderings use order_desc, which gives positions,
 * and pick, which gathers the items at those positions. Hit rates and sums come from sessions.cc.
 */
#include "coding/contexts/stats.h"

#include <algorithm>
#include <string>

#include "coding/contexts/freshness.h"
#include "common/pycompat.h"
#include "coding/contexts/persist.h"
#include "common/records.h"
#include "coding/contexts/sessions.h"
#include "common/treecopy.h"
#include "common/args.h"

namespace tollmark::ctx {

namespace {

py::str data_name(PyObject* key) { return py::reinterpret_borrow<py::str>(key); }

// The freshness word of one context's check path (empty: "unknown"); read errors stay "unknown".
const char* freshness_of(py::handle record, py::handle check_path) {
    // An empty check path is never probed.
    if (!truthy(check_path)) return "unknown";
    try {
        SourceProbe probe = probe_source(check_path);
        if (probe.state == SourceState::kMissing) return "missing";
        // Any probe state other than missing or read falls through to "unknown".
        if (probe.state == SourceState::kRead)
            return hash_matches(probe, rec_get(record, TM_KEY("content_hash"), py::none())) ? "fresh" : "stale";
    } catch (py::error_already_set& e) {
        swallow_ordinary(e);
    }
    return "unknown";
}

// The items of `items` in the order of `order` (positions), at most `limit` of them.
py::list pick(const py::list& items, const py::list& order, Py_ssize_t limit) {
    py::list out;
    // limit caps the count; PY_SSIZE_T_MAX keeps every item.
    Py_ssize_t n = std::min<Py_ssize_t>(PyList_GET_SIZE(order.ptr()), limit);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // order must hold integer positions that are valid indexes into items.
        Py_ssize_t pos = PyLong_AsSsize_t(PyList_GET_ITEM(order.ptr(), i));
        out.append(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), pos)));
    }
    return out;
}

}  // namespace

py::dict get_detailed_cache_stats(py::handle self, py::handle agent_id) {
    arg_str(agent_id, "agent_id");
    py::object contexts = shared_agent_data(self, agent_id, data_name(TM_KEY("file_contexts"))).value;
    py::object sessions = shared_agent_data(self, agent_id, data_name(TM_KEY("coding_sessions"))).value;

    Py_ssize_t fresh = 0, stale = 0, missing = 0, unknown = 0, total_chunks = 0, total_files = 0;
    py::list per_file, token_keys;
    py::str empty(""), unknown_text("unknown");
    py::int_ zero(0);
    for_each_item(contexts, [&](py::handle record) {
        ++total_files;
        py::object stored = rec_get(record, TM_KEY("file_path"), empty);
        // An empty stored path stays empty, so freshness_of returns "unknown" without normalizing
        // it.
        py::object check = truthy(stored) ? norm_path(stored) : py::object(empty);
        Py_ssize_t chunks = length(rec_get(record, TM_KEY("chunks"), py::list()));
        total_chunks += chunks;
        std::string word = freshness_of(record, check);
        if (word == "fresh") ++fresh;
        else if (word == "stale") ++stale;
        else if (word == "missing") ++missing;
        else ++unknown;

        py::dict entry = steal(pycompat::new_presized_dict(9));
        rec_set(entry, TM_KEY("file"), truthy(stored) ? base_name(stored) : py::object(unknown_text));
        rec_set(entry, TM_KEY("file_path"), owned_copy(stored));
        rec_set(entry, TM_KEY("chunks"), py::int_(chunks));
        // The same tokens object goes into the entry and into the sort keys, so the two agree.
        py::object tokens = owned_copy(rec_get(record, TM_KEY("token_estimate"), zero));
        rec_set(entry, TM_KEY("tokens"), tokens);
        rec_set(entry, TM_KEY("language"), owned_copy(rec_get(record, TM_KEY("language"), unknown_text)));
        rec_set(entry, TM_KEY("freshness"), py::str(word));
        rec_set(entry, TM_KEY("last_accessed"), owned_copy(rec_get(record, TM_KEY("last_accessed_at"), empty)));
        rec_set(entry, TM_KEY("access_count"), owned_copy(rec_get(record, TM_KEY("access_count"), zero)));
        per_file.append(entry);
        token_keys.append(tokens);
    });
    // This reorders the entries by tokens, largest first, keeping all of them.
    per_file = pick(per_file, order_desc(token_keys), PY_SSIZE_T_MAX);
    // The sum is taken over the entries' tokens, which are copies of each context's
    // token_estimate.
    py::object total_tokens = sum_key(per_file, TM_KEY("tokens"));
    py::object hits = sum_key(sessions, TM_KEY("cache_hits"));
    py::object misses = sum_key(sessions, TM_KEY("cache_misses"));

    py::list advice;
    if (stale > 0)
        advice.append(py::str(std::to_string(stale) + " file(s) are stale \u2014 consider running delta_update"));
    if (missing > 0)
        advice.append(py::str(std::to_string(missing) + " file(s) missing from disk \u2014 consider remove_index"));
    // This advice appears only when no hit was recorded and at least one file is cached.
    if (equal(hits, zero) && total_files > 0)
        advice.append(py::str("No cache hits recorded yet \u2014 use summarize_context instead of view_file"));

    py::dict overview;
    overview["total_files"] = py::int_(total_files);
    overview["total_chunks"] = py::int_(total_chunks);
    overview["total_tokens_cached"] = total_tokens;
    overview["cache_hit_rate"] = hit_rate(hits, misses);
    overview["sessions_tracked"] = py::int_(length(sessions));
    py::dict counts;
    counts["fresh"] = py::int_(fresh);
    counts["stale"] = py::int_(stale);
    counts["missing"] = py::int_(missing);
    counts["unknown"] = py::int_(unknown);
    py::dict report;
    report["overview"] = overview;
    report["freshness"] = counts;
    report["per_file"] = per_file;
    report["recommendations"] = advice;
    return report;
}

py::dict get_usage_report(py::handle self, py::handle agent_id) {
    arg_str(agent_id, "agent_id");
    py::object contexts = shared_agent_data(self, agent_id, data_name(TM_KEY("file_contexts"))).value;
    py::object sessions = shared_agent_data(self, agent_id, data_name(TM_KEY("coding_sessions"))).value;
    // The contexts are turned into a list so pick and PyList_GET_SIZE can index them.
    py::list records = as_list(contexts);
    py::int_ zero(0);
    py::str empty(""), unknown_text("unknown");

    py::list access_keys;
    for_each_item(records, [&](py::handle record) {
        access_keys.append(rec_get(record, TM_KEY("access_count"), zero));
    });
    py::list most;
    // Only the ten records with the highest access_count are listed.
    for_each_item(pick(records, order_desc(access_keys), 10), [&](py::handle record) {
        py::object stored = rec_get(record, TM_KEY("file_path"), empty);
        py::dict entry;
        entry["file"] = base_name(stored);
        entry["file_path"] = owned_copy(stored);
        entry["access_count"] = owned_copy(rec_get(record, TM_KEY("access_count"), zero));
        entry["tokens"] = owned_copy(rec_get(record, TM_KEY("token_estimate"), zero));
        entry["language"] = owned_copy(rec_get(record, TM_KEY("language"), unknown_text));
        most.append(entry);
    });

    py::dict languages;
    Py_ssize_t total_chunks = 0;
    for_each_item(records, [&](py::handle record) {
        py::object language = rec_get(record, TM_KEY("language"), unknown_text);
        // Languages are counted under their raw values; a missing one counts as "unknown".
        py::object count = rec_get(languages, language.ptr(), zero);
        rec_set(languages, language.ptr(), add(count, py::int_(1)));
    });
    for_each_item(records, [&](py::handle record) {
        total_chunks += length(rec_get(record, TM_KEY("chunks"), py::list()));
    });
    Py_ssize_t files = PyList_GET_SIZE(records.ptr());
    py::object average = zero;
    // With 3 files and 10 chunks, 3.33… rounds to 3.3; with no files the average stays the integer
    // 0.
    if (files > 0) {
        py::object ratio = steal(PyNumber_TrueDivide(py::int_(total_chunks).ptr(), py::int_(files).ptr()));
        average = round_to(ratio, 1);
    }

    py::dict session_totals;
    session_totals["total"] = py::int_(length(sessions));
    session_totals["total_tokens_stored"] = sum_key(sessions, TM_KEY("tokens_stored"));
    session_totals["total_tokens_retrieved"] = sum_key(sessions, TM_KEY("tokens_retrieved"));
    session_totals["total_cache_hits"] = sum_key(sessions, TM_KEY("cache_hits"));
    session_totals["total_cache_misses"] = sum_key(sessions, TM_KEY("cache_misses"));
    py::dict indexing;
    indexing["total_files_indexed"] = py::int_(files);
    indexing["total_chunks"] = py::int_(total_chunks);
    indexing["avg_chunks_per_file"] = average;
    indexing["language_distribution"] = languages;
    py::dict report;
    report["sessions"] = session_totals;
    report["most_accessed_files"] = most;
    report["indexing_activity"] = indexing;
    // This sums token_estimate over all contexts, not only over the ten listed.
    report["total_tokens_cached"] = sum_key(records, TM_KEY("token_estimate"));
    return report;
}

}  // namespace tollmark::ctx
