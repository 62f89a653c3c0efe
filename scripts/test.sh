#!/usr/bin/env bash
# Sets up the environment (see scripts/venv.sh) and runs the test suite.
#   scripts/test.sh [pt|tf] [pytest arguments]
# By default the environment has both backends and the whole suite runs. With
# pt or tf it has only that backend's framework (and lives in .venv-pt or
# .venv-tf unless VESKOR_VENV says otherwise): that backend's tests run and the
# other's are skipped as not installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
backend=both
case "${1:-}" in
  pt|tf) backend="$1"; shift ;;
esac
case "$backend" in
  pt) extras=torch,test ;;
  tf) extras=tf-cpu,test ;;
  both) extras=torch,tf-cpu,test ;;
esac
if [ "$backend" = both ]; then
  venv="${VESKOR_VENV:-$root/.venv}"
else
  venv="${VESKOR_VENV:-$root/.venv-$backend}"
fi
export VESKOR_VENV="$venv"
bash "$root/scripts/venv.sh" "$extras"
cd "$root"
# One worker per CPU this process may run on (pytest-xdist's "auto" counts the
# machine's physical cores and ignores taskset, cgroups' CPU sets and the like).
workers="${VESKOR_TEST_WORKERS:-$("$venv/bin/python" -c \
  'import os; print(len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count())')}"
# Workers that run out of tests take them from the others' queues: a file of slow tests that
# landed on one worker no longer runs alone after the rest have finished.
# The installed package is tested, never the sources under src/.
exec "$venv/bin/python" -m pytest -n "$workers" --dist worksteal "$@"
