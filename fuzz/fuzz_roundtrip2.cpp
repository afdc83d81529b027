// Format 2 round-trip fuzz target: a series, a method and a bound built from
// the input bytes, compressed into a format-2 stream.
//
// An invalid series or bound is refused exactly as compress_series refuses it
// (the same exception type and message), leaving the statistics untouched. A
// bounded stream gives back every input time exactly and every value within
// the bound exactly (TwoSum), its max_error is the largest exact deviation
// rounded upward, its statistics describe it, and its curve's points are
// input points. A stream of RDP, VW or RDP-N gives back format 1's kept points
// and values bit for bit, with format 1's statistics but for the size.
// With missing values kept (flag bit 6), each point may be missing (NaN): every
// decoded form gives NaN exactly at the missing times, the curve is NaN
// between a missing point and its neighbour, the bound holds for every
// present value, and a series without missing values gives the same bytes
// as without the option.
//
// Input layout (reads past the end yield zero bytes):
//   byte 0    method (low two bits) and flags: bit 2 values as small
//             integers, bit 3 values as raw doubles (else a walk of signed
//             bytes times a scale), bit 4 a calendar clock, bit 6 missing
//             values kept (a byte per point after its value: missing when
//             its low two bits are 3, or with bit 7 also when they are 1)
//   byte 1    n, 1 to 256 (n = byte + 1), doubled by flag bit 5
//   byte 2    time mode: 0 a regular step, 1 a step plus a byte of jitter,
//             2 a raw step per point (mostly increasing), 3 a floored rate
//   byte 3    bound selector: 0 zero, 1 raw double, 2 a share of the spread
//             (byte / 256), 3 infinity, 4 the smallest double, else 2^-k
//   then      a raw int64 start, a raw scale exponent byte, and per point its
//             time step and value bytes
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
#include "quorvel/format2.hpp"
#include "quorvel/quorvel.hpp"
#include "series/exact.hpp"

