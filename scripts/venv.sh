#!/usr/bin/env bash
# Creates (or refreshes) the virtual environment and installs veskor into it,
# rebuilding every extension module from this checkout, with the framework
# releases pinned in constraints.txt.
#   VESKOR_VENV  where the environment lives (default: .venv at the project root)
#   extras       pip extras to install with the package (argument 1, e.g.
#                "torch,tf-cpu,test"): "torch" and "tf"/"tf-cpu" bring the
#                frameworks of the two backends
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="${VESKOR_VENV:-$root/.venv}"
extras="${1:-}"
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --upgrade pip
fi
spec="$root"
[ -n "$extras" ] && spec="$root[$extras]"
# A local path is always rebuilt and reinstalled; dependencies already present
# are kept unless a pin asks for another release.
"$venv/bin/python" -m pip install --quiet --constraint "$root/constraints.txt" "$spec"
