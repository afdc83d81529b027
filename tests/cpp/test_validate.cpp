// Series validation: acceptance, messages, and the order of the checks.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quorvel {
namespace {

using testing::thrown_message;

using testing::kNaN;
// Runs validate_series over a table of small series and checks either that it accepts them or that
// it throws std::invalid_argument with an exact message. Rows with more than one fault fix the
// order of the checks: lengths, then timestamp order over the whole series, then finiteness of the
// values.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLargest = std::numeric_limits<double>::max();
using testing::kMax;
using testing::kMin;

const std::string kLengths = "quorvel: timestamps and values have different lengths";
const std::string kEmpty = "quorvel: empty input";
// The index names the later element of the offending pair: {3, 3} is reported at 1.
std::string order_at(int i) {
  return "quorvel: timestamps not strictly increasing at index " + std::to_string(i);
}
std::string finite_at(int i) {
  return "quorvel: non-finite value at index " + std::to_string(i);
}

TEST(ValidateSeries, AcceptsOrRejectsWithTheFirstFailingCheck) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ts;
    std::vector<double> vs;
    std::string message;  // empty: valid
  };
  // Holds 0 to 11 and then 11 again, so the first fault sits at a two-digit index, 12.
  std::vector<std::int64_t> twelve_then_repeat(13);
  for (int i = 0; i < 12; ++i) twelve_then_repeat[i] = i;
  twelve_then_repeat[12] = 11;

  // Some valid steps defeat arithmetic on differences. kMin to kMax overflows int64 when
  // subtracted, yet that pair must pass and the fault be found at index 2. Likewise -1e308 and
  // 1e308 are accepted though their spread exceeds the largest double.
  const std::vector<Case> cases = {
      {"both empty", {}, {}, kEmpty},
      {"no timestamps, one value", {}, {1.0}, kLengths},
      {"two timestamps, one value", {0, 1}, {1.0}, kLengths},
      {"lengths before ordering and values", {5, 5}, {kNaN}, kLengths},
      {"one point at the most negative time", {kMin}, {0.0}, ""},
      {"one NaN point", {7}, {kNaN}, finite_at(0)},
      {"equal neighbours", {3, 3}, {1.0, 1.0}, order_at(1)},
      {"first offending pair wins", {5, 3, 3}, {0.0, 0.0, 0.0}, order_at(1)},
      {"index written in full", twelve_then_repeat, std::vector<double>(13, 0.0),
       order_at(12)},
      {"extreme finite values", {-10, 0, 10}, {-1e308, 0.0, 1e308}, ""},
      {"signed zeros, subnormal, largest",
       {kMin, -1, 0, 1, kMax},
       {-0.0, 0.0, 5e-324, kLargest, -kLargest},
       ""},
      {"infinity before NaN", {0, 1, 2}, {1.0, kInf, kNaN}, finite_at(1)},
      {"negative infinity", {0, 1, 2, 3}, {0.0, 0.0, 0.0, -kInf}, finite_at(3)},
      {"timestamps before values", {0, 1, 1}, {kNaN, 1.0, 2.0}, order_at(2)},
      {"NaN at 0, repeat at 4",
       {0, 1, 2, 3, 3},
       {kNaN, 0.0, 0.0, 0.0, 0.0},
       order_at(4)},
      {"decreasing after increasing", {kMin, kMax, 0}, {0.0, 0.0, 0.0}, order_at(2)},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure reported in this pass of the loop.
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      EXPECT_NO_THROW(validate_series(c.ts, c.vs));
    } else {
      // The whole text is compared, so rewording a message in the core means changing the strings
      // above too. If nothing or another type is thrown, thrown_message records its own failure
      // and returns a placeholder that matches no row.
      EXPECT_EQ(
          thrown_message<std::invalid_argument>([&] { validate_series(c.ts, c.vs); }),
          c.message);
    }
  }
}

}  // namespace
}  // namespace quorvel
