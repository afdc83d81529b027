// The exact comparison of a deviation with a bound, and its upward rounding,
// against differences computed exactly in quadruple precision (113-bit
// significands hold the difference of any two doubles whose exponents differ
// by less than 60, which the cases below respect).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "series/exact.hpp"

namespace quorvel {
namespace {

using detail::bound_from_share;
using detail::deviation_upward;
using detail::within_bound;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();

using Quad = __float128;

Quad exact_deviation(double v, double r) {
  const Quad d = static_cast<Quad>(v) - static_cast<Quad>(r);
  return d < 0 ? -d : d;
}

TEST(Exact, TheIssuesCases) {
  // The rounded subtraction says 1.0; the exact deviation is 1 + 1e-30.
  EXPECT_EQ(std::fabs(1e-30 - (-1.0)), 1.0);
  EXPECT_FALSE(within_bound(1e-30, -1.0, 1.0));
  EXPECT_TRUE(within_bound(1e-30, -1.0, std::nextafter(1.0, kInf)));
  EXPECT_EQ(deviation_upward(1e-30, -1.0), std::nextafter(1.0, kInf));
  EXPECT_EQ(deviation_upward(-1.0, 1e-30), std::nextafter(1.0, kInf));
  // The exact deviation 1 - 1e-30 lies below 1, and so does the double below 1.
  EXPECT_TRUE(within_bound(1e-30, 1.0, 1.0));
  EXPECT_EQ(deviation_upward(1e-30, 1.0), 1.0);
  EXPECT_EQ(deviation_upward(0.75, 0.25), 0.5);
}

TEST(Exact, EdgesOfTheDoubles) {
  struct Case {
    double v, r, bound;
    bool within;
  };
  const std::vector<Case> cases = {
      {0.0, 0.0, 0.0, true},       {5e-324, 0.0, 0.0, false},
      {5e-324, 0.0, 5e-324, true}, {-5e-324, 5e-324, 5e-324, false},
      {kMax, -kMax, kMax, false},  // the difference overflows
      {kMax, -kMax, kInf, true},   {kMax, kMax, 0.0, true},
      {kNaN, 0.0, kInf, false},    {0.0, kNaN, kInf, false},
      {1.0, 0.0, kNaN, false},     {kInf, 0.0, kInf, false},
      {0.0, -kInf, kInf, false},   {1.0, 1.0, -0.0, true},
      {1.0, 0.5, -1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v << " - " << c.r << " <= " << c.bound);
    EXPECT_EQ(within_bound(c.v, c.r, c.bound), c.within);
  }
  EXPECT_EQ(deviation_upward(kMax, -kMax), kInf);
  EXPECT_TRUE(std::isnan(deviation_upward(kInf, 0.0)));
  EXPECT_TRUE(std::isnan(deviation_upward(0.0, kNaN)));
  EXPECT_EQ(deviation_upward(5e-324, -5e-324), 1e-323);
}

// Random pairs of every relative size: the comparison agrees with the exact
// one at the bound, just below and just above it, and the upward rounding is
// the smallest double that is not below the exact deviation.
TEST(Exact, AgreesWithQuadruplePrecision) {
  std::mt19937_64 random(30);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-50, 50);
  std::uniform_int_distribution<int> gap(0, 55);
  for (int trial = 0; trial < 200000; ++trial) {
    const int e = exponent(random);
    const double v = std::ldexp(unit(random), e);
    const double r = trial % 5 == 0 ? std::nextafter(v, kInf)
                                    : std::ldexp(unit(random), e - gap(random));
    const Quad exact = exact_deviation(v, r);
    const double up = deviation_upward(v, r);
    ASSERT_GE(static_cast<Quad>(up), exact) << v << " " << r;
    ASSERT_LT(static_cast<Quad>(std::nextafter(up, 0.0)), exact) << v << " " << r;
    const double rounded = std::fabs(v - r);
    for (double bound :
         {rounded, std::nextafter(rounded, 0.0), std::nextafter(rounded, kInf), up}) {
      ASSERT_EQ(within_bound(v, r, bound), exact <= static_cast<Quad>(bound))
          << v << " " << r << " " << bound;
    }
  }
}

// A share of a spread never exceeds the exact product, and is the exact
// product where that is a double.
TEST(Exact, BoundFromShareNeverExceedsTheProduct) {
  std::mt19937_64 random(31);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  for (int trial = 0; trial < 100000; ++trial) {
    double lo = std::ldexp(unit(random), trial % 40 - 20);
    double hi = std::ldexp(unit(random), trial % 37 - 18);
    if (lo > hi) std::swap(lo, hi);
    if (lo == hi) continue;
    const double s = trial % 3 == 0 ? 0.5 : share(random);
    const double bound = bound_from_share(s, lo, hi);
    const Quad exact =
        static_cast<Quad>(s) * (static_cast<Quad>(hi) - static_cast<Quad>(lo));
    ASSERT_LE(static_cast<Quad>(bound), exact) << s << " " << lo << " " << hi;
    ASSERT_GE(static_cast<Quad>(bound), exact * (1 - Quad(1e-15)))
        << s << " " << lo << " " << hi;
  }
  EXPECT_EQ(bound_from_share(0.0, 0.0, 1.0), 0.0);
  EXPECT_EQ(bound_from_share(0.5, 1.0, 1.0), 0.0);
  EXPECT_EQ(bound_from_share(kNaN, 0.0, 1.0), 0.0);
  EXPECT_EQ(bound_from_share(kInf, 0.0, 1.0), kInf);
  EXPECT_LE(bound_from_share(1.0, -kMax, kMax), kMax);
  EXPECT_EQ(bound_from_share(0.5, -1.0, 1.0), 1.0);
  // 0.1 * 3 rounds up to 0.30000000000000004: the bound is the double below.
  EXPECT_EQ(bound_from_share(0.1, 0.0, 3.0), 0.3);
}

}  // namespace
}  // namespace quorvel
