// Coding and decoding one block's payload, under either coder.
#include "format2/block.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "format1/stream.hpp"
#include "format2/plain_code.hpp"

namespace quorvel::detail::f2 {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class C>
std::vector<std::uint8_t> encode_bounded_with(const BlockPlan& plan, std::size_t n) {
  typename C::Writer w;
  if constexpr (std::is_same_v<C, TokenCoding>) w.reserve(3 * n);
  put_times<C>(w, *plan.times);
  if (plan.missing != nullptr) put_missing<C>(w, *plan.missing);
  if (!plan.values.empty()) {
    C::put_bits(w, static_cast<std::uint32_t>(plan.mode), 2);
    switch (plan.mode) {
      case ValueMode::dense:
        put_dense<C>(w, *plan.dense, plan.values);
        break;
      case ValueMode::sparse:
        put_sparse<C>(w, *plan.sparse);
        break;
      case ValueMode::exact:
        put_exact<C>(w, plan.values);
        break;
      case ValueMode::flat:
        put_flat<C>(w, plan.flat);
        break;
    }
  }
  return w.finish();
}

// The values of a block's p present points (and the indices, among them, of
// the curve points into `knots`, which has room for p, unless it is null):
// false for damaged data. `starts`: where each run of present points begins, for a
// block with missing points (empty otherwise).
template <class C>
bool decode_present(typename C::Reader& r, std::span<const std::int64_t> times,
                    std::size_t n_knots, double step,
                    const std::vector<std::uint32_t>& starts, double* values,
                    std::uint32_t* knots, std::size_t& knot_count, ValueMode& mode) {
  const std::size_t p = times.size();
  mode = static_cast<ValueMode>(C::get_bits(r, 2));
  switch (mode) {
    case ValueMode::dense:
    case ValueMode::exact:
      if (n_knots != p) return false;
      if (!(mode == ValueMode::dense ? get_dense<C>(r, p, step, values)
                                     : get_exact<C>(r, p, values)))
        return false;
      if (knots != nullptr)
        for (std::size_t i = 0; i < p; ++i) knots[i] = static_cast<std::uint32_t>(i);
      knot_count = p;
      return true;
    case ValueMode::sparse: {
      if (n_knots > p) return false;
      std::vector<std::uint32_t> own;
      if (knots == nullptr) {
        own.resize(n_knots);
        knots = own.data();
      }
      if (!get_sparse<C>(r, times, n_knots, step, values, knots)) return false;
      knot_count = n_knots;
      // Each run of present points begins and ends with a knot: the curve
      // is not drawn across missing points.
      std::size_t j = 0;
      for (std::size_t s = 1; s < starts.size(); ++s) {
        const std::uint32_t start = starts[s];
        while (j < n_knots && knots[j] + 1 < start) ++j;
        if (j + 1 >= n_knots || knots[j] + 1 != start || knots[j + 1] != start)
          return false;
      }
      return true;
    }
    case ValueMode::flat: {
      if (!get_flat<C>(r, p, values)) return false;
      knot_count = 0;
      const std::size_t runs = std::max<std::size_t>(1, starts.size());
      for (std::size_t s = 0; s < runs; ++s) {
        const std::size_t first = starts.empty() ? 0 : starts[s];
        const std::size_t end = s + 1 < starts.size() ? starts[s + 1] : p;
        // Written only within the n_knots declared (checked below).
        auto knot = [&](std::size_t k) {
          if (knots != nullptr && knot_count < n_knots)
            knots[knot_count] = static_cast<std::uint32_t>(k);
          ++knot_count;
        };
        knot(first);
        if (end - first > 1) knot(end - 1);
      }
      return n_knots == knot_count;
    }
  }
  return false;
}

template <class C>
bool decode_bounded_with(const std::uint8_t* payload, std::size_t size,
                         const TimeModel& time, double step, const BlockEntry& entry,
                         bool with_missing, std::int64_t* times, double* values,
                         std::uint32_t* knots, ValueMode* mode_out) {
  const std::size_t n = entry.n_points;
  typename C::Reader r(payload, size);
  times[0] = entry.first_time;
  if (!get_times<C>(r, time, n, times) || times[n - 1] != entry.last_time) return false;
  MissingRuns missing;
  if (with_missing && !get_missing<C>(r, n, missing)) return false;
  ValueMode mode = ValueMode::flat;
  if (missing.empty()) {
    std::size_t count = 0;
    if (!decode_present<C>(r, std::span(times, n), entry.n_knots, step, {}, values,
                           knots, count, mode))
      return false;
  } else {
    // The present points' times and values apart, then spread out among the
    // missing ones.
    const std::size_t p = n - missing.missing;
    std::vector<std::uint32_t> where;
    where.reserve(p);
    std::size_t point = 0;
    for (const MissingRuns::Run& run : missing.runs) {
      for (; point < run.first; ++point)
        where.push_back(static_cast<std::uint32_t>(point));
      point = run.first + run.count;
    }
    for (; point < n; ++point) where.push_back(static_cast<std::uint32_t>(point));
    std::vector<std::int64_t> present_times(p);
    for (std::size_t j = 0; j < p; ++j) present_times[j] = times[where[j]];
    std::vector<double> present(p);
    std::vector<std::uint32_t> present_knots(p);
    std::size_t count = 0;
    if (p > 0) {
      if (entry.n_knots < missing.missing) return false;
      const std::vector<std::uint32_t> starts = present_starts(missing, n);
      if (!decode_present<C>(r, present_times, entry.n_knots - missing.missing, step,
                             starts, present.data(), present_knots.data(), count, mode))
        return false;
    } else if (entry.n_knots != n) {
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) values[i] = kNaN;
    for (std::size_t j = 0; j < p; ++j) values[where[j]] = present[j];
    if (knots != nullptr) {
      // The curve's points in order: the present knots and the missing points.
      std::size_t out = 0, j = 0;
      for (const MissingRuns::Run& run : missing.runs) {
        for (; j < count && where[present_knots[j]] < run.first; ++j)
          knots[out++] = where[present_knots[j]];
        for (std::uint32_t i = 0; i < run.count; ++i) knots[out++] = run.first + i;
      }
      for (; j < count; ++j) knots[out++] = where[present_knots[j]];
    }
  }
  if (mode_out != nullptr) *mode_out = mode;
  // A token-coded block ends with both states where its encoder started them.
  if constexpr (std::is_same_v<C, TokenCoding>) return r.ended();
  return true;
}

template <template <class> class Model>
struct CodeModels {
  Model<ResidualShape> steps;
};

// The differences of times 0 .. n - 2 of a block less one, in the raw
// model's unit: the plain coding of its times.
std::vector<std::uint64_t> plain_gaps(std::span<const std::int64_t> times,
                                      std::uint64_t unit) {
  std::vector<std::uint64_t> gaps;
  gaps.reserve(times.size() - 2);
  for (std::size_t i = 1; i + 1 < times.size(); ++i)
    gaps.push_back((static_cast<std::uint64_t>(times[i]) -
                    static_cast<std::uint64_t>(times[i - 1])) /
                       unit -
                   1);
  return gaps;
}

template <class C>
void put_plain(typename C::Writer& w, const PlainChoice& choice,
               std::span<const std::uint64_t> xs) {
  put_plain_bits<C>(w, choice.order, kPlainOrderBits);
  for (std::uint64_t x : xs) put_exp_golomb<C>(w, x, choice.order);
}

template <class C>
void put_code_steps(typename C::Writer& w, std::span<const std::uint32_t> codes) {
  CodeModels<C::template Model> models;
  std::int64_t r1 = 0, r2 = 0;
  for (std::size_t j = 1; j < codes.size(); ++j) {
    const std::int64_t r = std::int64_t{codes[j]} - std::int64_t{codes[j - 1]};
    C::put_signed(w, models.steps, magnitude_of(r1), magnitude_of(r2), sign_class(r1),
                  r);
    r2 = r1;
    r1 = r;
  }
}

// The bytes a stream would take if it ended here. The plain codings are
// weighed against the modelled ones this way where the writer can be copied
// (the binary coder: a block of up to kMaxBinaryBlock points); longer blocks,
// where the models have long learnt, are always modelled.
template <class C>
inline constexpr bool kWeighsPlain = std::is_copy_constructible_v<typename C::Writer>;

template <class C>
std::size_t size_if_ended(const typename C::Writer& w) {
  typename C::Writer copy = w;
  return copy.finish().size();
}

// Whether the plain coding of a block's times needs no trial against the
// modelled one: the modelled coding predicts each difference by the one a lag
// before and pays for the second difference, so where the second differences
// are no narrower than the differences themselves it has nothing to gain
// (jitter that no clock explains, the usual case for the few kept times of
// an irregular series), and the trial would only cost a second coding.
bool plain_times_suffice(std::span<const std::uint64_t> gaps, std::size_t lag) {
  // gaps[j] is difference j + 1 less one (plain_gaps); difference 0 is 0.
  auto difference = [&](std::size_t j) { return j == 0 ? 0 : gaps[j - 1] + 1; };
  std::uint64_t plain_width = 0, modelled_width = 0;
  for (std::size_t i = 1; i <= gaps.size(); ++i) {
    const std::uint64_t d = difference(i);
    const std::uint64_t before = difference(i > lag ? i - lag : i - 1);
    plain_width += static_cast<std::uint64_t>(std::bit_width(d));
    modelled_width += static_cast<std::uint64_t>(
        std::bit_width(zigzag(static_cast<std::int64_t>(d - before))));
  }
  return modelled_width >= plain_width;
}

template <class C>
std::optional<std::vector<std::uint8_t>> encode_kept_with(
    const TimeModel& model, std::span<const std::int64_t> times,
    const MissingRuns* missing, std::span<const std::uint32_t> codes,
    unsigned quant_bits) {
  const std::size_t n = times.size();
  typename C::Writer w;
  // Times 1 .. n - 2 (the first and the last are the index's): modelled,
  // unless plain takes fewer bytes.
  if (n >= 3) {
    // Plain is weighed only under the raw model, on blocks the binary coder
    // writes.
    bool weigh_plain = false;
    if constexpr (kWeighsPlain<C>) weigh_plain = model.kind == TimeKind::raw;
    const std::vector<std::uint64_t> gaps =
        weigh_plain ? plain_gaps(times, model.unit) : std::vector<std::uint64_t>{};
    if (weigh_plain && plain_times_suffice(gaps, model.lag)) {
      C::put_bits(w, 1, 1);
      put_plain<C>(w, best_exp_golomb(gaps), gaps);
    } else {
      TimeSymbols symbols;
      if (!time_symbols(model, times.first(n - 1), symbols)) return std::nullopt;
      C::put_bits(w, 0, 1);
      put_times<C>(w, symbols);
      if constexpr (kWeighsPlain<C>) {
        if (weigh_plain) {
          const PlainChoice choice = best_exp_golomb(gaps);
          // Plain's bytes with its flag against the modelled stream's, each
          // with its end.
          if ((1 + choice.bits + 7) / 8 <= size_if_ended<C>(w)) {
            w = typename C::Writer();
            C::put_bits(w, 1, 1);
            put_plain<C>(w, choice, gaps);
          }
        }
      }
    }
  }
  if (missing != nullptr) put_missing<C>(w, *missing);
  if (codes.empty()) return w.finish();
  put_plain_bits<C>(w, codes[0], quant_bits);
  if (codes.size() < 2) return w.finish();
  // The code steps: modelled, unless plain takes fewer bytes.
  if constexpr (kWeighsPlain<C>) {
    const typename C::Writer before = w;
    C::put_bits(w, 0, 1);
    put_code_steps<C>(w, codes);
    std::vector<std::uint64_t> steps(codes.size() - 1);
    for (std::size_t j = 1; j < codes.size(); ++j)
      steps[j - 1] = zigzag(std::int64_t{codes[j]} - std::int64_t{codes[j - 1]});
    const PlainChoice choice = best_exp_golomb(steps);
    if (8 * size_if_ended<C>(before) + 1 + choice.bits < 8 * size_if_ended<C>(w)) {
      w = before;
      C::put_bits(w, 1, 1);
      put_plain<C>(w, choice, steps);
    }
  } else {
    C::put_bits(w, 0, 1);
    put_code_steps<C>(w, codes);
  }
  return w.finish();
}

// Times 1 .. n - 2 of a kept-points block in its plain coding, after times[0].
template <class C>
bool get_plain_times(typename C::Reader& r, std::uint64_t unit, std::size_t n,
                     std::int64_t* times) {
  const auto order = static_cast<unsigned>(get_plain_bits<C>(r, kPlainOrderBits));
  for (std::size_t i = 1; i + 1 < n; ++i) {
    std::uint64_t gap;
    if (!get_exp_golomb<C>(r, order, gap)) return false;
    // Wrapping: a time that does not increase is refused.
    times[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(times[i - 1]) +
                                         (gap + 1) * unit);
    if (times[i] <= times[i - 1]) return false;
  }
  return true;
}

template <class C>
bool decode_kept_with(const std::uint8_t* payload, std::size_t size,
                      const Header& header, const BlockEntry& entry,
                      std::int64_t* times, double* values) {
  const std::size_t n = entry.n_points;
  typename C::Reader r(payload, size);
  times[0] = entry.first_time;
  times[n - 1] = entry.last_time;
  if (n >= 3) {
    if (C::get_bits(r, 1) == 1) {
      if (header.time.kind != TimeKind::raw ||
          !get_plain_times<C>(r, header.time.unit, n, times))
        return false;
    } else if (!get_times<C>(r, header.time, n - 1, times)) {
      return false;
    }
  }
  if (n >= 2 && times[n - 1] <= times[n - 2]) return false;
  MissingRuns missing;
  if (header.missing && !get_missing<C>(r, n, missing)) return false;
  const std::size_t present = n - missing.missing;
  const ValueDecoder decode(header.quant_bits, header.value_min, header.value_range);
  const std::uint64_t top = max_code(header.quant_bits);
  const auto owned = std::make_unique<CodeModels<C::template ReadModel>>();
  auto& models = *owned;
  std::uint64_t code = 0;
  std::int64_t r1 = 0, r2 = 0;
  bool plain = false;
  unsigned order = 0;
  std::size_t run = 0;    // the next run of missing points
  std::size_t coded = 0;  // codes read
  for (std::size_t j = 0; j < n; ++j) {
    if (run < missing.runs.size() && j == missing.runs[run].first) {
      for (std::uint32_t k = 0; k < missing.runs[run].count; ++k)
        values[j + k] = std::numeric_limits<double>::quiet_NaN();
      j += missing.runs[run].count - 1;
      ++run;
      continue;
    }
    if (coded == 0) {
      code = get_plain_bits<C>(r, header.quant_bits);
      if (present >= 2) {
        plain = C::get_bits(r, 1) == 1;
        if (plain) order = static_cast<unsigned>(get_plain_bits<C>(r, kPlainOrderBits));
      }
    } else if (plain) {
      std::uint64_t z;
      if (!get_exp_golomb<C>(r, order, z)) return false;
      code += unzigzag(z);  // wrapping: a code outside [0, top] is refused below
    } else {
      const std::uint64_t step = C::get_signed(r, models.steps, magnitude_of(r1),
                                               magnitude_of(r2), sign_class(r1));
      code += step;  // wrapping: a code outside [0, top] is refused below
      r2 = r1;
      r1 = static_cast<std::int64_t>(step);
    }
    ++coded;
    if (code > top) return false;
    values[j] = decode(static_cast<std::uint32_t>(code));
    if (!(std::fabs(values[j]) <= std::numeric_limits<double>::max())) return false;
  }
  if constexpr (std::is_same_v<C, TokenCoding>) return r.ended();
  return true;
}

}  // namespace

