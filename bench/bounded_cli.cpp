// Runs compress_series on a series read from a file and prints one JSON line
// per parameter: what the stream costs, its measured error, and the median
// time of the calls. bench/bounded.py drives it; it is not shipped.
//
//   quorvel_bounded FILE METHOD REPEAT PARAM...
//
// FILE holds n little-endian int64 timestamps followed by n float64 values.
// METHOD is "bounded" (PARAM is the bound E) or "rdp" (PARAM is epsilon).
// Each call is made REPEAT times; the stream of every repetition must be the
// same. A refused call prints its message under "error".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvel/quorvel.hpp"

namespace {

struct Input {
  std::vector<std::int64_t> timestamps;
  std::vector<double> values;
};

Input read_series(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error(std::string("cannot open ") + path);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  if (bytes.size() % 16 != 0) throw std::runtime_error("file size is not 16 n");
  const std::size_t n = bytes.size() / 16;
  Input in;
  in.timestamps.resize(n);
  in.values.resize(n);
  std::memcpy(in.timestamps.data(), bytes.data(), 8 * n);
  std::memcpy(in.values.data(), bytes.data() + 8 * n, 8 * n);
  return in;
}

// JSON string contents: the messages hold no quotes or control characters, but
// escape them anyway.
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s FILE bounded|rdp REPEAT PARAM...\n", argv[0]);
    return 2;
  }
  const Input in = read_series(argv[1]);
  const std::string method_name = argv[2];
  if (method_name != "bounded" && method_name != "rdp") {
    std::fprintf(stderr, "unknown method %s\n", argv[2]);
    return 2;
  }
  const int method =
      method_name == "bounded" ? quorvel::kMethodBounded : quorvel::kMethodRdp;
  const int repeat = std::max(1, std::atoi(argv[3]));
  for (int k = 4; k < argc; ++k) {
    const double param = std::strtod(argv[k], nullptr);
    std::vector<double> seconds;
    std::vector<std::uint8_t> first;
    quorvel::CompressStats stats;
    try {
      for (int r = 0; r < repeat; ++r) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> stream = quorvel::compress_series(
            in.timestamps, in.values, method, 0, &stats, param);
        const auto stop = std::chrono::steady_clock::now();
        seconds.push_back(std::chrono::duration<double>(stop - start).count());
        if (r == 0) {
          first = std::move(stream);
        } else if (stream != first) {
          std::fprintf(stderr, "repetition %d wrote different bytes\n", r);
          return 1;
        }
      }
    } catch (const std::invalid_argument& e) {
      std::printf("{\"param\": %.17g, \"error\": \"%s\"}\n", param,
                  escaped(e.what()).c_str());
      continue;
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf(
        "{\"param\": %.17g, \"n_input\": %llu, \"n_kept\": %llu, \"bytes\": %llu, "
        "\"max_error\": %.17g, \"quant_bits\": %d, \"seconds\": %.9g}\n",
        param, static_cast<unsigned long long>(stats.n_input),
        static_cast<unsigned long long>(stats.n_kept),
        static_cast<unsigned long long>(stats.bytes_compressed), stats.max_error,
        stats.quant_bits, seconds[seconds.size() / 2]);
  }
  return 0;
}
