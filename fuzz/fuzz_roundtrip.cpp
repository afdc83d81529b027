// Round-trip fuzz target: builds a series, a method, a point budget and a
// tolerance from the input bytes and compresses it with statistics; then
// compresses the same series with the bounded method twice, at the tolerance
// taken as the bound and at a bound relative to the values' spread.
//
// An invalid series must be refused with std::invalid_argument and the exact
// message of the first failed check. A valid one must give a stream that
// decode_stream reads back into exactly n_kept points whose timestamps are
// the kept input timestamps (first and last included, in order), with
// statistics that agree with the stream, and byte for byte the stream that
// the variant without statistics returns. A bounded stream must also have a
// max_error within its bound that equals the largest exact deviation of the
// input from the decoded curve, rounded upward; a bound it refuses must be NaN,
// negative, or below the smallest bound it names, which must then succeed.
//
// Input layout (every read past the end yields zero bytes, so short inputs
// still make series; see fuzz/README.md for the meaning of each mode):
//   byte 0      flags: bits 0-1 time mode, bits 2-3 value mode, bits 4-5
//               length change, bit 6 doubles n, bit 7 last timestamp jumps
//               to the largest int64 (time mode 3)
//   byte 1      method selector (0, 1, 2 directly; 3: a raw int32 follows)
//   byte 2      n (times two with flag bit 6)
//   byte 3      n_out selector, then its operand bytes
//   byte 4..    epsilon selector, then its operand bytes
//   then        the time mode's start, the value mode's scale, and per point
//               the timestamp bytes followed by the value bytes.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_reader.hpp"
#include "fuzz_check.hpp"
#include "quorvel/quorvel.hpp"
#include "reference.hpp"
#include "series/exact.hpp"

namespace {

using i64 = std::int64_t;
using u64 = std::uint64_t;
constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  std::vector<i64> timestamps;
  std::vector<double> values;
  int method = 0;
  u64 n_out = 0;
  double epsilon = 0.0;
};

constexpr double kEpsilonTable[16] = {
    0.0,  0.5,  1e-6,  1e-3,  0.1,    1.0,  10.0, -1.0,
    kNaN, kInf, -kInf, 1e300, 5e-324, -0.0, 2.5,  100.0,
};

constexpr double kValueTable[16] = {
    0.0,    -0.0,    1.0,   -1.0,   kLargest, -kLargest, 2.2250738585072014e-308,
    5e-324, -5e-324, 1e308, -1e308, 0.5,      kNaN,      kInf,
    -kInf,  1e-300,
};

constexpr i64 kMin = std::numeric_limits<i64>::min();
constexpr i64 kMax = std::numeric_limits<i64>::max();
constexpr i64 kStartTable[8] = {kMin,     kMax - 255 * 512,   -1,
                                0,        i64{1} << 62,       -(i64{1} << 62),
                                kMin + 1, 1000000000000000000};

Case make_case(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  Case c;
  const std::uint8_t flags = in.u8();
  const unsigned time_mode = flags & 3;
  const unsigned value_mode = (flags >> 2) & 3;
  const unsigned length_change = (flags >> 4) & 3;
  const bool double_n = flags & 0x40;
  const bool jump_to_max = flags & 0x80;

  const std::uint8_t method_selector = in.u8();
  if (method_selector % 4 == 3) {
    std::uint32_t raw = 0;
    for (int i = 0; i < 4; ++i) raw |= std::uint32_t{in.u8()} << (8 * i);
    c.method = static_cast<int>(raw);
  } else {
    c.method = method_selector % 4;
  }

  std::size_t n = in.u8();
  if (double_n) n *= 2;

  const std::uint8_t n_out_selector = in.u8();
  switch (n_out_selector % 4) {
    case 0:
      c.n_out = n_out_selector >> 2;
      break;
    case 1:
      c.n_out = in.u64_le();
      break;
    case 2:
      c.n_out = std::numeric_limits<u64>::max() - (n_out_selector >> 2);
      break;
    default:  // near n; wraps to the top of the range below 32
      c.n_out = u64{n} + (n_out_selector >> 2) - 32;
      break;
  }

  const std::uint8_t epsilon_selector = in.u8();
  switch (epsilon_selector % 4) {
    case 0:
      c.epsilon = kEpsilonTable[(epsilon_selector >> 2) % 16];
      break;
    case 1:
      c.epsilon = in.f64_le();
      break;
    case 2:
      c.epsilon = (epsilon_selector >> 2) * 0.01;
      break;
    default:
      c.epsilon = std::ldexp(1.0, static_cast<std::int8_t>(in.u8()));
      break;
  }

  // Time modes: 0 and 3 give strictly increasing timestamps from positive
  // one-byte steps (valid unless they pass the top of the int64 range); 1 gives
  // arbitrary timestamps; 2 gives arbitrary 64-bit steps. Sums wrap in
  // unsigned arithmetic.
  u64 t = 0;
  if (time_mode == 0 || time_mode == 2) t = in.u64_le();
  if (time_mode == 3) t = static_cast<u64>(kStartTable[in.u8() % 8]);
  // Value mode 2 scales 16-bit integers by a power of two from -1024 to 1016.
  const int exponent = value_mode == 2 ? static_cast<std::int8_t>(in.u8()) * 8 : 0;

  c.timestamps.resize(n);
  c.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (time_mode) {
      case 1:
        t = in.u64_le();
        break;
      case 2:
        if (i > 0) t += in.u64_le();
        break;
      default:
        if (i > 0) t += 1 + u64{in.u8()};
        break;
    }
    c.timestamps[i] = static_cast<i64>(t);
    switch (value_mode) {
      case 0:
        c.values[i] = in.f64_le();
        break;
      case 1:
        c.values[i] = static_cast<std::int8_t>(in.u8());
        break;
      case 2: {
        const auto low = in.u8();
        const auto high = in.u8();
        const auto raw = static_cast<std::int16_t>(low | (high << 8));
        c.values[i] = std::ldexp(static_cast<double>(raw), exponent);
        break;
      }
      default:
        c.values[i] = kValueTable[in.u8() % 16];
        break;
    }
  }
  if (time_mode == 3 && jump_to_max && n >= 2) c.timestamps[n - 1] = kMax;
  if (length_change == 2 && !c.values.empty()) c.values.pop_back();
  if (length_change == 3) c.values.push_back(0.0);
  return c;
}

