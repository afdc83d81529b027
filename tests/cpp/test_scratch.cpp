// Working arrays reused by a thread between series: the storage is reused,
// never shared by two leases at once, capped, and what a previous series
// left in it changes no result.
#include <cstdint>
#include <thread>
#include <vector>

#include "quorvel/quorvel.hpp"
#include "simplify/scratch.hpp"
#include "test_support.hpp"

namespace quorvel {
namespace {

using detail::ScratchVector;

TEST(Scratch, ALeaseReusesTheThreadsSpareAndNestedLeasesDoNotShare) {
  std::thread([] {
    const double* first = nullptr;
    {
      ScratchVector<double> a(1000);
      first = a.data();
      ScratchVector<double> nested(10);
      EXPECT_NE(nested.data(), first);
      EXPECT_EQ(nested.size(), 10u);
    }
    // The larger of the two vectors handed back is the thread's spare.
    EXPECT_GE(ScratchVector<double>::spare_capacity(), 1000u);
    ScratchVector<double> b(500);
    EXPECT_EQ(b.data(), first);
    EXPECT_EQ(b.size(), 500u);
    EXPECT_EQ(b.span().size(), 500u);
    // Each thread has its own spare.
    std::thread([] { EXPECT_EQ(ScratchVector<double>::spare_capacity(), 0u); }).join();
  }).join();
}

TEST(Scratch, SparesAboveTheCapAreNotKept) {
  std::thread([] {
    {
      ScratchVector<char> a(ScratchVector<char>::kMaxSpareBytes + 1);
    }
    EXPECT_EQ(ScratchVector<char>::spare_capacity(), 0u);
    {
      ScratchVector<char> a(ScratchVector<char>::kMaxSpareBytes);
    }
    EXPECT_EQ(ScratchVector<char>::spare_capacity(),
              ScratchVector<char>::kMaxSpareBytes);
  }).join();
}

// Every series simplified after a longer one (whose working times are left
// in the thread's spare) gives the mask that a fresh thread gives.
TEST(Scratch, RdpAndRdpnResultsDoNotDependOnTheSeriesBefore) {
  testing::SeriesMaker maker(7);
  const std::vector<testing::RandomSeries> all = maker.assortment(6, 3000);
  auto masks = [&](std::vector<KeepMask>& out) {
    for (const auto& s : all) {
      const double scale = testing::value_scale_of(s.values);
      out.push_back(simplify_rdp(s.timestamps, s.values, 0.3, scale));
      out.push_back(simplify_rdpn(s.timestamps, s.values, 40, scale));
    }
  };
  std::vector<KeepMask> in_sequence;
  masks(in_sequence);
  std::size_t i = 0;
  for (const auto& s : all) {
    std::vector<KeepMask> fresh;
    std::thread([&] {
      const double scale = testing::value_scale_of(s.values);
      fresh.push_back(simplify_rdp(s.timestamps, s.values, 0.3, scale));
      fresh.push_back(simplify_rdpn(s.timestamps, s.values, 40, scale));
    }).join();
    EXPECT_EQ(in_sequence[i], fresh[0]) << s.kind << ", " << s.values.size();
    EXPECT_EQ(in_sequence[i + 1], fresh[1]) << s.kind << ", " << s.values.size();
    i += 2;
  }
}

}  // namespace
}  // namespace quorvel
