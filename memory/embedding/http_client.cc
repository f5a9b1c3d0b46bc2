#include "http_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <strings.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>

#include "memory/embedding/url_rules.h"

namespace tollmark::embedding {

namespace {

// Handles (each with its kept connection) that wait in the pool between requests. The pool keeps
// as many as were in use at once, up to this: a host that runs 16 indexing calls in parallel has
// 16 batches of up to 32 requests in flight, and every handle beyond the pool's size would be
// closed when its request ends, so that the next batches open (and TLS-handshake) as many new
// connections again.
constexpr size_t kMaxIdleHandles = 512;
// A handle left idle this long is closed when the pool is next used: a burst of parallel requests
// does not keep its connections (three descriptors each, with the handle's own wake-up pair) and
// memory for the life of the process. Busy pools reuse their handles long before this.
constexpr std::chrono::seconds kIdleLifetime{30};

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// RAII list of request headers.
class HeaderList {
public:
    HeaderList() = default;
    ~HeaderList() { curl_slist_free_all(list_); }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list_, line.c_str());
        if (!next) return false;
        list_ = next;
        return true;
    }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// What the callbacks collect during one transfer.
struct Transfer {
    std::string body;
    long status = 0;
    std::string reason;
    bool headers_done = false;  // the final (non-1xx) header block ended
    bool announces_body = false;  // the answer's header block promised a body (length or chunks)
};

// Whether `line` is the header `name` (any case) with a value for which `promises` holds.
template <typename Promises>
bool header_promises(std::string_view line, std::string_view name, Promises promises) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    if (::strncasecmp(line.data(), name.data(), name.size()) != 0) return false;
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    return promises(value);
}

bool promises_body(std::string_view line) {
    bool length = header_promises(line, "Content-Length", [](std::string_view v) {
        return !v.empty() && v.find_first_not_of("0 \t") != std::string_view::npos;
    });
    return length || header_promises(line, "Transfer-Encoding", [](std::string_view v) { return !v.empty(); });
}

// An answer that may carry no body (204, 304) but promised one: libcurl reads none, so whatever
// the server sent as its body is still on the connection.
bool framing_broken(const Transfer& t) {
    return t.announces_body && (t.status == 204 || t.status == 304);
}

// Whether the connection `h` kept from its last exchange has bytes waiting (or has been closed by
// the server). Between a finished answer and the next request a clean connection holds nothing;
// anything there is left over from the last answer and would be read as the start of the next.
bool kept_connection_unclean(CURL* h) {
    curl_socket_t s = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD) return false;
    struct pollfd p = {};
    p.fd = s;
    p.events = POLLIN;
    return ::poll(&p, 1, 0) > 0;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<Transfer*>(user)->body.append(data, size * n);
    return size * n;
}

// Parses "HTTP/1.1 503 Service Unavailable" into status and reason; notes the end of headers.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        t->status = 0;
        t->reason.clear();
        t->headers_done = false;
        t->announces_body = false;
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            size_t sp2 = rest.find(' ');
            std::string_view code = rest.substr(0, sp2);
            long v = 0;
            for (char c : code) {
                if (c < '0' || c > '9') { v = 0; break; }
                v = v * 10 + (c - '0');
            }
            t->status = v;
            if (sp2 != std::string_view::npos) t->reason.assign(rest.substr(sp2 + 1));
        }
    } else if (line.empty() && t->status >= 200) {
        t->headers_done = true;
    } else if (!t->headers_done && promises_body(line)) {
        t->announces_body = true;
    }
    return size * n;
}

bool never_delivered(CURLcode rc) {
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SEND_ERROR:
            return true;
        default:
            return false;
    }
}

}  // namespace

class HttpClient::Easy {
public:
    Easy() : h_(curl_easy_init()) {}
    ~Easy() {
        if (h_) curl_easy_cleanup(h_);
    }
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
    CURL* get() const { return h_; }

private:
    CURL* h_;
};

