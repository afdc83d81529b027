// Dense coding: every value of a block on the lattice m * step, each index
// predicted from the ones before it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "format2/values.hpp"
#include "series/exact.hpp"

namespace quorvel::detail::f2 {
namespace {

constexpr unsigned kPredictors = 6;
constexpr unsigned kSeasonal = 3;  // predictors from here on use a lag
constexpr std::size_t kMaxLag = 65535;

// The prediction of index i from the indices before it: 0 the previous one,
// 1 a line through the two before, 2 a parabola through the three before
// (fewer at the start of a block), 3 the previous one plus the step one lag
// earlier, 4 the index one lag earlier (the previous one within the first
// lag), 5 the median of the previous one and those two. Indices are within
// +-2^53, so no sum here overflows.
std::int64_t predict(unsigned predictor, std::size_t lag, const std::int64_t* m,
                     std::size_t i) {
  if (i == 0) return 0;
  if (predictor >= kSeasonal) {
    if (i <= lag) return m[i - 1];
    const std::int64_t a = m[i - 1];
    const std::int64_t b = m[i - lag];
    const std::int64_t c = m[i - 1] + m[i - lag] - m[i - lag - 1];
    if (predictor == kSeasonal) return c;
    if (predictor == kSeasonal + 1) return b;
    // The median of the three: whichever of them the signal follows here.
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
  }
  const unsigned order = predictor < i ? predictor : static_cast<unsigned>(i - 1);
  switch (order) {
    case 0:
      return m[i - 1];
    case 1:
      return 2 * m[i - 1] - m[i - 2];
    default:
      return 3 * m[i - 1] - 3 * m[i - 2] + m[i - 3];
  }
}

// Lags worth trying: the spacing of the indices' upward crossings of their
// mean (the period of a dominant oscillation) and its neighbours, and the
// lags the caller suggests (a day or a week of samples).
std::vector<std::size_t> candidate_lags(const std::vector<std::int64_t>& m,
                                        std::span<const std::size_t> suggested) {
  const std::size_t n = m.size();
  std::vector<std::size_t> lags;
  auto add = [&](std::size_t lag) {
    if (lag >= 2 && lag <= n / 2 && lag <= kMaxLag &&
        std::find(lags.begin(), lags.end(), lag) == lags.end())
      lags.push_back(lag);
  };
  for (std::size_t lag : suggested) add(lag);
  if (n < 8) return lags;
  double sum = 0;
  for (std::int64_t x : m) sum += static_cast<double>(x);
  const double mean = sum / static_cast<double>(n);
  std::vector<std::size_t> spacings;
  std::size_t last = 0;
  bool seen = false;
  for (std::size_t i = 1; i < n; ++i) {
    if (static_cast<double>(m[i - 1]) < mean && static_cast<double>(m[i]) >= mean) {
      if (seen) spacings.push_back(i - last);
      last = i;
      seen = true;
    }
  }
  if (spacings.size() >= 3) {
    std::nth_element(spacings.begin(), spacings.begin() + spacings.size() / 2,
                     spacings.end());
    const std::size_t period = spacings[spacings.size() / 2];
    for (std::size_t lag : {period, period - 1, period + 1}) add(lag);
  }
  return lags;
}

// Clamped to the lattice's reach, so that residuals stay within int64.
std::int64_t clamp_index(std::int64_t p) {
  if (p > kMaxLatticeIndex) return kMaxLatticeIndex;
  if (p < -kMaxLatticeIndex) return -kMaxLatticeIndex;
  return p;
}

struct DenseModels {
  IntModel residuals;
  IntModel escapes;
};

}  // namespace

std::uint32_t encode_dense(RangeEncoder& rc, std::span<const double> values,
                           double step, double bound,
                           std::span<const std::size_t> suggested_lags) {
  if (!(step > 0 && step <= std::numeric_limits<double>::max())) return 0;
  const std::size_t n = values.size();
  std::vector<std::int64_t> m(n);
  std::vector<std::uint32_t> escapes;
  for (std::size_t i = 0; i < n; ++i) {
    const double position = values[i] / step;
    bool found = false;
    if (std::fabs(position) < 0x1p52) {
      const auto nearest = static_cast<std::int64_t>(std::nearbyint(position));
      for (std::int64_t c : {nearest, nearest - 1, nearest + 1}) {
        if (within_bound(values[i], lattice_value(c, step), bound)) {
          m[i] = c;
          found = true;
          break;
        }
      }
    }
    if (!found) {
      escapes.push_back(static_cast<std::uint32_t>(i));
      m[i] = i > 0 ? m[i - 1] : 0;
    }
  }
  // An escape stores 64 bits: a block mostly of escapes is better exact.
  if (escapes.size() * 4 > n) return 0;

  unsigned best = 0;
  std::size_t best_lag = 0;
  std::uint64_t best_cost = std::numeric_limits<std::uint64_t>::max();
  // Each predictor judged on about 4096 evenly spread points.
  const std::size_t stride = std::max<std::size_t>(1, n / 4096);
  auto consider = [&](unsigned p, std::size_t lag) {
    std::uint64_t cost = 0;
    for (std::size_t i = 0; i < n; i += stride)
      cost += estimated_bits(
          magnitude_of(m[i] - clamp_index(predict(p, lag, m.data(), i))));
    if (cost < best_cost) {
      best_cost = cost;
      best = p;
      best_lag = lag;
    }
  };
  for (unsigned p = 0; p < kSeasonal; ++p) consider(p, 0);
  for (std::size_t lag : candidate_lags(m, suggested_lags)) {
    consider(kSeasonal, lag);
    consider(kSeasonal + 1, lag);
    consider(kSeasonal + 2, lag);
  }

  DenseModels models;
  rc.encode_direct(best, 3);
  if (best >= kSeasonal) rc.encode_direct(static_cast<std::uint32_t>(best_lag), 16);
  encode_unsigned(rc, models.escapes, 0, escapes.size());
  std::uint32_t previous = 0;
  for (std::size_t e = 0; e < escapes.size(); ++e) {
    encode_unsigned(rc, models.escapes, 1, escapes[e] - (e == 0 ? 0 : previous + 1));
    previous = escapes[e];
    std::uint64_t bits;
    std::memcpy(&bits, &values[escapes[e]], sizeof bits);
    encode_bits64(rc, bits);
  }
  std::int64_t r1 = 0, r2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t r = m[i] - clamp_index(predict(best, best_lag, m.data(), i));
    encode_signed(rc, models.residuals,
                  magnitude_context(magnitude_of(r1), magnitude_of(r2)), sign_class(r1),
                  r);
    r2 = r1;
    r1 = r;
  }
  return static_cast<std::uint32_t>(n);
}

