// Format 2's time models and the coding of a block's timestamps.
#include "format2/time_axis.hpp"

#include <memory>
#include <type_traits>

#include <algorithm>
#include <bit>
#include <cmath>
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

// floor(d / unit), through doubles where d is below 2^53 (corrected by one
// either way: their quotient rounds).
std::uint64_t divided(std::uint64_t d, std::uint64_t unit) {
  if (unit == 1) return d;
  if (d >= (std::uint64_t{1} << 53) || unit >= (std::uint64_t{1} << 53)) return d / unit;
  auto q = static_cast<std::uint64_t>(static_cast<double>(d) / static_cast<double>(unit));
  if (q * unit > d) --q;
  else if (d - q * unit >= unit) ++q;
  return q;
}

// d / unit and whether unit divides d, for one unit and many d: through
// doubles where d is below 2^52 (where unit divides d, their quotient is an
// integer the product by the reciprocal comes within far less than a half
// of), checked in integers either way.
class ExactDivision {
 public:
  explicit ExactDivision(std::uint64_t unit)
      : unit_(unit), inverse_(1.0 / static_cast<double>(unit)) {}

  bool operator()(std::uint64_t d, std::uint64_t& q) const {
    if (unit_ == 1) {
      q = d;
      return true;
    }
    if (d < (std::uint64_t{1} << 52)) {
      q = static_cast<std::uint64_t>(static_cast<std::int64_t>(
          static_cast<double>(static_cast<std::int64_t>(d)) * inverse_ + 0.5));
    } else {
      q = d / unit_;
    }
    // No product here wraps: below 2^52, q is near d / unit.
    return q * unit_ == d;
  }

 private:
  std::uint64_t unit_;
  double inverse_;
};

bool divide_exactly(std::uint64_t d, std::uint64_t unit, std::uint64_t& q) {
  return ExactDivision(unit)(d, q);
}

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
      // In 64 bits where the product fits (a 128-bit division is slow).
      std::uint64_t scaled;
      if (k < (std::uint64_t{1} << 31) && numerator < (std::uint64_t{1} << 32)) {
        scaled = (k * numerator + phase) / denominator;
      } else {
        scaled = static_cast<std::uint64_t>(
            (static_cast<u128>(k) * numerator + phase) / denominator);
      }
      return wrap(anchor) + scaled * unit;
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
      const std::uint64_t ticks = divided(since, unit);
      u128 scaled;
      if (ticks < (std::uint64_t{1} << 31) && numerator < (std::uint64_t{1} << 62)) {
        // In 64 bits (denominator <= 2^32): as below, without a 128-bit division.
        const std::uint64_t top = ticks * denominator + numerator / 2;
        scaled = top < phase ? 0 : (top - phase) / numerator;
      } else {
        const u128 top = static_cast<u128>(ticks) * denominator + numerator / 2;
        scaled = top < phase ? 0 : (top - phase) / numerator;
      }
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

