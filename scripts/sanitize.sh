#!/usr/bin/env bash
# Runs the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (-fno-sanitize-recover=all, so any finding is fatal): builds the C++ tests,
# the corpus replays of fuzz/ and the Python module with the sanitizers in
# build/sanitize, then runs ctest, and pytest against the sanitized module.
#
# The sanitized modules stay in build/sanitize, which is put first on
# PYTHONPATH: _quorvel at its top, and the package quorvel in its folder
# quorvel (the sanitized _batch beside links to the package's Python files);
# the normal modules in .venv are not touched. Python runs with the ASan runtime
# preloaded and with PYTHONMALLOC=malloc, so that objects the module makes are
# checked too, and with single allocations capped at 2 GB. Leak detection is
# off for the Python process only (CPython does not free everything at exit);
# ctest runs with it on. Arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

ensure_gtest

BIN="$VENV/bin"
BUILD="$QUORVEL_BUILD/sanitize"
"$BIN/cmake" -S "$QUORVEL_ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_MAKE_PROGRAM="$BIN/ninja" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_BUILD_MODULE=ON -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_SANITIZE=ON \
  -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
"$BIN/cmake" --build "$BUILD"
# The package's Python files and its subpackages (cli, dask), linked beside
# the sanitized _batch; the folders are linked whole.
for entry in "$QUORVEL_ROOT"/python/quorvel/*; do
  case "$(basename "$entry")" in __pycache__ | _batch.pyi) continue ;; esac
  ln -sfn "$entry" "$BUILD/quorvel/"
done

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$BUILD" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 "$BIN/ctest" --output-on-failure)

# The ASan runtime must be loaded first; the C++ runtime is preloaded with it
# so that ASan finds the real __cxa_throw when the module throws.
compiler="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")"
preload=""
for library in libasan.so libstdc++.so; do
  path="$("$compiler" -print-file-name="$library")"
  if [ ! -f "$path" ]; then
    echo "sanitize: $library not found for $compiler" >&2
    exit 1
  fi
  preload="${preload:+$preload:}$path"
done

cd "$QUORVEL_ROOT"
export PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONMALLOC=malloc
export LD_PRELOAD="$preload"
# No single allocation above 2 GB: a request that large (a stream claiming
# billions of points, say) fails as MemoryError instead of being granted lazily.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:max_allocation_size_mb=2048
for module in _quorvel quorvel._batch; do
  found="$("$PY" -c "import $module; print($module.__file__)")"
  case "$found" in
    "$BUILD"/*) ;;
    *)
      echo "sanitize: imported $found instead of the sanitized $module" >&2
      exit 1
      ;;
  esac
done
"$PY" -m pytest -p no:cacheprovider "$@"
