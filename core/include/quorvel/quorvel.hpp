// The quorvel core: the series model, the compression pipeline, the stream
// decoder, interpolation and the three simplifiers. Pure C++ with no Python:
// free functions over plain value types that keep no state between calls.
//
// Failures are thrown as std::invalid_argument (invalid input) or
// std::runtime_error (damaged stream), each with a message that begins
// "quorvel: ".
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

// A time series as two parallel sequences: nanosecond timestamps and values.
// The core reads series through spans; the decoder returns one that owns its
// storage.
struct Series {
  std::vector<std::int64_t> timestamps;
  std::vector<double> values;
};

// One flag per point of a series, packed 64 to a word; flag i set means point
// i is kept. Bits past the last flag are always clear, so counting is a plain
// population count over the words.
class KeepMask {
 public:
  KeepMask() = default;
  explicit KeepMask(std::size_t size, bool all_set = false)
      : words_((size + 63) / 64, all_set ? ~std::uint64_t{0} : 0), size_(size) {
    if (all_set && size % 64 != 0)
      words_.back() = (std::uint64_t{1} << (size % 64)) - 1;
  }

  std::size_t size() const { return size_; }
  bool test(std::size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void set(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }

  std::size_t count() const {
    std::size_t total = 0;
    for (std::uint64_t word : words_)
      total += static_cast<std::size_t>(std::popcount(word));
    return total;
  }

  std::span<const std::uint64_t> words() const { return words_; }

  friend bool operator==(const KeepMask&, const KeepMask&) = default;

 private:
  std::vector<std::uint64_t> words_;
  std::size_t size_ = 0;
};

// The figures that compress_series reports about one compression.
struct CompressStats {
  std::uint64_t n_input = 0;
  std::uint64_t n_kept = 0;
  std::uint64_t bytes_raw = 0;
  std::uint64_t bytes_compressed = 0;
  double ratio = 0.0;
  double max_error = 0.0;
  std::int32_t quant_bits = 0;
};

// A hook that the long loops of compression poll, so that the caller can end
// a call that runs too long (an interrupt, a cancelled batch). It is polled
// after every 65536 units of work (points scanned or removed), often enough to
// answer within milliseconds and rarely enough to cost nothing measurable. A
// poll that throws ends the call with that exception, and the call leaves
// nothing behind, as with any failure; whether and what to throw is the
// caller's choice.
struct InterruptHook {
  void (*poll)(void* context) = nullptr;
  void* context = nullptr;
};

// The methods that choose the kept points. Each has a code, its stream's
// method byte; compress_series takes a raw code, whose low byte selects the
// method (method_of_code), and writes that low byte to the stream.
enum class Method { rdp = 0, vw = 1, rdpn = 2, bounded = 3 };

// The method a raw code selects by its low byte: 1 VW, 2 RDP-N, 3 bounded,
// any other RDP.
constexpr Method method_of_code(int code) {
  switch (code & 0xFF) {
    case 1:
      return Method::vw;
    case 2:
      return Method::rdpn;
    case 3:
      return Method::bounded;
    default:
      return Method::rdp;
  }
}

// The methods' codes, as callers pass them.
inline constexpr int kMethodRdp = static_cast<int>(Method::rdp);
inline constexpr int kMethodVw = static_cast<int>(Method::vw);
inline constexpr int kMethodRdpn = static_cast<int>(Method::rdpn);
inline constexpr int kMethodBounded = static_cast<int>(Method::bounded);

// The size checks that come before anything else, and before a caller copies
// a series: equal lengths ("quorvel: timestamps and values have different
// lengths"), then at most 4294967295 points, the most a stream can count.
void check_series_sizes(std::size_t n_timestamps, std::size_t n_values);

// Checks that a series can be compressed: equal lengths, at least one point,
// strictly increasing timestamps, finite values, in that order. Throws
// std::invalid_argument with the first failure; the point messages end with
// the offending index.
void validate_series(std::span<const std::int64_t> timestamps,
                     std::span<const double> values);

// Compresses a series into a stream: checks its sizes and validates it, keeps
// the points chosen by the method (low byte of `method`: 1 VW, 2 RDP-N, 3
// bounded, anything else RDP), quantises their values and writes the stream.
// Fills `stats` when it is not null and only on success. The series is read
// throughout the call, including while `interrupt` is polled: it must not
// change meanwhile.
//
// The bounded method takes `epsilon` as a bound E on the error in value units
// and ignores `n_out`: every input value lies within E of the decoded curve,
// compared exactly (not by a rounded subtraction), and the max_error it
// reports is the exact largest deviation rounded upward, so never below it and
// at most E. It keeps input timestamps and
// chooses the code of each kept point freely, so a decoded value need not be
// the input's value there. A negative or NaN E is refused, and so is an E
// below the smallest bound the method can meet, with the message "quorvel:
// max_error <E> cannot be met; the smallest bound that can is <S>", both
// numbers in the shortest form that reads back as the same double. S is the
// smallest max_error (exact, rounded upward) of keeping every point with codes
// of any width from 1 to 32 bits over the values' range: a bound of S or more
// always succeeds.
std::vector<std::uint8_t> compress_series(std::span<const std::int64_t> timestamps,
                                          std::span<const double> values, int method,
                                          std::uint64_t n_out, CompressStats* stats,
                                          double epsilon,
                                          const InterruptHook& interrupt = {});

// The bound that a share of a series' value range gives the bounded method:
// share times (highest - lowest), the largest double that does not exceed
// the exact product. 0 for a share or range that is not positive; infinity
// for an infinite share of a positive range. For lowest <= highest, finite.
double relative_bound(double share, double lowest, double highest);

// Decodes a stream into its kept timestamps and reconstructed values. Never
// reads outside data[0, length); throws std::runtime_error on damage.
Series decode_stream(const std::uint8_t* data, std::size_t length);

// decode_stream in two steps, for callers that provide the result storage:
// check_stream throws exactly what decode_stream would and otherwise returns
// the stream's shape; decode_checked_stream then decodes that stream into
// n_kept timestamps and values, and cannot fail.
namespace detail {
struct StreamLayout;
}
struct CheckedStream {
  std::size_t n_kept = 0;

