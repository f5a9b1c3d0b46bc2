/*
 * Implements the retriever's module state and its query-analysis operations. A ModuleGlobals bound
 * once to the module supplies stop words and the logger at call time. Regular expressions are
 * compiled through the host's re module on first use and kept for the process. Each public helper
 * validates its argument before working on it. Lowering takes a native path only for exact ASCII
 * texts and uses the host's lower() otherwise, so results agree with the host. Digit texts of any
 * length become integers by converting them in pieces.
 */
#include "coding/retriever/queryside.h"

#include "common/args.h"
#include "common/hostmods.h"
#include "common/moduleglobals.h"
#include "common/records.h"

namespace tollmark::seek {

namespace {

// Bound by set_module at module load; module_global reads through it on each call.
ModuleGlobals globals;

py::object compiled(const char* pattern, bool ignore_case) {
    py::module_ re = host_module("re");
    if (ignore_case) return re.attr("compile")(pattern, re.attr("IGNORECASE"));
    return re.attr("compile")(pattern);
}

// Patterns compiled once, for the life of the process.
struct Patterns {
    // host_module("re") expects re to have been imported at module load, which happens before any
    // operation can run.
    py::object line_ref = compiled(R"(\blines?\s*:?\s*(\d+))", true);
    py::object long_number = compiled(R"(\b(\d{3,})\b)", false);
    py::object intent_line = compiled(R"(\bline\s*\d+)", false);
    py::object intent_broad = compiled(R"(\b(all|every|list|show me|overview)\b)", false);
    py::object intent_usage = compiled(R"(\b(how is|where is|which.*use|interact|call)\b)", false);
};

const Patterns& patterns() {
    // The patterns are created on the first call and never deleted, so no compiled pattern's
    // reference is dropped during static destruction.
    static Patterns* p = new Patterns();
    return *p;
}

// int(digits) for any number of digits: the host refuses to convert very long digit texts at
// once, so longer ones are put together in pieces (a huge line number must not fail a search).
py::object digits_value(py::handle digits) {
    // For example, 9000 digits are read in pieces of 4000, 4000 and 1000. Each step computes value
    // = value * 10^len + piece, so the result equals int(digits).
    constexpr Py_ssize_t kPiece = 4000;
    Py_ssize_t n = PyUnicode_GET_LENGTH(digits.ptr());
    if (n <= kPiece) return steal(PyLong_FromUnicodeObject(digits.ptr(), 10));
    py::object value = py::int_(0);
    py::object ten = py::int_(10);
    for (Py_ssize_t at = 0; at < n; at += kPiece) {
        Py_ssize_t len = std::min(kPiece, n - at);
        py::object piece = steal(PyUnicode_Substring(digits.ptr(), at, at + len));
        py::object scale = steal(PyNumber_Power(ten.ptr(), py::int_(len).ptr(), Py_None));
        value = steal(PyNumber_Multiply(value.ptr(), scale.ptr()));
        value = steal(PyNumber_Add(value.ptr(), steal(PyLong_FromUnicodeObject(piece.ptr(), 10)).ptr()));
    }
    return value;
}

}  // namespace

void set_module(py::handle module) { globals.bind(module); }

py::object module_global(const char* name) { return globals.get(name); }

Originals& originals() {
    static Originals o;
    return o;
}

py::handle punctuation() {
    return TM_KEY("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
}

void lower_into(py::handle value, std::string& out) {
    out.clear();
    PyObject* v = value.ptr();
    // Only an exact str with ASCII storage is lowered natively. Subclasses go to the host, so an
    // overridden lower() is still honoured.
    if (PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v)) {
        append_ascii_lower(std::string_view(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(v)),
                                            static_cast<size_t>(PyUnicode_GET_LENGTH(v))),
                           out);
        return;
    }
    py::object low = lower(value);
    // A lower() that returns a non-text raises TypeError with the host's own wording.
    if (!PyUnicode_Check(low.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'", Py_TYPE(low.ptr())->tp_name);
        throw py::error_already_set();
    }
    out = utf8_of(low);
}

void host_lower(std::string_view s, std::string& out) {
    out += utf8_of(lower(text_of(s)));
}

void host_lower_strip(std::string_view s, std::string& out) {
    py::object low = lower(text_of(s));
    // strip() with no argument removes whitespace from both ends of the lowered text.
    out += utf8_of(steal(PyObject_CallMethod(low.ptr(), "strip", nullptr)));
}

py::set decompose_compound(py::handle token) {
    py::str t = arg_str(token, "token");
    py::set parts;
    // decompose_into emits once per occurrence; adding to the set collapses repeats.
    decompose_into(utf8_of(t), [&](std::string_view part) { set_add(parts, text_of(part)); });
    return parts;
}

py::list extract_line_numbers(py::handle query) {
    py::str q = arg_str(query, "query");
    const Patterns& p = patterns();
    py::list out;
    for (py::handle m : p.line_ref.attr("finditer")(q)) out.append(digits_value(m.attr("group")(1)));
    py::int_ limit(50000);
    for (py::handle m : p.long_number.attr("finditer")(q)) {
        py::object digits = m.attr("group")(1);
        // More than five digits (after leading zeros) can never be below the limit.
        py::object stripped = digits.attr("lstrip")("0");
        // The shortcut applies only to ASCII digit texts. Other decimal digits that \d matches
        // always go through the full conversion and comparison.
        if (PyUnicode_IS_ASCII(digits.ptr()) && PyUnicode_GET_LENGTH(stripped.ptr()) > 5) continue;
        py::object n = digits_value(digits);
        // Only numbers strictly below 50000 are kept.
        if (!greater(limit, n)) continue;
        out.append(n);
    }
    return out;
}

py::str detect_query_intent(py::handle query) {
    py::str q = arg_str(query, "query");
    py::object low = lower(q);
    const Patterns& p = patterns();
    // The tests run in this order, so a query with both a line reference and "list" counts as
    // "line".
    if (!p.intent_line.attr("search")(low).is_none()) return py::str("line");
    if (!p.intent_broad.attr("search")(low).is_none()) return py::str("broad");
    if (!p.intent_usage.attr("search")(low).is_none()) return py::str("usage");
    py::object stop = module_global("_STOP_WORDS");
    size_t content = 0;
    // The lowered query is split on whitespace and the words outside the stop set are counted. For
    // example, four such words give "concept", while two give "symbol".
    for (py::handle w : steal(PyUnicode_Split(low.ptr(), nullptr, -1)))
        if (!contains(stop, w)) ++content;
    return py::str(content > 2 ? "concept" : "symbol");
}

py::set expand_concepts(py::handle self, py::handle keywords) {
    py::set given = arg_set(keywords, "keywords");
    // The result starts as a copy, so the caller's set is never changed.
    py::set expanded = py::reinterpret_steal<py::set>(steal(PySet_New(given.ptr())).release());
    py::object concepts = self.attr("CONCEPT_MAP");
    py::object synonyms = self.attr("SYNONYM_MAP");
    // Only the given keywords are looked up, so expansion goes one level: words added by a map are
    // not expanded again.
    auto widen = [&](py::handle table, py::handle kw) {
        if (!contains(table, kw)) return;
        // Each item of the table's value is added. The value may be any iterable the host can
        // walk.
        for_each_item(steal(PyObject_GetItem(table.ptr(), kw.ptr())), [&](py::handle w) {
            if (PySet_Add(expanded.ptr(), w.ptr()) < 0) throw py::error_already_set();
        });
    };
    for (py::handle kw : given) {
        widen(concepts, kw);
        widen(synonyms, kw);
    }
    return expanded;
}

}  // namespace tollmark::seek
