// The bounded method: the smallest stream found whose decoded curve stays
// within a bound E of every input value, measured exactly.
//
// Codes lie on a grid over the values' range, [lowest, highest] in 2^bits - 1
// steps. One pass builds the curve segment by segment from kept input
// timestamps: a segment starts at a knot whose decoded value is known exactly,
// and grows while some line from that knot passes within E, less a reserve
// for rounding, of every value it spans (the lines' slopes form an interval
// that each value narrows). It ends at the farthest point where such a line
// reaches a code; of the codes reachable there, the knot takes the one from
// which the next segment reaches farthest. Several grid widths are tried and
// the smallest stream whose measured error is within E wins. Should rounding
// carry every one past E, the curve is rebuilt with each segment evaluated
// exactly as the measurement does and shortened until it holds; the last
// resort keeps every point.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "series/exact.hpp"
#include "series/interrupt.hpp"
#include "series/line.hpp"
#include "compress/pipeline.hpp"
#include "quorvel/quorvel.hpp"
#include "format1/stream.hpp"

namespace quorvel::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLargest = std::numeric_limits<double>::max();
constexpr unsigned kMaxBits = 32;
// Grid widths tried above the coarsest one whose step fits the bound: each
// halves the step, which frees the knots and costs code bits.
constexpr unsigned kExtraBits = 3;
// A series of more than twice this many points has its grid widths ranked on
// this many of its first points, and only the best is built in full.
constexpr std::size_t kSamplePoints = std::size_t{1} << 16;
// A segment whose check fails is shortened at most this often before the
// method falls back to a segment of one step.
constexpr int kMaxShortenings = 3;
// Positions in code units within this share of the grid's top code of a code
// count as reaching it: a window's ends carry the rounding of positions up to
// 2^32, and an exact code at its edge must not be lost. Reaching a code that
// far outside the window costs at most 2^-44 of the spread in error, well
// within the reserve.
constexpr double kPositionSlack = 0x1p-44;

std::string shortest(double x) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
  return std::string(buffer, result.ptr);
}

[[noreturn]] void throw_cannot_meet(double bound, double smallest) {
  throw std::invalid_argument("quorvel: max_error " + shortest(bound) +
                              " cannot be met; the smallest bound that can is " +
                              shortest(smallest));
}

// The codes over [lowest, highest] at one bit width, decoded by the stream's
// own reconstruction rule.
struct Grid {
  Grid(unsigned bits, double lowest, double spread)
      : max_code(max_code_of(bits)),
        slack(kPositionSlack * max_code),
        decode(bits, lowest, spread) {}

  static std::uint32_t max_code_of(unsigned bits) {
    return static_cast<std::uint32_t>(detail::max_code(bits));
  }

  // (x - lowest) * quant_scale: the position of x in code units, unrounded.
  double position(double x) const {
    return (x - decode.value_min()) * decode.quant_scale();
  }

  // The code nearest to position p, clamped to the grid (NaN gives 0).
  std::uint32_t nearest(double p) const {
    if (!(p > 0)) return 0;
    if (p >= max_code) return max_code;
    return static_cast<std::uint32_t>(std::round(p));
  }

  std::uint32_t max_code;
  double slack;  // kPositionSlack of the top code, in code units
  ValueDecoder decode;
};

struct Curve {
  std::vector<std::int64_t> kept_timestamps;
  std::vector<std::uint32_t> codes;
  std::vector<double> reconstructed;
};

// Builds the curve on one grid. Segments are found within cone_bound of the
// values, a little less than the bound, so that the lines' rounding rarely
// carries a value past it; with `checked`, every segment is also evaluated
// exactly as the error measurement will and shortened until it holds, which
// makes the curve meet the bound whenever the grid can.
class Selector {
 public:
  Selector(std::span<const std::int64_t> timestamps, std::span<const double> values,
           double bound, double cone_bound, double lowest, double highest,
           const Grid& grid, bool checked, InterruptMeter& meter)
      : t_(timestamps),
        v_(values),
        bound_(bound),
        cone_(cone_bound),
        lowest_(lowest),
        spread_(highest - lowest),
        grid_(grid),
        checked_(checked),
        meter_(meter) {}

