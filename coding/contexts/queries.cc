/*
 * Answers three read-only queries over one agent's cached file contexts: the imports a regex finds
 * in a file's chunks, the contexts whose chunk text names a module next to "import ", and the
 * chunks that define, tag or use a symbol. The symbol query first gathers, from
 * self._global_index, the paths of every key that holds the lowered query or lies within it.
 * ReferenceWalk then grades each chunk as a definition, keyword or usage, and uses those paths to
 * decide whether a chunk's content is searched. For an ASCII query over contexts loaded from a
 * file, walk_with_table runs over a cached SymbolScan table first and walks the Python objects
 * only where the table ends. init_import_pattern must run before get_file_imports, which
 * dereferences the pattern without a check.
 */
#include "coding/contexts/queries.h"

#include <cstring>

#include "coding/contexts/filecontexts.h"
#include "coding/contexts/indexwalk.h"
#include "common/pycompat.h"
#include "coding/contexts/persist.h"
#include "common/records.h"
#include "coding/contexts/symbolscan.h"
#include "coding/contexts/textmatch.h"
#include "common/treecopy.h"
#include "common/args.h"

namespace tollmark::ctx {

namespace {

// A reference's "context" keeps at most this many characters of the chunk content, followed by
// "...".
constexpr Py_ssize_t kPreviewLength = 200;

// Null until init_import_pattern sets it; it is then kept for the life of the process.
py::object* import_pattern = nullptr;

// The borrow adds a reference, so the returned str owns its handle to the key object.
py::str file_contexts_name() { return py::reinterpret_borrow<py::str>(TM_KEY("file_contexts")); }

py::object strip(py::handle text) { return text.attr("strip")(); }

// text[:200] + "...": ASCII text is cut straight into one new str.
py::object cut_preview(py::handle text, py::handle ellipsis) {
    PyObject* t = text.ptr();
    // Str subclasses and non-ASCII text take the generic slice-and-concatenate path, which keeps
    // the host's own semantics for them.
    if (!PyUnicode_CheckExact(t) || !PyUnicode_IS_ASCII(t))
        return add(steal(PySequence_GetSlice(t, 0, kPreviewLength)), ellipsis);
    // Only reached when the text is longer than 200 characters, so copying 200 bytes stays in
    // bounds; maxchar 127 makes a compact ASCII str of 203 characters.
    PyObject* out = PyUnicode_New(kPreviewLength + 3, 127);
    if (!out) throw py::error_already_set();
    Py_UCS1* dst = PyUnicode_1BYTE_DATA(out);
    std::memcpy(dst, PyUnicode_1BYTE_DATA(t), kPreviewLength);
    std::memcpy(dst + kPreviewLength, "...", 3);
    return steal(out);
}

}  // namespace

void init_import_pattern() {
    // Repeated calls are no-ops, so the pattern is compiled once.
    if (import_pattern) return;
    py::module_ re = py::module_::import("re");
    // Group 1 captures the module of "from X import" and group 2 the module of "import X"; an
    // optional "line:N" prefix is allowed before either form.
    import_pattern = new py::object(re.attr("compile")(
        py::str(R"((?:line:\d+\s+)?(?:from\s+([\w.]+)\s+import|import\s+([\w.]+)))"), re.attr("MULTILINE")));
}

py::list get_file_imports(py::handle self, py::handle agent_id, py::handle file_path) {
    auto [path, contexts, pos] = lookup_shared_context(self, agent_id, file_path);
    py::list imports;
    // A negative position is read as "no context for this path", and an empty list is returned.
    if (pos < 0) return imports;
    py::object record = steal(PySequence_GetItem(contexts.ptr(), pos));
    // Modules are deduplicated across all chunks, so each entry's line comes from the first chunk
    // that mentions the module.
    py::set seen;
    py::str empty("");
    py::int_ zero(0);
    for_each_item(rec_get(record, TM_KEY("chunks"), py::list()), [&](py::handle chunk) {
        py::object content = rec_get(chunk, TM_KEY("content"), empty);
        for_each_item(import_pattern->attr("finditer")(content), [&](py::handle match) {
            py::object from_name = match.attr("group")(1);
            // Group 1 is None when the direct-import branch matched. For example, "from a.b import
            // c" gives "a.b" as a from_import, and "import os" gives "os" as a direct_import.
            py::object module = truthy(from_name) ? from_name : py::object(match.attr("group")(2));
            if (contains(seen, module)) return;
            seen.add(module);
            py::dict info;
            info["raw"] = strip(match.attr("group")(0));
            info["module"] = module;
            info["type"] = truthy(from_name) ? "from_import" : "direct_import";
            // This is the start line of the chunk, not the line of the match inside the chunk.
            info["line"] = owned_copy(rec_get(chunk, TM_KEY("start_line"), zero));
            imports.append(info);
        });
    });
    return imports;
}

py::list find_importers(py::handle self, py::handle agent_id, py::handle module_name) {
    arg_str(agent_id, "agent_id");
    arg_str(module_name, "module_name");
    // Matching ignores case and accepts the full dotted name or its last part; "pkg.Utils" is
    // tested as both "pkg.utils" and "utils".
    py::object module_lower = lower(module_name);
    py::object parts = module_name.attr("split")(".");
    // split always yields at least one element, so index -1 exists.
    py::object basename_lower = lower(steal(PySequence_GetItem(parts.ptr(), -1)));
    py::str import_word("import ");
    py::object contexts = shared_agent_data(self, agent_id, file_contexts_name()).value;
    py::list importers;
    py::str empty("");
    py::int_ zero(0);
    for_each_item(contexts, [&](py::handle record) {
        py::object hit;
        for_each_item(rec_get(record, TM_KEY("chunks"), py::list()), [&](py::handle chunk) {
            // Only the first matching chunk of each record is kept; the chunks after it are still
            // visited but ignored.
            if (hit) return;
            py::object content = lower(rec_get(chunk, TM_KEY("content"), empty));
            // These are substring tests over the whole chunk: "utils" also matches "myutils", and
            // the name and "import " may sit on different lines.
            if ((contains(content, module_lower) || contains(content, basename_lower)) &&
                contains(content, import_word))
                hit = py::reinterpret_borrow<py::object>(chunk);
        });
        if (!hit) return;
        py::dict entry;
        entry["file_path"] = owned_copy(rec_get(record, TM_KEY("file_path"), empty));
        // The statement is the whole stripped content of the matching chunk, not just its import
        // line.
        entry["import_statement"] = strip(rec_get(hit, TM_KEY("content"), empty));
        entry["line"] = owned_copy(rec_get(hit, TM_KEY("start_line"), zero));
        importers.append(entry);
    });
    return importers;
}

namespace {

// The symbol query's walk over file contexts: matches chunks and collects the references.
class ReferenceWalk {
public:
    // Both arguments are held by reference, so they must outlive the walk.
    ReferenceWalk(const LoweredQuery& wanted, const py::set& matching_files)
        : wanted_(wanted), matching_files_(matching_files) {}

