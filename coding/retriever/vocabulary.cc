/*
 * Builds the retriever's fixed word tables as host set and dict objects. set_of turns a list of C
 * strings into a set of host strings, and map_of builds on it to make a dict from each key to its
 * own set. The stop-word, broad-signal, concept and synonym builders return a new object on every
 * call. The file-extension and type-word tables are each built once, on the first call, and that
 * same object is returned by reference afterwards.
 */
#include "coding/retriever/vocabulary.h"

#include <initializer_list>
#include <utility>

#include "coding/retriever/queryside.h"
#include "common/records.h"

namespace tollmark::seek {

namespace {

using Words = std::initializer_list<const char*>;
using Entries = std::initializer_list<std::pair<const char*, Words>>;

// Each word becomes a host str added through set_add. A word listed twice ends up as one member,
// as in any set, so the order and repeats in a list change nothing.
py::set set_of(Words words) {
    py::set s;
    for (const char* w : words) set_add(s, py::str(w));
    return s;
}

// Each key gets a fresh set from set_of. A key listed twice would keep only its last set, because
// d[key] replaces the value; the keys in both tables here are all distinct.
py::dict map_of(Entries entries) {
    py::dict d;
    for (const auto& [key, words] : entries) d[py::str(key)] = set_of(words);
    return d;
}

}  // namespace

// Returns a new set on each call, so one caller can change its set without affecting another's.
// Every entry is lowercase, and "all", "every", "list" and "show" also appear in
// make_broad_signals.
py::set make_stop_words() {
    return set_of({"is", "the", "a", "an", "and", "or", "in", "on", "with", "how", "what", "where", "to",
                   "for", "of", "can", "you", "explain", "from", "pull", "context", "only", "which", "does",
                   "do", "that", "this", "it", "but", "not", "at", "by", "are", "be", "been", "has", "have",
                   "was", "were", "show", "me", "all", "about", "tell", "describe", "give", "find", "list",
                   "get", "there", "when", "if", "then", "so", "also", "my", "i", "we", "us", "our",
                   "your", "its", "any", "some", "each", "every", "just", "need", "want", "like", "use",
                   "used", "using", "would", "could", "should", "will", "shall", "may", "might", "must"});
}

// Returns a new set on each call; four of its ten words are also stop words.
py::set make_broad_signals() {
    return set_of({"all", "every", "list", "show", "related", "overview", "relevant", "associated",
                   "connected", "involved"});
}

// The map is not symmetric. For example, "cache" lists "redis" but there is no "redis" key, and
// "json" and "redirect" each list themselves. Terms such as "rate_limit" and "throttle" are keys
// in their own right and also members under "security" and "api".
py::dict make_concept_map() {
    return map_of({
        {"security", {"hash", "sha256", "token", "authentication", "password", "secret", "login", "secure",
                      "permissions", "credentials", "hashed_key", "bcrypt", "jwt", "rate_limit", "throttle",
                      "validation", "oauth", "encrypt", "decrypt", "ssl", "tls", "certificate", "verify",
                      "authorize", "authorisation", "authorization"}},
        {"auth", {"login", "authentication", "password", "token", "session", "oauth", "credentials",
                  "sign_in_with_password", "jwt", "bcrypt", "verify"}},
        {"authentication", {"login", "password", "oauth", "token", "session", "credentials",
                            "sign_in_with_password", "flask-login", "jwt", "bcrypt"}},
        {"authorization", {"oauth", "permissions", "token", "rls", "role", "login_required"}},
        {"infrastructure", {"flask", "gevent", "socketio", "server", "render", "daemon", "blueprint",
                            "initialization", "monkey_patch", "keep-alive"}},
        {"devops", {"render", "daemon", "ping", "keep-alive", "server", "health", "timer", "background", "thread"}},
        {"deployment", {"render", "server", "keep-alive", "daemon", "health", "ping"}},
        {"database", {"supabase", "table", "query", "insert", "upsert", "select", "rls", "profiles", "client",
                      "migration", "schema", "sql", "engine", "rollback", "sqlalchemy"}},
        {"persistence", {"supabase", "database", "table", "insert", "store", "save", "json"}},
        {"storage", {"supabase", "database", "json", "file", "upload", "save", "memory", "rag", "cache", "redis"}},
        {"schema", {"migration", "table", "column", "alter", "create", "drop", "rollback", "version_control",
                    "up_sql", "down_sql"}},
        {"cache", {"memoize", "memoization", "ttl", "decorator", "redis", "lru", "caching", "in_memory",
                   "performance", "cache_result"}},
        {"performance", {"cache", "memoize", "ttl", "optimize", "speed", "latency", "profiling", "benchmark",
                         "async", "concurrent"}},
        {"memoization", {"cache", "memoize", "decorator", "ttl", "lru", "caching", "cache_result",
                         "performance", "in_memory"}},
        {"onboarding", {"register", "signup", "login", "profile", "dashboard", "welcome"}},
        {"experience", {"user", "page", "template", "render", "form", "dashboard", "explore"}},
        {"validation", {"validate", "regex", "email", "password", "check", "form", "username_unique",
                        "whitelist", "extension_validation", "pattern", "format"}},
        {"sanitization", {"strip", "lower", "clean", "validate", "escape", "html_escape", "regex"}},
        {"api", {"endpoint", "route", "json", "post", "get", "request", "response", "api_key", "rest",
                 "rate_limit", "throttle", "middleware"}},
        {"rest", {"endpoint", "route", "json", "post", "get", "request", "response"}},
        {"json", {"jsonify", "json", "response", "api", "parse", "data"}},
        {"response", {"return", "jsonify", "render_template", "redirect", "flash"}},
        {"redirect", {"redirect", "url_for", "flash", "agent_detail", "login_google"}},
        {"rate_limit", {"throttle", "ratelimiter", "redis", "middleware", "sliding_window", "max_requests",
                        "client_ip", "api"}},
        {"throttle", {"rate_limit", "ratelimiter", "redis", "middleware", "api"}},
    });
}

// "forget" and "forgot" name each other. Inflected pairs such as "expire"/"expires",
// "version"/"versioned" and "change"/"changes" carry identical sets, because lookup is by the
// exact word.
py::dict make_synonym_map() {
    return map_of({
        {"forget", {"reset", "forgot", "recover", "lost"}},
        {"forgot", {"reset", "forget", "recover", "lost"}},
        {"protect", {"security", "rate_limit", "throttle", "guard", "defend"}},
        {"overwhelm", {"rate_limit", "throttle", "ddos", "overload", "flood"}},
        {"expire", {"expiry", "ttl", "refresh", "timeout", "renew"}},
        {"expires", {"expiry", "ttl", "refresh", "timeout", "renew"}},
        {"renew", {"refresh", "expiry", "extend", "token"}},
        {"version", {"migration", "version_control", "rollback", "schema"}},
        {"versioned", {"migration", "version_control", "rollback", "schema"}},
        {"memoize", {"cache", "caching", "memoization", "decorator", "ttl"}},
        {"optimize", {"performance", "cache", "speed", "efficient"}},
        {"manage", {"manager", "handler", "controller", "orchestrator"}},
        {"managed", {"manager", "handler", "controller", "orchestrator"}},
        {"interact", {"query", "insert", "update", "delete", "call", "invoke"}},
        {"change", {"update", "modify", "alter", "migration", "edit"}},
        {"changes", {"update", "modify", "alter", "migration", "edit"}},
        {"expensive", {"performance", "cache", "optimize", "slow", "heavy"}},
    });
}

// A static pointer to a heap set, built on the first call and returned as the same object on every
// later call; a change made through the reference is seen by every caller. Every entry includes
// the leading dot and is lowercase.
const py::set& file_extensions() {
    static py::set* s = new py::set(set_of(
        {".py", ".js", ".ts", ".jsx", ".tsx", ".java", ".go", ".rs", ".rb", ".php", ".c", ".cpp", ".h",
         ".hpp", ".cs", ".swift", ".kt", ".scala", ".vue", ".svelte", ".html", ".css", ".scss", ".json",
         ".yaml", ".yml", ".toml", ".xml", ".md", ".txt", ".sh", ".bash", ".sql", ".r", ".m", ".lua", ".zig"}));
    return *s;
}

// Built once, like file_extensions. Singular and plural forms are both listed because set
// membership is an exact match.
const py::set& type_query_words() {
    static py::set* s = new py::set(set_of({"class", "function", "module", "block", "import", "classes",
                                            "functions", "modules", "blocks", "method", "methods"}));
    return *s;
}

}  // namespace tollmark::seek
