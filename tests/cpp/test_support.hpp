// Small helpers shared by the C++ tests of the core.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorvel/quorvel.hpp"
#include "reference.hpp"

namespace quorvel::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Indices of the set flags, ascending.
inline std::vector<std::size_t> kept_indices(const KeepMask& mask) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask.test(i)) kept.push_back(i);
  return kept;
}

// Runs f and returns the message of the exception of type E it throws; records
// a failure when it returns normally or throws anything else.
template <class E, class F>
std::string thrown_message(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception type: " << e.what();
    return "<wrong exception type>";
  }
  ADD_FAILURE() << "no exception thrown";
  return "<no exception>";
}

inline bool starts_with_quorvel(const std::string& message) {
  return message.rfind("quorvel: ", 0) == 0;
}

// The spread of the values raised to 1.0, as the pipeline hands it to the
// simplifiers.
inline double value_scale_of(const std::vector<double>& values) {
  double lo = values[0];
  double hi = values[0];
  for (double v : values) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  return hi - lo < 1.0 ? 1.0 : hi - lo;
}

// Reproducible pseudo-random series. Only the bits of std::mt19937_64 are
// used (its output is fixed by the standard), never the library's
// distributions, which differ between implementations.
struct RandomSeries {
  std::string kind;
  std::vector<std::int64_t> timestamps;
  std::vector<double> values;
};

class SeriesMaker {
 public:
  explicit SeriesMaker(std::uint64_t seed) : rng_(seed) {}

  double uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }
  std::uint64_t below(std::uint64_t bound) { return rng_() % bound; }

  // Strictly increasing timestamps with irregular gaps from `start`.
  std::vector<std::int64_t> timestamps(std::size_t n, std::int64_t start) {
    std::vector<std::int64_t> ts(n);
    std::int64_t t = start;
    for (std::size_t i = 0; i < n; ++i) {
      ts[i] = t;
      t += 1 + static_cast<std::int64_t>(below(1000));
    }
    return ts;
  }

  RandomSeries random_walk(std::size_t n) {
    RandomSeries s{"random walk", timestamps(n, -500000), std::vector<double>(n)};
    double v = 0.0;
    for (double& x : s.values) x = v += uniform() * 2.0 - 1.0;
    return s;
  }

  RandomSeries noisy_sine(std::size_t n) {
    RandomSeries s{"noisy sine", timestamps(n, 1'700'000'000'000'000'000),
                   std::vector<double>(n)};
    for (std::size_t i = 0; i < n; ++i)
      s.values[i] = 50.0 * std::sin(static_cast<double>(i) * 0.05) + uniform() - 0.5;
    return s;
  }

  // Piecewise constant with occasional steps: many exactly equal distances
  // and areas.
  RandomSeries flat_runs(std::size_t n) {
    RandomSeries s{"flat runs", timestamps(n, 0), std::vector<double>(n)};
    double v = 3.0;
    for (double& x : s.values) {
      if (below(8) == 0) v = static_cast<double>(below(5));
      x = v;
    }
    return s;
  }

  // Small integers on a regular grid: ties everywhere.
  RandomSeries integer_grid(std::size_t n) {
    RandomSeries s{"integer grid", std::vector<std::int64_t>(n),
                   std::vector<double>(n)};
    for (std::size_t i = 0; i < n; ++i) {
      s.timestamps[i] = static_cast<std::int64_t>(i) * 10;
      s.values[i] = static_cast<double>(below(3));
    }
    return s;
  }

  // A few series of each kind, with lengths from 3 up to about max_n.
  std::vector<RandomSeries> assortment(std::size_t per_kind, std::size_t max_n) {
    std::vector<RandomSeries> all;
    for (std::size_t k = 0; k < per_kind; ++k) {
      auto n = [&] { return 3 + static_cast<std::size_t>(below(max_n - 2)); };
      all.push_back(random_walk(n()));
      all.push_back(noisy_sine(n()));
      all.push_back(flat_runs(n()));
      all.push_back(integer_grid(n()));
    }
    return all;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace quorvel::testing