bool time_symbols(const TimeModel& model, std::span<const std::int64_t> times,
                  TimeSymbols& out) {
  const std::size_t n = times.size();
  out.kind = model.kind;
  out.n = n;
  out.regular = false;
  out.first = out.even = 0;
  out.stepped = false;
  out.dd.resize(0);
  out.steps.clear();
  out.offsets.clear();
  if (model.kind == TimeKind::raw) {
    if (n < 2) return true;
    // Every difference a multiple of the unit, and all of them equal?
    const std::uint64_t first = wrap(times[1]) - wrap(times[0]);
    bool even = true;
    for (std::size_t i = 2; i < n && even; ++i)
      even = wrap(times[i]) - wrap(times[i - 1]) == first;
    if (even) {
      out.regular = true;
      return divide_exactly(first, model.unit, out.even);
    }
    // Each difference predicted by the one `lag` before it (the one before,
    // within the first lag; 0 for the first), kept in a ring of the last
    // `lag` of them.
    out.dd.resize(n - 1);
    std::uint64_t ring[kMaxTimeLag] = {};
    const std::size_t lag = model.lag;
    const ExactDivision in_units(model.unit);
    std::uint64_t previous = 0;
    for (std::size_t i = 1, slot = 1 % lag; i < n; ++i) {
      std::uint64_t d;
      if (!in_units(wrap(times[i]) - wrap(times[i - 1]), d)) return false;
      const std::uint64_t predicted = i > lag ? ring[slot] : previous;
      out.dd[i - 1] = as_signed(d - predicted);
      ring[slot] = previous = d;
      slot = slot + 1 == lag ? 0 : slot + 1;
    }
    return true;
  }
  // Grid indices: the nearest one, at least one past the one before; the
  // offsets from their nominal times in the model's unit (for calendar
  // models, nanoseconds).
  const std::uint64_t unit = model.kind == TimeKind::grid ? model.unit : 1;
  const ExactDivision in_units(unit);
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
    // The offset in units, exactly (its magnitude through divide_exactly).
    std::uint64_t q;
    if (!in_units(magnitude_of(offset), q)) return false;
    offsets[i] = as_signed(offset < 0 ? 0 - q : q);
    if ((i > 0 && k != index[i - 1] + 1) || offsets[i] != 0) regular = false;
  }
  out.first = index[0];
  out.regular = regular;
  if (regular) return true;
  // Offsets as they are (a clock that jitters about the grid) or as steps
  // from the one before (one that keeps an offset for a while): the cheaper.
  std::uint64_t direct_cost = 0, stepped_cost = 0;
  for (std::size_t i = 1; i < n; ++i) {
    direct_cost += estimated_bits(magnitude_of(offsets[i]));
    stepped_cost += estimated_bits(
        magnitude_of(as_signed(wrap(offsets[i]) - wrap(offsets[i - 1]))));
  }
  out.stepped = stepped_cost < direct_cost;
  out.offset0 = offsets[0];
  out.steps.resize(n - 1);
  out.offsets.resize(n - 1);
  for (std::size_t i = 1; i < n; ++i) {
    out.steps[i - 1] = index[i] - index[i - 1] - 1;
    out.offsets[i - 1] =
        out.stepped ? as_signed(wrap(offsets[i]) - wrap(offsets[i - 1])) : offsets[i];
  }
  return true;
}

namespace {

// The models a block's times are coded with; fresh for every block.
template <class C, template <class> class Model>
struct TimeModelsOf {
  Model<CountShape> first_index;
  Model<OffsetShape> steps;
  Model<OffsetShape> offsets;
  Model<DifferenceShape> differences;
  BitModel regular;  // the binary coder's flag
};

template <class C, class Models>
void put_flag(typename C::Writer& w, Models& m, bool bit) {
  if constexpr (std::is_same_v<C, BinaryCoding>) {
    w.encode(m.regular, bit ? 1 : 0);
  } else {
    C::put_bits(w, bit ? 1 : 0, 1);
  }
}

template <class C, class Models>
bool get_flag(typename C::Reader& r, Models& m) {
  if constexpr (std::is_same_v<C, BinaryCoding>) {
    return r.decode(m.regular) == 1;
  } else {
    return C::get_bits(r, 1) == 1;
  }
}

// The token coder codes a raw block's second differences as runs of zeros,
// each followed by the nonzero one that ends it (no run of a clock that
// misses a reading now and then is short). A run's context is the class of
// the nonzero difference before it; a difference's, the classes of the two
// before (exact from -2 to 2, else by sign; 0 before the first).
template <bool Buckets>
using RunModel = TokenModel<7, 64, 5, 2, 32, 16, Buckets>;
template <bool Buckets>
using EventModel = TokenModel<49, 64, 5, 2, 32, 16, Buckets>;

unsigned event_class(std::int64_t v) {
  if (v >= -2 && v <= 2) return static_cast<unsigned>(v + 2);
  return v > 0 ? 5 : 6;
}

template <bool Buckets>
struct RawModels {
  RunModel<Buckets> runs;
  EventModel<Buckets> events;
};

// The nonzero difference: its zigzag form less one.
std::uint64_t event_code(std::int64_t v) { return zigzag(v) - 1; }
std::int64_t event_of(std::uint64_t code) {
  return static_cast<std::int64_t>(unzigzag(code + 1));
}

void put_raw_events(TokenEncoder& w, std::span<const std::int64_t> dd) {
  const auto models = std::make_unique<RawModels<false>>();
  std::int64_t previous = 0, before = 0;
  std::size_t j = 0;  // the next difference to code
  // Room for every difference of a run of kChunk being an event.
  constexpr std::size_t kChunk = 1024;
  TokenEncoder::Cursor c = w.cursor(0);
  for (std::size_t p = 0; p < dd.size(); ++p) {
    if (p % kChunk == 0) {
      w.commit(c);
      c = w.cursor(2 * kChunk + 1);
    }
    if (dd[p] == 0) continue;
    c.put(models->runs, event_class(previous), p - j);
    c.put(models->events, 7 * event_class(previous) + event_class(before),
          event_code(dd[p]));
    before = previous;
    previous = dd[p];
    j = p + 1;
  }
  w.commit(c);
  c = w.cursor(1);
  if (j < dd.size()) c.put(models->runs, event_class(previous), dd.size() - j);
  w.commit(c);
}

}  // namespace