  std::optional<Curve> run() const {
    const std::size_t n = t_.size();
    Curve curve;
    const std::optional<std::uint32_t> first = knot_near(0);
    if (!first) return std::nullopt;
    append(curve, 0, *first);
    std::size_t a = 0;
    std::optional<Reach> reach = scan(0, curve.reconstructed.back(), n - 1);
    while (a + 1 < n) {
      const double ya = curve.reconstructed.back();
      std::optional<Step> step;
      for (int attempt = 0; attempt <= kMaxShortenings && reach; ++attempt) {
        step = choose_knot(a, ya, *reach);
        if (step) break;
        reach = reach->index > a + 1 ? scan(a, ya, reach->index - 1) : std::nullopt;
      }
      if (!step) {
        // One step, to the code nearest the next value.
        const std::optional<std::uint32_t> code = knot_near(a + 1);
        if (!code) return std::nullopt;
        const Knot knot{a + 1, *code};
        if (checked_ && !holds(a, ya, knot)) return std::nullopt;
        step = Step{knot, scan(a + 1, grid_.decode(*code), n - 1)};
      }
      append(curve, step->knot.index, step->knot.code);
      a = step->knot.index;
      reach = step->after;
    }
    return curve;
  }

 private:
  struct Knot {
    std::size_t index;
    std::uint32_t code;
  };

  // The farthest end found for a segment, and the codes that lines within
  // the cone reach there: middle first, then the lowest and the highest.
  static constexpr int kMaxStarts = 3;
  struct Reach {
    std::size_t index;
    std::uint32_t codes[kMaxStarts];
    int count;
  };

  // A knot and the reach of the segment that starts at it.
  struct Step {
    Knot knot;
    std::optional<Reach> after;
  };

  // The code for a segment's end, among those its window reaches: the one
  // from which the next segment reaches farthest (the middle one on a tie),
  // which keeps a knot that the window pins to one edge from cutting the
  // next segment short. With `checked`, only codes whose segment holds.
  std::optional<Step> choose_knot(std::size_t a, double ya, const Reach& reach) const {
    const std::size_t n = t_.size();
    double starts[kMaxStarts];
    Knot knots[kMaxStarts];
    int count = 0;
    for (int k = 0; k < reach.count; ++k) {
      const Knot knot{reach.index, reach.codes[k]};
      if (checked_ && !holds(a, ya, knot)) continue;
      if (reach.index == n - 1) return Step{knot, std::nullopt};
      knots[count] = knot;
      starts[count++] = grid_.decode(knot.code);
    }
    if (count == 0) return std::nullopt;
    std::optional<Reach> afters[kMaxStarts];
    scan(reach.index, starts, count, n - 1, afters);
    int best = 0;
    for (int k = 1; k < count; ++k) {
      const std::size_t end = afters[k] ? afters[k]->index : 0;
      if (end > (afters[best] ? afters[best]->index : 0)) best = k;
    }
    return Step{knots[best], afters[best]};
  }

  // Extends a segment from knot (t[a], ya) over points a+1 .. limit while the
  // interval of slopes of lines within the cone of every value stays
  // non-empty. Ends at the farthest point whose window holds a code.
  std::optional<Reach> scan(std::size_t a, double ya, std::size_t limit) const {
    std::optional<Reach> reach;
    scan(a, &ya, 1, limit, &reach);
    return reach;
  }

  void append(Curve& curve, std::size_t i, std::uint32_t code) const {
    curve.kept_timestamps.push_back(t_[i]);
    curve.codes.push_back(code);
    curve.reconstructed.push_back(grid_.decode(code));
  }

