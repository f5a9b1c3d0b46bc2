#!/usr/bin/env bash
# Builds chosen targets into build/dev-<name>/stage, an importable package tree whose Python files
# link back to host/, without installing the package. Use for working on one module at a time:
#   tools/devbuild.sh <name> <target>...            then
#   PYTHONPATH=build/dev-<name>/stage .venv/bin/python -m pytest tests/<folder>
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  modules=$(sed -n 's/^tollmark_module(\([a-z_]*\) .*/\1/p' {coding,memory}/*/CMakeLists.txt \
            scripts/CMakeLists.txt tests/native/CMakeLists.txt | sort | tr '\n' ' ')
  echo "usage: tools/devbuild.sh <name> <module>..." >&2
  echo "modules: ${modules}(or all)" >&2
  exit 2
fi
name=$1; shift
dir=build/dev-$name
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DTOLLMARK_STAGE=ON -DTOLLMARK_TESTING=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
else
  cmake "$dir" >/dev/null   # pick up new host files and module folders
fi
cmake --build "$dir" --target "$@"