template <class C>
void put_times(typename C::Writer& w, const TimeSymbols& sym) {
  TimeModelsOf<C, C::template Model> m;
  const std::size_t n = sym.n;
  if (sym.kind == TimeKind::raw) {
    if (n < 2) return;
    // 0 for a block of even differences, then that difference.
    put_flag<C>(w, m, !sym.regular);
    if (sym.regular) {
      C::put_unsigned_in(w, m.first_index, 0, sym.even);
      return;
    }
    if constexpr (std::is_same_v<C, TokenCoding>) {
      put_raw_events(w, sym.dd.span());
      return;
    }
    std::int64_t r1 = 0, r2 = 0;
    for (const std::int64_t dd : sym.dd.span()) {
      C::put_signed(w, m.differences, magnitude_of(r1), magnitude_of(r2),
                    sign_class(r1), dd);
      r2 = r1;
      r1 = dd;
    }
    return;
  }
  C::put_unsigned_in(w, m.first_index, 0, sym.first);
  put_flag<C>(w, m, !sym.regular);
  if (sym.regular) return;
  C::put_bits(w, sym.stepped ? 1 : 0, 1);
  std::uint64_t previous_step = 0;
  std::int64_t o1 = sym.stepped ? 0 : sym.offset0;
  std::int64_t o2 = 0;
  for (std::size_t j = 0; j + 1 < n; ++j) {
    const std::uint64_t step = sym.steps[j];
    C::put_unsigned_in(w, m.steps, step_context(previous_step), step);
    previous_step = step;
    const std::int64_t coded = sym.offsets[j];
    C::put_signed(w, m.offsets, magnitude_of(o1), magnitude_of(o2), sign_class(o1),
                  coded);
    o2 = o1;
    o1 = coded;
  }
}

