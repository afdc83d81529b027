// Dense coding: every value of a block on the lattice m * step, each index
// predicted from the ones before it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "format2/values.hpp"

namespace quorvel::detail::f2 {
namespace {

constexpr unsigned kPredictors = 6;
constexpr unsigned kSeasonal = 3;  // predictors from here on use a lag
constexpr std::size_t kMaxLag = 65535;

// The prediction of index i (i >= 1) from the indices before it: 0 the
// previous one, 1 a line through the two before, 2 a parabola through the
// three before (fewer at the start of a block), 3 the previous one plus the
// step one lag earlier, 4 the index one lag earlier (the previous one within
// the first lag), 5 the median of the previous one and those two. In
// wrapping arithmetic, so that a damaged stream's indices (past the
// lattice's reach, refused once decoded) cannot overflow; for indices within
// +-2^53 every prediction lies within +-7 * 2^53 and is exact.
using u64 = std::uint64_t;

template <unsigned P>
u64 predict(const u64* m, std::size_t i, std::size_t lag) {
  if constexpr (P >= kSeasonal) {
    if (i <= lag) return m[i - 1];
    const u64 c = m[i - 1] + m[i - lag] - m[i - lag - 1];
    if constexpr (P == kSeasonal) return c;
    if constexpr (P == kSeasonal + 1) return m[i - lag];
    // The median of the three: whichever of them the signal follows here.
    const auto a = static_cast<std::int64_t>(m[i - 1]);
    const auto b = static_cast<std::int64_t>(m[i - lag]);
    const auto cc = static_cast<std::int64_t>(c);
    return static_cast<u64>(std::max(std::min(a, b), std::min(std::max(a, b), cc)));
  } else if constexpr (P == 0) {
    return m[i - 1];
  } else if constexpr (P == 1) {
    return i < 2 ? m[i - 1] : 2 * m[i - 1] - m[i - 2];
  } else {
    if (i < 2) return m[i - 1];
    if (i < 3) return 2 * m[i - 1] - m[i - 2];
    return 3 * m[i - 1] - 3 * m[i - 2] + m[i - 3];
  }
}

// The residual of index i: m_i less its prediction (m_0 itself).
template <unsigned P>
std::int64_t residual_at(const std::int64_t* m, std::size_t i, std::size_t lag) {
  if (i == 0) return m[0];
  const auto* um = reinterpret_cast<const u64*>(m);
  return static_cast<std::int64_t>(um[i] - predict<P>(um, i, lag));
}

// Calls f with the predictor as a compile-time constant.
template <class F>
decltype(auto) with_predictor(unsigned predictor, F&& f) {
  switch (predictor) {
    case 0:
      return f(std::integral_constant<unsigned, 0>{});
    case 1:
      return f(std::integral_constant<unsigned, 1>{});
    case 2:
      return f(std::integral_constant<unsigned, 2>{});
    case 3:
      return f(std::integral_constant<unsigned, 3>{});
    case 4:
      return f(std::integral_constant<unsigned, 4>{});
    default:
      return f(std::integral_constant<unsigned, 5>{});
  }
}

// Estimated bits of the residuals at points 0, stride, 2 stride, ...
template <unsigned P>
std::uint64_t sampled_cost(std::span<const std::int64_t> m, std::size_t lag,
                           std::size_t stride) {
  std::uint64_t cost = estimated_bits(magnitude_of(m[0]));
  for (std::size_t i = stride; i < m.size(); i += stride)
    cost += estimated_bits(magnitude_of(residual_at<P>(m.data(), i, lag)));
  return cost;
}

// Lags worth trying: the spacing of the indices' upward crossings of their
// mean (the period of a dominant oscillation) and its neighbours, and the
// lags the caller suggests (a day or a week of samples).
std::vector<std::size_t> candidate_lags(std::span<const std::int64_t> m,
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
  // The mean exactly, as sum / n: indices are within +-2^53 and n below
  // 2^32, so sum and every m * n stay within 128 bits.
  // Summed in runs of 512, whose sums stay within 2^62.
  __int128 sum = 0;
  for (std::size_t from = 0; from < n; from += 512) {
    std::int64_t part = 0;
    const std::size_t to = std::min(n, from + 512);
    for (std::size_t i = from; i < to; ++i) part += m[i];
    sum += part;
  }
  const auto count = static_cast<__int128>(n);
  // m * n < sum exactly when m is below ceil(sum / n), which lies within
  // +-2^53 (division truncates toward zero: up by one for a positive rest).
  __int128 ceiling = sum / count;
  if (ceiling * count < sum) ++ceiling;
  const auto threshold = static_cast<std::int64_t>(ceiling);
  // An upward crossing: m[i - 1] below the mean and m[i] at or above it.
  std::vector<std::size_t> spacings;
  std::size_t last = 0;
  bool seen = false;
  bool below = m[0] < threshold;
  for (std::size_t i = 1; i < n; ++i) {
    const bool now_below = m[i] < threshold;
    if (below && !now_below) {
      if (seen) spacings.push_back(i - last);
      last = i;
      seen = true;
    }
    below = now_below;
  }
  if (spacings.size() >= 3) {
    std::nth_element(spacings.begin(), spacings.begin() + spacings.size() / 2,
                     spacings.end());
    const std::size_t period = spacings[spacings.size() / 2];
    for (std::size_t lag : {period, period - 1, period + 1}) add(lag);
  }
  return lags;
}

// x rounded to the nearest integer, ties to even, for |x| < 2^51: the sum
// with 1.5 * 2^52 rounds away the fraction (the default rounding mode).
double nearest_integer(double x) {
  constexpr double kShift = 0x1.8p52;
  return (x + kShift) - kShift;
}

template <class C, template <class> class Model>
struct DenseModelsOf {
  Model<ResidualShape> residuals;  // the binary coder's
  Model<ResidualShape> lanes[2];   // the token coder's
  Model<CountShape> escapes;
};
template <class C>
using DenseModels = DenseModelsOf<C, C::template Model>;
template <class C>
using DenseReadModels = DenseModelsOf<C, C::template ReadModel>;

// n residuals (as int64 patterns) into out. The binary coder's contexts come
// from the residuals before, the token coder's from their zigzag forms (the
// same classes, token_context_z).
template <class C, class Models>
void decode_residuals(typename C::Reader& reader, Models& models, std::size_t n,
                      std::int64_t* out) {
  // A copy of the reader whose address nothing takes: its state stays in
  // registers.
  typename C::Reader r = reader;
  if constexpr (std::is_same_v<C, TokenCoding>) {
    // Two lanes (the halves) in turn; the second half is one shorter for an
    // odd n, its last turn skipped.
    const std::size_t half = (n + 1) / 2;
    using Keyed = KeyedContexts<ResidualShape::kWidths>;
    constexpr auto& contexts = kKeyedContexts<ResidualShape::kWidths>;
    unsigned key_a = 0, pair_a = 0, key_b = 0, pair_b = 0;
    std::int64_t* second = out + half;
    const std::size_t pairs = n / 2;
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::uint64_t za = r.get(models.lanes[0], contexts.context[pair_a]);
      const std::uint64_t zb = r.get(models.lanes[1], contexts.context[pair_b]);
      out[i] = static_cast<std::int64_t>(unzigzag(za));
      second[i] = static_cast<std::int64_t>(unzigzag(zb));
      const unsigned ka = Keyed::key(za), kb = Keyed::key(zb);
      pair_a = ka * Keyed::kKeys + key_a;
      pair_b = kb * Keyed::kKeys + key_b;
      key_a = ka;
      key_b = kb;
    }
    if (half > pairs)
      out[pairs] = static_cast<std::int64_t>(
          unzigzag(r.get(models.lanes[0], contexts.context[pair_a])));
  } else {
    auto& model = models.residuals;
    std::int64_t r1 = 0, r2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::int64_t>(C::get_signed(
          r, model, magnitude_of(r1), magnitude_of(r2), sign_class(r1)));
      out[i] = v;
      r2 = r1;
      r1 = v;
    }
  }
  reader = r;
}

}  // namespace

