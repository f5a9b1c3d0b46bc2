#include "transfer_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tollmark::embedding {

namespace {

using Clock = std::chrono::steady_clock;

// Connections never exceed this, whatever the descriptor limit: a host running 16 indexing calls
// at once has 16 batches of up to 32 requests in flight.
constexpr size_t kMaxConnections = 512;
// The share of the soft descriptor limit that connections may take (1/8: connections being set up
// may hold up to three more descriptors each for a moment, and the rest is the process's own).
constexpr rlim_t kLimitShare = 8;
// A connection left idle this long is closed when the engine is next used.
constexpr long kIdleLifetimeSeconds = 30;
// Between polls the driver looks at the deadlines at least this often.
constexpr int kMaxPollMs = 250;

// The connections the engine may hold at once under the current soft descriptor limit.
size_t connection_bound() {
    struct rlimit r = {};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kMaxConnections;
    return static_cast<size_t>(std::clamp<rlim_t>(r.rlim_cur / kLimitShare, 1, kMaxConnections));
}

// "local ip|local port|remote ip|remote port", as libcurl reports a connection's addresses.
std::string join_key(const char* local_ip, int local_port, const char* remote_ip, int remote_port) {
    return std::string(local_ip) + "|" + std::to_string(local_port) + "|" + remote_ip + "|" +
           std::to_string(remote_port);
}

bool ip_and_port(const sockaddr_storage& a, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        if (!inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return false;
        port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        if (!inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return false;
        port = ntohs(v6.sin6_port);
    } else {
        return false;
    }
    ip = text;
    return true;
}

// The address key of a connected socket; "" while it is not connected.
std::string address_key(curl_socket_t fd) {
    sockaddr_storage local = {}, remote = {};
    socklen_t llen = sizeof local, rlen = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) return {};
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rlen) != 0) return {};
    std::string lip, rip;
    int lport = 0, rport = 0;
    if (!ip_and_port(local, lip, lport) || !ip_and_port(remote, rip, rport)) return {};
    return join_key(lip.c_str(), lport, rip.c_str(), rport);
}

// Whether bytes (or the peer's close) wait on `fd`.
bool has_input(curl_socket_t fd) {
    struct pollfd p = {};
    p.fd = fd;
    p.events = POLLIN;
    return ::poll(&p, 1, 0) > 0;
}

struct Request {
    CURL* easy;
    Clock::time_point deadline;
    const bool* drop_connection;
    bool done = false;  // guarded by Engine::mu
    CURLcode rc = CURLE_OK;
};