template <class C>
bool get_times(typename C::Reader& r, const TimeModel& model, std::size_t n,
               std::int64_t* out) {
  // Made when first needed (the token coder's raw times have their own).
  std::unique_ptr<TimeModelsOf<C, C::template ReadModel>> owned;
  auto models = [&]() -> auto& {
    if (!owned) owned = std::make_unique<TimeModelsOf<C, C::template ReadModel>>();
    return *owned;
  };
  if (model.kind == TimeKind::raw) {
    if (n < 2) return true;
    if (!get_flag<C>(r, models())) {
      const std::uint64_t delta =
          C::get_unsigned_in(r, models().first_index, 0) * model.unit;
      for (std::size_t i = 1; i < n; ++i) {
        out[i] = as_signed(wrap(out[i - 1]) + delta);
        if (out[i] <= out[i - 1]) return false;
      }
      return true;
    }
    // The differences in a ring of the last `lag` (at most 64) of them.
    std::uint64_t ring[kMaxTimeLag] = {};
    const std::size_t lag = model.lag;
    const std::uint64_t unit = model.unit;
    std::uint64_t t = wrap(out[0]);
    std::uint64_t previous = 0;
    std::size_t slot = 1 % lag;  // i % lag
    // Time i from its second difference dd; false unless it increases.
    auto advance = [&](std::size_t i, std::uint64_t dd) {
      const std::uint64_t predicted = i > lag ? ring[slot] : previous;
      const std::uint64_t d = predicted + dd;
      ring[slot] = d;
      previous = d;
      slot = slot + 1 == lag ? 0 : slot + 1;
      // Strictly increasing as signed times: then d is their difference.
      const std::int64_t next = as_signed(t + d * unit);
      if (next <= as_signed(t)) return false;
      out[i] = next;
      t = wrap(next);
      return true;
    };
    if constexpr (std::is_same_v<C, TokenCoding>) {
      const auto models = std::make_unique<RawModels<true>>();
      typename C::Reader local = r;
      std::int64_t before = 0, last = 0;
      std::size_t i = 1;
      bool ok = true;
      while (ok && i < n) {
        const std::uint64_t run = local.get(models->runs, event_class(last));
        if (run > n - i) {
          ok = false;
          break;
        }
        const std::size_t end = i + static_cast<std::size_t>(run);
        // A run's first points within the first lag, one by one; past it,
        // each difference repeats the one a lag before, which the ring
        // keeps: the times step through the ring's differences in units.
        for (; i < end && i <= lag; ++i)
          if (!advance(i, 0)) return false;
        if (i < end) {
          std::uint64_t scaled[kMaxTimeLag];
          for (std::size_t k = 0; k < lag; ++k) scaled[k] = ring[k] * unit;
          std::int64_t now = as_signed(t);
          for (; i < end; ++i) {
            const std::int64_t next = as_signed(wrap(now) + scaled[slot]);
            if (next <= now) return false;
            out[i] = now = next;
            slot = slot + 1 == lag ? 0 : slot + 1;
          }
          t = wrap(now);
          // The ring is as it was (each difference its own repeat); the last
          // one is the one now a lag behind.
          previous = ring[slot == 0 ? lag - 1 : slot - 1];
        }
        if (i == n) break;
        const std::int64_t v = event_of(
            local.get(models->events, 7 * event_class(last) + event_class(before)));
        ok = advance(i, wrap(v));
        ++i;
        before = last;
        last = v;
      }
      r = local;
      return ok;
    } else {
      std::int64_t r1 = 0, r2 = 0;
      for (std::size_t i = 1; i < n; ++i) {
        const auto dd = static_cast<std::int64_t>(C::get_signed(
            r, models().differences, magnitude_of(r1), magnitude_of(r2), sign_class(r1)));
        if (!advance(i, wrap(dd))) return false;
        r2 = r1;
        r1 = dd;
      }
      return true;
    }
  }

  const std::uint64_t unit = model.kind == TimeKind::grid ? model.unit : 1;
  const std::uint64_t first = C::get_unsigned_in(r, models().first_index, 0);
  if (first > model.max_index()) return false;
  const std::uint64_t o0 = wrap(out[0]) - model.nominal(first);
  if (!get_flag<C>(r, models())) {
    if (o0 != 0 || n - 1 > model.max_index() - first) return false;
    for (std::size_t i = 1; i < n; ++i) {
      out[i] = as_signed(model.nominal(first + i));
      if (out[i] <= out[i - 1]) return false;
    }
    return true;
  }
  // The first offset follows from the first time; in units, it must divide.
  if (as_signed(o0) % static_cast<std::int64_t>(unit) != 0) return false;
  const bool stepped = C::get_bits(r, 1) == 1;
  std::uint64_t k = first;
  std::uint64_t previous_step = 0;
  std::uint64_t offset =
      static_cast<std::uint64_t>(as_signed(o0) / static_cast<std::int64_t>(unit));
  std::int64_t o1 = stepped ? 0 : as_signed(offset);
  std::int64_t o2 = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t step =
        C::get_unsigned_in(r, models().steps, step_context(previous_step));
    previous_step = step;
    if (step >= model.max_index() - k) return false;
    k += step + 1;
    const std::uint64_t coded = C::get_signed(r, models().offsets, magnitude_of(o1),
                                              magnitude_of(o2), sign_class(o1));
    offset = stepped ? offset + coded : coded;  // wrapping, as every time
    out[i] = as_signed(model.nominal(k) + offset * unit);
    if (out[i] <= out[i - 1]) return false;
    o2 = o1;
    o1 = as_signed(coded);
  }
  return true;
}

template void put_times<BinaryCoding>(RangeEncoder&, const TimeSymbols&);
template void put_times<TokenCoding>(TokenEncoder&, const TimeSymbols&);
template bool get_times<BinaryCoding>(RangeDecoder&, const TimeModel&, std::size_t,
                                      std::int64_t*);
template bool get_times<TokenCoding>(TokenDecoder&, const TimeModel&, std::size_t,
                                     std::int64_t*);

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

// An estimate of the bits a sequence of integers takes under an adaptive
// coder: the entropy of their tokens in three classes of context (the size
// of the two before), plus their raw bits. The counts are kept in two
// copies, taken in turn, so that a run of one token does not wait on its
// own count.
class BitEstimate {
  using Shape = TokenCoding::Model<DifferenceShape>;

