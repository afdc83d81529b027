// The decoder's algorithm, written once and compiled once per path. A path's
// source file defines QUORVEL_PATH_TARGET (the attribute that lets the
// compiler use its processor features, or nothing), includes this file and
// instantiates check_stream_with and decode_with on its kernel. Everything
// here has internal linkage, so that each path's copy keeps its own
// instruction set and none can stand in for another at link time.
//
// Decoding has two steps. check_stream_with checks the header and the framing
// of both sections, which finds every damage a stream can have, and records
// where each section's chains begin. decode_with then cannot fail: it decodes
// each section in kParts independent chains, run together so that the
// processor overlaps them, and writes straight into the caller's arrays.
//
// A kernel supplies the work on bytes; the driver does the rest (the framing
// bookkeeping, the first code, the chains and their bases, and the
// reconstruction of values):
//
//   std::uint64_t continuation_bits(const std::uint8_t* p) const;
//       bit k set when byte p[k] has its high bit set, for the 64 bytes at p.
//   QuietScan scan_quiet(const std::uint8_t* p, std::size_t bytes,
//                        std::uint64_t budget, unsigned run) const;
//       takes whole 64-byte blocks from p, within the first `bytes` (a
//       multiple of 64), for as long as the terminators (bytes with a clear
//       high bit) they hold stay below `budget`, and reports them: their
//       count, the continuation bytes at the end of the last one, and whether
//       a run of ten continuation bytes occurs among them, counting on from
//       the `run` of continuation bytes just before p (below 10).
//       scan_quiet_blocks does this one block at a time.
//   static constexpr unsigned kCodeGroup, kTimeGroup;
//       how many steps one call below decodes at most.
//   static constexpr std::size_t kReach;
//       how many bytes from p code_group and time_group may read at most.
//   CodeSum code_sum(std::uint32_t start) const; TimeSum time_sum() const;
//       a running sum that starts at `start` (codes) or 0 (timestamps).
//   void code_steps(const std::uint8_t*& p, const std::uint8_t* end,
//                   unsigned need, CodeSum& sum, std::uint32_t* out) const;
//       reads the `need` (1 to kCodeGroup) zigzagged code steps at p, adds
//       them in order to sum modulo 2^32, writes each sum to out[0, need)
//       and advances p past them.
//   void time_steps(const std::uint8_t*& p, const std::uint8_t* end,
//                   unsigned need, TimeSum& sum, std::uint64_t* out) const;
//       the same for timestamp steps, modulo 2^64, up to kTimeGroup.
//   void code_group(const std::uint8_t*& p, const std::uint8_t* end,
//                   CodeSum& sum, std::uint32_t* out) const;
//   void time_group(const std::uint8_t*& p, const std::uint8_t* end,
//                   TimeSum& sum, std::uint64_t* out) const;
//       code_steps and time_steps of a whole group, for callers that make
//       sure that at least kReach bytes lie between p and end.
// The steps lie in a checked section, which ends at or before `end`; a kernel
// never reads at or past `end`, nor before the stream's header. A kernel may
// also supply
//   void reconstruct(const std::uint32_t* codes, double* values,
//                    std::size_t count, std::uint32_t base, double scale,
//                    double value_min) const;
//       the driver's reconstruct below, with the same results to the bit;
//   template <class AfterRound>
//   std::size_t time_rounds(TimeRounds<TimeSum>& chains, std::size_t rounds,
//                           const std::uint8_t* end,
//                           const AfterRound& after_round) const;
//       up to `rounds` rounds of time_group on every chain, round r (from
//       0) followed by after_round(r), for as long as the kernel's reach
//       lies between the last chain's position and end, and stopping before
//       a round that its groups do not take; returns the rounds done, with
//       the chains' positions, outputs and sums moved past them.
#pragma once

#ifndef QUORVEL_PATH_TARGET
#error "define QUORVEL_PATH_TARGET before including decode_driver.hpp"
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "format1/decode/decode_paths.hpp"
#include "quorvel/quorvel.hpp"
#include "format1/stream.hpp"

