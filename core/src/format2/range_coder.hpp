// Format 2's entropy coder: an adaptive binary range coder (docs/format2.md,
// "Entropy coder", gives the arithmetic byte for byte).
//
// Every decision is a bit coded under a probability that adapts to the bits
// seen before in its context (a BitModel): two estimates of the chance of a 0,
// one fast (shift 4) and one slow (shift 6), averaged. The coder keeps a 32-bit
// range and a 64-bit low end whose carries reach bytes already written through
// a pending byte and a count of 0xFF bytes (the classic carry-less scheme).
// The decoder reads its bytes from one block's slice and takes bytes past its
// end as 0, so it never reads outside the slice; the encoder ends a block with
// the fewest bytes that still decode the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::detail::f2 {

inline constexpr unsigned kProbBits = 16;
inline constexpr std::uint32_t kTop = std::uint32_t{1} << 24;

// The probability (scaled by 2^16) that the next bit of a context is 0.
struct BitModel {
  std::uint16_t fast = 0x8000;
  std::uint16_t slow = 0x8000;

  // Always within [39, 65497]: both sub-ranges of a split stay non-empty.
  std::uint32_t p0() const { return (std::uint32_t{fast} + slow) >> 1; }

  void update(unsigned bit) {
    if (bit == 0) {
      fast = static_cast<std::uint16_t>(fast + ((65536u - fast) >> 4));
      slow = static_cast<std::uint16_t>(slow + ((65536u - slow) >> 6));
    } else {
      fast = static_cast<std::uint16_t>(fast - (fast >> 4));
      slow = static_cast<std::uint16_t>(slow - (slow >> 6));
    }
  }
};

class RangeEncoder {
 public:
  void encode(BitModel& model, unsigned bit) {
    const std::uint32_t bound = (range_ >> kProbBits) * model.p0();
    if (bit == 0) {
      range_ = bound;
    } else {
      low_ += bound;
      range_ -= bound;
    }
    model.update(bit);
    normalize();
  }

  // `count` (at most 32) bits of `value`, highest first, each at probability
  // one half.
  void encode_direct(std::uint32_t value, unsigned count) {
    for (unsigned k = count; k-- > 0;) {
      range_ >>= 1;
      if ((value >> k) & 1) low_ += range_;
      normalize();
    }
  }

  // Ends the stream: moves low to the value of [low, low + range) with the
  // most trailing zero bits, writes it out and drops the trailing zero bytes
  // (the decoder reads them back as the 0 it takes past the end).
  std::vector<std::uint8_t> finish() {
    const std::uint64_t high = low_ + range_ - 1;
    for (unsigned k = 32; k > 0; --k) {
      const std::uint64_t mask = (std::uint64_t{1} << k) - 1;
      const std::uint64_t rounded = (low_ + mask) & ~mask;
      if (rounded <= high) {
        low_ = rounded;
        break;
      }
    }
    for (int i = 0; i < 5; ++i) shift_low();
    // The first byte the scheme writes is always 0 and is never stored.
    std::vector<std::uint8_t> out(bytes_.begin() + 1, bytes_.end());
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
  }

  // Bytes written so far, give or take the pending ones: for comparing
  // candidate encodings of the same data.
  std::size_t size_estimate() const { return bytes_.size() + pending_; }

 private:
  void normalize() {
    while (range_ < kTop) {
      range_ <<= 8;
      shift_low();
    }
  }

  void shift_low() {
    if (low_ < 0xFF000000u || low_ > 0xFFFFFFFFu) {
      const auto carry = static_cast<std::uint8_t>(low_ >> 32);
      if (has_cache_) bytes_.push_back(static_cast<std::uint8_t>(cache_ + carry));
      for (; pending_ > 0; --pending_)
        bytes_.push_back(static_cast<std::uint8_t>(0xFF + carry));
      cache_ = static_cast<std::uint8_t>(low_ >> 24);
      has_cache_ = true;
    } else {
      ++pending_;
    }
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }

  std::uint64_t low_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  std::uint8_t cache_ = 0;
  bool has_cache_ = true;  // the always-zero first byte
  std::size_t pending_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// Decodes what RangeEncoder wrote, from data[0, size); never reads outside it.
class RangeDecoder {
 public:
  RangeDecoder(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next_byte();
  }

  unsigned decode(BitModel& model) {
    const std::uint32_t bound = (range_ >> kProbBits) * model.p0();
    unsigned bit;
    if (code_ < bound) {
      range_ = bound;
      bit = 0;
    } else {
      code_ -= bound;
      range_ -= bound;
      bit = 1;
    }
    model.update(bit);
    normalize();
    return bit;
  }

  std::uint32_t decode_direct(unsigned count) {
    std::uint32_t value = 0;
    for (unsigned k = 0; k < count; ++k) {
      range_ >>= 1;
      unsigned bit = 0;
      if (code_ >= range_) {
        code_ -= range_;
        bit = 1;
      }
      value = (value << 1) | bit;
      normalize();
    }
    return value;
  }

 private:
  std::uint32_t next_byte() {
    const std::uint32_t byte = pos_ < size_ ? data_[pos_] : 0;
    ++pos_;
    return byte;
  }

  void normalize() {
    while (range_ < kTop) {
      range_ <<= 8;
      code_ = (code_ << 8) | next_byte();
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint32_t code_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
};

}  // namespace quorvel::detail::f2