 public:
  void add_signed(std::int64_t r) {
    const Token t = token_of<Shape>(zigzag(r));
    const std::uint64_t a = magnitude_of(r);
    const unsigned ctx = std::min<unsigned>(
        2, static_cast<unsigned>(std::bit_width(saturating_sum(a1_, a2_))));
    ++counts_[copy_++ & 1][ctx][t.token];
    raw_ += t.raw_count + (t.token == Shape::kEscape ? 6 : 0);
    a2_ = a1_;
    a1_ = a;
  }
  void add_unsigned(std::uint64_t u) {
    const Token t = token_of<Shape>(u);
    ++counts_[copy_++ & 1][0][t.token];
    raw_ += t.raw_count + (t.token == Shape::kEscape ? 6 : 0);
  }
  double bits() const {
    double total = static_cast<double>(raw_);
    for (unsigned ctx = 0; ctx < 3; ++ctx) {
      std::uint32_t sum = 0;
      double weighted = 0;
      for (unsigned token = 0; token < Shape::kTokens; ++token) {
        const std::uint32_t c = counts_[0][ctx][token] + counts_[1][ctx][token];
        if (c == 0) continue;
        sum += c;
        weighted += c * std::log2(static_cast<double>(c));
      }
      if (sum > 0) total += sum * std::log2(static_cast<double>(sum)) - weighted;
    }
    return total;
  }

 private:
  std::uint32_t counts_[2][3][Shape::kTokens] = {};
  std::uint64_t raw_ = 0;
  std::uint64_t a1_ = 0, a2_ = 0;
  unsigned copy_ = 0;
};

