// The process's one transfer engine: every HTTPS exchange of every embedding client in a process
// runs on one libcurl multi handle, free of Python (call it with the GIL released).
//
// Descriptors. The engine's connections are its only lasting descriptors besides the multi
// handle's own wake-up pair: a request costs one connection while it runs, and connections are
// kept between requests (one per request running at once, up to the bound, each closed after
// 30 s idle). The bound is read from the process's soft descriptor limit whenever a request is
// added: at most an eighth of it goes to connections (and never more than 512), so that the
// process keeps room for its own file work (a connection being set up may hold up to three more
// for a moment: a name look-up's pipe, a second address family tried). A request beyond the bound
// waits for a connection to come free within its own time-out instead of failing.
//
// No dedicated thread. The threads that wait for their transfers take turns driving the multi
// handle: one drives while the others sleep, and it hands the turn on when its own transfer ends.
//
// Fork. The engine belongs to the process that made it. A child made by fork() gives up the
// inherited engine without a word on its connections (their descriptors are closed, no TLS close
// is sent, nothing is freed through libcurl), and its first request makes an engine of its own,
// with its own connections, name cache and TLS sessions. No lock of the engine is inherited held:
// the fork waits for the driving thread to leave libcurl.
//
// Exit. Once the C library runs its exit handlers, no transfer starts or goes on (TLS state is
// about to be torn down under any thread still inside libcurl); a transfer then ends with
// CURLE_ABORTED_BY_CALLBACK.
//
// Handles. Transfer handles between transfers are kept for reuse while they are in use often
// enough: a spare handle left unused for as long as an idle connection lives is freed.
#pragma once

#include <curl/curl.h>

#include <chrono>

namespace tollmark::embedding {

// Sets up libcurl's process-wide state and the engine's fork and exit handlers, once per process.
// Call when the module loads, on the importing thread: a fork() while another thread is in the
// middle of that set-up would leave its locks held in the child. Later calls do nothing.
void prepare_transfer_engine();

// An easy handle of the engine's pool, reset to libcurl's defaults, with the engine's settings
// that every transfer needs (shared caches, connection bookkeeping, idle lifetime) applied. Null
// when libcurl cannot make one.
CURL* take_transfer_handle();

// Hands a handle back after its transfer (its options pointing at the caller's buffers cleared).
void give_transfer_handle(CURL* easy);

// Runs the transfer set up on `easy` to its end, or until `deadline` (CURLE_OPERATION_TIMEDOUT,
// "waiting" when no connection came free in time). When `*drop_connection` is true once the
// transfer is done, its connection is never used again. Thread-safe.
CURLcode run_transfer(CURL* easy, std::chrono::steady_clock::time_point deadline,
                      const bool* drop_connection);

}  // namespace tollmark::embedding
