// HTTPS transport over libcurl, free of Python: call it with the GIL released.
//
// One HttpClient belongs to one embedding client. It keeps a pool of curl easy handles, each of
// which keeps its own live connections, so the requests of one client reuse connections (one per
// concurrent request, across calls and threads: the pool keeps up to 512 idle handles, so that
// parallel batches do not reconnect, and closes those left idle for 30 s), and a share handle for
// the DNS and TLS-session caches (a new connection resumes the TLS session of an earlier one).
// Every request:
//   - speaks HTTP/1.1 and never follows a redirect (a 3xx answer is reported as an HTTP error, so
//     a bearer key never travels to a second address);
//   - accepts only the http and https schemes, named in the address (libcurl's guess of a
//     scheme for an address without one is never taken);
//   - verifies the server's certificate chain and host name (libcurl's defaults, kept explicit),
//     against the trust anchors of TlsTrust;
//   - is bounded as a whole by the time-out; a time-out of 0 or less fails at once, as a socket
//     with a zero time-out would, instead of meaning "no time-out" as it does to libcurl.
//   - stands alone, as a request on a connection of its own would: a kept connection is reused
//     only when nothing is waiting on it, and the connection of an answer that promised a body it
//     may not carry (204, 304) is closed, so bytes a server left behind never become (part of)
//     the next answer.
// Thread-safety: perform() may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tollmark::embedding {

// The trust anchors in force, as the host's TLS defaults take them: SSL_CERT_FILE and SSL_CERT_DIR
// when set replace the default bundle file and folder. For each: no value means libcurl's
// built-in default; an empty text means none (a SSL_CERT_FILE naming no file is skipped, as
// OpenSSL's default paths skip it, rather than failing every request).
struct TlsTrust {
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
};

struct HttpRequest {
    bool post = false;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // name, value (already validated)
    std::string body;                                           // POST body
    long long timeout_seconds = 60;
};

struct HttpResponse {
    enum class Outcome {
        kOk,            // status 200..299, body read whole
        kHttpStatus,    // the server answered with another status (3xx included)
        kNotDelivered,  // name resolution, connection, TLS/certificate, scheme, send failure
        kFailed,        // time-out or failure after the request went out, answer cut short
    };
    Outcome outcome = Outcome::kFailed;
    bool timed_out = false;  // kFailed or kNotDelivered because the time-out ran out
    long status = 0;
    std::string reason;  // the status line's reason phrase ("" when the server sent none)
    std::string body;
    std::string error;  // libcurl's description of the failure
};

class HttpClient {
public:
    explicit HttpClient(TlsTrust trust);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Performs one exchange; never throws for a network failure (see HttpResponse::Outcome).
    HttpResponse perform(const HttpRequest& req);

    const TlsTrust& trust() const { return trust_; }

private:
    class Easy;
    class Share;
    std::unique_ptr<Easy> acquire();
    void release(std::unique_ptr<Easy> easy);

    TlsTrust trust_;
    std::unique_ptr<Share> share_;
    struct Idle {
        std::unique_ptr<Easy> easy;
        std::chrono::steady_clock::time_point since;  // when it went back to the pool
    };
    std::mutex mu_;
    std::vector<Idle> idle_;  // guarded by mu_; the most recently used last
};

}  // namespace tollmark::embedding
