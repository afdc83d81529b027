// The interrupt hook of compression: polled from the long loops of every
// method, it can end a call with its own exception, and polling changes no
// result.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "test_support.hpp"

namespace quorvel {
namespace {

struct Poller {
  std::size_t polls = 0;
  std::size_t throw_at = 0;  // 0: never throw
};

struct Stop {};  // not a std::exception: the hook's own choice of exception

void poll(void* context) {
  auto* poller = static_cast<Poller*>(context);
  ++poller->polls;
  if (poller->polls == poller->throw_at) throw Stop{};
}

struct Walk {
  std::vector<std::int64_t> timestamps;
  std::vector<double> values;
};

Walk walk(std::size_t n) {
  testing::SeriesMaker maker(5);
  Walk w;
  double v = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    w.timestamps.push_back(static_cast<std::int64_t>(i) * 1000);
    v += maker.uniform() - 0.5;
    w.values.push_back(v);
  }
  return w;
}

struct MethodCase {
  const char* name;
  int method;
  std::uint64_t n_out;
  double epsilon;
};

const MethodCase kMethods[] = {
    {"rdp", kMethodRdp, 0, 1e-4},
    {"vw", kMethodVw, 1000, 0.0},
    {"rdpn", kMethodRdpn, 100000, 0.0},
};

TEST(InterruptHook, PollingChangesNoResult) {
  const Walk w = walk(300000);
  for (const MethodCase& m : kMethods) {
    SCOPED_TRACE(m.name);
    CompressStats plain_stats, polled_stats;
    const auto plain = compress_series(w.timestamps, w.values, m.method, m.n_out,
                                       &plain_stats, m.epsilon);
    Poller poller;
    const auto polled = compress_series(w.timestamps, w.values, m.method, m.n_out,
                                        &polled_stats, m.epsilon, {poll, &poller});
    EXPECT_EQ(polled, plain);
    EXPECT_EQ(polled_stats.max_error, plain_stats.max_error);
    // Hundreds of thousands of points take several polls in every method.
    EXPECT_GE(poller.polls, 3u);
  }
}

TEST(InterruptHook, AThrowingPollEndsTheCallAndLeavesStatsUntouched) {
  const Walk w = walk(300000);
  for (const MethodCase& m : kMethods) {
    SCOPED_TRACE(m.name);
    Poller poller{0, 2};
    CompressStats stats;
    stats.n_input = 12345;
    EXPECT_THROW(compress_series(w.timestamps, w.values, m.method, m.n_out, &stats,
                                 m.epsilon, {poll, &poller}),
                 Stop);
    EXPECT_EQ(poller.polls, 2u);
    EXPECT_EQ(stats.n_input, 12345u);
  }
}

// A square wave makes RDP split off one point at a time, a quadratic amount
// of work; the polls follow the work, not the number of splits.
TEST(InterruptHook, QuadraticRdpIsPolledThroughout) {
  std::vector<std::int64_t> ts;
  std::vector<double> vs;
  for (int i = 0; i < 6000; ++i) {
    ts.push_back(i);
    vs.push_back(i % 2);
  }
  Poller poller;
  simplify_rdp(ts, vs, 0.1, 1.0, {poll, &poller});
  // About n^2 / 2 points are scanned.
  EXPECT_GE(poller.polls, 6000u * 6000u / 2 / (std::size_t{1} << 16) / 2);
}

}  // namespace
}  // namespace quorvel