bool plan_dense(std::span<const double> values, double step, double bound,
                std::span<const std::size_t> suggested_lags, DensePlan& plan) {
  if (!(step > 0 && step <= std::numeric_limits<double>::max())) return false;
  const std::size_t n = values.size();
  plan.m.resize(n);
  plan.escapes.clear();
  plan.deviation = LargestDeviation{};
  const double inverse = 1.0 / step;
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[i];
    // A product by the reciprocal picks the candidates; within_bound decides.
    const double position = v * inverse;
    bool found = false;
    if (std::fabs(position) < 0x1p51) {
      const auto nearest = static_cast<std::int64_t>(nearest_integer(position));
      // The rounded difference below the bound decides at once (it cannot
      // be below it unless the exact one is); else the exact test, and the
      // neighbours.
      const double y = lattice_value(nearest, step);
      if (std::fabs(v - y) < bound) {
        plan.m[i] = previous = nearest;
        plan.deviation.add(v, y);
        continue;
      }
      for (std::int64_t c : {nearest, nearest - 1, nearest + 1}) {
        const double yc = lattice_value(c, step);
        if (within_bound(v, yc, bound)) {
          plan.m[i] = previous = c;
          plan.deviation.add(v, yc);
          found = true;
          break;
        }
      }
    }
    if (!found) {
      plan.escapes.push_back(static_cast<std::uint32_t>(i));
      plan.m[i] = previous;
    }
  }
  // An escape stores 64 bits: a block mostly of escapes is better exact.
  if (plan.escapes.size() * 4 > n) return false;

  // Every predictor judged on about 1024 evenly spread points, the three
  // best of them on about 4096.
  auto cost_of = [&](unsigned p, std::size_t lag, std::size_t stride) {
    return with_predictor(p, [&](auto pc) {
      return sampled_cost<decltype(pc)::value>(plan.m.span(), lag, stride);
    });
  };
  struct Candidate {
    std::uint64_t cost;
    unsigned predictor;
    std::size_t lag;
  };
  std::vector<Candidate> candidates;
  const std::size_t coarse = std::max<std::size_t>(1, n / 1024);
  for (unsigned p = 0; p < kSeasonal; ++p) candidates.push_back({cost_of(p, 0, coarse), p, 0});
  for (std::size_t lag : candidate_lags(plan.m.span(), suggested_lags))
    for (unsigned p = kSeasonal; p < kPredictors; ++p)
      candidates.push_back({cost_of(p, lag, coarse), p, lag});
  const std::size_t stride = std::max<std::size_t>(1, n / 4096);
  if (stride < coarse) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
    candidates.resize(std::min<std::size_t>(candidates.size(), 3));
    for (Candidate& c : candidates) c.cost = cost_of(c.predictor, c.lag, stride);
  }
  const Candidate best = *std::min_element(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
  plan.predictor = best.predictor;
  plan.lag = best.lag;
  plan.estimated_bits = best.cost * (stride < coarse ? stride : coarse);
  return true;
}

