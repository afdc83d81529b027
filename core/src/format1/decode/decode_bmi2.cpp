// The decoder path for processors with BMI2: the scalar kernel with the
// parallel bit extract, and the processor's bit counting in the framing check.
#include "format1/decode/decode_paths.hpp"

#if QUORVEL_X86_PATHS

#define QUORVEL_PATH_TARGET __attribute__((target("bmi,bmi2,popcnt")))
#include "format1/decode/decode_scalar_kernel.hpp"

namespace quorvel::detail {
namespace {

// Early AMD Zen processors have the bit extract but execute it slowly, so
// they take another path.
bool bmi2_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") &&
         !__builtin_cpu_is("znver1") && !__builtin_cpu_is("znver2");
}

}  // namespace

const DecodePath kBmi2Path = {
    "bmi2",
    bmi2_supported,
    check_stream_with<ScalarKernel<true>>,
    decode_with<ScalarKernel<true>>,
};

}  // namespace quorvel::detail

#endif