// The message compress_series must refuse the series with, or an empty
// string for a series that it must compress.
// Largest minus smallest value of a series with at least one point.
double value_spread(const Case& c) {
  double lowest = c.values[0];
  double highest = c.values[0];
  for (double v : c.values) {
    lowest = std::fmin(lowest, v);
    highest = std::fmax(highest, v);
  }
  return highest - lowest;
}

std::string expected_refusal(const Case& c) {
  const auto& ts = c.timestamps;
  const auto& vs = c.values;
  if (ts.size() != vs.size()) {
    return "quorvel: timestamps and values have different lengths";
  }
  if (ts.empty()) return "quorvel: empty input";
  for (std::size_t i = 1; i < ts.size(); ++i) {
    if (ts[i] <= ts[i - 1]) {
      return "quorvel: timestamps not strictly increasing at index " +
             std::to_string(i);
    }
  }
  for (std::size_t i = 0; i < vs.size(); ++i) {
    if (!std::isfinite(vs[i])) {
      return "quorvel: non-finite value at index " + std::to_string(i);
    }
  }
  if (!(value_spread(c) <= kLargest)) return "spread";
  return {};
}

bool starts_with(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Checks a stream of `method` (the value passed to compress_series) and its
// statistics against the case it was made from.
void check_round_trip(const Case& c, int method,
                      const std::vector<std::uint8_t>& stream,
                      const quorvel::CompressStats& stats) {
  using namespace quorvel;
  const std::size_t n = c.timestamps.size();

  // Header against the call and the statistics.
  FUZZ_CHECK(stream.size() >= testing::kHeaderBytes + 2);
  const testing::Header header = testing::parse_header(stream.data());
  FUZZ_CHECK(std::memcmp(header.magic.data(), "QRVL", 4) == 0);
  FUZZ_CHECK(header.version == 1);
  FUZZ_CHECK(header.method == static_cast<std::uint8_t>(method & 0xFF));
  FUZZ_CHECK(header.reserved == 0);
  const unsigned quant_bits = header.quant_bits;
  FUZZ_CHECK(quant_bits >= 1 && quant_bits <= 32);
  const std::uint32_t n_kept = header.n_kept;
  FUZZ_CHECK(header.n_input == n);

  FUZZ_CHECK(stats.n_input == n);
  FUZZ_CHECK(stats.n_kept == n_kept);
  FUZZ_CHECK(stats.bytes_raw == 16 * u64{n});
  FUZZ_CHECK(stats.bytes_compressed == stream.size());
  FUZZ_CHECK(stats.ratio == static_cast<double>(stats.bytes_raw) /
                                static_cast<double>(stats.bytes_compressed));
  FUZZ_CHECK(stats.quant_bits == static_cast<std::int32_t>(quant_bits));
  FUZZ_CHECK(stats.max_error >= 0);
  FUZZ_CHECK(n_kept >= 1 && n_kept <= n);
  FUZZ_CHECK(n_kept >= (n >= 2 ? 2u : 1u));
  FUZZ_CHECK(stream.size() <= testing::kHeaderBytes + 15 * u64{n_kept});

  // Point counts that the methods promise.
  const int method_byte = method & 0xFF;
  const u64 target = c.n_out < 2 ? 2 : c.n_out;
  if (method_byte == kMethodVw) {
    FUZZ_CHECK(target >= n ? n_kept == n : n_kept <= target);
  } else if (method_byte == kMethodRdpn) {
    if (target >= n) FUZZ_CHECK(n_kept == n);
  } else if (method_byte == kMethodBounded) {
    // Checked by check_bounded, which knows the bound.
  } else {
    if (c.epsilon < 0) FUZZ_CHECK(n_kept == n);
    if (std::isnan(c.epsilon) && n >= 2) FUZZ_CHECK(n_kept == 2);
  }

  // The decoder returns exactly the kept points.
  const Series decoded = decode_stream(stream.data(), stream.size());
  FUZZ_CHECK(decoded.timestamps.size() == n_kept);
  FUZZ_CHECK(decoded.values.size() == n_kept);
  FUZZ_CHECK(decoded.timestamps.front() == c.timestamps.front());
  FUZZ_CHECK(decoded.timestamps.back() == c.timestamps.back());
  std::vector<std::size_t> kept_index;
  std::size_t i = 0;
  for (i64 t : decoded.timestamps) {
    while (i < n && c.timestamps[i] != t) ++i;
    FUZZ_CHECK(i < n);  // t is an input timestamp, later than the previous one
    kept_index.push_back(i++);
  }

  // The header's value_min is the smallest kept value (for the bounded
  // method, whose codes lie on a grid over all values, the smallest value),
  // and no reconstructed value lies below it; every reconstruction is finite.
  // Each kept value's own quantisation error counts in max_error.
  const double value_min = header.value_min;
  double smallest_kept = kInf;
  for (std::size_t k : kept_index)
    smallest_kept = std::fmin(smallest_kept, c.values[k]);
  if (method_byte == kMethodBounded) {
    double lowest = kInf;
    for (double v : c.values) lowest = std::fmin(lowest, v);
    FUZZ_CHECK(value_min == lowest);
  } else {
    FUZZ_CHECK(value_min == smallest_kept);
  }
  bool reconstruction_finite = true;
  double low = kInf;
  double high = -kInf;
  for (double r : decoded.values) {
    FUZZ_CHECK(r >= value_min);
    reconstruction_finite = reconstruction_finite && std::isfinite(r);
    low = std::fmin(low, r);
    high = std::fmax(high, r);
  }
  FUZZ_CHECK(reconstruction_finite);
  if (std::isfinite(high - low)) {
    for (std::size_t k = 0; k < n_kept; ++k) {
      const double deviation = std::fabs(c.values[kept_index[k]] - decoded.values[k]);
      FUZZ_CHECK(deviation <= stats.max_error);
    }
  }
}

// The largest deviation of the input from the curve through the decoded
// points, as interpolate_at evaluates it, each deviation exact and rounded
// upward (the bounded method's max_error); NaN when some deviation is NaN.
double decoded_error(const Case& c, const quorvel::Series& decoded) {
  double largest = 0.0;
  for (std::size_t i = 0; i < c.timestamps.size(); ++i) {
    const double r =
        quorvel::interpolate_at(decoded.timestamps, decoded.values, c.timestamps[i]);
    const double deviation = quorvel::detail::deviation_upward(c.values[i], r);
    if (std::isnan(deviation)) return deviation;
    largest = std::fmax(largest, deviation);
  }
  return largest;
}

std::string shortest(double x) {
  char buffer[64];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, x).ptr);
}

