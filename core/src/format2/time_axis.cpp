// Format 2's time models and the coding of a block's timestamps.
#include "format2/time_axis.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

namespace quorvel::detail::f2 {
namespace {

using u128 = unsigned __int128;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::uint64_t wrap(std::int64_t x) { return static_cast<std::uint64_t>(x); }

// The signed value of a difference taken modulo 2^64.
std::int64_t as_signed(std::uint64_t x) { return static_cast<std::int64_t>(x); }

unsigned step_context(std::uint64_t previous_step) {
  return previous_step == 0 ? 0 : (previous_step < 4 ? 1 : 2);
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month,
                     unsigned& day) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30,
                                         31, 31, 30, 31, 30, 31};
  if (month != 2) return kDays[month - 1];
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return leap ? 29 : 28;
}

bool TimeModel::prepare() {
  const std::int64_t days = floor_div(anchor, kDayNs);
  if (kind == TimeKind::months) {
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    anchor_month = y * 12 + (m - 1);
  } else if (kind == TimeKind::weekdays) {
    // 1970-01-01 was a Thursday: weekday 3 counting Monday as 0.
    const std::int64_t weekday = days - 7 * floor_div(days + 3, 7) + 3;
    if (weekday > 4) return false;
    anchor_weekday = weekday;
    anchor_monday = days - weekday;
  }
  return true;
}

std::uint64_t TimeModel::max_index() const {
  return kind == TimeKind::grid ? kMaxGridIndex : kMaxCalendarIndex;
}

std::uint64_t TimeModel::nominal(std::uint64_t k) const {
  switch (kind) {
    case TimeKind::grid: {
      const u128 scaled = (static_cast<u128>(k) * numerator + phase) / denominator;
      return wrap(anchor) + static_cast<std::uint64_t>(scaled) * unit;
    }
    case TimeKind::months: {
      const std::int64_t month_index =
          anchor_month +
          static_cast<std::int64_t>(k) * static_cast<std::int64_t>(months);
      const std::int64_t y = floor_div(month_index, 12);
      const auto m = static_cast<unsigned>(month_index - 12 * y + 1);
      const unsigned last = days_in_month(y, m);
      const unsigned d = day == 0 ? last : std::min(day, last);
      return wrap(days_from_civil(y, m, d)) * wrap(kDayNs) + time_of_day;
    }
    case TimeKind::weekdays: {
      const std::int64_t kk = static_cast<std::int64_t>(k) + anchor_weekday;
      const std::int64_t days = anchor_monday + 7 * (kk / 5) + kk % 5;
      return wrap(days) * wrap(kDayNs) + time_of_day;
    }
    case TimeKind::raw:
      break;
  }
  return wrap(anchor);
}

bool TimeModel::index_near(std::int64_t t, std::uint64_t& k) const {
  const std::uint64_t since = wrap(t) - wrap(anchor);
  switch (kind) {
    case TimeKind::grid: {
      const std::uint64_t ticks = since / unit;
      const u128 top = static_cast<u128>(ticks) * denominator + numerator / 2;
      const u128 scaled = top < phase ? 0 : (top - phase) / numerator;
      if (scaled > kMaxGridIndex) return false;
      k = static_cast<std::uint64_t>(scaled);
      return true;
    }
    case TimeKind::months: {
      std::int64_t y;
      unsigned m, d;
      civil_from_days(floor_div(t, kDayNs), y, m, d);
      const std::int64_t steps = y * 12 + (m - 1) - anchor_month;
      const std::int64_t s = months;
      const std::int64_t nearest = floor_div(steps + s / 2, s);
      if (nearest < 0 || static_cast<std::uint64_t>(nearest) > kMaxCalendarIndex)
        return false;
      k = static_cast<std::uint64_t>(nearest);
      return true;
    }
    case TimeKind::weekdays: {
      const std::int64_t days = floor_div(t, kDayNs) - anchor_monday;
      const std::int64_t week = floor_div(days, 7);
      const std::int64_t weekday = std::min<std::int64_t>(days - 7 * week, 4);
      const std::int64_t kk = 5 * week + weekday - anchor_weekday;
      if (kk < 0 || static_cast<std::uint64_t>(kk) > kMaxCalendarIndex) return false;
      k = static_cast<std::uint64_t>(kk);
      return true;
    }
    case TimeKind::raw:
      break;
  }
  k = 0;
  return true;
}