class HttpClient::Share {
public:
    Share() : sh_(curl_share_init()) {
        if (!sh_) return;
        curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
        curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Share() {
        if (sh_) curl_share_cleanup(sh_);
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    CURLSH* get() const { return sh_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Share*>(user)->locks_[index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Share*>(user)->locks_[index(data)].unlock();
    }
    static size_t index(curl_lock_data data) {
        size_t i = static_cast<size_t>(data);
        return i < kLocks ? i : 0;
    }
    static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
    CURLSH* sh_;
    std::array<std::mutex, kLocks> locks_;
};

HttpClient::HttpClient(TlsTrust trust) : trust_(std::move(trust)) {
    global_init_once();
    share_ = std::make_unique<Share>();
}

HttpClient::~HttpClient() {
    idle_.clear();   // easy handles go before the share handle they use
    share_.reset();
}

std::unique_ptr<HttpClient::Easy> HttpClient::acquire() {
    std::vector<Idle> expired;  // closed after the lock is let go
    {
        std::lock_guard<std::mutex> g(mu_);
        // The pool is a stack: the handles at its bottom have waited longest.
        auto cutoff = std::chrono::steady_clock::now() - kIdleLifetime;
        auto stale = idle_.begin();
        while (stale != idle_.end() && stale->since < cutoff) ++stale;
        expired.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(stale));
        idle_.erase(idle_.begin(), stale);
        if (!idle_.empty()) {
            auto e = std::move(idle_.back().easy);
            idle_.pop_back();
            return e;
        }
    }
    return std::make_unique<Easy>();
}

void HttpClient::release(std::unique_ptr<Easy> easy) {
    std::lock_guard<std::mutex> g(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back({std::move(easy), std::chrono::steady_clock::now()});
    // else: destroyed (and its connections closed) when `easy` goes out of scope
}

HttpResponse HttpClient::perform(const HttpRequest& req) {
    HttpResponse res;
    if (req.timeout_seconds <= 0) {
        res.outcome = HttpResponse::Outcome::kNotDelivered;
        res.timed_out = true;
        res.error = "timed out (time-out of " + std::to_string(req.timeout_seconds) + " seconds)";
        return res;
    }
    if (!has_explicit_scheme(req.url)) {
        // Never let libcurl guess the scheme: its guess is plain http.
        res.outcome = HttpResponse::Outcome::kNotDelivered;
        res.error = "URL has no scheme (expected https:// or http://)";
        return res;
    }
    std::unique_ptr<Easy> easy = acquire();
    // A handle whose kept connection holds leftovers is dropped with it: the request goes out on a
    // fresh connection instead of reading those bytes as its answer.
    if (easy->get() && kept_connection_unclean(easy->get())) easy = std::make_unique<Easy>();
    CURL* h = easy->get();
    if (!h) {
        res.outcome = HttpResponse::Outcome::kNotDelivered;
        res.error = "could not create a transfer handle";
        return res;
    }
    curl_easy_reset(h);  // keeps the handle's live connections and caches

    HeaderList headers;
    bool ok = true;
    for (const auto& [name, value] : req.headers) ok = ok && headers.add(name + ": " + value);
    // No "Expect: 100-continue" round trip before the body; the client asks for nothing more.
    ok = ok && headers.add("Expect:");
    if (!ok) {
        release(std::move(easy));
        res.outcome = HttpResponse::Outcome::kNotDelivered;
        res.error = "out of memory building the request headers";
        return res;
    }

    Transfer t;
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';
    long long ms = req.timeout_seconds > LONG_MAX / 1000 ? LONG_MAX : req.timeout_seconds * 1000;

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trust_.ca_file)
        curl_easy_setopt(h, CURLOPT_CAINFO, trust_.ca_file->empty() ? nullptr : trust_.ca_file->c_str());
    if (trust_.ca_dir)
        curl_easy_setopt(h, CURLOPT_CAPATH, trust_.ca_dir->empty() ? nullptr : trust_.ca_dir->c_str());
    if (share_->get()) curl_easy_setopt(h, CURLOPT_SHARE, share_->get());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (req.post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(h);

    curl_off_t pretransfer = 0;
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // The handle points at this frame's buffers; clear them before it goes back to the pool.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // A badly framed answer's connection is never used again (closed with its handle here).
    if (!framing_broken(t)) release(std::move(easy));

    res.status = t.status;
    res.reason = std::move(t.reason);
    if (t.headers_done && (t.status < 200 || t.status > 299)) {
        // The server's answer decides, whatever happened to the body after the headers.
        res.outcome = HttpResponse::Outcome::kHttpStatus;
        return res;
    }
    if (rc == CURLE_OK) {
        res.outcome = HttpResponse::Outcome::kOk;
        res.body = std::move(t.body);
        return res;
    }
    res.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    res.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    // A failure before the request could go out (connection and TLS set-up not finished) means
    // it was never delivered; after that point it is a failure of the exchange itself.
    bool before_request = pretransfer == 0 && t.status == 0;
    res.outcome = (never_delivered(rc) || before_request)
                      ? HttpResponse::Outcome::kNotDelivered
                      : HttpResponse::Outcome::kFailed;
    return res;
}

}  // namespace tollmark::embedding
