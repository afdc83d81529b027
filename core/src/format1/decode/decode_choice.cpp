// The choice of the decoder's path by timing: the timing streams, the rounds
// that time every candidate path on them, and the choice made once.
#include "format1/decode/decode_choice.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>

#include "format1/stream.hpp"
#include "quorvel/quorvel.hpp"

namespace quorvel::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Each round times one decode of every stream on every candidate, in turn, so
// that whatever slows a stretch of the rounds down (another process, a clock
// still rising) falls on every path alike; each path's time on a stream is
// the fastest of its rounds, which such slowdowns only lengthen. A timing
// stream takes 4 to 12 us on the paths of an AMD EPYC (Zen 3), the whole
// choice one to two milliseconds.
constexpr int kRounds = 12;

constexpr std::uint32_t kTimingPoints = 2048;
constexpr std::uint8_t kTimingQuantBits = 20;

// Draws of a fixed sequence (splitmix64), so that the streams never change.
class Draws {
 public:
  explicit Draws(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

struct TimingShape {
  int method;
  std::uint32_t n_input;
  std::int64_t max_code_step;   // code steps drawn from [-max, max]
  std::uint64_t min_time_step;  // timestamp steps from [min, min + spread)
  std::uint64_t time_step_spread;
};

// Timestamps in nanoseconds from 2026: steps of 1 to 201 s (5 or 6 bytes) for
// 1% kept, of 0.5 to 1.5 s (5 bytes) for every point kept.
constexpr std::int64_t kFirstTimestamp = 1'797'292'800'000'000'000;
constexpr TimingShape kTimingShapes[] = {
    {kMethodRdp, 100 * kTimingPoints, 150, 1'000'000'000, 200'000'000'000},
    {kMethodVw, kTimingPoints, 700, 500'000'000, 1'000'000'000},
};

Bytes timing_stream(const TimingShape& shape, std::uint64_t seed) {
  Draws draws(seed);
  const auto top = static_cast<std::int64_t>(max_code(kTimingQuantBits));
  Bytes codes;
  Bytes times;
  std::int64_t code = top / 2;
  append_varint(codes, static_cast<std::uint64_t>(code));
  append_varint(times, static_cast<std::uint64_t>(kFirstTimestamp));
  const auto code_choices = static_cast<std::uint64_t>(2 * shape.max_code_step + 1);
  for (std::uint32_t i = 1; i < kTimingPoints; ++i) {
    std::int64_t step =
        static_cast<std::int64_t>(draws.next() % code_choices) - shape.max_code_step;
    if (code + step < 0 || code + step > top) step = -step;  // the walk stays in range
    code += step;
    append_varint(codes, zigzag_encode(step));
    append_varint(times, shape.min_time_step + draws.next() % shape.time_step_spread);
  }
  StreamHeader header;
  header.method = static_cast<std::uint8_t>(shape.method);
  header.quant_bits = kTimingQuantBits;
  header.value_min = -1.0;
  header.value_range = 2.0;
  header.n_kept = kTimingPoints;
  header.n_input = shape.n_input;
  Bytes stream(kHeaderSize);
  write_header(stream.data(), header);
  stream.insert(stream.end(), codes.begin(), codes.end());
  stream.insert(stream.end(), times.begin(), times.end());
  return stream;
}

struct Decoded {
  std::vector<std::int64_t> timestamps;
  std::vector<double> values;
};

void decode_into(const DecodePath& path, const Bytes& stream, Decoded& out) {
  const CheckedStream shape = path.check_stream(stream.data(), stream.size());
  out.timestamps.resize(shape.n_kept);
  out.values.resize(shape.n_kept);
  path.decode_checked_stream(stream.data(), shape, out.timestamps.data(),
                             out.values.data());
}

// Bit for bit, NaNs included.
bool same_bits(const Decoded& a, const Decoded& b) {
  return a.timestamps == b.timestamps && a.values.size() == b.values.size() &&
         std::memcmp(a.values.data(), b.values.data(),
                     a.values.size() * sizeof(double)) == 0;
}

// Whether the path decodes every stream as the reference did; a path that
// throws does not.
bool agrees(const DecodePath& path, const std::vector<Bytes>& streams,
            const std::vector<Decoded>& reference, Decoded& scratch) {
  try {
    for (std::size_t s = 0; s < streams.size(); ++s) {
      decode_into(path, streams[s], scratch);
      if (!same_bits(scratch, reference[s])) return false;
    }
  } catch (...) {
    return false;
  }
  return true;
}

DecodeChoice first_supported(std::span<const DecodePath* const> paths) {
  DecodeChoice choice;
  choice.path = paths.back();
  for (const DecodePath* path : paths) {
    if (path->supported()) {
      choice.path = path;
      break;
    }
  }
  return choice;
}

DecodeChoice timed_choice(std::span<const DecodePath* const> paths) {
  const std::vector<Bytes> streams = timing_streams();
  std::vector<Decoded> reference(streams.size());
  for (std::size_t s = 0; s < streams.size(); ++s) {
    decode_into(*paths.back(), streams[s], reference[s]);
  }

  // The candidates, in the table's order; decoding each stream once here also
  // brings its code and tables into cache before it is timed.
  DecodeChoice choice;
  std::vector<std::size_t> candidates;
  Decoded scratch;
  for (std::size_t p = 0; p < paths.size(); ++p) {
    choice.times.push_back({paths[p], -1.0});
    if (paths[p]->supported() && agrees(*paths[p], streams, reference, scratch)) {
      candidates.push_back(p);
    }
  }
  if (candidates.empty()) return first_supported(paths);
  choice.path = paths[candidates.front()];
  if (candidates.size() == 1) return choice;

  std::vector<std::vector<double>> fastest(
      candidates.size(),
      std::vector<double>(streams.size(), std::numeric_limits<double>::infinity()));
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      const DecodePath& path = *paths[candidates[c]];
      for (std::size_t s = 0; s < streams.size(); ++s) {
        Decoded& out = reference[s];  // no longer needed, and of the right size
        const auto start = Clock::now();
        const CheckedStream shape =
            path.check_stream(streams[s].data(), streams[s].size());
        path.decode_checked_stream(streams[s].data(), shape, out.timestamps.data(),
                                   out.values.data());
        const double seconds =
            std::chrono::duration<double>(Clock::now() - start).count();
        fastest[c][s] = std::min(fastest[c][s], seconds);
      }
    }
  }

  double best = std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    double total = 0.0;
    for (double seconds : fastest[c]) total += seconds;
    choice.times[candidates[c]].seconds = total;
    best = std::min(best, total);
  }
  for (std::size_t p : candidates) {
    if (choice.times[p].seconds <= best * (1.0 + kNearTie)) {
      choice.path = paths[p];
      break;
    }
  }
  return choice;
}

}  // namespace

std::vector<Bytes> timing_streams() {
  std::vector<Bytes> streams;
  std::uint64_t seed = 31;
  for (const TimingShape& shape : kTimingShapes) {
    streams.push_back(timing_stream(shape, seed++));
  }
  return streams;
}

DecodeChoice choose_decode_path(std::span<const DecodePath* const> paths) {
  try {
    return timed_choice(paths);
  } catch (...) {
    // Only allocations can fail here; the first supported path is a sound
    // choice, and one that allocates nothing.
    return first_supported(paths);
  }
}

const DecodeChoice& decode_choice() {
  static const DecodeChoice choice = choose_decode_path(decode_paths());
  return choice;
}

}  // namespace quorvel::detail