DensePlan DensePlan::part(std::size_t begin, std::size_t count) const {
  // (A lease of its own: the block's plan holds the thread's spare.)
  DensePlan p;
  p.predictor = predictor;
  p.lag = lag;
  p.m.resize(count);
  std::copy(m.data() + begin, m.data() + begin + count, p.m.data());
  for (std::uint32_t e : escapes)
    if (e >= begin && e < begin + count)
      p.escapes.push_back(static_cast<std::uint32_t>(e - begin));
  return p;
}

template <class C>
void put_dense(typename C::Writer& w, const DensePlan& plan,
               std::span<const double> values) {
  DenseModels<C> models;
  C::put_bits(w, plan.predictor, 3);
  if (plan.predictor >= kSeasonal) C::put_bits(w, static_cast<std::uint32_t>(plan.lag), 16);
  C::put_unsigned_in(w, models.escapes, 0, plan.escapes.size());
  std::uint32_t previous = 0;
  for (std::size_t e = 0; e < plan.escapes.size(); ++e) {
    C::put_unsigned_in(w, models.escapes, 1,
                       plan.escapes[e] - (e == 0 ? 0 : previous + 1));
    previous = plan.escapes[e];
    std::uint64_t bits;
    std::memcpy(&bits, &values[plan.escapes[e]], sizeof bits);
    put_bits64<C>(w, bits);
  }
  const std::int64_t* m = plan.m.data();
  const std::size_t n = plan.m.size();
  with_predictor(plan.predictor, [&](auto pc) {
    constexpr unsigned P = decltype(pc)::value;
    auto residual = [&](std::size_t i) { return residual_at<P>(m, i, plan.lag); };
    if constexpr (std::is_same_v<C, TokenCoding>) {
      // Two lanes, the block's halves, each with tables of its own, their
      // residuals taken in turn: a decoder follows two chains at once. The
      // residuals' zigzag forms first, in a loop of their own.
      ScratchVector<std::uint64_t, struct Zigzags> z(n);
      std::uint64_t* zz = z.data();
      const std::size_t head = P >= kSeasonal ? n : std::min<std::size_t>(n, 3);
      for (std::size_t i = 0; i < head; ++i) zz[i] = zigzag(residual(i));
      if constexpr (P < kSeasonal) {
        const auto* um = reinterpret_cast<const u64*>(m);
        for (std::size_t i = head; i < n; ++i) {
          u64 p;
          if constexpr (P == 0) {
            p = um[i - 1];
          } else if constexpr (P == 1) {
            p = 2 * um[i - 1] - um[i - 2];
          } else {
            p = 3 * um[i - 1] - 3 * um[i - 2] + um[i - 3];
          }
          zz[i] = zigzag(static_cast<std::int64_t>(um[i] - p));
        }
      }
      const std::size_t half = (n + 1) / 2;
      const std::size_t pairs = n / 2;
      using Keyed = KeyedContexts<ResidualShape::kWidths>;
      constexpr auto& contexts = kKeyedContexts<ResidualShape::kWidths>;
      unsigned key_a = 0, pair_a = 0, key_b = 0, pair_b = 0;
      constexpr std::size_t kChunk = 4096;  // pairs between two reservations
      for (std::size_t from = 0; from < pairs; from += kChunk) {
        const std::size_t to = std::min(pairs, from + kChunk);
        typename C::Writer::Cursor c = w.cursor(2 * (to - from));
        for (std::size_t i = from; i < to; ++i) {
          const std::uint64_t za = zz[i], zb = zz[half + i];
          c.put(models.lanes[0], contexts.context[pair_a], za);
          c.put(models.lanes[1], contexts.context[pair_b], zb);
          const unsigned ka = Keyed::key(za), kb = Keyed::key(zb);
          pair_a = ka * Keyed::kKeys + key_a;
          pair_b = kb * Keyed::kKeys + key_b;
          key_a = ka;
          key_b = kb;
        }
        w.commit(c);
      }
      if (half > pairs) {
        typename C::Writer::Cursor c = w.cursor(1);
        c.put(models.lanes[0], contexts.context[pair_a], zz[pairs]);
        w.commit(c);
      }
    } else {
      std::int64_t r1 = 0, r2 = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t r = residual(i);
        C::put_signed(w, models.residuals, magnitude_of(r1), magnitude_of(r2),
                      sign_class(r1), r);
        r2 = r1;
        r1 = r;
      }
    }
    return 0;
  });
}