    // The path passed in must already be normalized, because matching_files holds the index's
    // paths.
    bool file_matches(py::handle normalized) const { return tollmark::contains(matching_files_, normalized); }

    // One record, by the host's rules, from its chunk `first_chunk` on.
    void record(py::handle record, size_t first_chunk = 0) {
        // The stored path is copied into references unchanged; only its normalized form is tested
        // against matching_files.
        py::object stored = rec_get(record, TM_KEY("file_path"), empty_);
        bool matches = file_matches(norm_path(stored));
        size_t pos = 0;
        for_each_item(rec_get(record, TM_KEY("chunks"), py::list()), [&](py::handle chunk) {
            // pos counts every chunk, so chunks before first_chunk are visited but skipped.
            if (pos++ >= first_chunk) this->chunk(stored, matches, chunk);
        });
    }

    // One chunk, by the host's rules.
    void chunk(py::handle stored, bool file_matches, py::handle chunk) {
        // Every text is lower-cased first (its errors surface whatever matches), then tested.
        name_.fold(rec_get(chunk, TM_KEY("name"), empty_), wanted_);
        bool keyword_hit = false;
        for_each_item(rec_get(chunk, TM_KEY("keywords"), py::list()), [&](py::handle element) {
            keyword_.fold(element, wanted_);
            // A keyword hit needs exact equality after folding. Every keyword is still folded
            // after a hit, so a fold error surfaces either way.
            keyword_hit = keyword_hit || keyword_.equals(wanted_);
        });
        py::object text = rec_get(chunk, TM_KEY("content"), empty_);
        // Content whose fold could raise is folded now, so the error surfaces whatever the
        // outcome; other content is folded only if the content test below is reached.
        bool content_folded = !folds_without_error(text);
        if (content_folded) content_.fold(text, wanted_);

        PyObject* reason = nullptr;
        // The tests run in priority order: an equal name, then an equal keyword, then a name
        // containing the query, then content containing it for indexed files only. For the query
        // "load": the name "load" is a definition, "load_chunks" is a usage, and "main" counts
        // only through its content.
        if (name_.equals(wanted_)) {
            reason = TM_KEY("definition");
        } else if (keyword_hit) {
            reason = TM_KEY("keyword");
        } else if (name_.contains(wanted_)) {
            reason = TM_KEY("usage");
        } else if (file_matches) {
            // Folding is skipped here when the content was already folded above.
            if (!content_folded) content_.fold(text, wanted_);
            if (content_.contains(wanted_)) reason = TM_KEY("usage");
        }
        if (reason) add(stored, chunk, reason);
    }