bool encode_block_times(RangeEncoder& rc, const TimeModel& model,
                        std::span<const std::int64_t> times,
                        std::size_t give_up_after) {
  TimeModels m;
  const std::size_t n = times.size();
  if (model.kind == TimeKind::raw) {
    // A flag for a block whose differences are all one, and that one.
    bool even = n >= 2;
    for (std::size_t i = 2; i < n && even; ++i)
      even = wrap(times[i]) - wrap(times[i - 1]) == wrap(times[1]) - wrap(times[0]);
    if (n >= 2) {
      rc.encode(m.regular, even ? 0 : 1);
      if (even) {
        const std::uint64_t difference = wrap(times[1]) - wrap(times[0]);
        if (difference % model.unit != 0) return false;
        encode_unsigned(rc, m.first_index, 0, difference / model.unit);
        return true;
      }
    }
    // Each difference predicted by the one `lag` before it (the one before,
    // within the first lag; 0 for the first).
    std::vector<std::uint64_t> d(n, 0);
    std::int64_t r1 = 0, r2 = 0;
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint64_t difference = wrap(times[i]) - wrap(times[i - 1]);
      if (difference % model.unit != 0) return false;
      d[i] = difference / model.unit;
      const std::uint64_t predicted = i > model.lag ? d[i - model.lag] : d[i - 1];
      const std::int64_t dd = as_signed(d[i] - predicted);
      const unsigned ctx = magnitude_context(magnitude_of(r1), magnitude_of(r2));
      encode_signed(rc, m.second_differences, ctx, sign_class(r1), dd);
      if (i % 64 == 0 && rc.size_estimate() > give_up_after) return false;
      r2 = r1;
      r1 = dd;
    }
    return true;
  }

  // Grid indices: the nearest one, at least one past the one before; the
  // offsets from their nominal times in the model's unit (for calendar
  // models, nanoseconds).
  const std::uint64_t unit = model.kind == TimeKind::grid ? model.unit : 1;
  std::vector<std::uint64_t> index(n);
  std::vector<std::int64_t> offsets(n);
  bool regular = true;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t k;
    if (!model.index_near(times[i], k)) return false;
    if (i > 0 && k <= index[i - 1]) k = index[i - 1] + 1;
    if (k > model.max_index()) return false;
    index[i] = k;
    const std::int64_t offset = as_signed(wrap(times[i]) - model.nominal(k));
    if (offset % static_cast<std::int64_t>(unit) != 0) return false;
    offsets[i] = offset / static_cast<std::int64_t>(unit);
    if ((i > 0 && k != index[i - 1] + 1) || offsets[i] != 0) regular = false;
  }
  encode_unsigned(rc, m.first_index, 0, index[0]);
  rc.encode(m.regular, regular ? 0 : 1);
  if (regular) return true;
  // Offsets as they are (a clock that jitters about the grid) or as steps
  // from the one before (one that keeps an offset for a while): the cheaper.
  std::uint64_t direct_cost = 0, stepped_cost = 0;
  for (std::size_t i = 1; i < n; ++i) {
    direct_cost += estimated_bits(magnitude_of(offsets[i]));
    stepped_cost += estimated_bits(
        magnitude_of(as_signed(wrap(offsets[i]) - wrap(offsets[i - 1]))));
  }
  const bool stepped = stepped_cost < direct_cost;
  rc.encode_direct(stepped ? 1 : 0, 1);
  std::uint64_t previous_step = 0;
  std::int64_t o1 = stepped ? 0 : offsets[0];
  std::int64_t o2 = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t step = index[i] - index[i - 1] - 1;
    encode_unsigned(rc, m.steps, step_context(previous_step), step);
    previous_step = step;
    const std::int64_t coded =
        stepped ? as_signed(wrap(offsets[i]) - wrap(offsets[i - 1])) : offsets[i];
    const unsigned ctx = magnitude_context(magnitude_of(o1), magnitude_of(o2));
    encode_signed(rc, m.offsets, ctx, sign_class(o1), coded);
    if (i % 64 == 0 && rc.size_estimate() > give_up_after) return false;
    o2 = o1;
    o1 = coded;
  }
  return true;
}