namespace quorvel::detail {
namespace {

inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
inline constexpr std::uint64_t kLowBits = ~kHighBits;

// Where a section of varints ends, and where its varints number k * count /
// kParts (counting from 0) begin, for k = 1 to kParts - 1.
struct Section {
  std::size_t end;
  std::array<std::size_t, kParts - 1> split_at;
};

// True when ten consecutive bits of c are set.
QUORVEL_PATH_TARGET inline bool has_ten_in_a_row(std::uint64_t c) {
  const std::uint64_t two = c & (c >> 1);
  const std::uint64_t four = two & (two >> 2);
  const std::uint64_t eight = four & (four >> 4);
  return (eight & (two >> 8)) != 0;
}

// The framing check of one section of `count` varints. A varint is a run of at
// most nine bytes with the high bit set followed by one with it clear. A
// section is well formed when `count` bytes with a clear high bit
// ("terminators") occur before the end and no run of ten or more set high bits
// precedes the last of them (the tenth byte of a varint may not continue).
//
// The caller feeds 64-byte blocks as masks of their high bits: whole ones
// while more terminators are needed than a block holds, so that every byte of
// the block belongs to the section, then the block in which the section ends.
class SectionCheck {
 public:
  QUORVEL_PATH_TARGET SectionCheck(std::size_t pos, std::uint64_t count)
      : count_(count) {
    for (int k = 0; k < kParts - 1; ++k) {
      split_[k] = (k + 1) * count / kParts;  // count is below 2^32
      split_at_[k] = pos;                    // right for a split at 0
    }
    while (next_ < kParts - 1 && split_[next_] == 0) ++next_;
  }

  // The number of terminators below which whole blocks need none of
  // block()'s bookkeeping: the caller may check such blocks itself (no run of
  // ten, counting on from run()) and then report them to skip().
  QUORVEL_PATH_TARGET std::uint64_t quiet_limit() const {
    const std::uint64_t before_end = count_ > 64 ? count_ - 64 : 0;
    return next_ < kParts - 1 ? std::min(split_[next_], before_end) : before_end;
  }
  std::uint64_t found() const { return found_; }
  unsigned run() const { return run_; }
  void skip(std::uint64_t found, unsigned run) {
    found_ = found;
    run_ = run;
  }

  // Whether the block whose high bits are `continuation` lies entirely
  // within the section: more terminators are needed than it holds.
  bool takes_whole(std::uint64_t continuation) const {
    return count_ - found_ > static_cast<std::uint64_t>(std::popcount(~continuation));
  }

  // Takes in the 64-byte block at pos; bit k of `continuation` is the high
  // bit of byte pos + k.
  QUORVEL_PATH_TARGET void block(std::uint64_t continuation, std::size_t pos) {
    const std::uint64_t terminators = ~continuation;
    if (terminators == 0) {
      run_ += 64;
    } else {
      // Continuation bytes before the block's first terminator extend the
      // run; those after its last one start the next.
      run_ += static_cast<unsigned>(std::countr_zero(terminators));
      if (run_ >= 10 || has_ten_in_a_row(continuation)) corrupt(kCorrupt);
      run_ = static_cast<unsigned>(std::countl_zero(terminators));
      const auto in_block = static_cast<std::uint64_t>(std::popcount(terminators));
      while (next_ < kParts - 1 && split_[next_] <= found_ + in_block) {
        std::uint64_t rest = terminators;  // drop the terminators before the split's
        for (std::uint64_t k = found_ + 1; k < split_[next_]; ++k) rest &= rest - 1;
        split_at_[next_++] = pos + static_cast<std::size_t>(std::countr_zero(rest)) + 1;
      }
      found_ += in_block;
    }
    if (run_ >= 10) corrupt(kCorrupt);
  }

  // Takes in the block at pos in which the section ends, given as the high
  // bits of its bytes: its terminators (clear bits) among the first
  // `available` bytes, which are the bytes that exist, must include those
  // still needed, and the section ends at the last of these.
  QUORVEL_PATH_TARGET Section last_block(std::uint64_t continuation, std::size_t pos,
                                         unsigned available) {
    std::uint64_t rest = ~continuation;
    if (available < 64) rest &= (std::uint64_t{1} << available) - 1;
    if (static_cast<std::uint64_t>(std::popcount(rest)) < count_ - found_)
      corrupt(kCorrupt);
    for (std::uint64_t k = found_ + 1; k < count_; ++k) rest &= rest - 1;
    const auto last = static_cast<unsigned>(std::countr_zero(rest));
    // The bytes after the last terminator belong to the next section or to
    // no section: read as terminators, they end no run.
    block(continuation & ((std::uint64_t{2} << last) - 1), pos);
    found_ = count_;
    return {pos + last + 1, split_at_};
  }