  friend bool operator==(const CheckedStream&, const CheckedStream&) = default;

 private:
  // Where the sections of the stream and the decoder's independent chains
  // begin: the decoder's own bookkeeping, read only by it.
  friend struct detail::StreamLayout;
  std::array<std::size_t, 9> offsets_{};
};
CheckedStream check_stream(const std::uint8_t* data, std::size_t length);
void decode_checked_stream(const std::uint8_t* data, const CheckedStream& shape,
                           std::int64_t* timestamps, double* values);

// The value of the series at time t by linear interpolation, clamped to the
// first and last value outside the series' time range. Reads values only at
// the indices of the timestamps; a values sequence shorter than the timestamps
// is refused.
double interpolate_at(std::span<const std::int64_t> timestamps,
                      std::span<const double> values, std::int64_t t);

// Ramer-Douglas-Peucker: keeps the points farther than epsilon from the chord
// segment of their sub-range, with time rescaled to the extent time_span.
KeepMask simplify_rdp(std::span<const std::int64_t> timestamps,
                      std::span<const double> values, double epsilon, double time_span,
                      const InterruptHook& interrupt = {});

// Visvalingam-Whyatt: removes the interior point of smallest triangle area
// until max(n_out, 2) points remain, with time rescaled to time_span.
KeepMask simplify_vw(std::span<const std::int64_t> timestamps,
                     std::span<const double> values, std::uint64_t n_out,
                     double time_span, const InterruptHook& interrupt = {});

// RDP-N: the RDP mask at the smallest bisected tolerance that keeps at most
// max(n_out, 2) points.
KeepMask simplify_rdpn(std::span<const std::int64_t> timestamps,
                       std::span<const double> values, std::uint64_t n_out,
                       double value_scale, const InterruptHook& interrupt = {});

}  // namespace quorvel