bool decode_block_times(RangeDecoder& rc, const TimeModel& model, std::size_t n,
                        std::int64_t* out) {
  TimeModels m;
  if (model.kind == TimeKind::raw) {
    if (n >= 2 && rc.decode(m.regular) == 0) {
      const std::uint64_t delta = decode_unsigned(rc, m.first_index, 0) * model.unit;
      for (std::size_t i = 1; i < n; ++i) {
        out[i] = as_signed(wrap(out[i - 1]) + delta);
        if (out[i] <= out[i - 1]) return false;
      }
      return true;
    }
    std::vector<std::uint64_t> d(n, 0);
    std::uint64_t t = wrap(out[0]);
    std::int64_t r1 = 0, r2 = 0;
    for (std::size_t i = 1; i < n; ++i) {
      const unsigned ctx = magnitude_context(magnitude_of(r1), magnitude_of(r2));
      const std::int64_t dd =
          as_signed(decode_signed(rc, m.second_differences, ctx, sign_class(r1)));
      d[i] = (i > model.lag ? d[i - model.lag] : d[i - 1]) + wrap(dd);
      // Strictly increasing as signed times: then d[i] is their difference.
      const std::int64_t next = as_signed(t + d[i] * model.unit);
      if (next <= as_signed(t)) return false;
      out[i] = next;
      t = wrap(next);
      r2 = r1;
      r1 = dd;
    }
    return true;
  }

  const std::uint64_t unit = model.kind == TimeKind::grid ? model.unit : 1;
  const std::uint64_t first = decode_unsigned(rc, m.first_index, 0);
  if (first > model.max_index()) return false;
  const std::uint64_t o0 = wrap(out[0]) - model.nominal(first);
  if (rc.decode(m.regular) == 0) {
    if (o0 != 0 || n - 1 > model.max_index() - first) return false;
    for (std::size_t i = 1; i < n; ++i) {
      out[i] = as_signed(model.nominal(first + i));
      if (out[i] <= out[i - 1]) return false;
    }
    return true;
  }
  // The first offset follows from the first time; in units, it must divide.
  if (as_signed(o0) % static_cast<std::int64_t>(unit) != 0) return false;
  const bool stepped = rc.decode_direct(1) == 1;
  std::uint64_t k = first;
  std::uint64_t previous_step = 0;
  std::uint64_t offset =
      static_cast<std::uint64_t>(as_signed(o0) / static_cast<std::int64_t>(unit));
  std::int64_t o1 = stepped ? 0 : as_signed(offset);
  std::int64_t o2 = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t step =
        decode_unsigned(rc, m.steps, step_context(previous_step));
    previous_step = step;
    if (step >= model.max_index() - k) return false;
    k += step + 1;
    const unsigned ctx = magnitude_context(magnitude_of(o1), magnitude_of(o2));
    const std::uint64_t coded = decode_signed(rc, m.offsets, ctx, sign_class(o1));
    offset = stepped ? offset + coded : coded;  // wrapping, as every time
    out[i] = as_signed(model.nominal(k) + offset * unit);
    if (out[i] <= out[i - 1]) return false;
    o2 = o1;
    o1 = as_signed(coded);
  }
  return true;
}

