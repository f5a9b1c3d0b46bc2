#include "http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>

#include "memory/embedding/transfer_engine.h"
#include "memory/embedding/url_rules.h"

namespace tollmark::embedding {

namespace {

constexpr long long kLongestWaitMs = 1000LL * 3600 * 24 * 365 * 100;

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
    bool spoiled = false;  // framing_broken(), kept up to date as the headers arrive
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
    t->spoiled = framing_broken(*t);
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

HttpClient::HttpClient(TlsTrust trust) : trust_(std::move(trust)) {}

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
    CURL* h = take_transfer_handle();
    if (!h) {
        res.outcome = HttpResponse::Outcome::kNotDelivered;
        res.error = "could not create a transfer handle";
        return res;
    }
    HeaderList headers;
    bool ok = true;
    for (const auto& [name, value] : req.headers) ok = ok && headers.add(name + ": " + value);
    // No "Expect: 100-continue" round trip before the body; the client asks for nothing more.
    ok = ok && headers.add("Expect:");
    if (!ok) {
        give_transfer_handle(h);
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

    // The wait for a free connection counts against the time-out too (a deadline past any real
    // wait for the longest time-outs, which would overflow the clock).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(ms, kLongestWaitMs));
    // A badly framed answer's connection is never used again.
    CURLcode rc = run_transfer(h, deadline, &t.spoiled);

    curl_off_t pretransfer = 0;
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // The handle points at this frame's buffers; clear them before it goes back to the pool.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    give_transfer_handle(h);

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
    if (rc == CURLE_OPERATION_TIMEDOUT && !errbuf[0])
        res.error = "Operation timed out after " + std::to_string(ms) + " milliseconds waiting for a connection";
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