// libcurl's name and TLS-session caches, shared by every handle of one engine.
class Share {
public:
    Share() : sh_(curl_share_init()) {
        if (!sh_) return;
        curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
        curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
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

// One process's engine. Never destroyed: at exit threads may still wait in it, and a forked child
// abandons its parent's copy without touching what libcurl keeps in it.
class Engine {
public:
    Engine() : multi_(curl_multi_init()) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    CURL* take();
    void give(CURL* easy);
    CURLcode run(CURL* easy, Clock::time_point deadline, const bool* drop_connection);

    // Fork handlers: hold every lock across the fork; the child's side closes the inherited
    // connections' descriptors (a close, not a shutdown: the parent's connections go on).
    void lock_for_fork() {
        io_mu_.lock();
        mu_.lock();
    }
    void unlock_after_fork() {
        mu_.unlock();
        io_mu_.unlock();
    }
    void give_up_in_child() {
        for (const auto& [fd, socket] : sockets_) ::close(fd);
        sockets_.clear();
        by_key_.clear();
    }
    // Exit: no libcurl call from here on.
    void close_for_exit() {
        std::lock_guard<std::mutex> io(io_mu_);
        closed_ = true;
    }

private:
    void drive(Request& mine);
    void finish(std::vector<Request*>& ended);
    static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* a);
    static int close_socket(void* user, curl_socket_t fd);
    static int before_request(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port);
    curl_socket_t find_socket(const std::string& key);

    CURLM* multi_;
    Share share_;
    // Held around every libcurl call on the multi handle and the handles in it, never while
    // waiting: a fork waits for it, so that no TLS or cache state is copied half-changed.
    std::mutex io_mu_;
    // Connections' descriptors, each with the number of requests it was handed to and its address
    // key (see address_key) once known; guarded by io_mu_.
    struct Socket {
        int uses = 0;
        std::string key;
    };
    std::unordered_map<curl_socket_t, Socket> sockets_;
    std::unordered_map<std::string, curl_socket_t> by_key_;
    std::vector<Request*> active_;               // in the multi handle; guarded by io_mu_
    size_t bound_ = 0;                           // guarded by io_mu_
    bool closed_ = false;                        // guarded by io_mu_

    std::mutex mu_;  // guards what follows; held only for moments
    std::condition_variable cv_;
    std::vector<Request*> incoming_;  // submitted, not yet in the multi handle
    bool driving_ = false;
    // Handles between transfers, each with the moment it was handed back; the most recent last.
    std::vector<std::pair<CURL*, Clock::time_point>> spare_;
    // Takes the spare handles unused for an idle connection's lifetime out of spare_ (mu_ held).
    void take_stale_spares(Clock::time_point now, std::vector<CURL*>& stale);
};

curl_socket_t Engine::open_socket(void* user, curlsocktype, curl_sockaddr* a) {
    // Called by libcurl inside the driver's calls, io_mu_ held. A child process started by exec
    // never inherits a connection.
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    static_cast<Engine*>(user)->sockets_[fd] = Socket{};
    return fd;
}

int Engine::close_socket(void* user, curl_socket_t fd) {
    auto* e = static_cast<Engine*>(user);
    auto it = e->sockets_.find(fd);
    if (it != e->sockets_.end()) {
        if (!it->second.key.empty()) e->by_key_.erase(it->second.key);
        e->sockets_.erase(it);
    }
    return ::close(fd);
}

curl_socket_t Engine::find_socket(const std::string& key) {
    auto hit = by_key_.find(key);
    if (hit != by_key_.end()) return hit->second;
    // Learn the addresses of the connections made since the last look-up.
    for (auto& [fd, socket] : sockets_) {
        if (!socket.key.empty()) continue;
        socket.key = address_key(fd);
        if (!socket.key.empty()) by_key_[socket.key] = fd;
    }
    hit = by_key_.find(key);
    return hit == by_key_.end() ? CURL_SOCKET_BAD : hit->second;
}

// Called by libcurl once a transfer has its connection, new or kept, before the request goes out.
// A kept connection must be clean: between a finished answer and the next request nothing arrives
// on it, so whatever is waiting there is left over from the last answer (bytes after its end, a
// second answer) and would be read as the start of the next. Such a connection is shut down, so
// that libcurl's send fails at once and the request goes out again on a fresh connection.
int Engine::before_request(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port) {
    auto* e = static_cast<Engine*>(user);
    curl_socket_t fd = e->find_socket(join_key(local_ip, local_port, remote_ip, remote_port));
    if (fd == CURL_SOCKET_BAD) return CURL_PREREQFUNC_OK;
    Socket& socket = e->sockets_[fd];
    if (socket.uses++ > 0 && has_input(fd)) ::shutdown(fd, SHUT_RDWR);
    return CURL_PREREQFUNC_OK;
}

void Engine::take_stale_spares(Clock::time_point now, std::vector<CURL*>& stale) {
    // The most recently used handles are taken first, so the oldest lie at the front.
    auto fresh = std::find_if(spare_.begin(), spare_.end(), [now](const auto& spare) {
        return now - spare.second < std::chrono::seconds(kIdleLifetimeSeconds);
    });
    for (auto it = spare_.begin(); it != fresh; ++it) stale.push_back(it->first);
    spare_.erase(spare_.begin(), fresh);
}

// Frees handles taken out of the pool (a handle out of the multi handle holds no connection).
void free_handles(const std::vector<CURL*>& handles) {
    for (CURL* easy : handles) curl_easy_cleanup(easy);
}

CURL* Engine::take() {
    CURL* easy = nullptr;
    std::vector<CURL*> stale;
    {
        std::lock_guard<std::mutex> g(mu_);
        take_stale_spares(Clock::now(), stale);
        if (!spare_.empty()) {
            easy = spare_.back().first;
            spare_.pop_back();
        }
    }
    free_handles(stale);
    if (easy) {
        curl_easy_reset(easy);
    } else {
        easy = curl_easy_init();
        if (!easy) return nullptr;
    }
    if (share_.get()) curl_easy_setopt(easy, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Engine::before_request);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleLifetimeSeconds);
    return easy;
}

void Engine::give(CURL* easy) {
    std::vector<CURL*> stale;
    {
        std::lock_guard<std::mutex> g(mu_);
        Clock::time_point now = Clock::now();
        take_stale_spares(now, stale);
        if (spare_.size() < kMaxConnections)
            spare_.emplace_back(easy, now);
        else
            stale.push_back(easy);
    }
    free_handles(stale);
}

CURLcode Engine::run(CURL* easy, Clock::time_point deadline, const bool* drop_connection) {
    if (!multi_) return CURLE_OUT_OF_MEMORY;
    Request req{easy, deadline, drop_connection};
    std::unique_lock<std::mutex> lk(mu_);
    incoming_.push_back(&req);
    // The thread driving now takes the request in at its next turn of the loop.
    if (driving_) curl_multi_wakeup(multi_);
    for (;;) {
        if (req.done) return req.rc;
        if (!driving_) {
            driving_ = true;
            lk.unlock();
            drive(req);
            lk.lock();
            driving_ = false;
            cv_.notify_all();  // another waiting thread takes the turn
            continue;
        }
        cv_.wait(lk);
    }
}

