// tollmark_mcp.cairn.embedtrial: console self-check of the agent-memory store with vector search.
//
// Loading the module puts the parent of its own folder on the module path (so that the package
// folder is importable as the top-level package `cairn`), imports `cairn.LocalMemoryStore` and
// defines the checks; only when it is loaded as the main module does it run them. A run adds five
// sample memories to a store under ./.cairn_test_data, runs keyword and hybrid searches, prints
// the vector statistics and then asks whether to remove the test data.
#include <pybind11/pybind11.h>

#include "common/args.h"
#include "common/hostmods.h"
#include "common/module.h"
#include "common/records.h"
#include "scripts/script_support.h"

namespace py = pybind11;
namespace sc = tollmark::scripts;

namespace {

// The store's root, taken relative to the working directory of the run; cleanup_test_data removes
// this same path, and the note in ask_cleanup names it without its leading "./".
constexpr const char* kTestDataPath = "./.cairn_test_data";
// Sixty '=' signs, printed above and below every banner title and around the closing "All tests
// completed!" line.
constexpr const char* kRule = "============================================================";
// The top_k that every keyword and hybrid query asks for.
constexpr int kTopK = 3;

// One sample as add_memory receives it; the keywords are copied into a new host list for each add,
// so nothing the store does to that list reaches this table.
struct SampleMemory {
    const char* content;
    const char* lossless_restatement;
    std::initializer_list<const char*> keywords;
    const char* topic;
};

// Five samples, all for the one test agent; std::size of this array yields the count printed in
// "Adding 5 test memories...", so that line follows any change here.
const SampleMemory kMemories[] = {
    {"User's name is Marlo", "The user introduced themselves as Marlo", {"name", "Marlo", "introduction"},
     "personal information"},
    {"User likes Python programming", "Marlo expressed that she enjoys programming in Python",
     {"Python", "programming", "preferences"}, "technical preferences"},
    {"User's favorite color is blue", "Marlo mentioned that her favorite color is blue",
     {"color", "blue", "favorite", "preferences"}, "personal preferences"},
    {"User works at Brindlework", "Marlo works as a software engineer at Brindlework company",
     {"work", "Brindlework", "software engineer", "job"}, "employment"},
    {"User prefers dark mode", "Marlo prefers using dark mode theme in applications",
     {"dark mode", "theme", "preferences", "UI"}, "UI preferences"},
};

// Each query is printed by query_line and then run through search_memory, and its results are
// shown with their plain score.
constexpr const char* kKeywordQueries[] = {"Python programming", "What is Marlo's favorite color?",
                                           "dark mode preferences", "Where does Marlo work?"};
// Each of these runs in its own try, so an ordinary error on one query prints an error line and
// the next query still runs.
constexpr const char* kHybridQueries[] = {"user's programming language preference", "personal details about the user",
                                          "what theme does the user like", "employment information"};

// The empty line comes first, so every section starts after a blank line, then rule, title, rule.
void banner(const char* title) {
    sc::say("");
    sc::say(kRule);
    sc::say(title);
    sc::say(kRule);
}

// The module's global `name` now (a host or a test may replace one).
py::object global(const py::dict& g, const char* name) {
    // The global is read on each call instead of once, so a replaced global is the one used; a
    // missing name raises NameError with the host's own wording.
    PyObject* v = tollmark::dict_item(g.ptr(), name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    // The dictionary's reference is borrowed, so a new reference is taken for the object returned.
    return py::reinterpret_borrow<py::object>(v);
}

py::object get(py::handle record, const char* key, py::handle dflt) {
    // The record's own get method is called, so any mapping works, and a missing key yields dflt.
    return record.attr("get")(key, dflt);
}

// value[:n]
py::object cut(py::handle value, Py_ssize_t n) {
    // PySlice_New with null start and step is slice(None, n). For example, n = 8 on a 36-character
    // id keeps its first 8 characters, and a value shorter than n comes back whole.
    py::object slice = tollmark::steal(PySlice_New(nullptr, py::int_(n).ptr(), nullptr));
    return tollmark::steal(PyObject_GetItem(value.ptr(), slice.ptr()));
}

// For example, "dark mode preferences" becomes a newline, two spaces, then Query: 'dark mode
// preferences' in single quotes.
py::str query_line(const char* query) { return sc::join({py::str("\n  Query: '"), py::str(query), py::str("'")}); }

py::object test_memory_store_with_vectors(const py::dict& g) {
    banner("Test 1: Memory Store with Vector Search");
    // Built through the module global, with vectors asked for at construction.
    py::object store = global(g, "LocalMemoryStore")(py::arg("root_path") = kTestDataPath,
                                                     py::arg("enable_vectors") = true);
    sc::say("✓ Memory store created");
    sc::say(sc::join({py::str("  Root path: "), sc::text_form(store.attr("root_path"))}));
    sc::say(sc::join({py::str("  Vectors enabled: "), sc::text_form(store.attr("enable_vectors"))}));
    sc::say(sc::join({py::str("\n  Adding "), py::str(std::to_string(std::size(kMemories))),
                      py::str(" test memories...")}));
    for (const SampleMemory& s : kMemories) {
        py::list keywords;
        for (const char* k : s.keywords) keywords.append(k);
        // Every add uses the TEST_AGENT_ID global as it stands at that moment; the returned id is
        // only printed.
        py::object entry_id = store.attr("add_memory")(
            py::arg("agent_id") = global(g, "TEST_AGENT_ID"), py::arg("content") = s.content,
            py::arg("lossless_restatement") = s.lossless_restatement, py::arg("keywords") = keywords,
            py::arg("topic") = s.topic);
        // Only the first eight characters of the id are shown, followed by "... - " and the
        // sample's topic.
        sc::say(sc::join({py::str("  ✓ Added: "), sc::text_form(cut(entry_id, 8)), py::str("... - "),
                          py::str(s.topic)}));
    }
    // Returned so that run_checks can hand this same store to the three later checks.
    return store;
}

// Runs `each` for every element of a search result, numbered from 1, or says there was none.
template <typename Each>
void show_results(py::handle results, Each each) {
    // Decided by the host truthiness of the result, so both None and an empty list print the "No
    // results found" line.
    if (!tollmark::truthy(results)) {
        sc::say("    No results found");
        return;
    }
    // Pre-incremented inside the callback, so the first result is numbered 1.
    long n = 0;
    tollmark::for_each_item(results, [&](py::handle r) { each(py::int_(++n), r); });
}

void test_keyword_search(const py::dict& g, py::handle store) {
    banner("Test 2: Keyword Search");
    for (const char* query : kKeywordQueries) {
        sc::say(query_line(query));
        py::object results = store.attr("search_memory")(global(g, "TEST_AGENT_ID"), query, py::arg("top_k") = kTopK);
        show_results(results, [](py::handle n, py::handle r) {
            // The restatement is cut to 50 characters and "..." is always appended, even when the
            // text was shorter.
            py::object restatement = cut(get(r, "lossless_restatement", py::str("")), 50);
            // A missing score falls back to the integer 0, which ".3f" prints as 0.000.
            py::object score = get(r, "score", py::int_(0));
            sc::say(sc::join({py::str("    "), sc::text_form(n), py::str(". ["), sc::formatted(score, ".3f"),
                              py::str("] "), sc::text_form(restatement), py::str("...")}));
        });
    }
}

void test_hybrid_search(const py::dict& g, py::handle store) {
    banner("Test 3: Hybrid Search (Semantic + Keyword)");
    for (const char* query : kHybridQueries) {
        sc::say(query_line(query));
        try {
            py::object results =
                store.attr("hybrid_search_memory")(global(g, "TEST_AGENT_ID"), query, py::arg("top_k") = kTopK);
            show_results(results, [](py::handle n, py::handle r) {
                py::object restatement = cut(get(r, "lossless_restatement", py::str("")), 50);
                py::object hybrid = get(r, "hybrid_score", py::int_(0));
                py::object semantic = get(r, "semantic_score", py::int_(0));
                py::object keyword = get(r, "keyword_score", py::int_(0));
                // A truthy hybrid_score selects the three-score line; a missing hybrid_score, or
                // one equal to zero, prints the plain score line marked "(keyword fallback)".
                if (tollmark::truthy(hybrid)) {
                    sc::say(sc::join({py::str("    "), sc::text_form(n), py::str(". [H:"), sc::formatted(hybrid, ".3f"),
                                      py::str(" S:"), sc::formatted(semantic, ".3f"), py::str(" K:"),
                                      sc::formatted(keyword, ".3f"), py::str("] "), sc::text_form(restatement),
                                      py::str("...")}));
                } else {
                    py::object score = get(r, "score", py::int_(0));
                    sc::say(sc::join({py::str("    "), sc::text_form(n), py::str(". [score:"),
                                      sc::formatted(score, ".3f"), py::str("] "), sc::text_form(restatement),
                                      py::str("... (keyword fallback)")}));
                }
            });
        } catch (py::error_already_set& e) {
            // Only Exception subclasses are reported here; an interrupt or an exit request
            // propagates up to main_run.
            if (!sc::is_ordinary(e)) throw;
            py::object error = e.value();
            sc::say(sc::join({py::str("    Error: "), sc::text_form(error)}));
            // This hint is printed after every error a hybrid query reports.
            sc::say("    (Hybrid search may require numpy and a working embedding API)");
        }
    }
}

void test_vector_stats(const py::dict& g, py::handle store) {
    banner("Test 4: Vector Statistics");
    try {
        py::object stats = store.attr("get_vector_stats")(global(g, "TEST_AGENT_ID"));
        // The statistics are shown by their str form, whatever type get_vector_stats returns.
        sc::say(sc::join({py::str("  Vector stats: "), sc::text_form(stats)}));
    } catch (py::error_already_set& e) {
        if (!sc::is_ordinary(e)) throw;
        py::object error = e.value();
        sc::say(sc::join({py::str("  Error getting stats: "), sc::text_form(error)}));
    }
}

void cleanup_test_data() {
    // Resolved against the working directory; when nothing exists there, the function prints
    // nothing.
    py::object test_path = tollmark::host_attr("pathlib", "Path")(kTestDataPath);
    if (tollmark::truthy(test_path.attr("exists")())) {
        // Removes the whole tree; any error rmtree raises propagates out to ask_cleanup's caller.
        tollmark::host_attr("shutil", "rmtree")(test_path);
        sc::say("\n✓ Test data cleaned up");
    }
}

// The four checks; an ordinary error ends them with the failure line and its traceback.
void run_checks(const py::dict& g) {
    try {
        // Every check is called through its module global, so a replacement a host has set runs
        // instead of the native function.
        py::object store = global(g, "test_memory_store_with_vectors")();
        global(g, "test_keyword_search")(store);
        global(g, "test_hybrid_search")(store);
        global(g, "test_vector_stats")(store);
        sc::say("");
        sc::say(kRule);
        sc::say("  All tests completed!");
        sc::say(kRule);
    } catch (py::error_already_set& e) {
        // Anything that is not an Exception is rethrown and reaches the catch (...) in main_run.
        if (!sc::is_ordinary(e)) throw;
        py::object error = e.value();
        sc::say(sc::join({py::str("\n✗ Test failed with error: "), sc::text_form(error)}));
        // An error raised by the checks' own native code has no traceback of host frames.
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        // print_exception writes the type, value and traceback to sys.stderr, while the failure
        // line above goes to stdout.
        tollmark::host_attr("traceback", "print_exception")(e.type(), error, trace);
    }
}

// Asked after every run, a failed or interrupted one included.
void ask_cleanup(const py::dict& g) {
    sc::say("\n[Note: Test data is in .cairn_test_data/]");
    // The prompt is shown through builtins.input; at end of input the EOFError it raises
    // propagates out of main.
    py::object answer = tollmark::host_attr("builtins", "input")("Clean up test data? (y/n): ");
    // Surrounding spaces are stripped and the case is lowered, so " Y " counts as yes; every other
    // answer leaves the data in place.
    py::object response = answer.attr("strip")().attr("lower")();
    if (tollmark::equal(response, py::str("y"))) global(g, "cleanup_test_data")();
}

void main_run(const py::dict& g) {
    // The two leading spaces are part of the title.
    banner("  Cairn Local - Vector Storage Engine Tests");
    try {
        run_checks(g);
    } catch (...) {
        // An interrupt, an exit request or a failing handler: the question is still asked, then
        // the run ends with that error (or with the question's own failure).
        ask_cleanup(g);
        // After the question, the original error propagates unchanged.
        throw;
    }
    ask_cleanup(g);
}

}  // namespace

TM_SCRIPT_MODULE(embedtrial, m) {
    // The host modules that the program's functions use, imported now (common/hostmods.h).
    tollmark::import_host_modules({"builtins", "pathlib", "shutil", "traceback"});
    // Each function defined below captures this dictionary by value and reads its globals from it
    // at call time.
    py::dict g = m.attr("__dict__");
    // The absolute folder that holds this module's file.
    py::object cairn_path =
        tollmark::host_attr("pathlib", "Path")(m.attr("__file__")).attr("parent").attr("absolute")();
    m.attr("cairn_path") = cairn_path;
    // The parent of that folder, as text, goes to the front of sys.path only when it is not
    // already listed, so loading the module again adds no duplicate.
    py::object parent = sc::text_form(cairn_path.attr("parent"));
    py::list sys_path = py::module_::import("sys").attr("path");
    if (!tollmark::contains(sys_path, parent)) sys_path.insert(0, parent);

    py::list fromlist;
    fromlist.append("LocalMemoryStore");
    // With a non-empty fromlist the host import returns the cairn package itself, and the module's
    // globals give the import its context.
    py::object cairn = sc::host_import("cairn", g, fromlist);
    // Follows the from-import rules, so a missing name raises the host's ImportError while the
    // module loads.
    m.attr("LocalMemoryStore") = sc::import_name(cairn, "LocalMemoryStore");
    // The one agent id that all the checks read through global().
    m.attr("TEST_AGENT_ID") = "test-vector-agent";

    m.def("test_memory_store_with_vectors", [g]() { return test_memory_store_with_vectors(g); },
          "Test the memory store with vector search capabilities.");
    m.def("test_keyword_search", [g](py::object store) { test_keyword_search(g, store); }, py::arg("store"),
          "Test keyword-based search.");
    m.def("test_hybrid_search", [g](py::object store) { test_hybrid_search(g, store); }, py::arg("store"),
          "Test hybrid search combining semantic and keyword.");
    m.def("test_vector_stats", [g](py::object store) { test_vector_stats(g, store); }, py::arg("store"),
          "Test vector statistics.");
    m.def("cleanup_test_data", []() { cleanup_test_data(); }, "Clean up test data.");
    m.def("main", [g]() { main_run(g); });

    // Only a run as the main module starts the checks; an ordinary import only defines them.
    if (tollmark::equal(m.attr("__name__"), py::str("__main__"))) global(g, "main")();
}
