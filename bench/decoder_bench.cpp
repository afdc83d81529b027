// Decoder benchmark: times every decoder path compiled into the core on the
// same two streams (written by bench/decoder_streams.py: the 1%-kept stream of
// the benchmark's random walk of 10^6 points and the stream that keeps every
// point) against a copy of the decoded output, and prints one line per path:
//
//   decoder path NAME: X x copy (1% kept), Y x copy (all kept)
//
// A decode is check_stream and decode_checked_stream of the path, as
// decompress calls them; the copy is std::memcpy of the two decoded arrays.
// Both write into arrays allocated once beforehand, so that neither pays for
// allocation. Each figure is the median, over many short rounds that time the
// two in turn, of the ratio of their times per call: on a shared machine
// whatever slows one round down (another process, a lower clock) slows both of
// its halves alike, or is an outlier that the median leaves out. Before it is
// timed, every path's result is checked against the portable path's, bit for
// bit. Last comes the path that dispatch chooses on this processor (the
// choice is made first, on an idle process, and timed):
//
//   decoder path chosen: NAME
//
//   decoder_bench KEPT_1PCT_STREAM ALL_KEPT_STREAM
//
// Details (points, times per call, the times the choice was made on and the
// fastest path here on each stream) go to stderr.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "format1/decode/decode_choice.hpp"
#include "format1/decode/decode_paths.hpp"
#include "quorvel/quorvel.hpp"

namespace {

using quorvel::CheckedStream;
using quorvel::detail::DecodePath;
using Clock = std::chrono::steady_clock;

// At least kMinRounds rounds and kMinSeconds of them; each half of a round
// lasts at least kMinGroupSeconds.
constexpr int kMinRounds = 21;
constexpr double kMinSeconds = 0.5;
constexpr double kMinGroupSeconds = 20e-6;

// Makes the compiler assume that the memory at p is read, so that neither
// the decode nor the copy into it can be left out.
void keep(const void* p) {
#if defined(__GNUC__)
  asm volatile("" : : "r"(p) : "memory");
#else
  static volatile const void* sink;
  sink = p;
#endif
}

struct Stream {
  std::string label;
  std::unique_ptr<std::uint8_t[]> bytes;  // exactly the file's size
  std::size_t size = 0;
  std::size_t n = 0;
  std::vector<std::int64_t> timestamps;  // as the portable path decodes them
  std::vector<double> values;
};

bool read_stream(const char* file, const char* label, Stream& stream) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "decoder_bench: cannot read %s\n", file);
    return false;
  }
  const std::vector<char> content((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  stream.label = label;
  stream.size = content.size();
  stream.bytes = std::make_unique<std::uint8_t[]>(content.size());
  std::memcpy(stream.bytes.get(), content.data(), content.size());
  return true;
}

// Decodes the stream on a path into the arrays, which hold n_kept points.
void decode_on(const DecodePath& path, const Stream& stream, std::int64_t* timestamps,
               double* values) {
  const CheckedStream shape = path.check_stream(stream.bytes.get(), stream.size);
  path.decode_checked_stream(stream.bytes.get(), shape, timestamps, values);
}

template <class F>
double seconds_per_call(F&& f, int calls) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double>(Clock::now() - start).count() / calls;
}

