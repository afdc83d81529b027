// A digest of every format-2 stream the encoder writes over a generated
// corpus (every method, time model and value mode, bounds from 0 to
// infinity): a change to the bytes the encoder writes shows here, so that
// optimisations keep them and deliberate changes are seen.
// QUORVEL_WRITE_GOLDEN=1 writes the digest anew.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "quorvel/format2.hpp"
#include "test_support.hpp"

namespace quorvel {
namespace {

std::uint64_t fnv1a(std::uint64_t hash, const std::vector<std::uint8_t>& bytes) {
  for (std::uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3u;
  return hash;
}

TEST(Format2Digest, EncoderOutputsStayTheSame) {
  testing::SeriesMaker maker(2026);
  std::vector<testing::RandomSeries> corpus = maker.assortment(3, 5000);
  testing::RandomSeries calendar{"months", {}, {}};
  for (std::int64_t k = 0; k < 240; ++k) {
    const std::int64_t y = 1990 + k / 12, m = k % 12;
    const std::int64_t days =
        (y - 1970) * 365 + (y - 1969) / 4 + m * 30;  // near the 1st
    calendar.timestamps.push_back(days * 86'400'000'000'000);
    calendar.values.push_back(std::sin(static_cast<double>(k) * 0.5) * 10 +
                              static_cast<double>(k % 7));
  }
  corpus.push_back(calendar);
  std::uint64_t hash = 0xcbf29ce484222325u;
  std::size_t streams = 0;
  for (const testing::RandomSeries& s : corpus) {
    double lo = s.values[0], hi = s.values[0];
    for (double v : s.values) lo = std::fmin(lo, v), hi = std::fmax(hi, v);
    for (double share : {0.0, 0.001, 0.01, 0.05, 0.5}) {
      hash = fnv1a(hash, compress_format2(s.timestamps, s.values, kMethodBounded, 0,
                                          share * (hi - lo), nullptr));
      ++streams;
    }
    hash =
        fnv1a(hash, compress_format2(s.timestamps, s.values, kMethodBounded, 0,
                                     std::numeric_limits<double>::infinity(), nullptr));
    for (int method : {kMethodRdp, kMethodVw, kMethodRdpn}) {
      hash = fnv1a(hash, compress_format2(s.timestamps, s.values, method, 30,
                                          0.01 * (hi - lo), nullptr));
      ++streams;
    }
  }
  EXPECT_GT(streams, 100u);
  const std::filesystem::path path =
      std::filesystem::path(QUORVEL_TEST_DATA) / "format2" / "digest.txt";
  const std::string digest = std::to_string(hash);
  if (std::getenv("QUORVEL_WRITE_GOLDEN") != nullptr)
    std::ofstream(path) << digest << "\n";
  std::ifstream in(path);
  std::string committed;
  in >> committed;
  EXPECT_EQ(digest, committed) << "format 2's encoder writes other bytes than before";
}

}  // namespace
}  // namespace quorvel