template <class C>
bool get_dense(typename C::Reader& r, std::size_t n, double step, double* out) {
  if (!(step > 0 && step <= std::numeric_limits<double>::max())) return false;
  const unsigned predictor = C::get_bits(r, 3);
  if (predictor >= kPredictors) return false;
  std::size_t lag = 0;
  if (predictor >= kSeasonal) {
    lag = C::get_bits(r, 16);
    if (lag < 2) return false;
  }
  const auto owned = std::make_unique<DenseReadModels<C>>();
  DenseReadModels<C>& models = *owned;
  const std::uint64_t n_escapes = C::get_unsigned_in(r, models.escapes, 0);
  if (n_escapes > n) return false;
  // The escapes' places (increasing) and values.
  std::vector<std::uint32_t> at(static_cast<std::size_t>(n_escapes));
  std::vector<double> escaped(static_cast<std::size_t>(n_escapes));
  std::uint64_t next = 0;
  for (std::uint64_t e = 0; e < n_escapes; ++e) {
    const std::uint64_t gap = C::get_unsigned_in(r, models.escapes, 1);
    if (gap >= n - next) return false;
    at[e] = static_cast<std::uint32_t>(next + gap);
    const std::uint64_t bits = get_bits64<C>(r);
    std::memcpy(&escaped[e], &bits, sizeof bits);
    if (!std::isfinite(escaped[e])) return false;
    next = at[e] + 1;
  }
  // The residuals first, in a loop of their own (a copy of the reader, whose
  // state then stays in registers), then the indices from them, in place.
  ScratchVector<std::int64_t, DensePlan::Indices> m(n);
  decode_residuals<C>(r, models, n, m.data());
  auto* um = reinterpret_cast<u64*>(m.data());
  // An index is within reach when it lies in [-2^53, 2^53]; one that is not
  // is noted, and the block refused once all are made (the wrapping
  // arithmetic keeps the rest defined).
  constexpr u64 reach = u64{1} << 53;
  bool outside = um[0] + reach > 2 * reach;
  with_predictor(predictor, [&](auto pc) {
    constexpr unsigned P = decltype(pc)::value;
    // The first points as the predictor's start says.
    const std::size_t head = P >= kSeasonal ? n : std::min<std::size_t>(n, 3);
    for (std::size_t i = 1; i < head; ++i) {
      um[i] += predict<P>(um, i, lag);
      outside |= um[i] + reach > 2 * reach;
    }
    if constexpr (P < kSeasonal) {
      // Then the last three indices in registers (a load of the one just
      // stored would wait for the store).
      u64 m1 = n > 2 ? um[2] : 0, m2 = n > 1 ? um[1] : 0, m3 = um[0];
      for (std::size_t i = 3; i < n; ++i) {
        u64 p;
        if constexpr (P == 0) {
          p = m1;
        } else if constexpr (P == 1) {
          p = 2 * m1 - m2;
        } else {
          p = 3 * m1 - 3 * m2 + m3;
        }
        const u64 sum = p + um[i];
        outside |= sum + reach > 2 * reach;
        out[i] = lattice_value(static_cast<std::int64_t>(sum), step);
        m3 = m2;
        m2 = m1;
        m1 = sum;
      }
    }
    return 0;
  });
  if (outside) return false;
  // The values not made above: every one under a predictor with a lag, else
  // the first three.
  const std::size_t unmade = predictor >= kSeasonal ? n : std::min<std::size_t>(n, 3);
  for (std::size_t i = 0; i < unmade; ++i) out[i] = lattice_value(m[i], step);
  // Every value is finite when the farthest index's is.
  if (!(std::fabs(lattice_value(kMaxLatticeIndex, step)) <=
        std::numeric_limits<double>::max())) {
    for (std::size_t i = 0; i < n; ++i)
      if (!(std::fabs(out[i]) <= std::numeric_limits<double>::max())) return false;
  }
  for (std::size_t e = 0; e < at.size(); ++e) out[at[e]] = escaped[e];
  return true;
}

template void put_dense<BinaryCoding>(RangeEncoder&, const DensePlan&,
                                      std::span<const double>);
template void put_dense<TokenCoding>(TokenEncoder&, const DensePlan&,
                                     std::span<const double>);
template bool get_dense<BinaryCoding>(RangeDecoder&, std::size_t, double, double*);
template bool get_dense<TokenCoding>(TokenDecoder&, std::size_t, double, double*);

}  // namespace quorvel::detail::f2