// Bytes the first block's worth of `times` is estimated to take under a
// model, with its parameters when `whole` (the times are the whole series:
// otherwise the parameters' one-off bytes do not weigh against what the rest
// saves); SIZE_MAX when the model cannot hold them.
std::size_t trial_size(const TimeModel& model, std::span<const std::int64_t> times,
                       bool whole) {
  TimeSymbols sym;
  if (!time_symbols(model, times, sym)) return SIZE_MAX;
  const std::size_t parameters = whole ? parameter_bytes(model) : 0;
  // A regular block: a flag, and the even difference or the first index.
  if (sym.regular) {
    const std::uint64_t value = sym.kind == TimeKind::raw ? sym.even : sym.first;
    return 1 + (static_cast<std::size_t>(std::bit_width(value)) + 7) / 8 + parameters;
  }
  BitEstimate estimate;
  for (std::int64_t dd : sym.dd.span()) estimate.add_signed(dd);
  if (!sym.regular && sym.kind != TimeKind::raw) {
    BitEstimate steps;
    for (std::uint64_t k : sym.steps) steps.add_unsigned(k);
    for (std::int64_t o : sym.offsets) estimate.add_signed(o);
    return static_cast<std::size_t>((estimate.bits() + steps.bits()) / 8) + 2 +
           (whole ? parameter_bytes(model) : 0);
  }
  return static_cast<std::size_t>(estimate.bits() / 8) + 1 +
         (whole ? parameter_bytes(model) : 0);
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
// `times`; the raw model's size there is `raw_size` when already known.
TimeModel pick(TimeModel best, std::vector<std::pair<std::size_t, TimeModel>>& screened,
               std::span<const std::int64_t> times, bool whole, std::size_t raw_size) {
  std::stable_sort(screened.begin(), screened.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::size_t best_size = raw_size != SIZE_MAX ? raw_size : trial_size(best, times, whole);
  for (std::size_t j = 0; j < screened.size() && j < 3; ++j) {
    const std::size_t size = trial_size(screened[j].second, times, whole);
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
  // The raw model in the largest unit that divides every difference (one of
  // the last two distinct differences again changes nothing: clocks
  // alternate between a few).
  std::uint64_t unit = 0;
  std::uint64_t last = 0, other = 0;
  for (std::size_t i = 1; i < all.size() && unit != 1; ++i) {
    const std::uint64_t d = wrap(all[i]) - wrap(all[i - 1]);
    if (d == last || d == other) continue;
    unit = std::gcd(unit, d);
    other = last;
    last = d;
  }
  best.unit = unit == 0 ? 1 : unit;
  if (all.size() < 3 || !thorough) return best;
  // Candidates are screened on the first 512 times; the three best of them
  // and the raw model are then judged on the first 4096.
  const std::span<const std::int64_t> times =
      all.first(std::min<std::size_t>(all.size(), 4096));
  const std::span<const std::int64_t> screen =
      times.first(std::min<std::size_t>(times.size(), 512));
  std::vector<std::pair<std::size_t, TimeModel>> screened;
  // The raw model's size on `times` as trial_size gives it, when the lags'
  // trials measured it the same way: on part of the series (no parameters
  // counted) whose differences are not all equal.
  std::size_t raw_known = SIZE_MAX;
  bool even = true;
  // The raw model's lag: differences that repeat a short pattern. Every lag
  // is screened on the first 512 times; the three best and their doubles (a
  // pattern that nearly repeats at one lag may repeat exactly at twice it)
  // are judged on the first 4096.
  {
    // The differences in units, once; each lag's second differences from them.
    std::vector<std::uint64_t> du(times.size(), 0);
    for (std::size_t i = 1; i < times.size(); ++i) {
      du[i] = divided(wrap(times[i]) - wrap(times[i - 1]), best.unit);
      even = even && du[i] == du[1];
    }
    auto raw_size = [&](std::uint32_t lag, std::size_t count) {
      BitEstimate estimate;
      for (std::size_t i = 1; i < count; ++i)
        estimate.add_signed(as_signed(du[i] - (i > lag ? du[i - lag] : du[i - 1])));
      return static_cast<std::size_t>(estimate.bits() / 8) + 1;
    };
    // The screen counts each second difference's estimated bits only.
    auto screened_bits = [&](std::uint32_t lag) {
      std::size_t bits = 0;
      for (std::size_t i = 1; i < screen.size(); ++i)
        bits += estimated_bits(
            magnitude_of(as_signed(du[i] - (i > lag ? du[i - lag] : du[i - 1]))));
      return bits;
    };
    std::vector<std::pair<std::size_t, std::uint32_t>> lags;
    for (std::uint32_t lag = 1; lag <= time_lags_to_try(all.size()); ++lag)
      lags.emplace_back(screened_bits(lag), lag);
    std::stable_sort(lags.begin(), lags.end());
    std::vector<std::uint32_t> finalists;
    for (std::size_t j = 0; j < lags.size() && j < 3; ++j) {
      for (std::uint32_t lag : {lags[j].second, 2 * lags[j].second}) {
        if (lag <= time_lags_to_try(all.size()) &&
            std::find(finalists.begin(), finalists.end(), lag) == finalists.end())
          finalists.push_back(lag);
      }
    }
    std::size_t best_lag_size = SIZE_MAX;
    for (std::uint32_t lag : finalists) {
      const std::size_t size = raw_size(lag, times.size());
      if (size < best_lag_size) {
        best_lag_size = size;
        best.lag = lag;
      }
    }
    if (times.size() < all.size() && !even) raw_known = best_lag_size;
  }
  const bool whole = times.size() == all.size();
  const bool whole_screen = screen.size() == all.size();
  const std::size_t raw_screen = trial_size(best, screen, whole_screen);
  // A first look on the first 128 times drops what cannot come near.
  const std::span<const std::int64_t> glance =
      screen.first(std::min<std::size_t>(screen.size(), 128));
  const bool whole_glance = glance.size() == all.size();
  const std::size_t raw_glance = trial_size(best, glance, whole_glance);
  auto consider = [&](TimeModel model) {
    model.anchor = times[0];
    if (!model.prepare()) return;
    if (glance.size() < screen.size() &&
        trial_size(model, glance, whole_glance) > 2 * raw_glance + 4)
      return;
    // A model twice the raw one's size on the screen is not worth finishing.
    const std::size_t size = trial_size(model, screen, whole_screen);
    if (size <= 2 * raw_screen + 16) screened.emplace_back(size, model);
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
  // A sum of up to 2^32 differences, in two 64-bit halves.
  std::uint64_t near_low = 0, near_high = 0;
  std::uint64_t near_count = 0;
  for (std::size_t i = 1; i < all.size(); ++i) {
    const std::uint64_t d = wrap(all[i]) - wrap(all[i - 1]);
    if (d >= median - median / 10 && d <= median + median / 10) {
      near_low += d;
      near_high += near_low < d;
      ++near_count;
    }
  }
  if (near_count > 0) add_rates((static_cast<u128>(near_high) << 64) | near_low, near_count);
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
  return pick(best, screened, times, whole, raw_known);
}

}  // namespace quorvel::detail::f2