std::size_t flat_knots(const std::vector<std::uint32_t>& starts, std::size_t present) {
  std::size_t knots = 0;
  for (std::size_t s = 0; s < starts.size(); ++s) {
    const std::size_t end = s + 1 < starts.size() ? starts[s + 1] : present;
    knots += end - starts[s] > 1 ? 2 : 1;
  }
  return knots;
}

std::vector<std::uint8_t> encode_bounded_block(const BlockPlan& plan, std::size_t n) {
  return token_coded(n) ? encode_bounded_with<TokenCoding>(plan, n)
                        : encode_bounded_with<BinaryCoding>(plan, n);
}

bool decode_bounded_block(const std::uint8_t* payload, std::size_t size,
                          const TimeModel& time, double step, const BlockEntry& entry,
                          bool missing, std::int64_t* times, double* values,
                          std::uint32_t* knots, ValueMode* mode_out) {
  return token_coded(entry.n_points)
             ? decode_bounded_with<TokenCoding>(payload, size, time, step, entry,
                                                missing, times, values, knots, mode_out)
             : decode_bounded_with<BinaryCoding>(payload, size, time, step, entry,
                                                 missing, times, values, knots,
                                                 mode_out);
}

std::optional<std::vector<std::uint8_t>> encode_kept_block(
    const TimeModel& model, std::span<const std::int64_t> times,
    const MissingRuns* missing, std::span<const std::uint32_t> codes,
    unsigned quant_bits) {
  return token_coded(times.size())
             ? encode_kept_with<TokenCoding>(model, times, missing, codes, quant_bits)
             : encode_kept_with<BinaryCoding>(model, times, missing, codes, quant_bits);
}

bool decode_kept_block(const std::uint8_t* payload, std::size_t size,
                       const Header& header, const BlockEntry& entry,
                       std::int64_t* times, double* values) {
  return token_coded(entry.n_points) ? decode_kept_with<TokenCoding>(
                                           payload, size, header, entry, times, values)
                                     : decode_kept_with<BinaryCoding>(
                                           payload, size, header, entry, times, values);
}

}  // namespace quorvel::detail::f2