void Engine::finish(std::vector<Request*>& ended) {
    if (ended.empty()) return;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (Request* r : ended) r->done = true;
    }
    cv_.notify_all();
    ended.clear();
}

void Engine::drive(Request& mine) {
    std::vector<Request*> ended;
    for (;;) {
        std::vector<Request*> adding;
        {
            std::lock_guard<std::mutex> g(mu_);
            adding.swap(incoming_);
        }
        long wait_ms = kMaxPollMs;
        {
            std::lock_guard<std::mutex> io(io_mu_);
            if (closed_) {
                for (Request* r : adding) r->rc = CURLE_ABORTED_BY_CALLBACK;
                for (Request* r : active_) r->rc = CURLE_ABORTED_BY_CALLBACK;
                ended.insert(ended.end(), adding.begin(), adding.end());
                ended.insert(ended.end(), active_.begin(), active_.end());
                active_.clear();
                finish(ended);
                return;
            }
            if (!adding.empty()) {
                size_t bound = connection_bound();
                if (bound != bound_) {
                    bound_ = bound;
                    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(bound));
                    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(bound));
                }
            }
            for (Request* r : adding) {
                curl_easy_setopt(r->easy, CURLOPT_PRIVATE, r);
                CURLMcode mc = curl_multi_add_handle(multi_, r->easy);
                if (mc != CURLM_OK) {
                    r->rc = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
                    ended.push_back(r);
                } else {
                    active_.push_back(r);
                }
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Request* r = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&r));
                if (!r) continue;
                r->rc = msg->data.result;
                if (r->drop_connection && *r->drop_connection) {
                    // The connection has bytes of a badly framed answer on it: make it dead, so
                    // that it is closed instead of being used again.
                    curl_socket_t s = CURL_SOCKET_BAD;
                    if (curl_easy_getinfo(r->easy, CURLINFO_ACTIVESOCKET, &s) == CURLE_OK &&
                        s != CURL_SOCKET_BAD && sockets_.count(s))
                        ::shutdown(s, SHUT_RDWR);
                }
                curl_multi_remove_handle(multi_, r->easy);
                active_.erase(std::find(active_.begin(), active_.end(), r));
                ended.push_back(r);
            }
            // Time-outs, including the time spent waiting for a free connection.
            Clock::time_point now = Clock::now();
            Clock::time_point next = now + std::chrono::milliseconds(kMaxPollMs);
            for (size_t i = 0; i < active_.size();) {
                Request* r = active_[i];
                if (r->deadline <= now) {
                    curl_multi_remove_handle(multi_, r->easy);
                    r->rc = CURLE_OPERATION_TIMEDOUT;
                    ended.push_back(r);
                    active_[i] = active_.back();
                    active_.pop_back();
                    continue;
                }
                next = std::min(next, r->deadline);
                ++i;
            }
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
            wait_ms = std::clamp<long>(static_cast<long>(ms), 0, kMaxPollMs);
        }
        bool mine_ended = std::find(ended.begin(), ended.end(), &mine) != ended.end();
        finish(ended);
        if (mine_ended) return;
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
}

// The process's engine, made on first use; a forked child starts without one.
std::mutex g_mu;
Engine* g_engine = nullptr;

void before_fork() {
    g_mu.lock();
    if (g_engine) g_engine->lock_for_fork();
}

void after_fork_parent() {
    if (g_engine) g_engine->unlock_after_fork();
    g_mu.unlock();
}

void after_fork_child() {
    if (g_engine) {
        g_engine->give_up_in_child();
        // This thread took its locks for the fork; nothing uses them again, but none stays held.
        g_engine->unlock_after_fork();
        g_engine = nullptr;  // left as it is: libcurl's state in it is the parent's
    }
    g_mu.unlock();
}

void close_at_exit() {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_engine) g_engine->close_for_exit();
}

std::once_flag g_prepared;

void prepare_once() {
    std::call_once(g_prepared, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        pthread_atfork(before_fork, after_fork_parent, after_fork_child);
        // Registered after libcurl (and so its TLS library) set up their own exit handlers, so
        // that it runs before them.
        std::atexit(close_at_exit);
    });
}

Engine& engine() {
    prepare_once();
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_engine) g_engine = new Engine();
    return *g_engine;
}

}  // namespace

void prepare_transfer_engine() { prepare_once(); }

CURL* take_transfer_handle() { return engine().take(); }

void give_transfer_handle(CURL* easy) {
    if (easy) engine().give(easy);
}

CURLcode run_transfer(CURL* easy, Clock::time_point deadline, const bool* drop_connection) {
    return engine().run(easy, deadline, drop_connection);
}

}  // namespace tollmark::embedding