  // The code that decodes closest to value i, if that lies within the bound:
  // the nearest by position or one of its neighbours.
  std::optional<std::uint32_t> knot_near(std::size_t i) const {
    const std::uint32_t k = grid_.nearest(grid_.position(v_[i]));
    std::optional<std::uint32_t> best;
    double best_deviation = kInf;
    for (std::int64_t c = std::int64_t{k} - 1; c <= std::int64_t{k} + 1; ++c) {
      if (c < 0 || c > grid_.max_code) continue;
      const double r = grid_.decode(static_cast<std::uint32_t>(c));
      const double deviation = std::fabs(v_[i] - r);
      if (std::fabs(r) <= kLargest && within_bound(v_[i], r, bound_) &&
          deviation < best_deviation) {
        best = static_cast<std::uint32_t>(c);
        best_deviation = deviation;
      }
    }
    return best;
  }

  // The window of values that lines within the cone reach at time offset dt,
  // cut to the cone around the value and to the grid's span, as positions in
  // code units. Values are taken as offsets from the grid's bottom, so a
  // window narrower than the values' own rounding keeps its width.
  struct Window {
    double low;
    double high;
  };
  Window window(double base, double slope_low, double slope_high, double dt,
                double offset) const {
    double w_low = base + slope_low * dt;
    double w_high = base + slope_high * dt;
    const double floor = std::max(offset - cone_, 0.0);
    const double ceiling = std::min(offset + cone_, spread_);
    if (!(w_low >= floor)) w_low = floor;
    if (!(w_high <= ceiling)) w_high = ceiling;
    const double scale = grid_.decode.quant_scale();
    return {w_low * scale, w_high * scale};
  }

  // True when a code lies in the window, give or take the rounding of the
  // positions, or when they are not numbers (a scale of infinity): the exact
  // measurement decides in the end.
  bool holds_code(const Window& w) const {
    if (!(w.high - w.low < 1)) return true;
    const double high = w.high + grid_.slack;
    if (!(high >= 0)) return false;
    const double top = std::min(static_cast<double>(static_cast<std::int64_t>(high)),
                                static_cast<double>(grid_.max_code));
    return top >= w.low - grid_.slack;
  }

  // The same for up to kMaxStarts knots at t[a] at once: one pass over the
  // points serves them all, each with its own interval of slopes, until every
  // interval is empty.
  void scan(std::size_t a, const double* starts, int count, std::size_t limit,
            std::optional<Reach>* reaches) const {
    const auto ta = static_cast<std::uint64_t>(t_[a]);
    struct Cone {
      double base;
      double slope_low = -kInf;
      double slope_high = kInf;
      bool open = true;
      std::size_t best = 0;
      double best_low = 0.0;
      double best_high = 0.0;
    };
    Cone cones[kMaxStarts];
    for (int k = 0; k < count; ++k) cones[k].base = starts[k] - lowest_;
    std::size_t i = a + 1;
    for (; i <= limit; ++i) {
      const double dt = static_cast<double>(static_cast<std::uint64_t>(t_[i]) - ta);
      const double inverse = 1.0 / dt;
      const double offset = v_[i] - lowest_;
      bool any_open = false;
      for (int k = 0; k < count; ++k) {
        Cone& c = cones[k];
        if (!c.open) continue;
        const double rise = offset - c.base;
        const double s_low = (rise - cone_) * inverse;
        const double s_high = (rise + cone_) * inverse;
        // Branch-free: which bound moves is unpredictable.
        c.slope_low = std::max(c.slope_low, s_low);
        c.slope_high = std::min(c.slope_high, s_high);
        // An empty interval stays empty: the bounds only close in.
        if (!(c.slope_low <= c.slope_high)) {
          c.open = false;
          continue;
        }
        any_open = true;
        if (holds_code(window(c.base, c.slope_low, c.slope_high, dt, offset))) {
          c.best = i;
          c.best_low = c.slope_low;
          c.best_high = c.slope_high;
        }
      }
      if (!any_open) break;
    }
    meter_.add(i - a);
    for (int k = 0; k < count; ++k) {
      const Cone& c = cones[k];
      reaches[k] = c.best == 0 ? std::nullopt
                               : std::optional<Reach>(reach_at(
                                     a, c.base, c.best, c.best_low, c.best_high));
    }
  }

