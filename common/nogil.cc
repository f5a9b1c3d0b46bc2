#include "nogil.h"

#include <csignal>
#include <memory>
#include <new>
#include <pthread.h>
#include <unistd.h>

#include "common/pycompat.h"

#ifdef __GLIBC__
// glibc's thread-end chain (the one pthread_cleanup_push fills in C code built without
// exceptions). pthread_exit() runs each handler whose buffer its unwinding leaves, starting from
// the innermost frame; a buffer outside the thread's stack counts as left at once, so its handler
// runs before any frame is unwound. Exported by glibc, no longer declared in its headers.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg);
#endif

namespace tollmark {

namespace {

#ifdef __GLIBC__
void on_thread_end(void*) {
    if (pycompat::is_finalizing()) park_thread();
}

// On the heap, so never within the thread's stack block (where static TLS may lie, above every
// frame); freed as the thread ends, after any unwinding of it.
thread_local std::unique_ptr<struct _pthread_cleanup_buffer> end_handler;
#endif

}  // namespace

void park_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

void watch_thread_end() noexcept {
#ifdef __GLIBC__
    if (end_handler) return;
    end_handler.reset(new (std::nothrow) struct _pthread_cleanup_buffer());
    if (end_handler) _pthread_cleanup_push(end_handler.get(), on_thread_end, nullptr);
#endif
}

void take_gil_back(PyThreadState* saved) noexcept {
    parked_if_ended([saved] { PyEval_RestoreThread(saved); });
}

}  // namespace tollmark
