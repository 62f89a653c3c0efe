#!/usr/bin/env bash
# Sets up the environment (see scripts/venv.sh) and runs the test suite.
# Extra arguments go to pytest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="${VESKOR_VENV:-$root/.venv}"
# The suite runs both backends.
bash "$root/scripts/venv.sh" torch,tf-cpu,test
cd "$root"
# The installed package is tested, never the sources under src/.
exec "$venv/bin/python" -m pytest -n "${VESKOR_TEST_WORKERS:-auto}" "$@"