  // The codes that lines from a knot reach at point `best` within the slopes
  // found there: those at the window's ends and the one nearest its middle,
  // give or take the positions' rounding; NaN positions give the code nearest
  // the value.
  Reach reach_at(std::size_t a, double base, std::size_t best, double slope_low,
                 double slope_high) const {
    const double dt = static_cast<double>(static_cast<std::uint64_t>(t_[best]) -
                                          static_cast<std::uint64_t>(t_[a]));
    const Window w = window(base, slope_low, slope_high, dt, v_[best] - lowest_);
    const double low = w.low - grid_.slack;
    const double high = w.high + grid_.slack;
    // Clamped as doubles first: only codes convert to integers.
    const double top = grid_.max_code;
    const auto first =
        static_cast<std::int64_t>(low > 0 ? std::ceil(std::min(low, top)) : 0);
    const auto last =
        static_cast<std::int64_t>(high < top ? std::floor(std::max(high, 0.0)) : top);
    const double middle = w.low / 2 + w.high / 2;
    std::int64_t centre =
        grid_.nearest(std::isnan(middle) ? grid_.position(v_[best]) : middle);
    Reach reach{best, {}, 0};
    if (!(first <= last)) {
      reach.codes[reach.count++] = static_cast<std::uint32_t>(centre);
      return reach;
    }
    centre = std::clamp(centre, first, last);
    for (std::int64_t code : {centre, first, last}) {
      const auto c = static_cast<std::uint32_t>(code);
      if (std::find(reach.codes, reach.codes + reach.count, c) ==
          reach.codes + reach.count)
        reach.codes[reach.count++] = c;
    }
    return reach;
  }

  // True when the segment from (t[a], ya) to the knot keeps every point a+1
  // .. b within the bound, evaluated exactly as the error measurement does
  // (a NaN fails). The decoded values of consecutive knots must be finite and
  // differ by a finite amount, or the line through them is undefined.
  bool holds(std::size_t a, double ya, const Knot& knot) const {
    const std::size_t b = knot.index;
    const double yb = grid_.decode(knot.code);
    if (!(std::fabs(yb) <= kLargest && std::fabs(yb - ya) <= kLargest)) return false;
    if (!within_bound(v_[b], yb, bound_)) return false;
    meter_.add(b - a);
    for (std::size_t i = a + 1; i < b; ++i) {
      const double r = line_value(t_[i], t_[a], t_[b], ya, yb);
      if (!within_bound(v_[i], r, bound_)) return false;
    }
    return true;
  }

  std::span<const std::int64_t> t_;
  std::span<const double> v_;
  double bound_;
  double cone_;
  double lowest_;
  double spread_;
  const Grid& grid_;
  bool checked_;
  InterruptMeter& meter_;
};

// True when the decoded values are finite and so are the differences of
// neighbours: otherwise the decoded curve holds infinities or NaN (0 times an
// infinite difference), which no error measurement can bound.
bool defines_curve(const std::vector<double>& reconstructed) {
  for (std::size_t j = 0; j < reconstructed.size(); ++j) {
    if (!(std::fabs(reconstructed[j]) <= kLargest)) return false;
    if (j > 0 && !(std::fabs(reconstructed[j] - reconstructed[j - 1]) <= kLargest))
      return false;
  }
  return true;
}

// Every point kept at the code nearest its value; nothing when some value
// decodes to an infinity or two neighbours differ by one.
std::optional<Curve> keep_all(std::span<const std::int64_t> timestamps,
                              std::span<const double> values, const Grid& grid) {
  Curve curve;
  curve.kept_timestamps.assign(timestamps.begin(), timestamps.end());
  curve.codes.resize(values.size());
  curve.reconstructed.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    curve.codes[i] = grid.nearest(grid.position(values[i]));
    curve.reconstructed[i] = grid.decode(curve.codes[i]);
  }
  if (!defines_curve(curve.reconstructed)) return std::nullopt;
  return curve;
}

