// What the decoder's processor-specific paths (decode.cpp, decode_avx512.cpp)
// share: the bookkeeping of the framing check, scalar reading of one varint
// from a payload that has passed the check, and the entry points of the
// AVX-512 path.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "quorvel/stream.hpp"

namespace quorvel::detail {

[[noreturn]] inline void corrupt(const char* message) {
  throw std::runtime_error(message);
}

inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The number of points after which the decoder may start independent chains:
// k * n / kParts for k = 1 to kParts - 1.
inline constexpr int kParts = 4;

// Where a section of varints ends, and where its varints number k * count /
// kParts (counting from 0) begin.
struct Section {
  std::size_t end;
  std::array<std::size_t, kParts - 1> split_at;
};

// True when ten consecutive bits of c are set.
template <class Mask>
bool has_ten_in_a_row(Mask c) {
  const Mask two = c & (c >> 1);
  const Mask four = two & (two >> 2);
  const Mask eight = four & (four >> 4);
  return (eight & (two >> 8)) != 0;
}

// The framing check of one section of `count` varints. A varint is a run of at
// most nine bytes with the high bit set followed by one with it clear. A
// section is well formed when `count` bytes with a clear high bit
// ("terminators") occur before the end and no run of ten or more set high bits
// precedes the last of them (the tenth byte of a varint may not continue).
//
// Callers feed whole blocks of bytes as masks of their high bits while more
// terminators are needed than a block holds, so that every byte of a block
// belongs to the section, then finish byte by byte.
class SectionCheck {
 public:
  SectionCheck(std::size_t pos, std::uint64_t count) : count_(count) {
    for (int k = 0; k < kParts - 1; ++k) {
      split_[k] = (k + 1) * count / kParts;  // count is below 2^32
      split_at_[k] = pos;                    // right for a split at 0
    }
    while (next_ < kParts - 1 && split_[next_] == 0) ++next_;
  }

  // The number of terminators below which whole blocks of up to 64 bytes
  // need none of block()'s bookkeeping: a caller may check such blocks itself
  // (no run of ten, counting on from run()) and then report them to skip().
  std::uint64_t quiet_limit() const {
    const std::uint64_t before_end = count_ > 64 ? count_ - 64 : 0;
    return next_ < kParts - 1 ? std::min(split_[next_], before_end) : before_end;
  }
  std::uint64_t found() const { return found_; }
  unsigned run() const { return run_; }
  void skip(std::uint64_t found, unsigned run) {
    found_ = found;
    run_ = run;
  }

  // Whether a block of `width` bytes lies entirely within the section.
  bool wants_block(unsigned width) const { return count_ - found_ > width; }

  // Takes in the block at pos; bit k of `continuation` is the high bit of
  // byte pos + k.
  template <class Mask>
  void block(Mask continuation, std::size_t pos) {
    constexpr unsigned kWidth = sizeof(Mask) * 8;
    const Mask terminators = static_cast<Mask>(~continuation);
    if (terminators == 0) {
      run_ += kWidth;
    } else {
      // Continuation bytes before the block's first terminator extend the
      // run; those after its last one start the next.
      run_ += static_cast<unsigned>(std::countr_zero(terminators));
      if (run_ >= 10 || has_ten_in_a_row(continuation))
        corrupt("quorvel: corrupt stream");
      run_ = static_cast<unsigned>(std::countl_zero(terminators));
      const auto in_block = static_cast<std::uint64_t>(std::popcount(terminators));
      while (next_ < kParts - 1 && split_[next_] <= found_ + in_block) {
        Mask rest = terminators;  // drop the terminators before the split's
        for (std::uint64_t k = found_ + 1; k < split_[next_]; ++k) rest &= rest - 1;
        split_at_[next_++] = pos + static_cast<std::size_t>(std::countr_zero(rest)) + 1;
      }
      found_ += in_block;
    }
    if (run_ >= 10) corrupt("quorvel: corrupt stream");
  }

  // Checks the rest of the section byte by byte from pos, never reading at or
  // past `length`.
  Section finish(const std::uint8_t* data, std::size_t length, std::size_t pos) {
    for (; found_ < count_; ++pos) {
      if (pos >= length) corrupt("quorvel: corrupt stream");
      if (data[pos] & 0x80) {
        if (++run_ >= 10) corrupt("quorvel: corrupt stream");
      } else {
        run_ = 0;
        ++found_;
        while (next_ < kParts - 1 && split_[next_] == found_)
          split_at_[next_++] = pos + 1;
      }
    }
    return {pos, split_at_};
  }

 private:
  std::uint64_t count_;
  std::uint64_t found_ = 0;
  unsigned run_ = 0;  // continuation bytes since the last terminator
  std::array<std::uint64_t, kParts - 1> split_;
  std::array<std::size_t, kParts - 1> split_at_;
  int next_ = 0;  // the first split not yet found
};

// The 7-bit groups of the varint bytes selected by `groups` (a mask of the
// low seven bits of each of its bytes), packed together: with the parallel
// bit extract of BMI2 in one instruction, otherwise with masks and shifts.
// The instruction is written as assembly so that this code compiles for any
// x86-64 processor; it runs only where the processor was found to have it.
template <bool kPext>
[[gnu::always_inline]] inline std::uint64_t pack_groups(std::uint64_t word,
                                                        std::uint64_t groups) {
#if defined(__x86_64__)
  if constexpr (kPext) {
    std::uint64_t packed;
    asm("pextq %2, %1, %0" : "=r"(packed) : "r"(word), "r"(groups));
    return packed;
  }
#endif
  std::uint64_t x = word & groups;
  x = (x & 0x007F007F007F007Full) | ((x & 0x7F007F007F007F00ull) >> 1);
  x = (x & 0x00003FFF00003FFFull) | ((x & 0x3FFF00003FFF0000ull) >> 2);
  x = (x & 0x000000000FFFFFFFull) | ((x & 0x0FFFFFFF00000000ull) >> 4);
  return x;
}

// Reads the varint at p of a checked payload and advances p. Eight bytes are
// taken as one word when they lie within the stream: the first clear high bit
// marks the varint's end, without a branch per byte.
template <bool kPext>
[[gnu::always_inline]] inline std::uint64_t next_varint(const std::uint8_t*& p,
                                                        const std::uint8_t* end) {
  if (end - p >= 8) {
    const std::uint64_t word = load_u64_le(p);
    const std::uint64_t terminators = ~word & kHighBits;
    if (terminators != 0) {
      p += static_cast<unsigned>(std::countr_zero(terminators)) / 8 + 1;
      return pack_groups<kPext>(word, (terminators ^ (terminators - 1)) & ~kHighBits);
    }
  }
  std::size_t pos = 0;
  std::uint64_t value = 0;
  read_varint(p, static_cast<std::size_t>(end - p), pos, value);  // checked already
  p += pos;
  return value;
}

// The AVX-512 path, for processors with AVX-512 F, BW, VBMI and VBMI2 and
// BMI2; the functions below may run only where avx512_path_supported().
bool avx512_path_supported();
// check_section's work, 64 bytes at a time.
Section check_section_avx512(const std::uint8_t* data, std::size_t length,
                             std::size_t pos, std::uint64_t count);
// Decodes a checked stream eight varints at a time.
void decode_checked_stream_avx512(const std::uint8_t* data, const CheckedStream& shape,
                                  std::int64_t* timestamps, double* values);

}  // namespace quorvel::detail