 private:
  std::uint64_t count_;
  std::uint64_t found_ = 0;
  unsigned run_ = 0;  // continuation bytes since the last terminator
  std::array<std::uint64_t, kParts - 1> split_;
  std::array<std::size_t, kParts - 1> split_at_;
  int next_ = 0;  // the first split not yet found
};

// What a kernel's scan_quiet reports about the whole blocks it took.
struct QuietScan {
  std::size_t bytes = 0;          // taken, a multiple of 64
  std::uint64_t terminators = 0;  // among them
  unsigned run = 0;               // continuation bytes at their end
  bool ten_in_a_row = false;      // a run of ten among them
};

// scan_quiet one block at a time, for kernels without a wider way, and for
// the blocks that a wider way leaves: continues `scan` with the blocks from
// p + scan.bytes on, while `bytes` hold whole ones and their terminators
// stay below `budget`.
template <class Kernel>
QUORVEL_PATH_TARGET QuietScan scan_quiet_blocks(const Kernel& kernel,
                                                const std::uint8_t* p,
                                                std::size_t bytes, std::uint64_t budget,
                                                QuietScan scan) {
  while (bytes - scan.bytes >= 64) {
    const std::uint64_t continuation = kernel.continuation_bits(p + scan.bytes);
    const std::uint64_t terminators = ~continuation;
    const auto in_block = static_cast<std::uint64_t>(std::popcount(terminators));
    if (scan.terminators + in_block >= budget) break;
    // A block without terminators is itself a run of ten.
    scan.ten_in_a_row |=
        scan.run + static_cast<unsigned>(std::countr_zero(terminators)) >= 10;
    scan.ten_in_a_row |= has_ten_in_a_row(continuation);
    scan.run = static_cast<unsigned>(std::countl_zero(terminators));
    scan.terminators += in_block;
    scan.bytes += 64;
  }
  return scan;
}

// Checks the section of `count` varints at pos and finds where its chains
// begin. Stretches of blocks that hold neither a split nor the section's last
// terminators go to the kernel's scan_quiet, which only counts their
// terminators and looks for runs of ten.
template <class Kernel>
QUORVEL_PATH_TARGET Section check_section(const Kernel& kernel,
                                          const std::uint8_t* data, std::size_t length,
                                          std::size_t pos, std::uint64_t count) {
  SectionCheck check(pos, count);
  for (;;) {
    const std::uint64_t limit = check.quiet_limit();
    if (check.found() < limit) {
      const QuietScan scan =
          kernel.scan_quiet(data + pos, (length - pos) & ~std::size_t{63},
                            limit - check.found(), check.run());
      if (scan.ten_in_a_row) corrupt(kCorrupt);
      if (scan.bytes != 0) {
        check.skip(check.found() + scan.terminators, scan.run);
        pos += scan.bytes;
      }
    }
    if (length - pos < 64) break;
    const std::uint64_t continuation = kernel.continuation_bits(data + pos);
    if (!check.takes_whole(continuation))
      return check.last_block(continuation, pos, 64);
    check.block(continuation, pos);
    pos += 64;
  }
  // Fewer than 64 bytes are left: their copy, padded, makes the last block.
  if (pos == length) corrupt(kCorrupt);
  alignas(64) std::uint8_t tail[64] = {};
  std::memcpy(tail, data + pos, length - pos);
  return check.last_block(kernel.continuation_bits(tail), pos,
                          static_cast<unsigned>(length - pos));
}

template <class Kernel>
QUORVEL_PATH_TARGET CheckedStream check_stream_with(const std::uint8_t* data,
                                                    std::size_t length) {
  const Kernel kernel;
  const std::uint32_t n_kept = check_header(data, length);
  const Section codes = check_section(kernel, data, length, kHeaderSize, n_kept);
  const Section times = check_section(kernel, data, length, codes.end, n_kept);
  StreamLayout layout;
  layout.payload_end = times.end;
  layout.codes_at[0] = kHeaderSize;
  layout.timestamps_at[0] = codes.end;
  for (int k = 1; k < kParts; ++k) {
    layout.codes_at[k] = codes.split_at[k - 1];
    layout.timestamps_at[k] = times.split_at[k - 1];
  }
  return layout.checked(n_kept);
}

// The 7-bit groups of the varint bytes selected by `groups` (a mask of the
// low seven bits of each of its bytes), packed together: with the parallel
// bit extract of BMI2 in one instruction, otherwise with masks and shifts.
// The instruction is written as assembly so that this code compiles for any
// x86-64 processor; only the path that was found to have it uses it.
template <bool kPext>
[[gnu::always_inline]] QUORVEL_PATH_TARGET inline std::uint64_t pack_groups(
    std::uint64_t word, std::uint64_t groups) {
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

// The eight bytes at p as a little-endian number, in one load.
[[gnu::always_inline]] QUORVEL_PATH_TARGET inline std::uint64_t load_word(
    const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
  } else {
    return load_u64_le(p);
  }
}

// Reads the varint at p of a checked section and advances p. Eight bytes are
// taken as one word when they lie before `end`: the first clear high bit
// marks the varint's end, without a branch per byte.
template <bool kPext>
[[gnu::always_inline]] QUORVEL_PATH_TARGET inline std::uint64_t next_varint(
    const std::uint8_t*& p, const std::uint8_t* end) {
  if (end - p >= 8) {
    const std::uint64_t word = load_word(p);
    const std::uint64_t terminators = ~word & kHighBits;
    if (terminators != 0) {
      p += static_cast<unsigned>(std::countr_zero(terminators)) / 8 + 1;
      return pack_groups<kPext>(word, (terminators ^ (terminators - 1)) & kLowBits);
    }
  }
  std::size_t pos = 0;
  std::uint64_t value = 0;
  read_varint(p, static_cast<std::size_t>(end - p), pos, value);  // checked already
  p += pos;
  return value;
}

// One chain of a section: its reading position, the index of its next
// varint, the index after its last, and the kernel's running sum.
template <class Sum>
struct Chain {
  const std::uint8_t* p;
  std::size_t i;
  std::size_t stop;
  Sum sum;
};

// The state of a section's kParts chains that a kernel's time_rounds takes
// and moves on: where each reads, where it writes next, and its sum.
template <class Sum>
struct TimeRounds {
  std::array<const std::uint8_t*, kParts> p;
  std::array<std::uint64_t*, kParts> out;
  std::array<Sum, kParts> sums;
};

template <class Sum>
QUORVEL_PATH_TARGET std::size_t whole_rounds(
    const std::array<Chain<Sum>, kParts>& chains, unsigned group) {
  std::size_t rounds = chains[0].stop - chains[0].i;
  for (const Chain<Sum>& chain : chains)
    rounds = std::min(rounds, chain.stop - chain.i);
  return rounds / group;
}

// Adds base to [from, to), modulo 2^32 or 2^64.
template <class T>
QUORVEL_PATH_TARGET void add_to(T* from, T* to, T base) {
  for (; from < to; ++from) *from += base;
}

// values[i] = (codes[i] + base) / scale + value_min for i below count, the
// sum modulo 2^32: the reconstruction rule for codes that a chain summed from
// 0 and that lie `base` above. A code converts to double exactly either way:
// below 2^32 it is the int32 of code - 2^31 plus 2^31, a form every vector
// instruction set converts at once. Each element is one division and one
// addition, so vectors of any width give the same results.
QUORVEL_PATH_TARGET inline void reconstruct(const std::uint32_t* codes, double* values,
                                            std::size_t count, std::uint32_t base,
                                            double scale, double value_min) {
  for (std::size_t i = 0; i < count; ++i) {
    const double code = static_cast<double>(static_cast<std::int32_t>(
                            (codes[i] + base) ^ 0x80000000u)) +
                        2147483648.0;
    values[i] = code / scale + value_min;
  }
}

// Whether a kernel supplies the optional members that the comment at the
// top describes.
template <class Kernel>
concept ReconstructsItself = requires(const Kernel& kernel, const std::uint32_t* codes,
                                      double* values) {
  kernel.reconstruct(codes, values, std::size_t{}, std::uint32_t{}, 0.0, 0.0);
};
template <class Kernel>
concept TakesTimeRounds = requires(const Kernel& kernel,
                                   TimeRounds<typename Kernel::TimeSum>& chains,
                                   const std::uint8_t* end,
                                   void (*after_round)(std::size_t)) {
  {
    kernel.time_rounds(chains, std::size_t{}, end, after_round)
  } -> std::same_as<std::size_t>;
};

// The kernel's reconstruction where it has one of its own (which must give
// the same bits), the one above otherwise.
template <class Kernel>
QUORVEL_PATH_TARGET inline void reconstruct_with(const Kernel& kernel,
                                                 const std::uint32_t* codes,
                                                 double* values, std::size_t count,
                                                 std::uint32_t base, double scale,
                                                 double value_min) {
  if constexpr (ReconstructsItself<Kernel>) {
    kernel.reconstruct(codes, values, count, base, scale, value_min);
  } else {
    reconstruct(codes, values, count, base, scale, value_min);
  }
}

// The codes as their chains left them, each chain's summed from its own
// start, and the code that each chain's lie above (its base): the value of
// code i is the reconstruction of code i plus its chain's base.
struct ChainedCodes {
  const std::uint32_t* codes;
  std::array<std::uint32_t, kParts> bases;
  std::size_t n;