// The error of keeping every point at the code nearest its value; nothing
// when the decoded curve is not finite. With every point kept, each input
// lies on a kept timestamp, where the measurement takes the kept value itself
// (a segment's line at fraction 0, or a clamped end), so this equals what
// measure_max_error reports for keep_all's curve, without building it.
std::optional<double> keep_all_error(std::span<const double> values, const Grid& grid,
                                     InterruptMeter& meter) {
  meter.add(values.size());
  double error = 0.0;
  double previous = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double r = grid.decode(grid.nearest(grid.position(values[i])));
    if (!(std::fabs(r) <= kLargest)) return std::nullopt;
    if (i > 0 && !(std::fabs(r - previous) <= kLargest)) return std::nullopt;
    const double deviation = deviation_upward(values[i], r);
    if (!(deviation <= error)) error = deviation;
    previous = r;
  }
  return error;
}

// The smallest bound the method meets: the least error of keeping every
// point, over the code widths whose values all decode finitely.
double smallest_bound(std::span<const double> values, double lowest, double spread,
                      InterruptMeter& meter) {
  std::optional<double> smallest;
  for (unsigned bits = 1; bits <= kMaxBits; ++bits) {
    const std::optional<double> error =
        keep_all_error(values, Grid(bits, lowest, spread), meter);
    if (error && (!smallest || *error < *smallest)) smallest = error;
  }
  if (!smallest) throw_spread_too_large();
  return *smallest;
}

}  // namespace

