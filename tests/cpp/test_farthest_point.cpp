// The farthest-point search over block bounds answers exactly as the plain
// scan does: the same distance bit for bit and the same index, ties included,
// on smooth, noisy, step-like, tied and extreme series.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "simplify/rdp_kernel.hpp"
#include "test_support.hpp"

namespace quorvel {
namespace {

struct Plane {
  std::string kind;
  std::vector<double> t;
  std::vector<double> v;
};

// Working planes as simplify_rdp builds them, from series that make the
// search's bounds tight (ties on horizontal chords), loose (noise) or
// useless (overflowing distances).
std::vector<Plane> planes() {
  testing::SeriesMaker maker(31);
  std::vector<Plane> out;
  auto add = [&](std::string kind, std::size_t n, auto value_of, bool irregular) {
    std::vector<std::int64_t> ts(n);
    std::vector<double> vs(n);
    std::int64_t time = 1'797'292'800'000'000'000;
    for (std::size_t i = 0; i < n; ++i) {
      time += irregular ? 1 + static_cast<std::int64_t>(maker.below(1000)) : 1000;
      ts[i] = time;
      vs[i] = value_of(i);
    }
    double lo = vs[0], hi = vs[0];
    for (double x : vs) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    const double scale = hi - lo < 1.0 ? 1.0 : hi - lo;
    out.push_back({kind, detail::rdp_working_times(ts, scale), vs});
  };
  for (std::size_t n : {3000u, 20000u}) {
    double walk = 0.0;
    add("walk", n, [&](std::size_t) { return walk += maker.uniform() - 0.5; }, true);
    add("square2", n, [](std::size_t i) { return double(i % 2); }, false);
    add("square100", n, [](std::size_t i) { return double(i / 50 % 2); }, false);
    add("square3-irregular", n, [](std::size_t i) { return double(i % 3); }, true);
    bool on = false;
    add(
        "on-off", n, [&](std::size_t) { return double(on ^= maker.below(100) == 0); },
        true);
    add(
        "quantised-noise", n,
        [&](std::size_t i) {
          return std::round(10 * std::sin(i / 300.0) + maker.uniform());
        },
        true);
    add("constant", n, [](std::size_t) { return 2.5; }, false);
    add("huge", n, [&](std::size_t) { return (maker.uniform() - 0.5) * 1e308; }, true);
    add("tiny", n, [&](std::size_t) { return (maker.uniform() - 0.5) * 1e-300; }, true);
    add("offset", n, [&](std::size_t i) { return 1e9 + double(i / 70 % 2); }, false);
  }
  return out;
}

bool same_distance(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

TEST(FarthestPointFinder, MatchesTheScanOnEveryRange) {
  testing::SeriesMaker maker(8);
  for (const Plane& p : planes()) {
    SCOPED_TRACE(p.kind + ", n = " + std::to_string(p.t.size()));
    const std::size_t n = p.t.size();
    // The simplifiers' blocks, and small ones that make deep trees.
    for (const std::size_t block : {64, 1, 3, 8}) {
      const detail::FarthestPointFinder finder(p.t.data(), p.v.data(), n, block,
                                               block == 64 ? 1024 : 2);
      auto check = [&](std::size_t first, std::size_t last) {
        const detail::FarthestPoint want =
            detail::farthest_from_chord(p.t.data(), p.v.data(), first, last);
        const detail::FarthestPoint got = finder(first, last);
        EXPECT_EQ(got.index, want.index) << first << ".." << last;
        EXPECT_TRUE(same_distance(got.distance, want.distance))
            << first << ".." << last << ": " << got.distance << " vs " << want.distance;
      };
      check(0, n - 1);
      for (int k = 0; k < 100; ++k) {
        const std::size_t first = maker.below(n - 2);
        const std::size_t last = first + 2 + maker.below(n - first - 2);
        check(first, last);
      }
    }
  }
}

// The whole simplification agrees with one built on the plain scan.
TEST(FarthestPointFinder, RdpMasksMatchPlainScans) {
  for (const Plane& p : planes()) {
    SCOPED_TRACE(p.kind);
    const std::size_t n = p.t.size();
    if (n > 5000) continue;  // the plain scans alone are quadratic here
    const detail::FarthestPointFinder finder(p.t.data(), p.v.data(), n, 4, 8);
    for (double epsilon : {0.0, 1e-3, 0.1, 0.6}) {
      std::vector<std::pair<std::size_t, std::size_t>> stack = {{0, n - 1}};
      std::size_t splits = 0;
      while (!stack.empty()) {
        const auto [first, last] = stack.back();
        stack.pop_back();
        if (first + 1 >= last) continue;
        const detail::FarthestPoint want =
            detail::farthest_from_chord(p.t.data(), p.v.data(), first, last);
        const detail::FarthestPoint got = finder(first, last);
        ASSERT_EQ(got.index, want.index) << epsilon << ": " << first << ".." << last;
        ASSERT_TRUE(same_distance(got.distance, want.distance));
        if (want.distance > epsilon && ++splits < 4000) {
          stack.emplace_back(first, want.index);
          stack.emplace_back(want.index, last);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