bool decode_dense(RangeDecoder& rc, std::size_t n, double step, double* out) {
  if (!(step > 0 && step <= std::numeric_limits<double>::max())) return false;
  const unsigned predictor = rc.decode_direct(3);
  if (predictor >= kPredictors) return false;
  std::size_t lag = 0;
  if (predictor >= kSeasonal) {
    lag = rc.decode_direct(16);
    if (lag < 2) return false;
  }
  DenseModels models;
  const std::uint64_t n_escapes = decode_unsigned(rc, models.escapes, 0);
  if (n_escapes > n) return false;
  // Escaped values first, at their places; NaN marks the others until the
  // residuals fill them (an escaped value is finite, so never NaN).
  for (std::size_t i = 0; i < n; ++i) out[i] = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t next = 0;
  for (std::uint64_t e = 0; e < n_escapes; ++e) {
    const std::uint64_t gap = decode_unsigned(rc, models.escapes, 1);
    if (gap >= n - next) return false;
    const std::uint64_t at = next + gap;
    const std::uint64_t bits = decode_bits64(rc);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) return false;
    out[at] = v;
    next = at + 1;
  }
  std::vector<std::int64_t> m(n);
  std::int64_t r1 = 0, r2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t p = clamp_index(predict(predictor, lag, m.data(), i));
    const auto r = static_cast<std::int64_t>(decode_signed(
        rc, models.residuals, magnitude_context(magnitude_of(r1), magnitude_of(r2)),
        sign_class(r1)));
    // p + r in wrapping arithmetic, then checked against the lattice's reach.
    const auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(p) +
                                               static_cast<std::uint64_t>(r));
    if (sum > kMaxLatticeIndex || sum < -kMaxLatticeIndex) return false;
    m[i] = sum;
    if (std::isnan(out[i])) {
      out[i] = lattice_value(sum, step);
      if (!(std::fabs(out[i]) <= std::numeric_limits<double>::max())) return false;
    }
    r2 = r1;
    r1 = r;
  }
  return true;
}

}  // namespace quorvel::detail::f2
