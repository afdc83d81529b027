#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer,
# UndefinedBehaviorSanitizer and coverage feedback) in build/fuzz and runs each
# for a given time.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS defaults to 60; TARGET is decode, roundtrip, farthest (format 1 and
# RDP's search), decode2 or roundtrip2 (format 2) (default: all five, one
# after the other). Each run starts from the seed corpus in fuzz/corpus/TARGET
# and keeps what it learns in build/fuzz/corpus/TARGET, so the seeds in the
# repository stay as they are. An input that fails is written to
# build/fuzz/artifacts/TARGET/ and the script exits non-zero; add it to
# fuzz/corpus/TARGET/ as a regression file once the fault is fixed.
# FUZZ_ARGS adds options for libFuzzer (for example FUZZ_ARGS=-jobs=2).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decode roundtrip farthest decode2 roundtrip2)

fuzzer_runtime() {
  clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null
}
if ! command -v clang++ >/dev/null 2>&1 || [ ! -f "$(fuzzer_runtime)" ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi

BIN="$VENV/bin"
BUILD="$QUORVEL_BUILD/fuzz"
"$BIN/cmake" -S "$QUORVEL_ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_MAKE_PROGRAM="$BIN/ninja" -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_MODULE=OFF \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_FUZZERS=ON >/dev/null
"$BIN/cmake" --build "$BUILD" --target "${targets[@]/#/fuzz_}"

# Inputs stay small so each execution is fast (simplification is quadratic in
# the worst case), and no single allocation may exceed 64 MB: a stream must
# never make the decoder reserve what its bytes cannot hold.
# A format-2 stream may stand for 4096 points a byte: at 1024 bytes a decoded
# array stays within the 64 MB limit.
declare -A max_len=([decode]=4096 [roundtrip]=4200 [farthest]=3000 [decode2]=1024 [roundtrip2]=6000)
for target in "${targets[@]}"; do
  corpus="$BUILD/corpus/$target"
  artifacts="$BUILD/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  echo "fuzz_$target: ${seconds}s"
  # shellcheck disable=SC2086
  "$BUILD/fuzz_$target" "$corpus" "$QUORVEL_ROOT/fuzz/corpus/$target" \
    -max_total_time="$seconds" -max_len="${max_len[$target]}" \
    -malloc_limit_mb=64 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" ${FUZZ_ARGS:-}
done
