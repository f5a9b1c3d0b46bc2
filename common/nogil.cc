#include "nogil.h"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace tollmark {

void park_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

void take_gil_back(PyThreadState* saved) noexcept {
    or_park([saved] { PyEval_RestoreThread(saved); });
}

}  // namespace tollmark
