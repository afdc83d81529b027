#!/usr/bin/env bash
# Sets up the project (see setup.sh), installs the benchmark's peer libraries
# pinned in bench/requirements.txt into .venv, and runs the benchmark:
#   bash scripts/bench.sh           # n = 1e3 .. 1e7, about ten minutes
#   bash scripts/bench.sh --quick   # n = 1e3 .. 1e5, for development
#   bash scripts/bench.sh --only on_off,square_wave_2   # some workloads only
#   bash scripts/bench.sh --decoder # every decoder path against a copy, in C++
#   bash scripts/bench.sh --table [--quick]   # the package on tables of many
#                                             # series (bench/bench_table.py)
#   bash scripts/bench.sh --dask [--quick]    # quorvel.dask on a Parquet dataset
#                                             # of 2x10^8 points (bench/bench_dask.py)
#   bash scripts/bench.sh --scaling [--quick] [--part table|dask|csv]
#                                             # every worker count, and CSV input
#                                             # (bench/bench_scaling.py)
#   bash scripts/bench.sh --format2 [--report] # format 2 against SZ3, quantise +
#                                             # zstd / pcodec on real series
#                                             # (bench/figures/format2.py)
# Prints the tables and writes bench/results/bench.json and bench.png (with
# --table: bench/results/bench_table.json, with --dask: bench_dask.json, with
# --format2: format2.json and format2.png;
# nothing with --only or --decoder).
# A peer that cannot be installed is reported as unavailable.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# The decoder benchmark (bench/decoder_bench.cpp) needs no peers: it builds in
# build/bench, writes the random walk's two streams with the module and times
# every decoder path of the core on them.
if [ "${1:-}" = "--decoder" ]; then
  BIN="$VENV/bin"
  BUILD="$QUORVEL_BUILD/bench"
  "$BIN/cmake" -S "$QUORVEL_ROOT" -B "$BUILD" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$BIN/ninja" -DCMAKE_BUILD_TYPE=Release \
    -DQUORVEL_BUILD_MODULE=OFF -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=ON \
    >/dev/null
  "$BIN/cmake" --build "$BUILD" --target decoder_bench >/dev/null
  "$PY" "$QUORVEL_ROOT/bench/decoder_streams.py" "$BUILD/streams"
  exec "$BUILD/decoder_bench" "$BUILD/streams/kept-1pct.bin" "$BUILD/streams/all-kept.bin"
fi

# The Dask benchmark needs no peers either (Dask comes with the project's
# requirements); its dataset is made once under build/bench_dask.
# The scaling benchmark (bench/bench_scaling.py) needs no peers either.
if [ "${1:-}" = "--scaling" ]; then
  shift
  exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$PY" "$QUORVEL_ROOT/bench/bench_scaling.py" "$@"
fi

if [ "${1:-}" = "--dask" ]; then
  shift
  exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$PY" "$QUORVEL_ROOT/bench/bench_dask.py" "$@"
fi

reqs="$QUORVEL_ROOT/bench/requirements.txt"
stamp="$VENV/.bench-requirements-installed"
if [ ! -f "$stamp" ] || ! cmp -s "$reqs" "$stamp"; then
  failed=0
  while read -r req; do
    case "$req" in '' | '#'*) continue ;; esac
    # Within the lock: a peer may add packages, never change those the tests
    # run on (a peer that needs other versions is reported as unavailable).
    if ! "$PY" -m pip install --quiet -c "$QUORVEL_ROOT/requirements-lock.txt" "$req"; then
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
elif [ "${1:-}" = "--format2" ]; then
  shift
  script="$QUORVEL_ROOT/bench/figures/format2.py"
fi
exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$PY" "$script" "$@"