  // The chain that holds code i, and the index after its last code.
  int chain_of(std::size_t i) const {
    int k = 0;
    while (k + 1 < kParts && (k + 1) * n / kParts <= i) ++k;
    return k;
  }
  std::size_t chain_end(int k) const { return (k + 1) * n / kParts; }

  // The values of the codes from `from` to `to`.
  template <class Kernel>
  QUORVEL_PATH_TARGET void values(const Kernel& kernel, std::size_t from,
                                  std::size_t to, double scale, double value_min,
                                  double* out) const {
    for (int k = chain_of(from); from < to; ++k) {
      const std::size_t upto = std::min(to, chain_end(k));
      reconstruct_with(kernel, codes + from, out + from, upto - from, bases[k], scale,
                       value_min);
      from = upto;
    }
  }
};

// The codes of all n points. The first code is stored as it is, every later
// one as the zigzagged step from the one before; chain k holds the codes from
// k * n / kParts on, except that the first code belongs to none. A chain that
// starts after code 1 sums its steps from 0 and lies above the last code of
// the chain before it: that code is its base.
template <class Kernel>
QUORVEL_PATH_TARGET ChainedCodes decode_codes(const Kernel& kernel,
                                              const std::uint8_t* data,
                                              const StreamLayout& layout, std::size_t n,
                                              std::uint32_t* codes) {
  const std::uint8_t* end = data + layout.payload_end;
  const std::uint8_t* after_first = data + kHeaderSize;
  const auto first = static_cast<std::uint32_t>(next_varint<false>(after_first, end));
  codes[0] = first;
  std::array<Chain<typename Kernel::CodeSum>, kParts> chains;
  for (int k = 0; k < kParts; ++k) {
    const std::size_t from = k * n / kParts;
    const std::size_t to = (k + 1) * n / kParts;
    if (from == 0) {
      chains[k] = {after_first, 1, std::max<std::size_t>(to, 1),
                   kernel.code_sum(first)};
    } else {
      chains[k] = {data + layout.codes_at[k], from, to,
                   kernel.code_sum(from == 1 ? first : 0)};
    }
  }
  constexpr unsigned kGroup = Kernel::kCodeGroup;
  {
    // The chains of the loop are locals, so that they stay in registers. No
    // chain lies after the last one, so kReach bytes after the last one's
    // position are there for all.
    static_assert(kParts == 4);
    auto [c0, c1, c2, c3] = chains;
    for (std::size_t r = whole_rounds(chains, kGroup);
         r > 0 && end - c3.p >= static_cast<std::ptrdiff_t>(Kernel::kReach); --r) {
      kernel.code_group(c0.p, end, c0.sum, codes + c0.i);
      kernel.code_group(c1.p, end, c1.sum, codes + c1.i);
      kernel.code_group(c2.p, end, c2.sum, codes + c2.i);
      kernel.code_group(c3.p, end, c3.sum, codes + c3.i);
      c0.i += kGroup;
      c1.i += kGroup;
      c2.i += kGroup;
      c3.i += kGroup;
    }
    chains = {c0, c1, c2, c3};
  }
  for (Chain<typename Kernel::CodeSum>& c : chains) {
    while (c.i < c.stop) {
      const auto need =
          static_cast<unsigned>(std::min<std::size_t>(kGroup, c.stop - c.i));
      kernel.code_steps(c.p, end, need, c.sum, codes + c.i);
      c.i += need;
    }
  }
  ChainedCodes chained{codes, {}, n};
  for (int k = 1; k < kParts; ++k) {
    const std::size_t from = k * n / kParts;
    if (from <= 1) continue;  // summed from the first code
    // Code from - 1 ends the last chain before this one that holds codes.
    int before = k - 1;
    while (before > 0 && before * n / kParts >= from) --before;
    chained.bases[k] = codes[from - 1] + chained.bases[before];
  }
  return chained;
}

// The timestamps of all n points, chain k from k * n / kParts on, each chain
// after the first moved onto the last timestamp of the one before. With codes
// (not null), each round also reconstructs as many values as it decodes
// timestamps, so that the divisions overlap the reading of varints.
template <class Kernel>
QUORVEL_PATH_TARGET void decode_timestamps(const Kernel& kernel,
                                           const std::uint8_t* data,
                                           const StreamLayout& layout, std::size_t n,
                                           std::uint64_t* timestamps,
                                           const ChainedCodes* codes,
                                           const ValueDecoder& decode, double* values) {
  const std::uint8_t* end = data + layout.payload_end;
  std::array<Chain<typename Kernel::TimeSum>, kParts> chains;
  for (int k = 0; k < kParts; ++k) {
    chains[k] = {data + layout.timestamps_at[k], k * n / kParts, (k + 1) * n / kParts,
                 kernel.time_sum()};
  }
  const double scale = decode.quant_scale();
  const double value_min = decode.value_min();
  constexpr unsigned kGroup = Kernel::kTimeGroup;
  // Values are reconstructed kBatch at a time, as rounds make timestamps.
  constexpr std::size_t kRound = kParts * kGroup;
  constexpr std::size_t kBatch = std::max<std::size_t>(kRound, 32);
  static_assert(kBatch % kRound == 0);
  std::size_t decoded = 0;  // timestamps decoded in rounds, per chain times kParts
  std::size_t done = 0;     // values reconstructed
  // The chain of code `done`, the index after its last code, and its base.
  int chain = 0;
  std::size_t chain_end = codes != nullptr ? codes->chain_end(0) : 0;
  std::uint32_t base = 0;
  // Once the values reach the end of a chain of codes, the chain, its end
  // and its base are those of the code `done`.
  const auto follow_chain = [&] {
    if (done >= chain_end && chain < kParts - 1) {
      chain = codes->chain_of(done);
      chain_end = codes->chain_end(chain);
      base = codes->bases[chain];
    }
  };
  // The values of the codes from `done` on as rounds decode timestamps,
  // kBatch at a time.
  const auto next_batch = [&]() QUORVEL_PATH_TARGET {
    if (done + kBatch <= chain_end) [[likely]] {
      reconstruct_with(kernel, codes->codes + done, values + done, kBatch, base, scale,
                       value_min);
    } else {
      codes->values(kernel, done, done + kBatch, scale, value_min, values);
    }
    done += kBatch;
    follow_chain();
  };
  if constexpr (TakesTimeRounds<Kernel>) {
    static_assert(kRound == kBatch);
    TimeRounds<typename Kernel::TimeSum> state;
    for (int k = 0; k < kParts; ++k) {
      state.p[k] = chains[k].p;
      state.out[k] = timestamps + chains[k].i;
      state.sums[k] = chains[k].sum;
    }
    const std::size_t rounds = whole_rounds(chains, kGroup);
    std::size_t done_rounds = 0;
    while (done_rounds < rounds) {
      std::size_t want = rounds - done_rounds;
      std::size_t got;
      if (codes == nullptr) {
        got = kernel.time_rounds(state, want, end, [](std::size_t) {});
      } else if (done + kBatch <= chain_end) {
        // Rounds whose values lie in one chain of codes, on one base. The
        // work of round r is given by value, so that the kernel's stores
        // cannot alias it.
        want = std::min(want, (chain_end - done) / kBatch);
        const std::uint32_t* from = codes->codes + done;
        double* to = values + done;
        const std::uint32_t on = base;
        got = kernel.time_rounds(
            state, want, end, [=, &kernel](std::size_t r) QUORVEL_PATH_TARGET {
              reconstruct_with(kernel, from + r * kBatch, to + r * kBatch, kBatch, on,
                               scale, value_min);
            });
        done += got * kBatch;
        follow_chain();
      } else {
        want = 1;
        got = kernel.time_rounds(state, want, end, [&](std::size_t) { next_batch(); });
      }
      done_rounds += got;
      if (got == want) continue;
      if (end - state.p[kParts - 1] < static_cast<std::ptrdiff_t>(Kernel::kReach))
        break;  // too close to the end of the section
      // A group that the rounds do not take: this round group by group.
      for (int k = 0; k < kParts; ++k) {
        kernel.time_group(state.p[k], end, state.sums[k], state.out[k]);
        state.out[k] += kGroup;
      }
      if (codes != nullptr) next_batch();
      ++done_rounds;
    }
    for (int k = 0; k < kParts; ++k) {
      chains[k].p = state.p[k];
      chains[k].i += done_rounds * kGroup;
      chains[k].sum = state.sums[k];
    }
  } else {
    static_assert(kParts == 4);
    auto [c0, c1, c2, c3] = chains;
    for (std::size_t r = whole_rounds(chains, kGroup);
         r > 0 && end - c3.p >= static_cast<std::ptrdiff_t>(Kernel::kReach); --r) {
      kernel.time_group(c0.p, end, c0.sum, timestamps + c0.i);
      kernel.time_group(c1.p, end, c1.sum, timestamps + c1.i);
      kernel.time_group(c2.p, end, c2.sum, timestamps + c2.i);
      kernel.time_group(c3.p, end, c3.sum, timestamps + c3.i);
      c0.i += kGroup;
      c1.i += kGroup;
      c2.i += kGroup;
      c3.i += kGroup;
      decoded += kRound;
      if (codes != nullptr && decoded == done + kBatch) next_batch();
    }
    chains = {c0, c1, c2, c3};
  }
  for (Chain<typename Kernel::TimeSum>& c : chains) {
    while (c.i < c.stop) {
      const auto need =
          static_cast<unsigned>(std::min<std::size_t>(kGroup, c.stop - c.i));
      kernel.time_steps(c.p, end, need, c.sum, timestamps + c.i);
      c.i += need;
    }
  }
  if (codes != nullptr) {
    codes->values(kernel, done, n, scale, value_min, values);
  }
  for (int k = 1; k < kParts; ++k) {
    const std::size_t from = k * n / kParts;
    if (from > 0)
      add_to(timestamps + from, timestamps + chains[k].stop, timestamps[from - 1]);
  }
}

template <class Kernel>
QUORVEL_PATH_TARGET void decode_with(const std::uint8_t* data,
                                     const CheckedStream& shape,
                                     std::int64_t* timestamps, double* values) {
  const Kernel kernel;
  const StreamLayout layout = StreamLayout::of(shape);
  const std::size_t n = shape.n_kept;
  const StreamHeader header = read_header(data);
  const ValueDecoder decode(header.quant_bits, header.value_min, header.value_range);
  // Timestamps are summed as unsigned integers, which wrap; the caller's
  // int64 array is written through its unsigned twin.
  auto* times = reinterpret_cast<std::uint64_t*>(timestamps);
  if (decode.constant()) {
    // Every value is value_min: the value section need not be read.
    std::fill(values, values + n, decode.value_min());
    decode_timestamps(kernel, data, layout, n, times, nullptr, decode, values);
    return;
  }
  const std::unique_ptr<std::uint32_t[]> codes(new std::uint32_t[n]);
  const ChainedCodes chained = decode_codes(kernel, data, layout, n, codes.get());
  decode_timestamps(kernel, data, layout, n, times, &chained, decode, values);
}

}  // namespace
}  // namespace quorvel::detail
