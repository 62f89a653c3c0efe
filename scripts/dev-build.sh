#!/usr/bin/env bash
# Developer build: compiles the named extension modules straight into
# src/veskor/... so that `PYTHONPATH=src .venv/bin/python -m pytest` uses them.
#   scripts/dev-build.sh veskor.vision.transforms [veskor.objectives ...]
# With no module names it builds every module. BUILD_TAG picks the build
# folder (build/dev-$BUILD_TAG), so parallel builds don't share one.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
py="${PYTHON:-$here/.venv/bin/python}"
dir="$here/build/dev-${BUILD_TAG:-default}"
version="$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$here/src/veskor/__init__.py")"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESKOR_INPLACE=ON \
    -DSKBUILD_PROJECT_NAME=veskor -DSKBUILD_PROJECT_VERSION="$version" \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
else
  cmake "$dir" >/dev/null  # pick up modules whose sources appeared since
fi
targets=()
for m in "$@"; do targets+=("${m//./_}"); done
if [ ${#targets[@]} -eq 0 ]; then
  cmake --build "$dir"
else
  cmake --build "$dir" --target "${targets[@]}"
fi
