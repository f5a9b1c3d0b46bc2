/*
 * Runs the vault's three searches over a list of memory records. semantic_search embeds the query
 * once and scores each memory against its stored vector. It uses CosineKernel when prepare accepts
 * the client and query; otherwise it uses the client's own cosine_similarity. keyword_search
 * scores term overlaps in text, keywords, topic and persons. hybrid_search calls both searches
 * through self, so overrides run, then normalises each score list by its maximum and blends the
 * two by weight. Results are copies of the memory dicts with a score key added. Pending builds
 * them so that each copy shows the memory as it was when its result was appended.
 */
#include "memory/vectors/search.h"

#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/args.h"
#include "common/diagtext.h"
#include "common/hostmods.h"
#include "common/pyio.h"
#include "common/records.h"
#include "memory/vectors/cosine.h"
#include "memory/vectors/storage.h"

namespace tollmark::embedvault {

namespace {

// {**memory}: a new dict with the memory's keys and values in its order.
py::dict copy_of(py::handle memory) {
    // An exact dict is copied directly. Any other mapping goes through PyDict_Merge with override
    // 1, which calls its keys and item lookup and so may run host code.
    if (PyDict_CheckExact(memory.ptr())) return steal(PyDict_Copy(memory.ptr()));
    py::dict out;
    if (PyDict_Merge(out.ptr(), memory.ptr(), 1) != 0) throw py::error_already_set();
    return out;
}

// The first `top_k` of n positions as the host's seq[:top_k] takes them: [0, stop).
Py_ssize_t slice_stop(py::handle top_k, Py_ssize_t n) {
    // Host slice rules apply: top_k 0 gives 0, a top_k beyond n clamps to n, and a negative top_k
    // counts from the end. For example, top_k -1 over 5 results gives stop 4.
    py::object s = steal(PySlice_New(nullptr, top_k.ptr(), nullptr));
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(s.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
    PySlice_AdjustIndices(n, &start, &stop, step);
    return stop;
}

// The records at the first `top_k` of `order` (positions into `records`).
py::list cut(const py::list& order, const py::list& records, py::handle top_k) {
    Py_ssize_t stop = slice_stop(top_k, PyList_GET_SIZE(order.ptr()));
    py::list out;
    for (Py_ssize_t i = 0; i < stop; ++i) {
        // Entries of order are int positions into records, as order_desc produced them.
        Py_ssize_t at = PyLong_AsSsize_t(PyList_GET_ITEM(order.ptr(), i));
        out.append(py::handle(PyList_GET_ITEM(records.ptr(), at)));
    }
    return out;
}

// Records sorted on record[key], highest first, stable, cut to top_k.
py::list sort_and_cut(const py::list& records, PyObject* key, py::handle top_k) {
    py::list keys;
    // The keys are collected first into a list parallel to records, so order_desc ranks positions.
    // Ties keep the records' own order.
    for (py::handle r : records) keys.append(steal(PyObject_GetItem(r.ptr(), key)));
    return cut(order_desc(keys), records, top_k);
}

py::object number(double d) { return py::float_(d); }

// text.lower(): ASCII text (the common case) is lowered here, the same object coming back when it
// has no capitals; anything else is the host's str.lower (full Unicode rules).
py::object lowered(py::handle text) {
    PyObject* s = text.ptr();
    if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return lower(text);
    const char* d = static_cast<const char*>(PyUnicode_DATA(s));
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t i = 0;
    while (i < n && !(d[i] >= 'A' && d[i] <= 'Z')) ++i;
    if (i == n) return py::reinterpret_borrow<py::object>(text);
    // maxchar 127 makes a compact ASCII string. A–Z move up by 32, so 'Q' (81) becomes 'q' (113),
    // and every other byte is copied as is.
    py::object out = steal(PyUnicode_New(n, 127));
    char* o = static_cast<char*>(PyUnicode_DATA(out.ptr()));
    for (Py_ssize_t j = 0; j < n; ++j) o[j] = (d[j] >= 'A' && d[j] <= 'Z') ? static_cast<char>(d[j] + 32) : d[j];
    return out;
}

py::object divide(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object multiply(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }

bool at_least(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// max(values), or 1.0 when there are none or the largest is 0.
py::object best_or_one(const py::list& values) {
    // With no values, the result is 1.0, so hybrid_search's division by the maximum never divides
    // by an empty max().
    if (PyList_GET_SIZE(values.ptr()) == 0) return number(1.0);
    // The builtin max is fetched once and kept on the heap for the process lifetime, so no
    // destructor runs for it at interpreter exit.
    static py::object* max_fn = new py::object(host_attr("builtins", "max"));
    py::object best = (*max_fn)(values);
    // Host == decides this, so 0.0 also counts. For scores [0.0, 0.0] the divisor becomes 1.0 and
    // the normalised scores stay 0.0.
    if (equal(best, py::int_(0))) return number(1.0);
    return best;
}

// Result records whose copies are made only for what is returned. Every copy must show the memory
// as it was when its result was appended, so before any outside code runs (a callback that could
// change a memory) the waiting copies are made: flush().
class Pending {
public:
    explicit Pending(PyObject* key) : key_(key) {}

    // The copy of an exact dict is deferred, with a None placeholder. Any other mapping is copied
    // at once, because reading it may run host code that changes other memories.
    void add(py::handle memory, py::object score) {
        memories_.push_back(py::reinterpret_borrow<py::object>(memory));
        scores_.append(score);
        if (PyDict_CheckExact(memory.ptr()))
            records_.append(py::none());
        else
            records_.append(make(memories_.size() - 1));  // a mapping of another kind: now, as it reads
    }

    // Each placeholder from flushed_ on is copied now. Entries before flushed_ were already
    // copied, so each copy is made at most once.
    void flush() {
        for (size_t i = flushed_; i < memories_.size(); ++i) {
            if (PyList_GET_ITEM(records_.ptr(), static_cast<Py_ssize_t>(i)) == Py_None)
                PyList_SetItem(records_.ptr(), static_cast<Py_ssize_t>(i), make(i).release().ptr());
        }
        flushed_ = memories_.size();
    }

    // Sorted on the scores, highest first, stable; the first top_k.
    py::list sorted_cut(py::handle top_k) {
        // Placeholders still None are copied here, and only for positions inside the cut. A dict
        // memory that misses top_k is never copied.
        py::list order = order_desc(scores_);
        Py_ssize_t stop = slice_stop(top_k, PyList_GET_SIZE(order.ptr()));
        py::list out;
        for (Py_ssize_t i = 0; i < stop; ++i) {
            Py_ssize_t at = PyLong_AsSsize_t(PyList_GET_ITEM(order.ptr(), i));
            PyObject* rec = PyList_GET_ITEM(records_.ptr(), at);
            out.append(rec == Py_None ? py::object(make(static_cast<size_t>(at))) : py::reinterpret_borrow<py::object>(rec));
        }
        return out;
    }

private:
    // The copy gets the score under key_. It is the same score object that scores_ holds.
    py::dict make(size_t i) {
        py::dict rec = copy_of(memories_[i]);
        if (PyDict_SetItem(rec.ptr(), key_, PyList_GET_ITEM(scores_.ptr(), static_cast<Py_ssize_t>(i))) != 0)
            throw py::error_already_set();
        return rec;
    }

    // This is a borrowed reference; Pending takes no reference to the key.
    PyObject* key_;
    std::vector<py::object> memories_;
    py::list scores_;
    py::list records_;  // a copy, or None while it waits
    size_t flushed_ = 0;
};

// `part in text` for two str: one-byte texts are searched here, the rest by the host.
bool has(py::handle text, py::handle part) {
    PyObject* t = text.ptr();
    PyObject* p = part.ptr();
    if (PyUnicode_CheckExact(t) && PyUnicode_CheckExact(p) && PyUnicode_KIND(t) == PyUnicode_1BYTE_KIND &&
        PyUnicode_KIND(p) == PyUnicode_1BYTE_KIND) {
        Py_ssize_t nt = PyUnicode_GET_LENGTH(t), np = PyUnicode_GET_LENGTH(p);
        // An empty part is found in any text, as with host `"" in text`. Both strings are one-byte
        // kind, so byte equality is character equality for memmem.
        if (np == 0) return true;
        if (np > nt) return false;
        return ::memmem(PyUnicode_DATA(t), static_cast<size_t>(nt), PyUnicode_DATA(p), static_cast<size_t>(np)) != nullptr;
    }
    // Wider kinds fall back to the host's containment test, and str subclasses reach it as well.
    int r = PyUnicode_Contains(t, p);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace

py::list semantic_search(py::handle self, py::handle agent_id, py::handle query, py::handle memories,
                         py::handle top_k, py::handle threshold) {
    arg_str(agent_id, "agent_id");
    arg_str(query, "query");
    py::list mems = arg_list(memories, "memories");
    py::int_ k = arg_int(top_k, "top_k");
    double limit = arg_float(threshold, "threshold");
    // An empty memory list returns [] before the client is looked up, so no embedding is
    // requested.
    if (PyList_GET_SIZE(mems.ptr()) == 0) return py::list();

    py::object client, query_vector;
    // The client and the query vector are fetched together. If either raises, swallow_ordinary
    // sees the error first, then a message goes to stderr and the search returns an empty list.
    try {
        client = py::getattr(self, "embedding_client");
        query_vector = client.attr("embed")(query);
    } catch (py::error_already_set& e) {
        swallow_ordinary(e);
        print_stderr_line({py::str("[EmbedVault] Failed to embed query: "), e.value()});
        return py::list();
    }
    py::dict vectors = load_vectors(self, agent_id);
    // The vault's cached vectors were made by create_vector of the very lists handed out (which
    // callers must not change): a list found there is scored from its vector in place.
    py::object made, made_from;
    // made maps memory ids to cached vectors, and made_from maps the same ids to the lists those
    // vectors were made from.
    cached_maps(self, agent_id, made, made_from);
    py::object create = module_global("create_vector");
    CosineKernel kernel;
    // prepare decides once for the whole search. When it refuses, every memory takes the client's
    // own cosine_similarity.
    bool fast = kernel.prepare(client, query_vector, create);
    py::float_ limit_obj(limit);

    Pending results(TM_KEY("semantic_score"));
    for_each_item(mems, [&](py::handle memory) {
        // The waiting copies are made before rec_get. On a mapping that is not an exact dict,
        // rec_get runs that mapping's own get.
        if (!PyDict_CheckExact(memory.ptr())) results.flush();
        py::object id = rec_get(memory, TM_KEY("id"), py::none());
        if (!PyUnicode_CheckExact(id.ptr()) && !PyLong_CheckExact(id.ptr())) results.flush();  // its hash may run code
        // A falsy id (None, "", 0) skips the memory.
        if (!truthy(id)) return;
        // This is borrowed from vectors. Its identity is compared with made_from below.
        PyObject* stored = PyDict_GetItemWithError(vectors.ptr(), id.ptr());
        if (!stored && PyErr_Occurred()) throw py::error_already_set();
        py::object list = py::reinterpret_borrow<py::object>(stored);
        if (!list) {
            // A memory with no stored vector is embedded only under auto_embed, through
            // self.add_vector, which may be overridden. A falsy text or a falsy returned list
            // drops the memory.
            if (!truthy(py::getattr(self, "auto_embed"))) return;
            results.flush();
            py::object text = memory_text(memory);
            if (!truthy(text)) return;
            list = py::getattr(self, "add_vector")(agent_id, id, text);
            if (!truthy(list)) return;
        }
        double similarity;
        PyObject* vector = nullptr;
        // The cached vector is used only when made_from holds this very list object. If the list
        // was replaced after caching, the list itself is scored instead.
        if (fast && made && stored && PyDict_GetItemWithError(made_from.ptr(), id.ptr()) == stored)
            vector = PyDict_GetItemWithError(made.ptr(), id.ptr());
        // Either dict lookup above may leave an error set, so both are checked once here.
        if (PyErr_Occurred()) throw py::error_already_set();
        bool scored = fast && (vector ? kernel.score_made(vector, list.ptr(), similarity)
                                      : kernel.score(list.ptr(), similarity));
        if (!scored) {
            results.flush();
            // Fallback: the host's own cosine_similarity(query, create_vector(list)), compared
            // with >= against the threshold as host objects, then turned into a double through
            // float().
            py::object s = client.attr("cosine_similarity")(query_vector, create(list));
            if (!at_least(s, limit_obj)) return;
            similarity = PyFloat_AsDouble(steal(PyNumber_Float(s.ptr())).ptr());
        } else if (!(similarity >= limit)) {
            return;
        }
        results.add(memory, number(similarity));
    });
    return results.sorted_cut(k);
}

py::list keyword_search(py::handle self, py::handle query, py::handle memories, py::handle top_k) {
    (void)self;
    arg_str(query, "query");
    py::list mems = arg_list(memories, "memories");
    py::int_ k = arg_int(top_k, "top_k");

    py::object stopwords = module_global("STOPWORDS");
    // The query is lowered, then split on runs of whitespace, since the separator is None.
    py::list pieces = steal(PyUnicode_Split(lowered(query).ptr(), nullptr, -1));
    std::vector<py::object> words;
    // Pass 0 drops stopwords and pieces of two characters or fewer. If nothing is left, pass 1
    // keeps stopwords but still drops short pieces. For example, "what was that" keeps all three
    // words only on pass 1.
    for (int pass = 0; pass < 2 && words.empty(); ++pass) {
        for (py::handle p : pieces) {
            if (PyUnicode_GET_LENGTH(p.ptr()) <= 2) continue;
            if (pass == 0 && contains(stopwords, p)) continue;
            words.push_back(py::reinterpret_borrow<py::object>(p));
        }
    }
    // A query made only of short pieces gives no results.
    if (words.empty()) return py::list();
    py::object phrase;
    // The phrase exists only when two or more words are kept. It is those words joined by single
    // spaces, so "Red  Fox jumps" gives "red fox jumps".
    if (words.size() >= 2) {
        py::list joined;
        for (const py::object& w : words) joined.append(w);
        phrase = py::str(" ").attr("join")(joined);
    }
    Pending results(TM_KEY("keyword_score"));
    // Host code may run for a mapping of another kind, a text of a str subclass or a number of
    // another kind: the waiting copies are made first.
    auto lower_field = [&](py::handle v) {
        if (!PyUnicode_CheckExact(v.ptr())) results.flush();
        return lowered(v);
    };
    for_each_item(mems, [&](py::handle memory) {
        if (!PyDict_CheckExact(memory.ptr())) results.flush();
        py::object text = lower_field(memory_text(memory));
        std::vector<py::object> keywords, persons;
        for_each_item(rec_get(memory, TM_KEY("keywords"), py::list()),
                      [&](py::handle kw) { keywords.push_back(lower_field(kw)); });
        py::object topic = lower_field(rec_get(memory, TM_KEY("topic"), py::str("")));
        for_each_item(rec_get(memory, TM_KEY("persons"), py::list()),
                      [&](py::handle p) { persons.push_back(lower_field(p)); });

        double score = 0.0;
        long matched = 0;
        if (phrase && has(text, phrase)) score += 2.0;
        for (const py::object& w : words) {
            double word_score = 0.0;
            if (has(text, w)) {
                // A text hit is worth 0.3 plus 0.05 per character, so "coffee" (6 characters) adds
                // 0.6.
                word_score += 0.3 + static_cast<double>(PyUnicode_GET_LENGTH(w.ptr())) * 0.05;
                ++matched;
            }
            for (const py::object& kw : keywords) {
                // Containment in either direction counts, and each word scores at most once
                // against keywords.
                if (has(kw, w) || has(w, kw)) {
                    word_score += 0.6;
                    break;
                }
            }
            if (has(topic, w)) word_score += 0.4;
            for (const py::object& p : persons) {
                if (has(p, w)) {
                    word_score += 0.5;
                    break;
                }
            }
            score += word_score;
        }
        double ratio = static_cast<double>(matched) / static_cast<double>(words.size());
        // Worked example: the words are "coffee" and "morning", the text holds only coffee, and a
        // keyword is coffee. That gives 1.2 and a ratio of 0.5, so the score stays 1.2; importance
        // 0.5 then makes it 1.8.
        score = score * (0.5 + ratio);
        py::object importance = rec_get(memory, TM_KEY("importance"), number(0.5));
        py::object final_score;
        // A float importance is handled in doubles. Other kinds go through host addition and
        // multiplication, which may run code, so the waiting copies are made first.
        if (PyFloat_CheckExact(importance.ptr())) {
            final_score = number(score * (1 + PyFloat_AS_DOUBLE(importance.ptr())));
        } else {
            results.flush();
            py::object factor = steal(PyNumber_Add(py::int_(1).ptr(), importance.ptr()));
            final_score = multiply(number(score), factor);
        }
        // A memory is kept only when the final score exceeds 0.3 and at least one word appears in
        // its text. Matches on keywords, topic or persons alone never qualify.
        if (!greater(final_score, number(0.3)) || matched == 0) return;
        results.add(memory, round_to(final_score, 3));
    });
    return results.sorted_cut(k);
}

py::list hybrid_search(py::handle self, py::handle agent_id, py::handle query, py::handle memories,
                       py::handle top_k, py::handle semantic_weight, py::handle keyword_weight,
                       py::handle threshold) {
    arg_str(agent_id, "agent_id");
    arg_str(query, "query");
    py::list mems = arg_list(memories, "memories");
    py::int_ k = arg_int(top_k, "top_k");
    py::object w_sem = number(arg_float(semantic_weight, "semantic_weight"));
    py::object w_kw = number(arg_float(keyword_weight, "keyword_weight"));
    py::object limit = number(arg_float(threshold, "threshold"));
    Py_ssize_t n = PyList_GET_SIZE(mems.ptr());
    if (n == 0) return py::list();

    // Each search returns min(3 * top_k, n) candidates: top_k 5 gives 12 over 12 memories and 15
    // over 40. Host arithmetic is used, so any int top_k works.
    py::object tripled = multiply(py::int_(3), k);
    py::object count = greater(tripled, py::int_(n)) ? py::object(py::int_(n)) : tripled;
    // semantic_search runs with threshold 0.0. The caller's threshold applies only to the blended
    // score.
    py::list sem = as_list(py::getattr(self, "semantic_search")(
        py::arg("agent_id") = agent_id, py::arg("query") = query, py::arg("memories") = mems,
        py::arg("top_k") = count, py::arg("threshold") = number(0.0)));
    py::list kw = as_list(py::getattr(self, "keyword_search")(
        py::arg("query") = query, py::arg("memories") = mems, py::arg("top_k") = count));

    struct Row {
        py::object record, sem, kw;
    };
    std::vector<Row> rows;
    // Host dict keys are used, so ids equal under == and hash (1 and 1.0) share a row.
    py::dict row_of;  // memory id -> position in rows (the host's key semantics)
    py::object zero = number(0.0);
    auto place = [&](py::handle id) -> Py_ssize_t {
        PyObject* at = PyDict_GetItemWithError(row_of.ptr(), id.ptr());
        if (!at && PyErr_Occurred()) throw py::error_already_set();
        return at ? PyLong_AsSsize_t(at) : -1;
    };

    // The two result lists may be kept and changed by an overriding method (from a result's own
    // `get`, say): each is walked as the host's `for r in results` walks it, every result owned.
    py::list sem_scores;
    for_each_item(sem, [&](py::handle r) { sem_scores.append(rec_get(r, TM_KEY("semantic_score"), py::int_(0))); });
    py::object max_sem = best_or_one(sem_scores);
    for_each_item(sem, [&](py::handle r) {
        py::object id = rec_get(r, TM_KEY("id"), py::none());
        if (!truthy(id)) return;
        // Each score is divided by the list's maximum, so semantic scores [0.8, 0.4] become 1.0
        // and 0.5.
        py::object s = divide(rec_get(r, TM_KEY("semantic_score"), py::int_(0)), max_sem);
        Py_ssize_t at = place(id);
        if (at >= 0) {
            // A repeated id replaces the earlier row's record and scores but keeps its position.
            rows[static_cast<size_t>(at)] = {py::reinterpret_borrow<py::object>(r), s, zero};
        } else {
            row_of[id] = py::int_(rows.size());
            rows.push_back({py::reinterpret_borrow<py::object>(r), s, zero});
        }
    });

    py::list kw_scores;
    for_each_item(kw, [&](py::handle r) { kw_scores.append(rec_get(r, TM_KEY("keyword_score"), py::int_(0))); });
    py::object max_kw = best_or_one(kw_scores);
    for_each_item(kw, [&](py::handle r) {
        py::object id = rec_get(r, TM_KEY("id"), py::none());
        if (!truthy(id)) return;
        py::object s = divide(rec_get(r, TM_KEY("keyword_score"), py::int_(0)), max_kw);
        Py_ssize_t at = place(id);
        if (at >= 0) {
            // For an id already seen, only the keyword score is set. The record stays the semantic
            // one.
            rows[static_cast<size_t>(at)].kw = s;
        } else {
            row_of[id] = py::int_(rows.size());
            rows.push_back({py::reinterpret_borrow<py::object>(r), zero, s});
        }
    });

    py::list records;
    for (const Row& row : rows) {
        // With weights 0.6 and 0.4, a semantic score of 0.5 and a keyword score of 1.0, the blend
        // is 0.3 + 0.4 = 0.7.
        py::object hybrid = add(multiply(w_sem, row.sem), multiply(w_kw, row.kw));
        // The unrounded blend is tested against the threshold. Rows that fail are dropped before
        // any copy is made.
        if (!at_least(hybrid, limit)) continue;
        py::dict rec = copy_of(row.record);
        rec["hybrid_score"] = round_to(hybrid, 3);
        rec["semantic_score"] = round_to(row.sem, 3);
        rec["keyword_score"] = round_to(row.kw, 3);
        records.append(rec);
    }
    // Sorting uses the rounded hybrid score and is stable. Ties keep row order: semantic results
    // first, then keyword-only ones.
    return sort_and_cut(records, TM_KEY("hybrid_score"), k);
}

}  // namespace tollmark::embedvault
