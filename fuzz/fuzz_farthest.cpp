// Farthest-point fuzz target: the branch-and-bound search over block bounds
// must answer every range of a series exactly as the plain scan does (the
// same index, the same distance bit for bit), with small blocks so that a few
// hundred points already make deep trees.
//
// Input layout (every read past the end yields zero bytes):
//   byte 0      block size, 1 to 16
//   byte 1      ranges of at most this many points are scanned directly
//   byte 2      n, 3 to 258
//   byte 3      bits 0-1 value mode, bits 2-3 time mode, bits 4-5 time span
//   then        per point: a time step byte and the value bytes
//   then        pairs of bytes choosing further ranges (first, length)
// Value modes: 0 a raw double (NaN and infinities included), 1 one of four
// levels (step-like, tied), 2 a signed byte (quantised), 3 a signed byte
// times 1e306 (distances overflow). Time modes: 0 steps of 1 + byte, 1 equal
// steps, 2 steps of 1 or 2^40, 3 steps of 1 + byte from a start near the top
// of the int64 range. Time spans: the value spread (at least 1, as the
// pipeline passes), 0 (times stay absolute), 1e-300, 1e300.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_reader.hpp"
#include "fuzz_check.hpp"
#include "simplify/rdp_kernel.hpp"

namespace {

bool same_distance(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvel::detail::FarthestPoint;
  ByteReader in(data, size);
  const std::size_t block = 1 + in.u8() % 16;
  const std::size_t direct_scan = in.u8() % 64;
  const std::size_t n = 3 + in.u8();
  const std::uint8_t modes = in.u8();

  std::vector<std::int64_t> ts(n);
  std::vector<double> vs(n);
  std::int64_t time = (modes >> 2 & 3) == 3 ? INT64_MAX - 300 * 256 : -1000;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t step = in.u8();
    switch (modes >> 2 & 3) {
      case 1:
        time += 7;
        break;
      case 2:
        time += step % 2 ? std::int64_t{1} << 40 : 1;
        break;
      default:
        time += 1 + step;
        break;
    }
    ts[i] = time;
    switch (modes & 3) {
      case 0:
        vs[i] = in.f64_le();
        break;
      case 1:
        vs[i] = in.u8() % 4;
        break;
      case 2:
        vs[i] = static_cast<std::int8_t>(in.u8());
        break;
      default:
        vs[i] = static_cast<std::int8_t>(in.u8()) * 1e306;
        break;
    }
  }
  double lo = vs[0], hi = vs[0];
  for (double v : vs) {
    lo = std::fmin(lo, v);
    hi = std::fmax(hi, v);
  }
  const double spread = hi - lo;
  const double spans[] = {spread < 1.0 ? 1.0 : spread, 0.0, 1e-300, 1e300};
  const std::vector<double> t =
      quorvel::detail::rdp_working_times(ts, spans[modes >> 4 & 3]);

  const quorvel::detail::FarthestPointFinder finder(t.data(), vs.data(), n, block,
                                                    direct_scan);
  auto check = [&](std::size_t first, std::size_t last) {
    const FarthestPoint want =
        quorvel::detail::farthest_from_chord(t.data(), vs.data(), first, last);
    const FarthestPoint got = finder(first, last);
    FUZZ_CHECK(got.index == want.index);
    FUZZ_CHECK(same_distance(got.distance, want.distance));
    return want;
  };
  // The ranges RDP visits at tolerance 0, then ranges chosen by the input.
  std::vector<std::pair<std::size_t, std::size_t>> stack = {{0, n - 1}};
  while (!stack.empty()) {
    const auto [first, last] = stack.back();
    stack.pop_back();
    if (first + 1 >= last) continue;
    const FarthestPoint split = check(first, last);
    if (split.distance > 0) {
      stack.emplace_back(first, split.index);
      stack.emplace_back(split.index, last);
    }
  }
  while (!in.done()) {
    const std::size_t first = in.u8() % (n - 2);
    const std::size_t last = first + 2 + in.u8() % (n - first - 2);
    check(first, last);
  }
  return 0;
}