namespace {

struct Outcome {
  std::string error;  // "" on success, else the type's letter and the message
  std::vector<std::uint8_t> stream;
  quorvel::CompressStats stats{7, 7, 7, 7, 7.0, 7.0, 7};
};

template <typename F>
Outcome run(F&& f) {
  Outcome o;
  try {
    o.stream = f(&o.stats);
  } catch (const std::invalid_argument& e) {
    o.error = std::string("i") + e.what();
  } catch (const std::runtime_error& e) {
    o.error = std::string("r") + e.what();
  }
  return o;
}

bool is_nan(double v) { return v != v; }

// The promises of a stream that keeps missing values.
void check_keeping_missing(const std::vector<std::int64_t>& ts,
                           const std::vector<double>& vs, int method,
                           std::uint64_t n_out, double bound) {
  const quorvel::Format2Options keep{quorvel::Missing::keep};
  const std::size_t n = ts.size();
  const Outcome kept = run([&](quorvel::CompressStats* s) {
    return quorvel::compress_format2(ts, vs, method, n_out, bound, s, keep);
  });
  bool any_missing = false;
  for (double v : vs) any_missing = any_missing || is_nan(v);
  const Outcome plain = run([&](quorvel::CompressStats* s) {
    return quorvel::compress_format2(ts, vs, method, n_out, bound, s);
  });
  if (!any_missing) {
    // Nothing missing: the option changes nothing.
    FUZZ_CHECK(kept.error == plain.error && kept.stream == plain.stream);
    return;
  }
  if (!kept.error.empty()) {
    FUZZ_CHECK(kept.error[0] == 'i');
    FUZZ_CHECK(kept.stats.n_input == 7 && kept.stats.max_error == 7.0);
    return;
  }
  const quorvel::CompressStats& st = kept.stats;
  const std::vector<std::uint8_t>& stream = kept.stream;
  FUZZ_CHECK(st.n_input == n && st.bytes_compressed == stream.size());
  const quorvel::Format2Shape shape =
      quorvel::check_format2(stream.data(), stream.size());
  FUZZ_CHECK(shape.missing && shape.n_input == n && shape.n_kept == st.n_kept);
  const quorvel::Series curve =
      quorvel::decode_format2_kept(stream.data(), stream.size());
  FUZZ_CHECK(curve.timestamps.size() == st.n_kept);
  // The curve's points are input points, every missing one among them, NaN
  // exactly where the input is.
  std::size_t j = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (j < curve.timestamps.size() && curve.timestamps[j] == ts[i]) {
      FUZZ_CHECK(is_nan(curve.values[j]) == is_nan(vs[i]));
      ++j;
    } else {
      FUZZ_CHECK(!is_nan(vs[i]));
    }
  }
  FUZZ_CHECK(j == curve.timestamps.size());
  const std::vector<double> at_input =
      quorvel::evaluate_format2(stream.data(), stream.size(), ts);
  for (std::size_t i = 0; i < n; ++i) FUZZ_CHECK(is_nan(at_input[i]) == is_nan(vs[i]));
  // Between neighbours: NaN beside a missing point, a number between two
  // present ones.
  std::vector<std::int64_t> between;
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (static_cast<std::uint64_t>(ts[i + 1]) - static_cast<std::uint64_t>(ts[i]) > 1)
      between.push_back(ts[i] + 1);
  const std::vector<double> mid =
      quorvel::evaluate_format2(stream.data(), stream.size(), between);
  for (std::size_t i = 0, k = 0; i + 1 < n; ++i) {
    if (!(static_cast<std::uint64_t>(ts[i + 1]) - static_cast<std::uint64_t>(ts[i]) >
          1))
      continue;
    FUZZ_CHECK(is_nan(mid[k]) == (is_nan(vs[i]) || is_nan(vs[i + 1])));
    ++k;
  }
  if (method != quorvel::kMethodBounded) return;
  const quorvel::Series all =
      quorvel::decode_format2_input(stream.data(), stream.size());
  FUZZ_CHECK(all.timestamps == ts);
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    FUZZ_CHECK(is_nan(all.values[i]) == is_nan(vs[i]));
    if (is_nan(vs[i])) continue;
    FUZZ_CHECK(quorvel::detail::within_bound(vs[i], all.values[i], bound));
    FUZZ_CHECK(all.values[i] == at_input[i]);
    largest =
        std::fmax(largest, quorvel::detail::deviation_upward(vs[i], all.values[i]));
  }
  FUZZ_CHECK(st.max_error == largest && st.max_error <= bound);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const std::uint8_t flags = in.u8();
  const int method = flags & 3;
  std::size_t n = std::size_t{in.u8()} + 1;
  if (flags & 0x20) n *= 2;
  const std::uint8_t time_mode = in.u8() % 4;
  const std::uint8_t bound_selector = in.u8();
  std::int64_t t = in.i64_le();
  if (flags & 0x10) t = (t % 100000) * 86'400'000'000'000;
  const double scale =
      std::ldexp(1.0, static_cast<int>(static_cast<std::int8_t>(in.u8())) * 4);

  std::vector<std::int64_t> ts(n);
  std::vector<double> vs(n);
  double walk = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ts[i] = t;
    std::uint64_t step;
    switch (time_mode) {
      case 0:
        step = 1000;
        break;
      case 1:
        step = 1000 + in.u8();
        break;
      case 2:
        step = in.u64_le() >> (in.u8() % 64);
        break;
      default:
        step = (static_cast<std::uint64_t>(i + 1) * 1'000'000'000 / 360) -
               (static_cast<std::uint64_t>(i) * 1'000'000'000 / 360);
    }
    if (flags & 0x10) step = 86'400'000'000'000 * (1 + in.u8() % 3);
    t = static_cast<std::int64_t>(static_cast<std::uint64_t>(t) + step);
    if (flags & 0x08) {
      vs[i] = in.f64_le();
    } else if (flags & 0x04) {
      vs[i] = static_cast<double>(in.u8() % 5);
    } else {
      walk += static_cast<double>(static_cast<std::int8_t>(in.u8()));
      vs[i] = walk * scale;
    }
    if (flags & 0x40) {
      const unsigned gap = in.u8() & 3;
      if (gap == 3 || (gap == 1 && (flags & 0x80)))
        vs[i] = std::numeric_limits<double>::quiet_NaN();
    }
  }
  double lowest = vs[0], highest = vs[0];
  for (double v : vs) {
    lowest = std::fmin(lowest, v);
    highest = std::fmax(highest, v);
  }
  double bound;
  switch (bound_selector % 8) {
    case 0:
      bound = 0.0;
      break;
    case 1:
      bound = in.f64_le();
      break;
    case 2:
      bound = quorvel::detail::bound_from_share(in.u8() / 256.0, lowest, highest);
      break;
    case 3:
      bound = std::numeric_limits<double>::infinity();
      break;
    case 4:
      bound = 5e-324;
      break;
    default:
      bound = std::ldexp(1.0, -static_cast<int>(bound_selector >> 3));
  }
  const std::uint64_t n_out = 2 + bound_selector % 17;
  if (flags & 0x40) {
    check_keeping_missing(ts, vs, method, n_out, bound);
    return 0;
  }

  const Outcome f2 = run([&](quorvel::CompressStats* s) {
    return quorvel::compress_format2(ts, vs, method, n_out, bound, s);
  });
  const Outcome f1 = run([&](quorvel::CompressStats* s) {
    return quorvel::compress_series(ts, vs, method, n_out, s, bound);
  });
  if (!f2.error.empty()) {
    // Refused: for the reason format 1 gives; the bounded method of format 2
    // needs no smallest bound, so it refuses only invalid input.
    FUZZ_CHECK(f2.error[0] == 'i');
    FUZZ_CHECK(f2.stats.n_input == 7 && f2.stats.max_error == 7.0);
    FUZZ_CHECK(f2.error == f1.error);
    return 0;
  }
  const quorvel::CompressStats& st = f2.stats;
  const std::vector<std::uint8_t>& stream = f2.stream;
  FUZZ_CHECK(st.n_input == n && st.bytes_raw == 16 * n &&
             st.bytes_compressed == stream.size());
  FUZZ_CHECK(st.ratio ==
             static_cast<double>(16 * n) / static_cast<double>(stream.size()));
  FUZZ_CHECK(stream[4] == 2 && stream[5] == method);
  const quorvel::Format2Shape shape =
      quorvel::check_format2(stream.data(), stream.size());
  FUZZ_CHECK(shape.n_input == n && shape.n_kept == st.n_kept);
  const quorvel::Series kept =
      quorvel::decode_format2_kept(stream.data(), stream.size());
  FUZZ_CHECK(kept.timestamps.size() == st.n_kept);

  if (method == quorvel::kMethodBounded) {
    FUZZ_CHECK(shape.every_time);
    const quorvel::Series all =
        quorvel::decode_format2_input(stream.data(), stream.size());
    FUZZ_CHECK(all.timestamps == ts);
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      FUZZ_CHECK(quorvel::detail::within_bound(vs[i], all.values[i], bound));
      largest =
          std::fmax(largest, quorvel::detail::deviation_upward(vs[i], all.values[i]));
    }
    FUZZ_CHECK(st.max_error == largest && st.max_error <= bound);
    FUZZ_CHECK(quorvel::evaluate_format2(stream.data(), stream.size(), ts) ==
               all.values);
    return 0;
  }
  // The simplifiers: format 1's points, values and figures.
  FUZZ_CHECK(f1.error.empty());
  const quorvel::Series d1 = quorvel::decode_stream(f1.stream.data(), f1.stream.size());
  FUZZ_CHECK(kept.timestamps == d1.timestamps);
  FUZZ_CHECK(std::memcmp(kept.values.data(), d1.values.data(), 8 * d1.values.size()) ==
             0);
  FUZZ_CHECK(st.n_kept == f1.stats.n_kept && st.quant_bits == f1.stats.quant_bits);
  FUZZ_CHECK(std::memcmp(&st.max_error, &f1.stats.max_error, sizeof(double)) == 0);
  return 0;
}
