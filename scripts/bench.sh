#!/usr/bin/env bash
# Sets up the project (see setup.sh), installs the benchmark's peer libraries
# pinned in bench/requirements.txt into .venv, and runs the benchmark:
#   bash scripts/bench.sh           # n = 1e3 .. 1e7, about ten minutes
#   bash scripts/bench.sh --quick   # n = 1e3 .. 1e5, for development
#   bash scripts/bench.sh --table [--quick]   # the package on tables of many
#                                             # series (bench/bench_table.py)
# Prints the tables and writes bench/results/bench.json and bench.png (with
# --table: bench/results/bench_table.json).
# A peer that cannot be installed is reported as unavailable.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

reqs="$QUORVEL_ROOT/bench/requirements.txt"
stamp="$VENV/.bench-requirements-installed"
if [ ! -f "$stamp" ] || ! cmp -s "$reqs" "$stamp"; then
  failed=0
  while read -r req; do
    case "$req" in '' | '#'*) continue ;; esac
    if ! "$PY" -m pip install --quiet "$req"; then
      echo "bench: could not install $req; it will be reported as unavailable" >&2
      failed=1
    fi
  done <"$reqs"
  # Only a complete install is remembered, so a failed peer is tried again.
  if [ "$failed" = 0 ]; then cp "$reqs" "$stamp"; fi
fi

# OpenBLAS tuning variables some machines set slow numpy down; unset them for
# this run only.
script="$QUORVEL_ROOT/bench/bench.py"
if [ "${1:-}" = "--table" ]; then
  shift
  script="$QUORVEL_ROOT/bench/bench_table.py"
fi
exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$PY" "$script" "$@"