    // One chunk of a symbol table whose texts are folded ASCII (an ASCII query): the same tests on
    // the table's bytes.
    void chunk(const SymbolScan& scan, const SymbolScan::Chunk& c, py::handle stored, bool file_matches) {
        // Comparing raw bytes is valid only because both the query and the table's texts are
        // folded ASCII.
        std::string_view q = wanted_.bytes;
        std::string_view name = scan.text(c.name);
        PyObject* reason = nullptr;
        if (name == q) {
            reason = TM_KEY("definition");
        } else {
            // The loop stops at the first equal keyword.
            for (size_t k = c.keywords_begin; k < c.keywords_end && !reason; ++k) {
                if (scan.text(scan.keywords[k]) == q) reason = TM_KEY("keyword");
            }
            // The short-circuit means a chunk's content is searched only when its file matches.
            if (!reason && (name.find(q) != std::string_view::npos ||
                            (file_matches && scan.text(c.content).find(q) != std::string_view::npos)))
                reason = TM_KEY("usage");
        }
        // c.chunk is the original chunk object, so the reference reads its fields the same way the
        // generic path does.
        if (reason) add(stored, c.chunk, reason);
    }

    py::dict answer(py::handle symbol) {
        py::dict answer;
        answer["symbol"] = symbol;
        // Each chunk adds at most one reference, so this counts matching chunks.
        answer["total_references"] = py::int_(PyList_GET_SIZE(references_.ptr()));
        // The set holds stored paths as they are, so two spellings of one file are counted
        // separately.
        answer["files_matched"] = py::int_(length(files_seen_));
        answer["references"] = references_;
        return answer;
    }

private:
    void add(py::handle stored, py::handle chunk, PyObject* reason) {
        py::object text = rec_get(chunk, TM_KEY("content"), empty_);
        py::object preview = text;
        // Text of exactly 200 characters is kept whole; a 250-character text becomes 200
        // characters plus "...", 203 in all.
        if (length(text) > kPreviewLength) preview = cut_preview(text, ellipsis_);
        // Presized for the seven keys set below.
        py::dict ref = steal(pycompat::new_presized_dict(7));
        rec_set(ref, TM_KEY("file_path"), owned_copy(stored));
        rec_set(ref, TM_KEY("chunk_name"), owned_copy(rec_get(chunk, TM_KEY("name"), unknown_)));
        rec_set(ref, TM_KEY("chunk_type"), owned_copy(rec_get(chunk, TM_KEY("type"), unknown_)));
        rec_set(ref, TM_KEY("start_line"), owned_copy(rec_get(chunk, TM_KEY("start_line"), zero_)));
        rec_set(ref, TM_KEY("end_line"), owned_copy(rec_get(chunk, TM_KEY("end_line"), zero_)));
        rec_set(ref, TM_KEY("context"), preview);
        rec_set(ref, TM_KEY("match_reason"), reason);
        // Raw API failures are turned into C++ exceptions so that errors propagate.
        if (PyList_Append(references_.ptr(), ref.ptr()) < 0) throw py::error_already_set();
        if (PySet_Add(files_seen_.ptr(), stored.ptr()) < 0) throw py::error_already_set();
    }