// How many calls of f make a group of at least kMinGroupSeconds.
template <class F>
int calls_per_group(F&& f) {
  int calls = 1;
  while (seconds_per_call(f, calls) * calls < kMinGroupSeconds) calls *= 2;
  return calls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figure {
  double ratio;
  double decode_seconds;
  double copy_seconds;
};

Figure measure(const DecodePath& path, const Stream& stream) {
  std::vector<std::int64_t> timestamps(stream.n);
  std::vector<double> values(stream.n);
  auto decode = [&] {
    decode_on(path, stream, timestamps.data(), values.data());
    keep(timestamps.data());
    keep(values.data());
  };
  auto copy = [&] {
    std::memcpy(timestamps.data(), stream.timestamps.data(), stream.n * 8);
    std::memcpy(values.data(), stream.values.data(), stream.n * 8);
    keep(timestamps.data());
    keep(values.data());
  };
  const int decode_calls = calls_per_group(decode);
  const int copy_calls = calls_per_group(copy);
  std::vector<double> ratios, decodes, copies;
  double total = 0.0;
  while (static_cast<int>(ratios.size()) < kMinRounds || total < kMinSeconds) {
    decodes.push_back(seconds_per_call(decode, decode_calls));
    copies.push_back(seconds_per_call(copy, copy_calls));
    ratios.push_back(decodes.back() / copies.back());
    total += decodes.back() * decode_calls + copies.back() * copy_calls;
  }
  return {median(ratios), median(decodes), median(copies)};
}

bool same_bits(const std::vector<std::int64_t>& ts, const std::vector<double>& vs,
               const Stream& stream) {
  return ts == stream.timestamps &&
         std::memcmp(vs.data(), stream.values.data(), stream.n * sizeof(double)) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s KEPT_1PCT_STREAM ALL_KEPT_STREAM\n", argv[0]);
    return 2;
  }
  const auto choice_start = Clock::now();
  const quorvel::detail::DecodeChoice& choice = quorvel::detail::decode_choice();
  const double choice_seconds =
      std::chrono::duration<double>(Clock::now() - choice_start).count();

  Stream streams[2];
  if (!read_stream(argv[1], "1% kept", streams[0]) ||
      !read_stream(argv[2], "all kept", streams[1]))
    return 1;
  for (Stream& stream : streams) {
    try {
      const CheckedStream shape =
          quorvel::detail::kPortablePath.check_stream(stream.bytes.get(), stream.size);
      stream.n = shape.n_kept;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "decoder_bench: %s stream: %s\n", stream.label.c_str(),
                   e.what());
      return 1;
    }
    stream.timestamps.resize(stream.n);
    stream.values.resize(stream.n);
    decode_on(quorvel::detail::kPortablePath, stream, stream.timestamps.data(),
              stream.values.data());
  }

  const DecodePath* fastest[2] = {nullptr, nullptr};
  double fastest_ratio[2] = {0.0, 0.0};
  for (const DecodePath* path : quorvel::detail::decode_paths()) {
    if (!path->supported()) {
      std::printf("decoder path %s: not supported by this processor\n", path->name);
      continue;
    }
    Figure figures[2];
    for (int s = 0; s < 2; ++s) {
      const Stream& stream = streams[s];
      std::vector<std::int64_t> ts(stream.n);
      std::vector<double> vs(stream.n);
      decode_on(*path, stream, ts.data(), vs.data());
      if (!same_bits(ts, vs, stream)) {
        std::fprintf(stderr,
                     "decoder_bench: path %s decodes the %s stream differently\n",
                     path->name, stream.label.c_str());
        return 1;
      }
      figures[s] = measure(*path, stream);
      if (fastest[s] == nullptr || figures[s].ratio < fastest_ratio[s]) {
        fastest[s] = path;
        fastest_ratio[s] = figures[s].ratio;
      }
      const double n = static_cast<double>(stream.n);
      std::fprintf(stderr,
                   "  %s, %s: %zu points, decode %.4g us (%.3g ns/point), copy %.4g us "
                   "(%.3g ns/point)\n",
                   path->name, stream.label.c_str(), stream.n,
                   figures[s].decode_seconds * 1e6, figures[s].decode_seconds * 1e9 / n,
                   figures[s].copy_seconds * 1e6, figures[s].copy_seconds * 1e9 / n);
    }
    std::printf("decoder path %s: %.2f x copy (1%% kept), %.2f x copy (all kept)\n",
                path->name, figures[0].ratio, figures[1].ratio);
    std::fflush(stdout);
  }

  std::fprintf(stderr, "  dispatch chose in %.3g ms on its timing streams:",
               choice_seconds * 1e3);
  for (const quorvel::detail::PathTime& time : choice.times) {
    if (time.seconds < 0) {
      std::fprintf(stderr, " %s not timed;", time.path->name);
    } else {
      std::fprintf(stderr, " %s %.3g us;", time.path->name, time.seconds * 1e6);
    }
  }
  std::fprintf(stderr, " fastest here: %s (1%% kept), %s (all kept)\n",
               fastest[0]->name, fastest[1]->name);
  std::printf("decoder path chosen: %s\n", choice.path->name);
  return 0;
}
