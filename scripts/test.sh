#!/usr/bin/env bash
# Sets up the project (see setup.sh) and runs every test: the C++ unit tests of
# the core and of the package's batch runner through ctest, the batch runner's
# tests once more under ThreadSanitizer, then the Python suite through pytest,
# then ctest and pytest again under ASan+UBSan (scripts/sanitize.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

ensure_gtest

BIN="$VENV/bin"
"$BIN/cmake" -S "$QUORVEL_ROOT" -B "$QUORVEL_BUILD/cpp" -G Ninja \
  -DCMAKE_MAKE_PROGRAM="$BIN/ninja" -DCMAKE_BUILD_TYPE=Release \
  -DQUORVEL_BUILD_MODULE=OFF -DQUORVEL_BUILD_TESTS=ON >/dev/null
"$BIN/cmake" --build "$QUORVEL_BUILD/cpp"
(cd "$QUORVEL_BUILD/cpp" && "$BIN/ctest" --output-on-failure)

# Threads under ThreadSanitizer: the batch runner's own tests, and the
# decoder's choice of path, first made from many threads at once.
"$BIN/cmake" -S "$QUORVEL_ROOT" -B "$QUORVEL_BUILD/tsan" -G Ninja \
  -DCMAKE_MAKE_PROGRAM="$BIN/ninja" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_BUILD_MODULE=OFF -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_SANITIZE_THREAD=ON >/dev/null
"$BIN/cmake" --build "$QUORVEL_BUILD/tsan" --target quorvel_batch_tests quorvel_core_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
"$QUORVEL_BUILD/tsan/quorvel_batch_tests"
"$QUORVEL_BUILD/tsan/quorvel_core_tests" --gtest_filter='DecodeChoice.*'
unset TSAN_OPTIONS

cd "$QUORVEL_ROOT"
"$PY" -m pytest "$@"

# The same suites once more under AddressSanitizer and UndefinedBehaviorSanitizer.
bash "$QUORVEL_ROOT/scripts/sanitize.sh" "$@"
