#!/usr/bin/env bash
# Builds every module with sanitizers into build/sanitize*/stage and runs the test suite against it
# with the sanitizer runtime preloaded. Extra arguments go to pytest (default: the whole suite).
#   tools/sanitize.sh [pytest args...]               AddressSanitizer + UndefinedBehaviorSanitizer
#   SANITIZE=thread tools/sanitize.sh [pytest args...]  ThreadSanitizer (races in our own code; the
#                                                    interpreter is not instrumented)
# Leak detection is off: the interpreter itself keeps memory until exit; the stack is raised to
# 64 MiB, as sanitized frames are larger.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SANITIZE:-address}" = thread ]; then
  dir=build/sanitize-thread
  kinds=thread
  preload="$(g++ -print-file-name=libtsan.so)"
else
  dir=build/sanitize
  kinds=address,undefined
  preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
fi
flags="-fsanitize=$kinds -fno-omit-frame-pointer -O1 -g"
[ "$kinds" = thread ] || flags="$flags -fno-sanitize-recover=undefined"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DTOLLMARK_STAGE=ON -DTOLLMARK_TESTING=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=$kinds" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=$kinds" \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
else
  cmake "$dir" >/dev/null
fi
cmake --build "$dir"
[ $# -gt 0 ] || set -- tests
# Every frame of a report names its object, and an abort has a report too: whose a crash is goes by
# its innermost frames (tests/native_frames.py, STACK_FORMAT).
frames="stack_trace_format='    #%n %p %F %L <%m>'"
# Sanitized frames are several times larger: give the deepest nesting the tests allow its room.
ulimit -s 65536
LD_PRELOAD="$preload" \
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:handle_abort=1:$frames" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:$frames" \
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0:suppressions=$PWD/tools/tsan.supp" \
PYTHONMALLOC=malloc \
PYTHONPATH="$dir/stage" .venv/bin/python -m pytest -q -p no:cacheprovider "$@"
