// Format 2's time axis: every timestamp comes back exactly under every time
// model, and the encoder picks the model that the spacing calls for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "format2/time_axis.hpp"
#include "format2_support.hpp"

namespace quorvel {
namespace {

using detail::f2::days_from_civil;
using detail::f2::days_in_month;
using detail::f2::TimeKind;
using testing::bounded_within;
using testing::time_kind;

// Timestamps in these tests are whole nanoseconds from 1970-01-01, so every step below is built
// from these two constants in integer arithmetic.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kDay = 86'400 * kSecond;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Counts days first and then scales them, so dates before 1970 come out negative. For example,
// 2000-03-01 is day 11017, which gives 11017 * 86,400 seconds in nanoseconds.
std::int64_t at(std::int64_t y, unsigned m, unsigned d, std::int64_t seconds = 0) {
  return days_from_civil(y, m, d) * kDay + seconds * kSecond;
}

struct TimeCase {
  std::string name;
  std::vector<std::int64_t> ts;
  // Left empty, the case still has to round-trip but the choice of model is not checked.
  std::optional<TimeKind> kind;  // the model the encoder should choose
};

std::vector<TimeCase> time_cases() {
  std::vector<TimeCase> cases;
  // The fixed seed gives both tests the same series. The cases share this one generator, so adding
  // or moving a draw changes every random case after it.
  std::mt19937_64 random(30);
  auto grid = [](std::size_t n, auto f) {
    std::vector<std::int64_t> ts(n);
    for (std::size_t k = 0; k < n; ++k) ts[k] = f(static_cast<std::int64_t>(k));
    return ts;
  };
  const std::int64_t start = at(2026, 3, 1);
  cases.push_back({"1 s grid",
                   grid(5000, [&](std::int64_t k) { return start + k * kSecond; }),
                   TimeKind::grid});
  // The product is taken before the division, so each time is floored once from the exact multiple
  // and the error never builds up. The offsets run 0, 2777777, 5555555, 8333333: steps differ by 1
  // ns, yet the grid model is still expected.
  cases.push_back(
      {"360 Hz floored to ns",
       grid(5000, [&](std::int64_t k) { return start + k * kSecond / 360; }),
       TimeKind::grid});
  cases.push_back(
      {"30 kHz floored to ns",
       grid(70000, [&](std::int64_t k) { return start + k * kSecond / 30000; }),
       TimeKind::grid});
  cases.push_back({"a timer rounded to ns",
                   grid(3000,
                        [&](std::int64_t k) {
                          // Rounding k times the period, not adding up rounded steps, keeps each
                          // time next to its ideal tick: 8547903, 17095806, 25643710.
                          return start + static_cast<std::int64_t>(std::llround(
                                             static_cast<double>(k) * 8547903.19355));
                        }),
                   TimeKind::grid});
  {
    std::vector<std::int64_t> ts;
    for (std::int64_t k = 0; k < 6000; ++k) {
      // A skipped k still uses up its slot, so later points stay on the 10 s grid and the gap is a
      // whole number of steps.
      if (random() % 20 == 0) continue;  // gaps
      // About one point in ten moves by -3 to 3 ns, far too little to disturb the ascending order.
      const std::int64_t jitter =
          random() % 10 == 0 ? static_cast<std::int64_t>(random() % 7) - 3 : 0;
      ts.push_back(start + k * 10 * kSecond + jitter);
    }
    cases.push_back({"10 s grid with gaps and jitter", ts, std::nullopt});
  }
  {
    // 15.6 ms in whole milliseconds, some readings lost.
    std::vector<std::int64_t> ts;
    for (std::int64_t k = 0; k < 5000; ++k) {
      if (random() % 50 == 0) continue;
      // Integer division floors 15.6 * k to 0, 15, 31, 46, 62, 78 ms, so steps alternate unevenly
      // between 15 and 16 ms.
      ts.push_back(start + (k * 78 / 5) * 1'000'000);
    }
    cases.push_back({"15.6 ms clock in ms", ts, std::nullopt});
  }
  std::vector<std::int64_t> months, month_ends, quarters, years, mid_month;
  for (std::int64_t k = 0; k < 300; ++k) {
    const std::int64_t y = 1990 + k / 12;
    const auto m = static_cast<unsigned>(k % 12 + 1);
    months.push_back(at(y, m, 1));
    // The day of the month varies from 28 to 31 here, unlike the fixed days of the other calendar
    // series.
    month_ends.push_back(at(y, m, days_in_month(y, m), 23 * 3600));
    mid_month.push_back(at(y, m, 15, 9 * 3600 + 1800));
    // Keeps January, April, July and October. Steps of three months, and of twelve for the years,
    // must still be coded as months.
    if (m % 3 == 1) quarters.push_back(at(y, m, 1));
    if (m == 1) years.push_back(at(y, 1, 1));
  }
  cases.push_back({"months", months, TimeKind::months});
  cases.push_back({"month ends at 23:00", month_ends, TimeKind::months});
  cases.push_back({"the 15th at 09:30", mid_month, TimeKind::months});
  cases.push_back({"quarters", quarters, TimeKind::months});
  cases.push_back({"years", years, TimeKind::months});
  {
    std::vector<std::int64_t> ts;
    // The bound is on points collected, not on days, because skipped days add nothing.
    for (std::int64_t d = 0; ts.size() < 2000; ++d) {
      const std::int64_t day = days_from_civil(2001, 1, 1) + d;  // a Monday
      // Day 0 was a Thursday, so adding 3 makes Monday 0 and Sunday 6. Day 11323, 2001-01-01,
      // gives 11326 % 7 = 0.
      const std::int64_t weekday = ((day + 3) % 7 + 7) % 7;
      if (weekday > 4 || random() % 40 == 0) continue;  // weekends and holidays
      ts.push_back(day * kDay + 16 * 3600 * kSecond);
    }
    cases.push_back({"trading days at 16:00", ts, TimeKind::weekdays});
  }
  {
    std::vector<std::int64_t> ts;
    std::int64_t t = -123456789;
    // Each step is at least 1 ns, so times strictly ascend from a start before 1970.
    for (int i = 0; i < 4000; ++i)
      ts.push_back(t += 1 + static_cast<std::int64_t>(random() % 100000));
    cases.push_back({"irregular", ts, std::nullopt});
  }
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The whole span is 2^64 - 1, which no signed 64-bit difference can hold.
  cases.push_back(
      {"the ends of int64", {kMin, kMin + 1, 0, kMax - 1, kMax}, std::nullopt});
  // Counting back from kMax puts the last point exactly on it, so one more step of 1000 would
  // overflow.
  cases.push_back({"a grid at the top of int64",
                   grid(1000, [&](std::int64_t k) { return kMax - (999 - k) * 1000; }),
                   std::nullopt});
  cases.push_back({"one point", {kMin}, std::nullopt});
  // The single step is 2^63, one more than int64 can hold.
  cases.push_back({"two points", {-1, kMax}, std::nullopt});
  cases.push_back({"months before 1970",
                   grid(200,
                        [&](std::int64_t k) {
                          return at(1900 + k / 12, static_cast<unsigned>(k % 12 + 1),
                                    1);
                        }),
                   TimeKind::months});
  return cases;
}

// Every time comes back exactly, with flat values (an infinite bound) and
// with values that need coding; a stream of many blocks too.
TEST(Format2Time, EveryModelGivesBackEveryTime) {
  for (const TimeCase& c : time_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<double> flat(c.ts.size(), 1.5);
    std::vector<double> wave(c.ts.size());
    for (std::size_t i = 0; i < wave.size(); ++i)
      wave[i] = std::sin(static_cast<double>(i) * 0.1);
    const testing::Bytes stream = bounded_within(c.ts, flat, kInf);
    // The model is compared only for the flat stream, and only where the case names one.
    if (c.kind) EXPECT_EQ(time_kind(stream), *c.kind);
    // The returned stream is dropped, so whatever this call verifies is verified inside the
    // helper.
    bounded_within(c.ts, wave, 0.01);
  }
}

// The kept points of RDP, VW and RDP-N keep their input times exactly.
TEST(Format2Time, KeptTimesAreExact) {
  for (const TimeCase& c : time_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<double> wave(c.ts.size());
    for (std::size_t i = 0; i < wave.size(); ++i)
      wave[i] = std::sin(static_cast<double>(i) * 0.3);
    for (int method : {kMethodRdp, kMethodVw, kMethodRdpn}) {
      const testing::Bytes f1 = compress_series(c.ts, wave, method, 20, nullptr, 0.1);
      const testing::Bytes f2 = compress_format2(c.ts, wave, method, 20, 0.1, nullptr);
      // The timestamps decoded from the first format serve as the reference for the same method
      // and settings.
      EXPECT_EQ(decode_format2_kept(f2.data(), f2.size()).timestamps,
                decode_stream(f1.data(), f1.size()).timestamps);
    }
  }
}

TEST(Format2Time, Calendar) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // Day 59 is 1 March 1970 and day 11016 is 29 February 2000, so the round trip crosses the end of
  // February in both a common and a leap year.
  for (std::int64_t d : {-1000000, -719468, -1, 0, 59, 11016, 1000000}) {
    std::int64_t y;
    unsigned m, day;
    detail::f2::civil_from_days(d, y, m, day);
    EXPECT_EQ(days_from_civil(y, m, day), d);
  }
  // 2000 is a leap year because 400 divides it, while 1900 is divisible only by 100 and is not.
  EXPECT_EQ(days_in_month(2000, 2), 29u);
  EXPECT_EQ(days_in_month(1900, 2), 28u);
  EXPECT_EQ(days_in_month(2024, 2), 29u);
  EXPECT_EQ(days_in_month(2023, 4), 30u);
}

}  // namespace
}  // namespace quorvel
