#!/usr/bin/env bash
# Builds the package and installs it into the environment of the given interpreter, writing one
# line per module as its compilation starts. The whole build output goes to build/install.log; when
# the build fails, its first failure (or its last lines) follow.
#   tools/install_package.sh <python> [pip option...]
set -uo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: tools/install_package.sh <python> [pip option...]" >&2
  exit 2
fi
python=$1; shift
log=build/install.log
mkdir -p build
echo "Building tollmark_mcp (the first build compiles every module, which takes a few minutes)"
"$python" -m pip install -v --no-build-isolation --no-deps "$@" . 2>&1 | tee "$log" |
  awk '/^ *\[[0-9]+\/[0-9]+\] Building CXX object .*\/CMakeFiles\/[^\/]+\.dir\// {
         step = $1; target = $0
         sub(/.*\/CMakeFiles\//, "", target); sub(/\.dir\/.*/, "", target)
         if (!(target in seen)) { seen[target] = 1; print "  " step " compiling " target; fflush() }
       }'
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  echo "The build failed (whole output: $log):" >&2
  if grep -q '^ *FAILED: ' "$log"; then
    sed -n '/^ *FAILED: /,$p' "$log" | head -n 60 >&2
  else
    tail -n 40 "$log" >&2
  fi
fi
exit "$status"