    const LoweredQuery& wanted_;
    const py::set& matching_files_;
    py::list references_;
    py::set files_seen_;
    // These constants are built once per walk instead of once per chunk.
    py::str empty_{""}, unknown_{"unknown"}, ellipsis_{"..."};
    py::int_ zero_{0};
    // The fold buffers are reused for every chunk.
    FoldedText name_, keyword_, content_;
};

// The cached list through its symbol table, then the walk from where the table ends.
void walk_with_table(ReferenceWalk& walk, const SymbolScan& scan, py::handle contexts) {
    // The table covers a prefix of the contexts list, ending at stop_record and stop_chunk.
    for (size_t r = 0; r < scan.records.size(); ++r) {
        const SymbolScan::Record& rec = scan.records[r];
        bool matches = walk.file_matches(rec.normalized);
        for (size_t i = rec.chunks_begin; i < rec.chunks_end; ++i) {
            const SymbolScan::Chunk& c = scan.chunks[i];
            // Non-ASCII chunks fall back to the object-based tests.
            if (c.ascii) walk.chunk(scan, c, rec.stored, matches);
            else walk.chunk(rec.stored, matches, c.chunk);
        }
    }
    PyObject* list = contexts.ptr();
    size_t r = scan.stop_record;
    // Nothing is left to walk when the table reached the end of the list.
    if (r >= static_cast<size_t>(PyList_GET_SIZE(list))) return;
    if (scan.records.size() > r) {
        // The table stopped inside this record: its own chunks go on from there.
        const SymbolScan::Record& rec = scan.records[r];
        bool matches = walk.file_matches(rec.normalized);
        // r was checked against the list size above, so this borrowed item is in range.
        py::handle record = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(r));
        py::object chunks = rec_get(record, TM_KEY("chunks"), py::list());
        // The size is read again on each pass through the loop.
        for (Py_ssize_t c = static_cast<Py_ssize_t>(scan.stop_chunk); c < PyList_GET_SIZE(chunks.ptr()); ++c) {
            py::object chunk = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(chunks.ptr(), c));
            walk.chunk(rec.stored, matches, chunk);
        }
        // Move past the partly covered record, so the loop below starts at the next one.
        ++r;
    }
    // Each remaining record is walked in full through the generic path.
    for (; r < static_cast<size_t>(PyList_GET_SIZE(list)); ++r)
        walk.record(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(r))));
}

}  // namespace

py::dict find_symbol_references(py::handle self, py::handle agent_id, py::handle symbol) {
    arg_str(agent_id, "agent_id");
    arg_str(symbol, "symbol");
    // wanted carries the lowered query, its ASCII flag and its bytes, as the walk's tests use
    // them.
    LoweredQuery wanted(symbol);

    // Every key that holds the query or lies within it gives its paths, from the index as it stands
    // when the walk begins (indexwalk.h): a finalizer that stores a file meanwhile neither changes
    // what is walked nor makes the walk fail.
    py::set matching_files;
    py::object index = py::getattr(self, "_global_index");
    FoldedText key;
    // in_place handles ASCII keys for an ASCII query and returns false to leave an entry to
    // general. A key gives paths if it holds the query or lies within it: for "load_chunks", both
    // "load" and "load_chunks_all" match.
    auto in_place = [&](PyObject* symbol, PyObject* paths) {
        if (!wanted.ascii || !PyUnicode_CheckExact(symbol) || !PyUnicode_IS_ASCII(symbol)) return false;
        key.fold(symbol, wanted);
        if (!key.contains(wanted) && !key.within(wanted)) return true;
        // Path lists that plain_paths rejects are left to general's set.update.
        if (!plain_paths(paths)) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(paths); ++i) {
            if (PySet_Add(matching_files.ptr(), PyList_GET_ITEM(paths, i)) < 0) throw py::error_already_set();
        }
        return true;
    };
    PyObject* update = TM_KEY("update");
    auto general = [&](py::object symbol, py::object paths) {
        key.fold(symbol, wanted);
        if (key.contains(wanted) || key.within(wanted))
            steal(PyObject_CallMethodOneArg(matching_files.ptr(), update, paths.ptr()));
    };
    walk_index(index, in_place, general);

    SharedAgentData data = shared_agent_data(self, agent_id, file_contexts_name());
    ReferenceWalk walk(wanted, matching_files);
    // The table is used only for file-backed data, an ASCII query and an exact list, because
    // walk_with_table indexes the list through PyList macros.
    if (data.file && wanted.ascii && PyList_CheckExact(data.value.ptr())) {
        // The shared_ptr keeps the table alive for the whole walk.
        std::shared_ptr<const SymbolScan> scan = symbol_scan(*data.file);
        walk_with_table(walk, *scan, data.value);
    } else {
        // In every other case, each record is walked through the generic path.
        for_each_item(data.value, [&](py::handle record) { walk.record(record); });
    }
    return walk.answer(symbol);
}

}  // namespace tollmark::ctx
