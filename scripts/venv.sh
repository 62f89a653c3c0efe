#!/usr/bin/env bash
# Creates (or refreshes) the virtual environment and installs veskor into it,
# rebuilding the extension modules from this checkout, with the framework
# releases pinned in constraints.txt.
#   VESKOR_VENV       where the environment lives (default: .venv at the
#                     project root)
#   VESKOR_BUILD_DIR  the build folder kept between installs (default: one
#                     per environment under build/)
#   extras            pip extras to install with the package (argument 1, e.g.
#                     "torch,tf-cpu,test"): "torch" and "tf"/"tf-cpu" bring the
#                     frameworks of the two backends
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="${VESKOR_VENV:-$root/.venv}"
extras="${1:-}"
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --upgrade pip
fi
py="$venv/bin/python"
# The package is built in the environment itself, not in a fresh temporary
# one, into a build folder kept between runs: the compiler flags name the same
# headers every time, so a re-install compiles only what changed. The build
# needs what pyproject.toml's [build-system] requires, plus what the build
# backend asks for on this machine (ninja or CMake when none fits is found).
build_requires() {
  "$py" - "$root/pyproject.toml" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
section = text.split("[build-system]", 1)[1]
print("\n".join(re.findall(r'"([^"]+)"', re.search(r"^requires = \[(.*?)\]", section, re.M | re.S).group(1))))
EOF
}
mapfile -t requires < <(build_requires)
"$py" -m pip install --quiet --constraint "$root/constraints.txt" "${requires[@]}"
mapfile -t requires < <(cd "$root" && "$py" -c \
  'import scikit_build_core.build as b; print("\n".join(b.get_requires_for_build_wheel()))')
if [ ${#requires[@]} -gt 0 ]; then
  "$py" -m pip install --quiet --constraint "$root/constraints.txt" "${requires[@]}"
fi
# One build folder per environment: two environments' headers differ.
build_dir="${VESKOR_BUILD_DIR:-$root/build/venv-$(printf '%s' "$venv" | sha256sum | cut -c1-12)}"
spec="$root"
[ -n "$extras" ] && spec="$root[$extras]"
# A local path is always rebuilt and reinstalled; dependencies already present
# are kept unless a pin asks for another release.
"$py" -m pip install --quiet --no-build-isolation --config-settings=build-dir="$build_dir" \
  --constraint "$root/constraints.txt" "$spec"
