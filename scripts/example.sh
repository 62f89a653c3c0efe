#!/usr/bin/env bash
# Sets up the environment (see scripts/venv.sh) with the frameworks the chosen
# examples need and runs the digits examples end to end: both backends by
# default, or only the one named.
#   scripts/example.sh          PyTorch, then TensorFlow
#   scripts/example.sh pt|tf    one backend
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="${VESKOR_VENV:-$root/.venv}"
backend="${1:-both}"
case "$backend" in
  pt) extras=torch; examples=(examples/digits_prototypes.py) ;;
  tf) extras=tf-cpu; examples=(examples/digits_prototypes_tf.py) ;;
  both) extras=torch,tf-cpu
        examples=(examples/digits_prototypes.py examples/digits_prototypes_tf.py) ;;
  *) echo "usage: $0 [pt|tf]" >&2; exit 2 ;;
esac
bash "$root/scripts/venv.sh" "$extras,examples"
cd "$root"
for example in "${examples[@]}"; do
  echo "== $example"
  "$venv/bin/python" "$example"
done
