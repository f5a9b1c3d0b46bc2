// HTTPS transport over libcurl, free of Python: call it with the GIL released.
//
// One HttpClient belongs to one embedding client and holds its trust settings; its exchanges run
// on the process's transfer engine (transfer_engine.h), shared by every client of the process:
// requests reuse its connections (one per request running at once, across calls, threads and
// clients, within a bound set by the process's descriptor limit; a request beyond it waits for a
// connection to come free) and its name and TLS-session caches (a new connection resumes the TLS
// session of an earlier one). A forked child never uses a connection of its parent's.
// Every request:
//   - speaks HTTP/1.1 and never follows a redirect (a 3xx answer is reported as an HTTP error, so
//     a bearer key never travels to a second address);
//   - accepts only the http and https schemes, named in the address (libcurl's guess of a
//     scheme for an address without one is never taken);
//   - verifies the server's certificate chain and host name (libcurl's defaults, kept explicit),
//     against the trust anchors of TlsTrust;
//   - is bounded as a whole by the time-out, the wait for a free connection included; a time-out
//     of 0 or less fails at once, as a socket with a zero time-out would, instead of meaning "no
//     time-out" as it does to libcurl.
//   - stands alone, as a request on a connection of its own would: a kept connection is reused
//     only when nothing is waiting on it, and the connection of an answer that promised a body it
//     may not carry (204, 304) is closed, so bytes a server left behind never become (part of)
//     the next answer.
// Thread-safety: perform() may be called from any number of threads at once.
#pragma once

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
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Performs one exchange; never throws for a network failure (see HttpResponse::Outcome).
    HttpResponse perform(const HttpRequest& req);

    const TlsTrust& trust() const { return trust_; }

private:
    TlsTrust trust_;
};

}  // namespace tollmark::embedding