namespace {

std::size_t varint_bytes(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// The bytes a model's parameters take in the header.
std::size_t parameter_bytes(const TimeModel& m) {
  switch (m.kind) {
    case TimeKind::grid:
      return varint_bytes(m.numerator) + varint_bytes(m.denominator) +
             varint_bytes(m.phase) + varint_bytes(m.unit);
    case TimeKind::months:
      return 2 + varint_bytes(m.time_of_day);
    case TimeKind::weekdays:
      return varint_bytes(m.time_of_day);
    case TimeKind::raw:
      break;
  }
  return varint_bytes(m.unit) + 1;
}

// Bytes the first block's worth of `times` takes under a model, with its
// parameters when `whole` (the times are the whole series: otherwise the
// parameters' one-off bytes do not weigh against what the rest saves);
// SIZE_MAX when
// the model cannot hold them or they pass `limit`.
std::size_t trial_size(const TimeModel& model, std::span<const std::int64_t> times,
                       bool whole, std::size_t limit = SIZE_MAX) {
  RangeEncoder rc;
  if (!encode_block_times(rc, model, times, limit)) return SIZE_MAX;
  return rc.finish().size() + (whole ? parameter_bytes(model) : 0);
}

// The simplest fraction (smallest denominator) strictly between x = xn / xd
// and y = yn / yd, 0 <= x < y, by their continued fractions; nothing when its
// terms leave 64 bits.
std::optional<std::pair<u128, u128>> simplest_between(u128 xn, u128 xd, u128 yn,
                                                      u128 yd, int depth = 0) {
  if (depth > 90 || xd == 0 || yd == 0) return std::nullopt;
  const u128 q = xn / xd;
  if ((q + 1) * yd < yn) return std::pair<u128, u128>{q + 1, 1};
  if (xn == q * xd) {
    // x is the integer q: q + 1 / k for the least k with 1 / k < y - q.
    const u128 k = yd / (yn - q * yd) + 1;
    return std::pair<u128, u128>{q * k + 1, k};
  }
  // t = q + 1 / u with u between yd / (yn - q yd) and xd / (xn - q xd).
  const auto inner = simplest_between(yd, yn - q * yd, xd, xn - q * xd, depth + 1);
  if (!inner) return std::nullopt;
  const auto [un, ud] = *inner;
  if (un > (u128{1} << 64) || ud > (u128{1} << 64)) return std::nullopt;
  return std::pair<u128, u128>{q * un + ud, un};
}

// The simplest rate N / D (in ticks of `tick`) under which every point lies
// exactly on anchor + tick * floor(k * N / D) (rounded: floor(k * N / D +
// 1/2)), with k its position: the clock of a sampler that never misses a
// reading. The rates that fit form an interval that each point narrows;
// nothing when it ends empty (a rate that fits only the first points drifts
// away from the rest, and would cost more than it saves).
std::optional<std::pair<std::uint64_t, std::uint64_t>> exact_rate(
    std::span<const std::int64_t> times, std::uint64_t tick, bool rounded) {
  // Each point k > 0 with d ticks since the first: for a floored clock
  // d / k <= rate < (d + 1) / k; for a rounded one (2d - 1) / 2k <= rate <
  // (2d + 1) / 2k. Fractions lo = ln / ld, hi = hn / hd.
  u128 ln = 0, ld = 1, hn = 1, hd = 0;  // [0, infinity)
  for (std::size_t k = 1; k < times.size(); ++k) {
    const std::uint64_t since = wrap(times[k]) - wrap(times[0]);
    if (since % tick != 0) return std::nullopt;
    const u128 d = since / tick;
    u128 pn, pd, qn, qd;
    if (rounded) {
      if (d == 0) return std::nullopt;
      pn = 2 * d - 1, pd = 2 * static_cast<u128>(k), qn = 2 * d + 1, qd = pd;
    } else {
      pn = d, pd = k, qn = d + 1, qd = k;
    }
    // Narrowed: lo = max(lo, p), hi = min(hi, q); empty when lo >= hi.
    const u128 nln = pn * ld > ln * pd ? pn : ln, nld = pn * ld > ln * pd ? pd : ld;
    const bool lower_hi = hd == 0 || qn * hd < hn * qd;
    const u128 nhn = lower_hi ? qn : hn, nhd = lower_hi ? qd : hd;
    if (!(nln * nhd < nhn * nld)) return std::nullopt;
    ln = nln, ld = nld, hn = nhn, hd = nhd;
  }
  if (times.size() < 8 || hd == 0) return std::nullopt;
  // Every rate in [lo, hi) fits; the simplest strictly inside is taken, or lo.
  auto rate = simplest_between(ln, ld, hn, hd);
  if (!rate || rate->second > kMaxDenominator || rate->first > (u128{1} << 62) ||
      rate->first == 0) {
    return std::nullopt;
  }
  return std::pair<std::uint64_t, std::uint64_t>{
      static_cast<std::uint64_t>(rate->first),
      static_cast<std::uint64_t>(rate->second)};
}

// Convergents N / D of the continued fraction of span / steps with D at most
// 2^16: the rates a sampler floored to integer times could have.
std::vector<std::pair<std::uint64_t, std::uint64_t>> rate_candidates(
    std::uint64_t span, std::uint64_t steps) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
  u128 p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  u128 a = span, b = steps;
  while (b != 0) {
    const u128 term = a / b;
    const u128 p2 = term * p1 + p0;
    const u128 q2 = term * q1 + q0;
    if (q2 > (1u << 16) || p2 > (u128{1} << 62)) break;
    if (p2 > 0)
      found.emplace_back(static_cast<std::uint64_t>(p2),
                         static_cast<std::uint64_t>(q2));
    p0 = p1;
    q0 = q1;
    p1 = p2;
    q1 = q2;
    const u128 r = a % b;
    a = b;
    b = r;
  }
  return found;
}

// Of the raw model and the three smallest screened ones, the smallest on
// `times`.
TimeModel pick(TimeModel best, std::vector<std::pair<std::size_t, TimeModel>>& screened,
               std::span<const std::int64_t> times, bool whole) {
  std::stable_sort(screened.begin(), screened.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::size_t best_size = trial_size(best, times, whole);
  for (std::size_t j = 0; j < screened.size() && j < 3; ++j) {
    const std::size_t size = trial_size(screened[j].second, times, whole, best_size);
    if (size < best_size) {
      best_size = size;
      best = screened[j].second;
    }
  }
  return best;
}

}  // namespace

TimeModel choose_time_model(std::span<const std::int64_t> all, bool thorough) {
  TimeModel best;
  best.anchor = all.empty() ? 0 : all[0];
  if (all.size() < 2) return best;
  // The raw model in the largest unit that divides every difference.
  std::uint64_t unit = 0;
  for (std::size_t i = 1; i < all.size() && unit != 1; ++i)
    unit = std::gcd(unit, wrap(all[i]) - wrap(all[i - 1]));
  best.unit = unit == 0 ? 1 : unit;
  if (all.size() < 3 || !thorough) return best;
  // Candidates are screened on the first 512 times; the three best of them
  // and the raw model are then judged on the first 4096.
  const std::span<const std::int64_t> times =
      all.first(std::min<std::size_t>(all.size(), 4096));
  const std::span<const std::int64_t> screen =
      times.first(std::min<std::size_t>(times.size(), 512));
  std::vector<std::pair<std::size_t, TimeModel>> screened;
  // The raw model's lag: differences that repeat a short pattern. Every lag
  // is screened on the first 512 times; the four best and their doubles (a
  // pattern that nearly repeats at one lag may repeat exactly at twice it)
  // are judged on the first 4096.
  {
    std::vector<std::pair<std::size_t, std::uint32_t>> lags;
    TimeModel raw = best;
    for (std::uint32_t lag = 1; lag <= time_lags_to_try(all.size()); ++lag) {
      raw.lag = lag;
      lags.emplace_back(trial_size(raw, screen, false), lag);
    }
    std::stable_sort(lags.begin(), lags.end());
    std::vector<std::uint32_t> finalists;
    for (std::size_t j = 0; j < lags.size() && j < 4; ++j) {
      for (std::uint32_t lag : {lags[j].second, 2 * lags[j].second}) {
        if (lag <= time_lags_to_try(all.size()) &&
            std::find(finalists.begin(), finalists.end(), lag) == finalists.end())
          finalists.push_back(lag);
      }
    }
    std::size_t best_lag_size = SIZE_MAX;
    for (std::uint32_t lag : finalists) {
      raw.lag = lag;
      const std::size_t size = trial_size(raw, times, false, best_lag_size);
      if (size < best_lag_size) {
        best_lag_size = size;
        best.lag = lag;
      }
    }
  }
  const bool whole = times.size() == all.size();
  const bool whole_screen = screen.size() == all.size();
  const std::size_t raw_screen = trial_size(best, screen, whole_screen);
  auto consider = [&](TimeModel model) {
    model.anchor = times[0];
    if (!model.prepare()) return;
    // A model twice the raw one's size on the screen is not worth finishing.
    const std::size_t size =
        trial_size(model, screen, whole_screen, 2 * raw_screen + 16);
    if (size != SIZE_MAX) screened.emplace_back(size, model);
  };

  std::vector<std::uint64_t> deltas(times.size() - 1);
  for (std::size_t i = 1; i < times.size(); ++i)
    deltas[i - 1] = wrap(times[i]) - wrap(times[i - 1]);
  std::vector<std::uint64_t> sorted = deltas;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const std::uint64_t median = sorted[sorted.size() / 2];

  const std::uint64_t tick = best.unit;
  // A regular step: the median difference, and the rates near the mean one.
  TimeModel grid;
  grid.kind = TimeKind::grid;
  grid.unit = tick;
  grid.numerator = median / tick;
  consider(grid);
  // The mean step over the whole series, and over the differences near the
  // median one (leaving out gaps and repeated readings), as exact fractions.
  // Both in units of the common divisor of the differences (a clock that
  // ticks in milliseconds), in which a rate such as 15.6 ms is 78 / 5.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rates;
  auto add_rates = [&](u128 span, std::uint64_t steps) {
    span /= tick;
    if (span > std::numeric_limits<std::uint64_t>::max()) return;
    // The closest approximations: the last three convergents.
    const auto found = rate_candidates(static_cast<std::uint64_t>(span), steps);
    for (std::size_t j = found.size() > 3 ? found.size() - 3 : 0; j < found.size(); ++j)
      rates.push_back(found[j]);
  };
  add_rates(wrap(all.back()) - wrap(all[0]), all.size() - 1);
  u128 near_sum = 0;
  std::uint64_t near_count = 0;
  for (std::size_t i = 1; i < all.size(); ++i) {
    const std::uint64_t d = wrap(all[i]) - wrap(all[i - 1]);
    if (d >= median - median / 10 && d <= median + median / 10) {
      near_sum += d;
      ++near_count;
    }
  }
  if (near_count > 0) add_rates(near_sum, near_count);
  // The exact clocks of the first points, floored and rounded.
  for (bool rounded : {false, true}) {
    if (const auto rate = exact_rate(all, tick, rounded)) {
      grid.numerator = rate->first;
      grid.denominator = rate->second;
      grid.phase = rounded ? rate->second / 2 : 0;
      consider(grid);
    }
  }
  std::sort(rates.begin(), rates.end());
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  // The closest approximations only: the last few of each expansion.
  for (const auto& [n, d] : rates) {
    if (d == 1 && n == median / tick) continue;
    grid.numerator = n;
    grid.denominator = d;
    // Floored (phase 0) or rounded (phase D / 2); other phases of a short
    // pattern are tried below, for the best rate only.
    grid.phase = 0;
    consider(grid);
    grid.phase = d / 2;
    if (d > 1) consider(grid);
  }

  // Calendar steps, for differences of about a day or more.
  const std::int64_t days_of_anchor = floor_div(times[0], kDayNs);
  // In wrapping arithmetic: the day's start can lie below the int64 range.
  const std::uint64_t time_of_day =
      wrap(times[0]) - wrap(days_of_anchor) * wrap(kDayNs);
  const double median_days = static_cast<double>(median) / static_cast<double>(kDayNs);
  if (median_days > 0.5 && median_days < 1.5) {
    TimeModel weekdays;
    weekdays.kind = TimeKind::weekdays;
    weekdays.time_of_day = time_of_day;
    consider(weekdays);
  }
  if (median_days > 27) {
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days_of_anchor, y, m, d);
    TimeModel calendar;
    calendar.kind = TimeKind::months;
    calendar.time_of_day = time_of_day;
    for (std::uint32_t s : {1u, 2u, 3u, 4u, 6u, 12u}) {
      const double expected = 30.436875 * s;
      if (median_days < expected * 0.85 || median_days > expected * 1.15) continue;
      calendar.months = s;
      calendar.day = d;
      consider(calendar);
      if (d == days_in_month(y, m)) {
        calendar.day = 0;
        consider(calendar);
      }
    }
  }
  auto by_size = [](const auto& x, const auto& y) { return x.first < y.first; };
  std::stable_sort(screened.begin(), screened.end(), by_size);
  if (!screened.empty() && screened[0].second.kind == TimeKind::grid) {
    TimeModel rate = screened[0].second;
    for (std::uint64_t phase = 1; phase < rate.denominator && rate.denominator <= 8;
         ++phase) {
      if (phase == rate.denominator / 2) continue;
      rate.phase = phase;
      consider(rate);
    }
  }
  return pick(best, screened, times, whole);
}

}  // namespace quorvel::detail::f2
