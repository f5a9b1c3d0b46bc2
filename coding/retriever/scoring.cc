/*
 * Scores an agent's stored chunks against one query and returns the best hits.
 * hybrid_search_chunks validates its arguments and gathers the query's side: intent weight, query
 * vector, keywords, expansions, route segments, bigrams, type words and line numbers. It then
 * collects the chunks of the filtered contexts, reusing the CorpusCache analysis when the store's
 * shared list is walked with the built-in helpers. A first walk records each chunk's keyword marks
 * and the document frequencies behind idf. A second walk combines vector score, keyword boosts and
 * line boost, and keeps scores above 0.01, sorted, up to top_k. Where a helper on the object or
 * the class has been replaced, the host's version is called instead of the native code.
 */
#include "coding/retriever/scoring.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "coding/retriever/chunkscan.h"
#include "coding/retriever/corpuscache.h"
#include "coding/retriever/kwtable.h"
#include "coding/retriever/queryside.h"
#include "common/storeread.h"
#include "coding/retriever/textscan.h"
#include "coding/retriever/vectorscore.h"
#include "coding/retriever/vocabulary.h"
#include "common/args.h"
#include "common/hostmods.h"
#include "common/pycompat.h"
#include "common/records.h"
#include "common/treecopy.h"

namespace tollmark::seek {

namespace {

// Line numbers this close to 2^63 could overflow a difference; they are compared by the host.
constexpr int64_t kLineLimit = int64_t{1} << 61;

// Only an exact int strictly between -2^61 and 2^61 qualifies. On overflow the error is cleared
// and false is returned, so the caller takes the host path and any int still works.
bool small_int(PyObject* v, int64_t& out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (x == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    if (x >= kLineLimit || x <= -kLineLimit) return false;
    out = x;
    return true;
}

// What the query contributes to every chunk's score, computed once.
struct QuerySide {
    double alpha = 0.0;            // the weight of the vector score for this intent
    KeywordTable table;            // query and original keywords
    Py_ssize_t query_count = 0;    // |query_keywords|
    Py_ssize_t original_count = 0; // |original_query_keywords|
    py::object odd_query_kw;       // a query keyword that is not a text (the name test raises on it)
    py::object odd_original;       // an original keyword that is not a text (idf raises on it)
    std::vector<std::string> routes, bigrams, type_forms;
    py::object lines;              // the line-number list as answered
    bool has_lines = false;
    bool lines_small = true;       // every number an int the native comparisons can take
    std::vector<int64_t> line_values;
};

// `text.strip(string.punctuation)`, by the host.
py::object strip_punct_host(py::handle text) {
    return steal(PyObject_CallMethod(text.ptr(), "strip", "O", punctuation().ptr()));
}

// Builds the keyword sets. Each whitespace token is lowered and stripped of punctuation, stop
// words are dropped, and the token and its decomposed parts are added. Every helper is called
// through self, so replaced helpers are honoured.
void build_keywords(py::handle self, const py::str& query, py::handle route_tokens, QuerySide& q) {
    py::object stop = module_global("_STOP_WORDS");
    py::set keywords;
    py::object decompose = self.attr("_decompose_compound");
    for (py::handle token : steal(PyUnicode_Split(query.ptr(), nullptr, -1))) {
        py::object cleaned = strip_punct_host(lower(token));
        if (!truthy(cleaned) || contains(stop, cleaned)) continue;
        set_add(keywords, cleaned);
        for_each_item(decompose(cleaned), [&](py::handle p) { set_add(keywords, p); });
    }
    // An empty part, should any helper produce one, is removed from the keywords.
    if (PySet_Discard(keywords.ptr(), empty_text().ptr()) < 0) throw py::error_already_set();
    // The original keywords are a snapshot taken before expansion and route segments are added.
    py::set original = py::reinterpret_steal<py::set>(steal(PySet_New(keywords.ptr())).release());
    py::object expanded = self.attr("_expand_concepts")(keywords);
    // A replaced _expand_concepts may answer None, which skips the query keywords below. Any other
    // answer must be an exact set.
    if (!PySet_CheckExact(expanded.ptr()) && !expanded.is_none()) raise_expected("set", expanded);
    q.lines = self.attr("_extract_line_numbers")(query);

    if (truthy(route_tokens)) {
        for_each_item(route_tokens, [&](py::handle rt) {
            // Each route token is kept stripped but not lowered, for the containment test on
            // content and summary. Its non-stop "/" segments are added to the expanded keywords
            // lowered.
            py::object clean_rt = strip_punct_host(rt);
            if (!PyUnicode_Check(clean_rt.ptr())) raise_arg_type("route_tokens", "str", clean_rt);
            q.routes.push_back(utf8_of(clean_rt));
            for (py::handle seg : clean_rt.attr("split")("/")) {
                if (!truthy(seg) || contains(stop, seg)) continue;
                expanded.attr("add")(lower(seg));
            }
        });
    }

    q.original_count = PySet_GET_SIZE(original.ptr());
    if (!expanded.is_none()) {
        q.query_count = PySet_GET_SIZE(expanded.ptr());
        // A non-text keyword is not added to the table. One such keyword is remembered, and its
        // error is raised only where the matching test would run.
        for (py::handle kw : expanded) {
            if (!PyUnicode_Check(kw.ptr())) {
                q.odd_query_kw = py::reinterpret_borrow<py::object>(kw);
                continue;
            }
            q.table.add(utf8_of(kw), true, contains(original, kw));
        }
        // Each type word present in the expanded set gives two forms: the word itself and the word
        // with every trailing 's' removed. For example, "methods" gives "methods" and "method".
        for (py::handle word : type_query_words()) {
            if (!contains(expanded, word)) continue;
            std::string w = utf8_of(word);
            q.type_forms.push_back(w);
            while (!w.empty() && w.back() == 's') w.pop_back();
            q.type_forms.push_back(w);
        }
    }
    // Every original keyword is added as original. One already added as a query keyword only gains
    // the flag.
    for (py::handle kw : original) {
        if (!PyUnicode_Check(kw.ptr())) {
            q.odd_original = py::reinterpret_borrow<py::object>(kw);
            continue;
        }
        q.table.add(utf8_of(kw), false, true);
    }
    // finish() must follow the last add(), since find() is used from here on.
    q.table.finish();

    // Consecutive pairs of the query's lower-cased words, stop words left out.
    std::vector<std::string> words;
    // For example, "parse the config file" gives the pairs "parse config" and "config file" when
    // "the" is a stop word.
    for (py::handle w : steal(PyUnicode_Split(lower(query).ptr(), nullptr, -1)))
        if (!contains(stop, w)) words.push_back(utf8_of(w));
    for (size_t i = 0; i + 1 < words.size(); ++i) q.bigrams.push_back(words[i] + " " + words[i + 1]);
}

void read_lines(QuerySide& q) {
    q.has_lines = truthy(q.lines);
    if (!q.has_lines) return;
    for_each_item(q.lines, [&](py::handle ln) {
        int64_t v = 0;
        // A single number outside the native range sends every chunk to host_line_boost. The 0
        // pushed for it is then never read.
        if (!small_int(ln.ptr(), v)) q.lines_small = false;
        q.line_values.push_back(v);
    });
}

// The four named intents use fixed weights. Any other intent, such as "concept", keeps the
// caller's alpha.
double weight_for(py::handle intent, double alpha) {
    static const std::pair<const char*, double> fixed[] = {
        {"symbol", 0.35}, {"usage", 0.4}, {"broad", 0.45}, {"line", 0.3}};
    if (PyUnicode_Check(intent.ptr())) {
        for (const auto& [name, w] : fixed)
            if (PyUnicode_CompareWithASCIIString(intent.ptr(), name) == 0) return w;
    }
    return alpha;
}

// The query vector: embed(query), then tolist() when the answer has one. An ordinary error is
// logged as a warning and leaves the vector empty.
py::object query_vector(py::handle self, const py::str& query) {
    try {
        py::object vec = self.attr("embedding_client").attr("embed")(query);
        // Only a missing attribute means "no tolist"; any other error of the look-up is raised.
        PyObject* tolist = nullptr;
        if (pycompat::get_optional_attr(vec.ptr(), py::str("tolist").ptr(), &tolist) < 0) throw py::error_already_set();
        if (tolist) vec = steal(PyObject_CallNoArgs(steal(tolist).ptr()));
        return vec;
    } catch (py::error_already_set& e) {
        // Only subclasses of Exception are logged and turned into an empty vector; anything else,
        // such as KeyboardInterrupt, propagates.
        if (!e.matches(PyExc_Exception)) throw;
        py::object msg = steal(PyUnicode_FromFormat("Embedding generation failed for query '%U': %S",
                                                    query.ptr(), e.value().ptr()));
        module_global("logger").attr("warning")(msg);
        return py::list();
    }
}

constexpr uint32_t kNotKept = 0xffffffffu;

struct Candidate {
    py::object chunk;
    py::object file_path;
    uint32_t flat = kNotKept;  // its place in the cache entry, when the entry holds it
};

// The chunks of the contexts both filters keep, in stored order. A context the cache entry holds
// unchanged at its place (checked after the filters, whose host code may change the list) gives
// the entry's chunks, the same objects, already walked; any other context gives its own chunks.
std::vector<Candidate> candidates(py::handle contexts, py::handle file_filter, py::handle file_paths_filter,
                                  const CorpusEntry* entry) {
    // The path filter is the set of normalized paths. A None or empty filter keeps every context.
    py::object path_filter;
    if (!file_paths_filter.is_none() && truthy(file_paths_filter)) {
        py::set s;
        for_each_item(file_paths_filter, [&](py::handle p) { set_add(s, norm_path(p)); });
        path_filter = s;
    }
    py::object name_filter, name_filter_base;
    // Separators are unified to os.sep and the result is lowered. A context passes when its
    // lowered path contains the filter, or when its base name contains the filter's base name.
    if (!file_filter.is_none() && truthy(file_filter)) {
        py::object sep = host_attr("os", "sep");
        name_filter = lower(file_filter.attr("replace")("/", sep).attr("replace")("\\", sep));
        name_filter_base = base_name(name_filter);
    }
    std::vector<Candidate> out;
    size_t index = 0;
    for_each_item(contexts, [&](py::handle ctx) {
        // The position is counted before the filters, so it matches the context's place in the
        // list and in the entry's layout even when earlier contexts are skipped.
        size_t at = index++;
        py::object fp = rec_get(ctx, TM_KEY("file_path"), empty_text());
        if (path_filter && !contains(path_filter, norm_path(fp))) return;
        if (name_filter) {
            py::object path_lower = lower(fp);
            if (!contains(path_lower, name_filter) && !contains(base_name(path_lower), name_filter_base)) return;
        }
        // A context is taken from the entry only when it is unchanged at that place. Otherwise its
        // own chunks are read and walked later.
        if (entry && entry->holds(at, ctx.ptr())) {
            for (uint32_t c = entry->context_begin[at]; c < entry->context_begin[at + 1]; ++c)
                out.push_back({entry->chunks[c].chunk, fp, c});
            return;
        }
        for_each_item(rec_get(ctx, TM_KEY("chunks"), no_items()),
                      [&](py::handle chunk) { out.push_back({py::reinterpret_borrow<py::object>(chunk), fp}); });
    });
    return out;
}

// Marks the query keywords a chunk holds, by where they were found.
class MatchSink final : public WordSink {
public:
    explicit MatchSink(const KeywordTable& t) : table_(t), flags_(t.size(), 0) {}
    void add(std::string_view word, uint8_t source) override {
        int i = table_.find(word);
        if (i >= 0) mark(i, source);
    }
    void mark(int i, uint8_t source) {
        // Each keyword enters touched_ once, at its first mark. take() then sorts only those and
        // resets only their flags, so clearing costs as much as the marks and not the table size.
        if (!flags_[static_cast<size_t>(i)]) touched_.push_back(i);
        flags_[static_cast<size_t>(i)] |= source;
    }
    // Moves the marks out (in keyword order) and clears them.
    void take(std::vector<std::pair<int32_t, uint8_t>>& out) {
        std::sort(touched_.begin(), touched_.end());
        for (int i : touched_) {
            out.emplace_back(i, flags_[static_cast<size_t>(i)]);
            flags_[static_cast<size_t>(i)] = 0;
        }
        touched_.clear();
    }

private:
    const KeywordTable& table_;
    std::vector<uint8_t> flags_;
    std::vector<int> touched_;
};

// What the first walk keeps of a chunk for its scoring.
struct ChunkMarks {
    uint32_t begin = 0, end = 0;  // its marks in the shared list
    uint32_t name_at = 0, name_len = 0;
    bool route = false, bigram = false;
};

// The seeker's cache, when `self` is a seeker object.
CorpusCache* cache_of(py::handle self) {
    // A self that does not cast to SeekerCore gets no cache, and every search over it walks the
    // chunks itself.
    try {
        return &self.cast<SeekerCore&>().cache;
    } catch (const py::cast_error&) {
        return nullptr;
    }
}

bool any_within(const std::vector<std::string>& needles, std::string_view a, std::string_view b = {}) {
    for (const std::string& n : needles)
        if (contains_text(a, n) || contains_text(b, n)) return true;
    return false;
}

// The line boost of one chunk, by the host's own comparisons and arithmetic.
double host_line_boost(py::handle start, py::handle end, const QuerySide& q) {
    // A chunk whose start and end are both falsy gets no line boost.
    if (!truthy(start) && !truthy(end)) return 0.0;
    py::object one = py::int_(1), ten = py::int_(10);
    py::object diff = steal(PyNumber_Subtract(end.ptr(), start.ptr()));
    // span is at least 1, so the division below cannot be by zero.
    py::object span = greater(one, diff) ? one : diff;
    py::object boost = py::float_(0.0);
    for_each_item(q.lines, [&](py::handle ln) {
        bool inside = !greater(start, ln) && !greater(ln, end);
        if (inside) {
            py::object ratio = steal(PyNumber_TrueDivide(py::float_(20.0).ptr(), span.ptr()));
            py::object tight = greater(py::float_(1.0), ratio) ? ratio : py::object(py::float_(1.0));
            py::object b = steal(PyNumber_Add(py::float_(0.5).ptr(),
                                              steal(PyNumber_Multiply(py::float_(0.4).ptr(), tight.ptr())).ptr()));
            if (greater(b, boost)) boost = b;
        } else {
            py::object d1 = steal(PyNumber_Absolute(steal(PyNumber_Subtract(ln.ptr(), start.ptr())).ptr()));
            py::object d2 = steal(PyNumber_Absolute(steal(PyNumber_Subtract(ln.ptr(), end.ptr())).ptr()));
            // A number outside the chunk but within 10 of either end raises the boost to at least
            // 0.3.
            if ((!greater(d1, ten) || !greater(d2, ten)) && greater(py::float_(0.3), boost)) boost = py::float_(0.3);
        }
    });
    double d = PyFloat_AsDouble(boost.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

double line_boost(py::handle chunk, const QuerySide& q) {
    if (!q.has_lines) return 0.0;
    py::object start = rec_get(chunk, TM_KEY("start_line"), py::int_(0));
    py::object end = rec_get(chunk, TM_KEY("end_line"), py::int_(0));
    int64_t s = 0, e = 0;
    // Any number outside the native range goes to the host's arithmetic, which gives the same
    // result for ints of any size.
    if (!q.lines_small || !small_int(start.ptr(), s) || !small_int(end.ptr(), e)) return host_line_boost(start, end, q);
    if (s == 0 && e == 0) return 0.0;
    int64_t span = std::max<int64_t>(e - s, 1);
    double boost = 0.0;
    for (int64_t ln : q.line_values) {
        if (s <= ln && ln <= e) {
            double ratio = 20.0 / static_cast<double>(span);
            double tight = ratio < 1.0 ? ratio : 1.0;
            double b = 0.5 + 0.4 * tight;
            if (b > boost) boost = b;
        } else if (std::llabs(ln - s) <= 10 || std::llabs(ln - e) <= 10) {
            if (0.3 > boost) boost = 0.3;
        }
    }
    return boost;
}

// The chunk's entries without the keys a hit leaves out. With `own_values` (a chunk of the
// store's shared list) the values are copies the caller owns; otherwise the chunk's own values.
py::dict hit_chunk(py::handle chunk, bool own_values) {
    // Exact str keys are compared natively. Any other key is compared by equality with the text,
    // which may run the key's own __eq__.
    static const char* const dropped[] = {"hash_id", "embedding_id", "vector", "token_count", "language"};
    auto keep = [](PyObject* key) {
        for (const char* d : dropped) {
            if (PyUnicode_CheckExact(key)) {
                if (PyUnicode_CompareWithASCIIString(key, d) == 0) return false;
            } else if (equal(key, py::str(d))) {
                return false;
            }
        }
        return true;
    };
    py::dict out;
    if (PyDict_CheckExact(chunk.ptr())) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(chunk.ptr(), &pos, &k, &v)) {
            // Owned before the key test: a key's own __eq__ may change the chunk.
            py::object key = py::reinterpret_borrow<py::object>(k);
            py::object value = py::reinterpret_borrow<py::object>(v);
            if (!keep(key.ptr())) continue;
            if (own_values) value = owned_copy(value);
            if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
        return out;
    }
    // A chunk that is not an exact dict is read through its items() pairs.
    for (py::handle item : chunk.attr("items")()) {
        py::object k = item[py::int_(0)], v = item[py::int_(1)];
        if (keep(k.ptr())) out[k] = own_values ? owned_copy(v) : v;
    }
    return out;
}

// The native rounding is used when round3 accepts the value; otherwise the host's round() gives
// the answer.
double rounded3(double x) {
    double r;
    if (round3(x, r)) return r;
    py::object v = round_to(py::float_(x), 3);
    return PyFloat_AsDouble(v.ptr());
}

}  // namespace

py::list hybrid_search_chunks(py::handle self, py::handle agent_id, py::handle query_arg, py::handle top_k_arg,
                              py::handle alpha_arg, py::handle file_filter, py::handle route_tokens,
                              py::handle is_broad, py::handle file_paths_filter) {
    // Arguments are checked in this order, and the first bad one raises before any host
    // collaborator is called.
    py::int_ top_k = arg_int(top_k_arg, "top_k");
    double alpha = arg_real(alpha_arg);
    arg_str(agent_id, "agent_id");
    py::str query = arg_str(query_arg, "query");
    arg_str(file_filter, "file_filter", true);
    arg_list(route_tokens, "route_tokens", true);
    arg_list(file_paths_filter, "file_paths_filter", true);

    QuerySide q;
    // The intent, then the query vector, then the keywords: the host calls run in this order.
    py::object intent = self.attr("_detect_query_intent")(query);
    QueryVector qvec(query_vector(self, query));
    build_keywords(self, query, route_tokens, q);
    read_lines(q);
    q.alpha = weight_for(intent, alpha);

    // The object's and the class's splitting helpers and the text bag, as they are now.
    const Originals& orig = originals();
    py::object own_dec = self.attr("_decompose_compound");
    py::object cls_dec = py::reinterpret_borrow<py::object>(orig.cls).attr("_decompose_compound");
    py::object bag_fn = self.attr("_get_chunk_text_bag");
    // Each helper counts as native only when it is the very object recorded at module load.
    bool own_native = own_dec.ptr() == orig.decompose;
    bool cls_native = cls_dec.ptr() == orig.decompose;
    bool bag_native = bag_fn.ptr() == orig.text_bag;
    // The flag that a chunk's name parts carry: kNamePartOwn whenever either decomposer is
    // replaced. The second walk's bag test then looks for the flag the parts were recorded with.
    uint8_t own_part = (own_native && cls_native) ? kNamePart : kNamePartOwn;

    // The store's shared list is read only where no host code of another is handed its chunks.
    bool shared = own_native && cls_native && bag_native;
    py::object contexts = read_file_contexts(self.attr("store"), agent_id, shared);
    py::object vectors = self.attr("embedvault").attr("_load_vectors")(agent_id);
    // A falsy answer from the vault counts as an empty vector table.
    if (!truthy(vectors)) vectors = py::dict();

    // The store's shared list, walked with the built-in helpers, is analysed once and kept.
    std::shared_ptr<const CorpusEntry> held;
    const CorpusEntry* entry = nullptr;
    std::vector<int32_t> word_to_kw;  // the cache's word numbers -> query keyword numbers
    if (shared) {
        if (CorpusCache* cache = cache_of(self)) {
            held = cache->get(contexts);
            const CorpusEntry& e = *held;
            if (e.usable) {
                entry = &e;
                // Cached word numbers that are not query keywords map to -1, so replaying an
                // entry's marks drops them.
                word_to_kw.assign(e.word_ids.size(), -1);
                for (size_t i = 0; i < q.table.size(); ++i) {
                    int64_t id = e.word_ids.find(q.table.words()[i].text);
                    if (id >= 0) word_to_kw[static_cast<size_t>(id)] = static_cast<int32_t>(i);
                }
            }
        }
    }

    std::vector<Candidate> cands = candidates(contexts, file_filter, file_paths_filter, entry);
    // total_docs is at least 1, even when no candidates remain.
    size_t total_docs = std::max<size_t>(cands.size(), 1);

    // First walk: every chunk's words, document frequencies of the original keywords.
    const auto& words = q.table.words();
    std::vector<uint32_t> doc_freq(words.size(), 0);
    std::vector<std::pair<int32_t, uint8_t>> marks;
    std::vector<ChunkMarks> per(cands.size());
    std::string names;
    MatchSink sink(q.table);
    ChunkTexts texts;
    for (size_t c = 0; c < cands.size(); ++c) {
        py::handle chunk = cands[c].chunk;
        std::string_view name, summary, content;
        // A chunk taken from the entry replays its cached marks and texts. Any other chunk is
        // walked now.
        if (cands[c].flat != kNotKept) {
            const CorpusEntry::Chunk& ec = entry->chunks[cands[c].flat];
            for (uint32_t m = ec.begin; m < ec.end; ++m) {
                int32_t kw = word_to_kw[entry->marks[m].first];
                if (kw >= 0) sink.mark(kw, entry->marks[m].second);
            }
            name = entry->view(ec.name);
            summary = entry->view(ec.summary);
            content = entry->view(ec.content);
        } else {
            // With the native text bag, a chunk must pass arg_dict's check.
            if (bag_native) arg_dict(chunk, "chunk");
            // The class's decomposer is passed only when it has been replaced; nullptr selects the
            // native splitting.
            walk_chunk(chunk, cls_native ? nullptr : cls_dec.ptr(), own_native, texts, sink);
            name = texts.name;
            summary = texts.summary;
            content = texts.content;
        }
        ChunkMarks& pm = per[c];
        pm.begin = static_cast<uint32_t>(marks.size());
        sink.take(marks);
        pm.end = static_cast<uint32_t>(marks.size());
        pm.name_at = static_cast<uint32_t>(names.size());
        pm.name_len = static_cast<uint32_t>(name.size());
        // Each name is appended to one buffer and found again by offset, because `texts` is reused
        // for the next chunk.
        names += name;
        pm.route = any_within(q.routes, content, summary);
        pm.bigram = any_within(q.bigrams, summary);
        // With the native bag, an original keyword counts for a chunk when it is marked from any
        // bag source. Otherwise the host's bag is tested for each original keyword.
        if (bag_native) {
            for (uint32_t m = pm.begin; m < pm.end; ++m) {
                auto [i, f] = marks[m];
                uint8_t in_bag = kKeyword | kSummary | kContent | kName | kNamePart;
                if (words[static_cast<size_t>(i)].original && (f & in_bag)) ++doc_freq[static_cast<size_t>(i)];
            }
        } else {
            py::object bag = bag_fn(chunk);
            for (size_t i = 0; i < words.size(); ++i)
                if (words[i].original && contains(bag, text_of(words[i].text))) ++doc_freq[i];
        }
    }

    // idf of each original keyword, and their sum in keyword order.
    std::vector<double> idf(words.size(), 0.0);
    double idf_total = 0.0;
    for (size_t i = 0; i < words.size(); ++i) {
        if (!words[i].original) continue;
        // For example, with 9 candidates and a keyword found in 2 of them, idf = ln(10/3) + 1 ≈
        // 2.20.
        double ratio = static_cast<double>(total_docs + 1) / static_cast<double>(doc_freq[i] + 1);
        idf[i] = std::log(ratio) + 1.0;
        idf_total += idf[i];
    }
    // The total is zero only when there are no original text keywords. Setting it to 1 keeps the
    // division below defined.
    if (idf_total == 0.0) idf_total = 1.0;

    // Second walk: the score of every chunk.
    struct Kept {
        size_t cand;
        double score;
    };
    std::vector<Kept> kept;
    std::vector<std::pair<int32_t, uint8_t>> local;
    for (size_t c = 0; c < cands.size(); ++c) {
        py::handle chunk = cands[c].chunk;
        const ChunkMarks& pm = per[c];

        double vec_score = 0.0;
        if (!qvec.empty()) {
            py::object key = rec_get(chunk, TM_KEY("hash_id"), py::none());
            if (!truthy(key)) key = rec_get(chunk, TM_KEY("embedding_id"), py::none());
            if (truthy(key)) {
                py::object chunk_vec = rec_get(vectors, key.ptr(), py::none());
                if (truthy(chunk_vec)) vec_score = qvec.score(chunk_vec);
            }
        }

        std::string_view name(names.data() + pm.name_at, pm.name_len);
        // The first walk's marks are replayed into the sink, and the marks this walk adds join
        // them before take().
        for (uint32_t m = pm.begin; m < pm.end; ++m) sink.mark(marks[m].first, marks[m].second);
        // A replaced own decomposer also splits the chunk's keywords entries and its name. When
        // only the class's one is replaced, the name is split natively, with kNamePartOwn.
        if (!own_native) {
            for_each_item(rec_get(chunk, TM_KEY("keywords"), no_items()),
                          [&](py::handle entry) { add_parts(own_dec(entry), kKeywordPart, sink); });
            add_parts(own_dec(text_of(name)), kNamePartOwn, sink);
        } else if (!cls_native) {
            decompose_into(name, [&](std::string_view part) { sink.add(part, kNamePartOwn); });
        }
        // A name equal to a whole keyword is marked kName.
        int name_id = q.table.find(name);
        if (name_id >= 0) sink.mark(name_id, kName);
        local.clear();
        sink.take(local);

        std::string_view chunk_type;
        if (cands[c].flat != kNotKept) {
            chunk_type = entry->view(entry->chunks[cands[c].flat].type);
        } else {
            // The lowered type goes into reusable scratch space; it is read only before the next
            // chunk.
            lower_into(rec_get(chunk, TM_KEY("type"), empty_text()), texts.scratch);
            chunk_type = texts.scratch;
        }

        double base_kw = 0.0;
        // With no query keywords, base_kw stays 0 and only the vector and line scores count.
        if (q.query_count > 0) {
            const uint8_t bag = kKeyword | kKeywordPart | kSummary | kContent | kName | own_part;
            bool overlap = false, name_eq = false, name_part = false;
            double idf_sum = 0.0;
            size_t expanded_only = 0, summary_hits = 0, content_hits = 0;
            for (auto [i, f] : local) {
                const Keyword& k = words[static_cast<size_t>(i)];
                if (k.in_query && (f & bag)) {
                    overlap = true;
                    if (k.original) idf_sum += idf[static_cast<size_t>(i)];
                    else ++expanded_only;
                }
                if (k.original && (f & kSummary)) ++summary_hits;
                if (k.original && (f & kContent)) ++content_hits;
                if (k.in_query && i == name_id) name_eq = true;
                if (k.in_query && (f & own_part)) name_part = true;
            }
            double kw_score = 0.0;
            if (overlap) {
                // The error is raised only when an overlap exists, which is where the host's idf
                // would be computed.
                if (q.odd_original) raise_arg_type("term", "str", q.odd_original);
                // Each expansion-only keyword adds 0.03. For example, an idf share of 0.5 with two
                // expanded keywords gives 0.35 + 0.06 = 0.41, capped at 1.
                double credit = (static_cast<double>(expanded_only) * 0.3) * 0.1;
                double s = (idf_sum / idf_total) * 0.7 + credit;
                kw_score = s < 1.0 ? s : 1.0;
            }
            double name_boost = 0.0;
            // The name boost is 0.8 for an exact name, 0.5 for a name part, and otherwise 0.4 when
            // some query keyword is a substring of the name.
            if (name_eq) {
                name_boost = 0.8;
            } else if (name_part) {
                name_boost = 0.5;
            } else {
                if (q.odd_query_kw) {
                    PyErr_Format(PyExc_TypeError, "'in <string>' requires string as left operand, not %.200s",
                                 Py_TYPE(q.odd_query_kw.ptr())->tp_name);
                    throw py::error_already_set();
                }
                // Before the substring search, a keyword's bytes must all occur in the name.
                ByteSet nb = ByteSet::of(name);
                for (const Keyword& k : words)
                    if (k.in_query && k.bytes.within(nb) && contains_text(name, k.text)) { name_boost = 0.4; break; }
            }
            double n_orig = static_cast<double>(q.original_count);
            // summary_hits counts only original keywords, so n_orig is non-zero whenever this
            // division runs.
            double summary_boost = summary_hits ? (static_cast<double>(summary_hits) / n_orig) * 0.4 : 0.0;
            double content_boost = 0.0;
            if (content_hits) {
                double b = (static_cast<double>(content_hits) / n_orig) * 0.35;
                content_boost = 0.35 < b ? 0.35 : b;
            }
            double route_boost = pm.route ? 0.6 : 0.0;
            double type_boost = 0.0;
            // The type boost needs the chunk's lowered type to equal one of the type forms
            // exactly.
            if (!q.type_forms.empty() && !chunk_type.empty() &&
                std::find(q.type_forms.begin(), q.type_forms.end(), chunk_type) != q.type_forms.end())
                type_boost = 0.2;
            double rel_boost = 0.0;
            // Only the part before the first dot counts. It earns 0.3 when it is itself a query
            // keyword, or when it contains one of four or more characters: "configloader" contains
            // "config".
            size_t dot = name.find('.');
            if (dot != std::string_view::npos) {
                std::string_view parent = name.substr(0, dot);
                int pid = q.table.find(parent);
                if (pid >= 0 && words[static_cast<size_t>(pid)].in_query) {
                    rel_boost = 0.3;
                } else {
                    for (const Keyword& k : words)
                        if (k.in_query && k.chars >= 4 && contains_text(parent, k.text)) { rel_boost = 0.3; break; }
                }
            }
            double bigram_boost = pm.bigram ? 0.25 : 0.0;
            double sum = kw_score + name_boost + summary_boost + content_boost + route_boost + type_boost +
                         rel_boost + bigram_boost;
            // All boosts are summed and the sum is capped at 1.
            base_kw = sum < 1.0 ? sum : 1.0;
        }

        double line = line_boost(chunk, q);
        // For example, vec 0.8, alpha 0.35, base 0.6 and no line boost give 0.28 + 0.39 = 0.67.
        double final_score = vec_score * q.alpha + base_kw * (1.0 - q.alpha) + line;
        // The threshold test uses the unrounded score; the rounded one is what is kept.
        if (final_score > 0.01) kept.push_back({c, rounded3(final_score)});
    }

    // The stable sort keeps equal scores in candidate order.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.score > b.score; });
    Py_ssize_t n = static_cast<Py_ssize_t>(kept.size());
    // top_k behaves like a slice bound. With 10 kept, -2 gives 8, a huge value gives 10, and a
    // large negative value gives 0.
    Py_ssize_t k = PyNumber_AsSsize_t(top_k.ptr(), nullptr);  // clamped, as a slice bound is
    if (k < 0) k = std::max<Py_ssize_t>(k + n, 0);
    k = std::min(k, n);

    py::list out(k);
    for (Py_ssize_t i = 0; i < k; ++i) {
        const Candidate& cand = cands[kept[static_cast<size_t>(i)].cand];
        py::dict hit;
        hit["file_path"] = cand.file_path;
        // For the store's shared list the values are copied, so a caller changing a hit cannot
        // change the stored chunk.
        hit["chunk"] = hit_chunk(cand.chunk, shared);
        hit["score"] = py::float_(kept[static_cast<size_t>(i)].score);
        // SET_ITEM takes over the released reference into the slot the list was created with.
        PyList_SET_ITEM(out.ptr(), i, hit.release().ptr());
    }
    (void)is_broad;
    return out;
}

}  // namespace tollmark::seek
