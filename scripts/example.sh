#!/usr/bin/env bash
# Sets up the environment (see scripts/venv.sh) and runs the example end to end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="${VESKOR_VENV:-$root/.venv}"
bash "$root/scripts/venv.sh" torch,examples
cd "$root"
exec "$venv/bin/python" examples/digits_prototypes.py "$@"
