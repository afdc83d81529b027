// The choice of the decoder's path: it is one this processor runs, made once
// and kept, by the rule over the times it records, also when the first
// decodes come from many threads at once; and the timing leaves out rows that
// cannot run or that decode otherwise than the reference, and lets a later
// row win when it is faster.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "format1/decode/decode_choice.hpp"
#include "format1/decode/decode_paths.hpp"
#include "test_support.hpp"

namespace quorvel {
namespace {

using detail::DecodeChoice;
using detail::DecodePath;

// Whether the choice is the first row, in the table's order, whose time is
// within kNearTie of the fastest time recorded.
bool follows_the_rule(const DecodeChoice& choice) {
  double fastest = -1.0;
  for (const detail::PathTime& time : choice.times) {
    if (time.seconds >= 0 && (fastest < 0 || time.seconds < fastest)) {
      fastest = time.seconds;
    }
  }
  for (const detail::PathTime& time : choice.times) {
    if (time.seconds >= 0 && time.seconds <= fastest * (1.0 + detail::kNearTie)) {
      return time.path == choice.path;
    }
  }
  return false;
}

TEST(DecodeChoice, ARowThisProcessorRunsChosenOnceByItsTimes) {
  const auto paths = detail::decode_paths();
  const DecodeChoice& choice = detail::decode_choice();
  ASSERT_NE(choice.path, nullptr);
  EXPECT_TRUE(choice.path->supported()) << choice.path->name;
  EXPECT_NE(std::find(paths.begin(), paths.end(), choice.path), paths.end());

  // Made once: every later call gives the same choice, and dispatch uses it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(&detail::decode_choice(), &choice);
    EXPECT_EQ(&detail::best_decode_path(), choice.path);
  }

  ASSERT_EQ(choice.times.size(), paths.size());
  int timed = 0;
  int supported = 0;
  for (std::size_t p = 0; p < paths.size(); ++p) {
    EXPECT_EQ(choice.times[p].path, paths[p]);
    if (!paths[p]->supported()) {
      EXPECT_LT(choice.times[p].seconds, 0) << paths[p]->name;
    }
    supported += paths[p]->supported();
    timed += choice.times[p].seconds >= 0;
  }
  // Every supported row decodes the timing streams as the portable one does,
  // so all of them are timed, unless only one can run.
  if (supported > 1) {
    EXPECT_EQ(timed, supported);
    EXPECT_TRUE(follows_the_rule(choice));
  } else {
    EXPECT_EQ(timed, 0);
    EXPECT_EQ(choice.path, &detail::kPortablePath);
  }
}

// Decodes the stream on many threads that start at once, each asking for the
// chosen path first; 0 when all of them get the same supported row and the
// portable path's points.
int decode_on_threads_at_once(const std::vector<std::uint8_t>& stream) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const DecodePath*> chosen(kThreads, nullptr);
  std::vector<Series> decoded(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      start.arrive_and_wait();
      chosen[k] = &detail::best_decode_path();
      decoded[k] = decode_stream(stream.data(), stream.size());
    });
  }
  for (std::thread& thread : threads) thread.join();

  const DecodePath& portable = detail::kPortablePath;
  const CheckedStream shape = portable.check_stream(stream.data(), stream.size());
  Series expected;
  expected.timestamps.resize(shape.n_kept);
  expected.values.resize(shape.n_kept);
  portable.decode_checked_stream(stream.data(), shape, expected.timestamps.data(),
                                 expected.values.data());
  const auto same_bits = [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  };
  bool same = chosen[0]->supported() && chosen[0] == &detail::best_decode_path();
  for (int k = 0; k < kThreads; ++k) {
    same = same && chosen[k] == chosen[0] &&
           decoded[k].timestamps == expected.timestamps &&
           std::equal(decoded[k].values.begin(), decoded[k].values.end(),
                      expected.values.begin(), expected.values.end(), same_bits);
  }
  return same ? 0 : 1;
}

// The first decodes of a process of its own (the death test's child runs
// only this statement), so that none of its threads finds the choice made.
TEST(DecodeChoice, FirstCallFromManyThreadsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::uint8_t> stream = detail::timing_streams().front();
  EXPECT_EXIT(std::exit(decode_on_threads_at_once(stream)),
              ::testing::ExitedWithCode(0), "");
}

// Rows made of the portable path: one this processor "lacks", one that
// changes a bit of the first value, one whose check throws, and one that
// decodes everything thirty times over.
CheckedStream portable_check(const std::uint8_t* data, std::size_t length) {
  return detail::kPortablePath.check_stream(data, length);
}
void portable_decode(const std::uint8_t* data, const CheckedStream& shape,
                     std::int64_t* timestamps, double* values) {
  detail::kPortablePath.decode_checked_stream(data, shape, timestamps, values);
}

const DecodePath kLacking = {"lacking", [] { return false; }, portable_check,
                             portable_decode};
const DecodePath kOneBitOff = {
    "one-bit-off", [] { return true; }, portable_check,
    [](const std::uint8_t* data, const CheckedStream& shape, std::int64_t* timestamps,
       double* values) {
      portable_decode(data, shape, timestamps, values);
      values[0] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(values[0]) ^ 1);
    }};
const DecodePath kThrowing = {"throwing", [] { return true; },
                              [](const std::uint8_t*, std::size_t) -> CheckedStream {
                                throw std::runtime_error("quorvel: corrupt stream");
                              },
                              portable_decode};
const DecodePath kSlow = {"slow", [] { return true; }, portable_check,
                          [](const std::uint8_t* data, const CheckedStream& shape,
                             std::int64_t* timestamps, double* values) {
                            for (int i = 0; i < 30; ++i)
                              portable_decode(data, shape, timestamps, values);
                          }};

TEST(DecodeChoice, TimesOnlyRowsThatRunAndAgreeAndTakesTheFastest) {
  struct Case {
    const char* name;
    std::vector<const DecodePath*> table;
    std::vector<bool> timed;
  };
  const Case cases[] = {
      // The slow row comes first, so the portable row wins only by its time;
      // the rows that cannot run or that disagree are never timed.
      {"later-row-faster",
       {&kLacking, &kOneBitOff, &kThrowing, &kSlow, &detail::kPortablePath},
       {false, false, false, true, true}},
      // With one row left to run there is nothing to time.
      {"one-candidate",
       {&kLacking, &kOneBitOff, &detail::kPortablePath},
       {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodeChoice choice = detail::choose_decode_path(c.table);
    EXPECT_EQ(choice.path, &detail::kPortablePath) << choice.path->name;
    ASSERT_EQ(choice.times.size(), c.table.size());
    for (std::size_t p = 0; p < c.table.size(); ++p) {
      EXPECT_EQ(choice.times[p].path, c.table[p]);
      EXPECT_EQ(choice.times[p].seconds >= 0, c.timed[p]) << c.table[p]->name;
    }
  }
}

}  // namespace
}  // namespace quorvel
