#!/usr/bin/env bash
# Runs the test suite on the oldest releases pyproject.toml accepts: every
# runtime dependency and each backend's framework pinned at its lower bound in
# constraints-lowest.txt. Not part of CI (a third environment of several GB
# and a third run of the suite); run it after changing a dependency range.
#   VESKOR_LOWEST_VENV  where the environment lives (default: .venv-lowest at
#                       the project root); made on the first run, then reused
# Extra arguments go to pytest.
#
# Before the rest of the dependencies are set to their lowest, it checks that
# the README's install line for a user who already has a framework keeps the
# oldest frameworks in place.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="${VESKOR_LOWEST_VENV:-$root/.venv-lowest}"
lowest="$root/constraints-lowest.txt"
py="$venv/bin/python"
if [ ! -x "$py" ]; then
  python3 -m venv "$venv"
  "$py" -m pip install --quiet --upgrade pip
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The package is built once and installed from the wheel (whose version pip
# would otherwise take as already installed).
"$py" -m pip wheel --quiet --no-deps --wheel-dir "$work" "$root"
wheel="$(ls "$work"/veskor-*.whl)"
"$py" -m pip uninstall --quiet --yes veskor

# 1. The oldest frameworks alone, as a user may have them already; then the
#    README's line for that user, which must leave them (and what they need)
#    as they are.
frameworks=(torch torchvision tensorflow-cpu keras numpy protobuf)
"$py" -m pip install --quiet --constraint "$lowest" torch torchvision tensorflow-cpu keras
before="$("$py" -m pip list --format=freeze | grep -iE "^($(IFS='|'; echo "${frameworks[*]}"))==" )"
"$py" -m pip list --format=freeze --exclude veskor > "$work/installed.txt"
"$py" -m pip install --quiet -c "$work/installed.txt" "$wheel[torch,tf-cpu]"
after="$("$py" -m pip list --format=freeze | grep -iE "^($(IFS='|'; echo "${frameworks[*]}"))==" )"
if [ "$before" != "$after" ]; then
  echo "The install line for an existing framework changed it:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi

# 2. Everything else at its lower bound, and the suite.
"$py" -m pip install --quiet --constraint "$lowest" "$wheel[torch,tf-cpu,test]"
echo "== releases under test"
"$py" -m pip list --format=freeze |
  grep -iE "^($(grep -oE '^[A-Za-z0-9_.-]+' "$lowest" | paste -sd'|'))==" || true
cd "$root"
# The installed package is tested, never the sources under src/.
# One worker per CPU this process may use, as scripts/test.sh.
workers="${VESKOR_TEST_WORKERS:-$("$py" -c \
  'import os; print(len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count())')}"
exec "$py" -m pytest -n "$workers" --dist worksteal "$@"
