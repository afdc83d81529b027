// The decoder path for any processor: the scalar kernel with masks and shifts.
#define QUORVEL_PATH_TARGET
#include "format1/decode/decode_scalar_kernel.hpp"

namespace quorvel::detail {

const DecodePath kPortablePath = {
    "portable",
    [] { return true; },
    check_stream_with<ScalarKernel<false>>,
    decode_with<ScalarKernel<false>>,
};

}  // namespace quorvel::detail
