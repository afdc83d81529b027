// The decoder's implementations ("paths"), one per set of processor features,
// in one table: each row has a name, a test of whether this processor can run
// it, and its two operations. Dispatch takes the row that decodes fastest on
// this processor, timed once at the first decode (decode_choice.hpp); the C++
// tests, the fuzzer and the decoder benchmark run every supported row. Every
// row gives exactly the same results and messages.
//
// Each path is one source file (decode_<name>.cpp) that supplies a kernel to
// the shared algorithm of decode_driver.hpp and defines its row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "quorvel/quorvel.hpp"

// The vector paths are built for x86-64 with GCC or clang only.
#if defined(__x86_64__) && defined(__GNUC__)
#define QUORVEL_X86_PATHS 1
#else
#define QUORVEL_X86_PATHS 0
#endif

namespace quorvel::detail {

// The decoder's messages.
inline constexpr char kTooShort[] = "quorvel: corrupt stream (too short)";
inline constexpr char kBadMagic[] = "quorvel: corrupt stream (bad magic)";
inline constexpr char kUnsupportedVersion[] =
    "quorvel: corrupt stream (unsupported version)";
inline constexpr char kNoPoints[] = "quorvel: corrupt stream (n_kept=0)";
inline constexpr char kCorrupt[] = "quorvel: corrupt stream";

[[noreturn]] inline void corrupt(const char* message) {
  throw std::runtime_error(message);
}

// The number of independent chains each section is decoded in: chain k holds
// the varints from k * n_kept / kParts to (k + 1) * n_kept / kParts.
inline constexpr int kParts = 4;

// What check_stream records in a CheckedStream for decode_checked_stream.
struct StreamLayout {
  std::size_t payload_end = 0;  // just past the last timestamp varint
  // Where the chains of the value section and of the timestamp section begin.
  std::array<std::size_t, kParts> codes_at{};
  std::array<std::size_t, kParts> timestamps_at{};

  static StreamLayout of(const CheckedStream& shape) {
    static_assert(std::tuple_size_v<decltype(shape.offsets_)> == 1 + 2 * kParts);
    StreamLayout layout;
    layout.payload_end = shape.offsets_[0];
    for (int k = 0; k < kParts; ++k) {
      layout.codes_at[k] = shape.offsets_[1 + k];
      layout.timestamps_at[k] = shape.offsets_[1 + kParts + k];
    }
    return layout;
  }

  CheckedStream checked(std::size_t n_kept) const {
    CheckedStream shape;
    shape.n_kept = n_kept;
    shape.offsets_[0] = payload_end;
    for (int k = 0; k < kParts; ++k) {
      shape.offsets_[1 + k] = codes_at[k];
      shape.offsets_[1 + kParts + k] = timestamps_at[k];
    }
    return shape;
  }
};

// Checks the header: its length, magic, version, n_kept and quant_bits, in
// that order, and returns n_kept. Shared by every path.
std::uint32_t check_header(const std::uint8_t* data, std::size_t length);

struct DecodePath {
  const char* name;
  bool (*supported)();
  CheckedStream (*check_stream)(const std::uint8_t* data, std::size_t length);
  void (*decode_checked_stream)(const std::uint8_t* data, const CheckedStream& shape,
                                std::int64_t* timestamps, double* values);
};

// The rows, each defined in its path's source file.
#if QUORVEL_X86_PATHS
extern const DecodePath kAvx512Path;  // AVX-512 with VBMI2: decode_avx512.cpp
extern const DecodePath kAvx2Path;    // AVX2: decode_avx2.cpp
extern const DecodePath kBmi2Path;    // BMI2's bit extract: decode_bmi2.cpp
#endif
extern const DecodePath kPortablePath;  // any processor: decode_portable.cpp

// Every path compiled into this build, in the order that settles near ties
// (the fastest first on most processors measured); the last one runs
// anywhere.
std::span<const DecodePath* const> decode_paths();

// The path of decode_paths() that decodes fastest on this processor, chosen
// once per process (decode_choice()).
const DecodePath& best_decode_path();

}  // namespace quorvel::detail
