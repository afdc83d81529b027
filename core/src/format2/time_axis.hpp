// Format 2's time axis: every timestamp of a block, exactly.
//
// A time model, one per stream, gives the nominal time of each grid index k
// from the stream's first timestamp (the anchor): a regular step (anchor +
// floor((k * N + P) / D), which also covers a sampler whose rate does not divide a
// second, such as 360 Hz in nanoseconds: N / D = 10^9 / 360), calendar months
// (every s months on a fixed day, or the last day, at a fixed time of day),
// or weekdays (Monday to Friday at a fixed time of day). A block codes each
// point's index step and its offset from the nominal time, or one flag when
// every step is 1 and every offset 0. The raw model codes each difference of
// differences instead (each from the one a few before it, for a clock whose
// steps repeat a pattern), in units of their greatest common divisor. Arithmetic on
// times wraps modulo 2^64, so every value a damaged stream can hold decodes without
// overflow; the decoder then checks that the times increase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format2/int_coder.hpp"
#include "format2/range_coder.hpp"

namespace quorvel::detail::f2 {

enum class TimeKind : std::uint8_t { raw = 0, grid = 1, months = 2, weekdays = 3 };

inline constexpr std::int64_t kDayNs = 86'400'000'000'000;
// The largest grid index a stream may reach: keeps k * N within 128 bits and
// calendar arithmetic within 64.
inline constexpr std::uint64_t kMaxGridIndex = std::uint64_t{1} << 62;
inline constexpr std::uint64_t kMaxCalendarIndex = std::uint64_t{1} << 40;
inline constexpr std::uint64_t kMaxDenominator = std::uint64_t{1} << 32;
inline constexpr std::uint32_t kMaxTimeLag = 64;

struct TimeModel {
  TimeKind kind = TimeKind::raw;
  std::uint64_t numerator = 1;    // grid: N
  std::uint64_t denominator = 1;  // grid: D
  std::uint64_t phase = 0;        // grid: P, below D
  std::uint64_t unit = 1;         // raw: every difference is a multiple of it
  std::uint32_t lag = 1;     // raw: a difference is predicted by the one lag before
  std::uint32_t months = 1;  // months: the step s, 1 to 12
  std::uint32_t day = 1;     // months: day of the month, 0 for the last
  std::uint64_t time_of_day = 0;  // months, weekdays: ns after midnight
  std::int64_t anchor = 0;        // the stream's first timestamp

  // Set by prepare() from the anchor.
  std::int64_t anchor_month = 0;    // months: year * 12 + month - 1
  std::int64_t anchor_monday = 0;   // weekdays: the day number of that week's Monday
  std::int64_t anchor_weekday = 0;  // weekdays: 0 (Monday) to 4

  // Works out the anchor's calendar fields; false when the model cannot
  // describe the anchor (a weekend day under the weekday model).
  bool prepare();
  std::uint64_t max_index() const;
  // The nominal time of index k (k <= max_index()), modulo 2^64.
  std::uint64_t nominal(std::uint64_t k) const;
  // The index whose nominal time is nearest t (t >= anchor), for the encoder;
  // false past max_index().
  bool index_near(std::int64_t t, std::uint64_t& k) const;
};

// The models a block's times are coded with; fresh for every block.
struct TimeModels {
  IntModel first_index;
  IntModel steps;
  IntModel offsets;
  IntModel second_differences;
  BitModel regular;
};

// Codes the block's times (t[0] is known to the decoder from the block index).
// False when the model cannot hold them (an index beyond its reach), or when
// the bytes written pass `give_up_after` (for trials of models).
bool encode_block_times(RangeEncoder& rc, const TimeModel& model,
                        std::span<const std::int64_t> times,
                        std::size_t give_up_after = SIZE_MAX);

// Decodes n times into out (out[0] given); false when they are not strictly
// increasing or an index leaves the model's reach (a damaged stream).
bool decode_block_times(RangeDecoder& rc, const TimeModel& model, std::size_t n,
                        std::int64_t* out);

// The model that codes these timestamps in the fewest bytes, among the raw
// model and those their spacing suggests, judged on their first few thousand.
// Without `thorough`, the raw model in their common divisor, with no trials
// (for kept points, a subset of a grid, where a search would cost more than
// the simplifier).
TimeModel choose_time_model(std::span<const std::int64_t> times, bool thorough = true);

// Lags the raw model tries: up to 16, or up to kMaxTimeLag for a series of
// 4096 points or more, where the search costs little beside the coding.
inline std::uint32_t time_lags_to_try(std::size_t n) {
  return n >= 4096 ? kMaxTimeLag : 16;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month,
                     unsigned& day);
unsigned days_in_month(std::int64_t year, unsigned month);

}  // namespace quorvel::detail::f2
