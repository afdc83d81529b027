#!/usr/bin/env bash
# Sets up the project (see setup.sh) and runs every test: the C++ unit tests of
# the core through ctest, then the Python suite through pytest, then both again
# under the sanitizers (scripts/sanitize.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

ensure_gtest

BIN="$VENV/bin"
"$BIN/cmake" -S "$QUORVEL_ROOT" -B "$QUORVEL_ROOT/build/cpp" -G Ninja \
  -DCMAKE_MAKE_PROGRAM="$BIN/ninja" -DCMAKE_BUILD_TYPE=Release \
  -DQUORVEL_BUILD_MODULE=OFF -DQUORVEL_BUILD_TESTS=ON >/dev/null
"$BIN/cmake" --build "$QUORVEL_ROOT/build/cpp"
(cd "$QUORVEL_ROOT/build/cpp" && "$BIN/ctest" --output-on-failure)

cd "$QUORVEL_ROOT"
"$PY" -m pytest "$@"

# The same suites once more under AddressSanitizer and UndefinedBehaviorSanitizer.
bash "$QUORVEL_ROOT/scripts/sanitize.sh" "$@"