// The bound named by a refusal "quorvel: max_error <E> cannot be met; the
// smallest bound that can is <S>", after checking that E is `bound` in its
// shortest form; NaN when the message has another form.
double smallest_named(const std::string& message, double bound) {
  const std::string head = "quorvel: max_error " + shortest(bound) +
                           " cannot be met; the smallest bound that can is ";
  if (!starts_with(message, head.c_str())) return kNaN;
  const std::string tail = message.substr(head.size());
  double smallest = kNaN;
  const auto parsed = std::from_chars(tail.data(), tail.data() + tail.size(), smallest);
  if (parsed.ptr != tail.data() + tail.size() || shortest(smallest) != tail)
    return kNaN;
  return smallest;
}

// Compresses with the bounded method (`method`, whose low byte is 3) at
// `bound`, which must meet it exactly or refuse it for a reason that holds;
// returns the stream (empty when refused).
std::vector<std::uint8_t> check_bounded(const Case& c, int method, double bound) {
  using namespace quorvel;
  const std::string refusal = expected_refusal(c);
  CompressStats stats;
  std::vector<std::uint8_t> stream;
  try {
    stream = compress_series(c.timestamps, c.values, method, c.n_out, &stats, bound);
  } catch (const std::invalid_argument& e) {
    const std::string message = e.what();
    FUZZ_CHECK(stats.n_input == 0 && stats.bytes_compressed == 0);
    if (!refusal.empty()) {
      FUZZ_CHECK(refusal == "spread" ? starts_with(message, "quorvel: ")
                                     : refusal == message);
    } else if (std::isnan(bound)) {
      FUZZ_CHECK(message == "quorvel: max_error is NaN");
    } else if (bound < 0) {
      FUZZ_CHECK(message == "quorvel: max_error " + shortest(bound) + " is negative");
    } else if (message == "quorvel: value spread too large to store") {
      FUZZ_CHECK(value_spread(c) > kLargest / 4294967296.0);
    } else {
      // Below the smallest bound that can be met, which then succeeds, and
      // the double just below it fails again with the same figure.
      const double smallest = smallest_named(message, bound);
      FUZZ_CHECK(smallest >= 0 && smallest <= kLargest);
      FUZZ_CHECK(bound < smallest);
      FUZZ_CHECK(!check_bounded(c, method, smallest).empty());
      try {
        compress_series(c.timestamps, c.values, kMethodBounded, 0, nullptr,
                        std::nextafter(smallest, 0.0));
        fuzz_fail("a bound below the smallest that can be met succeeded");
      } catch (const std::invalid_argument& below) {
        FUZZ_CHECK(smallest_named(below.what(), std::nextafter(smallest, 0.0)) ==
                   smallest);
      }
    }
    return {};
  } catch (...) {
    fuzz_fail("compress_series threw something other than std::invalid_argument");
  }
  FUZZ_CHECK(refusal.empty());
  FUZZ_CHECK(!std::isnan(bound) && bound >= 0);
  check_round_trip(c, method, stream, stats);
  FUZZ_CHECK(stats.max_error <= bound);
  // An infinite bound keeps only the ends.
  if (bound == kInf) FUZZ_CHECK(stats.n_kept == std::min<u64>(c.timestamps.size(), 2));
  const Series decoded = decode_stream(stream.data(), stream.size());
  FUZZ_CHECK(decoded_error(c, decoded) == stats.max_error);
  const double spread = value_spread(c);
  const double value_range = testing::parse_header(stream.data()).value_range;
  FUZZ_CHECK(value_range == (c.timestamps.size() >= 2 ? spread : 0.0));
  FUZZ_CHECK(compress_series(c.timestamps, c.values, method, 0, nullptr, bound) ==
             stream);
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const Case c = make_case(data, size);
  const std::string refusal = expected_refusal(c);
  if ((c.method & 0xFF) == kMethodBounded) {
    check_bounded(c, c.method, c.epsilon);
    return 0;
  }

  CompressStats stats;
  std::vector<std::uint8_t> stream;
  try {
    stream =
        compress_series(c.timestamps, c.values, c.method, c.n_out, &stats, c.epsilon);
  } catch (const std::invalid_argument& e) {
    FUZZ_CHECK(starts_with(e.what(), "quorvel: "));
    if (refusal.empty()) {
      // A valid series is refused only when its values lie so far apart that
      // some code would reconstruct as infinity: the spread is then within a
      // factor 2^32 of the largest double.
      FUZZ_CHECK(std::string(e.what()) == "quorvel: value spread too large to store");
      FUZZ_CHECK(value_spread(c) > kLargest / 4294967296.0);
    } else if (refusal != "spread") {
      FUZZ_CHECK(refusal == e.what());
    }
    // A refused call leaves the statistics untouched.
    FUZZ_CHECK(stats.n_input == 0 && stats.bytes_compressed == 0);
    // The bounded method refuses the same series, or the same spread.
    check_bounded(c, kMethodBounded, c.epsilon);
    return 0;
  } catch (...) {
    fuzz_fail("compress_series threw something other than std::invalid_argument");
  }
  FUZZ_CHECK(refusal.empty());
  check_round_trip(c, c.method, stream, stats);

  // The variant without statistics writes the same bytes.
  const std::vector<std::uint8_t> plain =
      compress_series(c.timestamps, c.values, c.method, c.n_out, nullptr, c.epsilon);
  FUZZ_CHECK(plain == stream);

  // The bounded method on the same series: at the tolerance as the bound, and
  // at a bound of the spread divided by 2^(n_out mod 64), from loose to far
  // finer than 32-bit codes resolve.
  check_bounded(c, kMethodBounded, c.epsilon);
  check_bounded(c, kMethodBounded,
                std::ldexp(value_spread(c), -static_cast<int>(c.n_out % 64)));
  return 0;
}
