#include "nogil.h"

#include <csignal>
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

void on_thread_end(void*) {
    if (pycompat::is_finalizing()) park_thread();
}

thread_local bool watched = false;
#ifdef __GLIBC__
thread_local struct _pthread_cleanup_buffer end_handler;  // outside the stack, in the thread's lifetime
#endif

}  // namespace

void park_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

void watch_thread_end() noexcept {
    if (watched) return;
    watched = true;
#ifdef __GLIBC__
    _pthread_cleanup_push(&end_handler, on_thread_end, nullptr);
#endif
}

void take_gil_back(PyThreadState* saved) noexcept {
    or_park([saved] { PyEval_RestoreThread(saved); });
}

}  // namespace tollmark