BoundedStream compress_bounded(std::span<const std::int64_t> timestamps,
                               std::span<const double> values, double bound,
                               double lowest, double highest,
                               const InterruptHook& interrupt,
                               std::optional<double> search_bound) {
  if (std::isnan(bound)) throw std::invalid_argument("quorvel: max_error is NaN");
  if (bound < 0) {
    throw std::invalid_argument("quorvel: max_error " + shortest(bound) +
                                " is negative");
  }
  const std::size_t n = timestamps.size();
  const double spread = highest - lowest;
  StreamHeader header;
  header.method = kMethodBounded;
  header.n_input = static_cast<std::uint32_t>(n);

  if (n == 1 || spread == 0) {
    // Every value equal: the ends (or the one point) at code 0 reproduce it.
    std::vector<std::int64_t> kept = {timestamps.front()};
    if (n > 1) kept.push_back(timestamps.back());
    header.quant_bits = 1;
    header.value_min = lowest;
    header.value_range = 0.0;
    header.n_kept = static_cast<std::uint32_t>(kept.size());
    const std::vector<std::uint32_t> codes(kept.size(), 0);
    return {write_stream(header, codes, kept), 0.0, header.n_kept, 1};
  }

  header.value_min = lowest;
  header.value_range = spread;
  InterruptMeter meter(interrupt);
  auto finish = [&](const Curve& curve, unsigned bits,
                    std::vector<std::uint8_t> stream) -> std::optional<BoundedStream> {
    if (!defines_curve(curve.reconstructed)) return std::nullopt;
    const double max_error = measure_max_error_upward(
        timestamps, values, curve.kept_timestamps, curve.reconstructed);
    if (!(max_error <= bound)) return std::nullopt;
    return BoundedStream{std::move(stream), max_error,
                         static_cast<std::uint32_t>(curve.codes.size()),
                         static_cast<std::uint8_t>(bits)};
  };
  auto write = [&](const Curve& curve, unsigned bits) {
    header.quant_bits = static_cast<std::uint8_t>(bits);
    header.n_kept = static_cast<std::uint32_t>(curve.codes.size());
    return write_stream(header, curve.codes, curve.kept_timestamps);
  };

  // A bound this large is met by keeping every point at 32 bits, whose error is
  // half a step plus a few roundings of the values' size, as long as the
  // scale is finite and no decoded value can overflow; otherwise the smallest
  // bound that can be met is worked out before any other work, so that every
  // bound below it is refused.
  const double magnitude = std::max(std::fabs(lowest), std::fabs(highest));
  const double surely_met =
      spread * (0x1p-33 + 0x1p-48) + magnitude * 0x1p-51 + 0x1p-1070;
  const bool ordinary = spread >= 0x1p-900 && magnitude <= kLargest / 4;
  std::optional<double> smallest;
  if (!(bound >= surely_met && ordinary)) {
    smallest = smallest_bound(values, lowest, spread, meter);
    if (bound < *smallest) throw_cannot_meet(bound, *smallest);
  }

  // Lines are searched within slightly less than the bound: evaluating one
  // rounds by about a unit in the last place of the values and a few of their
  // differences, and the measured error then rarely exceeds the bound.
  const double reserve = magnitude * 0x1p-52 + spread * 0x1p-42;
  double cone = search_bound ? *search_bound : bound - reserve;
  if (!(cone > 0)) cone = 0;

  unsigned coarsest = kMaxBits;
  for (unsigned bits = 1; bits <= kMaxBits; ++bits) {
    if (spread / static_cast<double>(max_code(bits)) <= 2 * bound) {
      coarsest = bits;
      break;
    }
  }
  const unsigned finest = std::min(coarsest + kExtraBits, kMaxBits);
  std::vector<unsigned> widths;
  for (unsigned bits = coarsest; bits <= finest; ++bits) widths.push_back(bits);
  if (n > 2 * kSamplePoints && widths.size() > 1) {
    // A long series: the widths are ranked on its first kSamplePoints points
    // and only the best is built in full.
    const auto sample_timestamps = timestamps.first(kSamplePoints);
    const auto sample_values = values.first(kSamplePoints);
    std::size_t best_size = 0;
    unsigned best_bits = coarsest;
    for (unsigned bits : widths) {
      const Grid grid(bits, lowest, spread);
      const std::optional<Curve> curve =
          Selector(sample_timestamps, sample_values, bound, cone, lowest, highest, grid,
                   false, meter)
              .run();
      if (!curve) continue;
      const std::size_t size = write(*curve, bits).size();
      if (best_size == 0 || size < best_size) {
        best_size = size;
        best_bits = bits;
      }
    }
    widths = {best_bits};
  }

  // One unchecked pass per grid width; the smallest stream whose measured
  // error meets the bound wins. A candidate that misses it (rounding beyond
  // the reserve) is rebuilt with every segment checked, at every width.
  struct Candidate {
    std::vector<std::uint8_t> stream;
    Curve curve;
    unsigned bits;
  };
  std::vector<Candidate> candidates;
  for (unsigned bits : widths) {
    const Grid grid(bits, lowest, spread);
    std::optional<Curve> curve =
        Selector(timestamps, values, bound, cone, lowest, highest, grid, false, meter)
            .run();
    if (!curve) continue;
    std::vector<std::uint8_t> stream = write(*curve, bits);
    candidates.push_back({std::move(stream), std::move(*curve), bits});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& x, const Candidate& y) {
                     return x.stream.size() < y.stream.size();
                   });
  for (Candidate& c : candidates) {
    if (auto result = finish(c.curve, c.bits, std::move(c.stream))) return *result;
  }
  for (unsigned bits = coarsest; bits <= finest; ++bits) {
    const Grid grid(bits, lowest, spread);
    const std::optional<Curve> curve =
        Selector(timestamps, values, bound, cone, lowest, highest, grid, true, meter)
            .run();
    if (!curve) continue;
    if (auto result = finish(*curve, bits, write(*curve, bits))) return *result;
  }

  // Every point kept, at the narrowest codes that meet the bound.
  for (unsigned bits = 1; bits <= kMaxBits; ++bits) {
    const Grid grid(bits, lowest, spread);
    const std::optional<double> error = keep_all_error(values, grid, meter);
    if (!error || !(*error <= bound)) continue;
    const std::optional<Curve> curve = keep_all(timestamps, values, grid);
    if (auto result = finish(*curve, bits, write(*curve, bits))) return *result;
  }
  if (!smallest) smallest = smallest_bound(values, lowest, spread, meter);
  throw_cannot_meet(bound, *smallest);
}

}  // namespace quorvel::detail
