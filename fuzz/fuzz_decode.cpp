// Decoder fuzz target: decode_stream on arbitrary bytes. Every input either
// decodes into exactly the number of points its header claims, or fails with
// std::runtime_error carrying one of the decoder's five messages. Every
// decoder path this processor supports gives the same verdict, message and
// points as a plain one-byte-at-a-time decoder. Anything else (another
// exception, another message, a sanitizer report) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "format1/decode/decode_paths.hpp"
#include "fuzz_check.hpp"
#include "quorvel/quorvel.hpp"
#include "reference.hpp"
#include "format1/stream.hpp"

namespace {

using quorvel::testing::Header;
using quorvel::testing::kHeaderBytes;
using quorvel::testing::parse_header;

bool is_decoder_message(std::string_view message) {
  for (std::string_view known : quorvel::testing::kDecoderMessages) {
    if (message == known) return true;
  }
  return false;
}

std::uint64_t bits_of(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// The decoder written the plain way, one byte and one varint at a time in the
// order of the format: the reference that the fast decoder must match, in its
// verdict and in every bit of its result.
bool reference_decode(const std::uint8_t* data, std::size_t size,
                      quorvel::Series& out) {
  using namespace quorvel::detail;
  if (size < kHeaderBytes) return false;
  const Header header = parse_header(data);
  if (std::memcmp(header.magic.data(), "QRVL", 4) != 0 || header.version != 1)
    return false;
  const std::uint32_t n = header.n_kept;
  if (n == 0 || header.quant_bits >= 64) return false;
  const ValueDecoder decode(header.quant_bits, header.value_min, header.value_range);
  std::size_t pos = kHeaderBytes;
  std::uint64_t v = 0;
  std::uint32_t code = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!read_varint(data, size, pos, v)) return false;
    code = i == 0 ? static_cast<std::uint32_t>(v)
                  : code + static_cast<std::uint32_t>(zigzag_decode(v));
    out.values.push_back(decode(code));
  }
  std::uint64_t t = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!read_varint(data, size, pos, v)) return false;
    t += v;
    out.timestamps.push_back(static_cast<std::int64_t>(t));
  }
  return true;
}

bool same_points(const quorvel::Series& a, const quorvel::Series& b) {
  if (a.timestamps != b.timestamps || a.values.size() != b.values.size()) return false;
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    if (bits_of(a.values[i]) != bits_of(b.values[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  Series series;
  Series reference;
  const bool decodable = reference_decode(data, size, reference);
  try {
    series = decode_stream(data, size);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(is_decoder_message(e.what()));
    FUZZ_CHECK(!decodable);
    // Every path of the decoder rejects the stream with the same message.
    for (const detail::DecodePath* path : detail::decode_paths()) {
      if (!path->supported()) continue;
      try {
        path->check_stream(data, size);
        fuzz_fail("a decoder path accepted a stream that another rejected");
      } catch (const std::runtime_error& other) {
        FUZZ_CHECK(std::string_view(other.what()) == e.what());
      }
    }
    return 0;
  } catch (...) {
    fuzz_fail("decode_stream threw something other than std::runtime_error");
  }

  // Decoding succeeded: so does the plain decoder, with the same points, and
  // so does every path of the decoder that this processor has.
  FUZZ_CHECK(decodable);
  FUZZ_CHECK(same_points(series, reference));
  for (const detail::DecodePath* path : detail::decode_paths()) {
    if (!path->supported()) continue;
    const CheckedStream shape = path->check_stream(data, size);
    Series other;
    other.timestamps.resize(shape.n_kept);
    other.values.resize(shape.n_kept);
    path->decode_checked_stream(data, shape, other.timestamps.data(),
                                other.values.data());
    FUZZ_CHECK(same_points(series, other));
  }

  // The header is complete and well formed.
  FUZZ_CHECK(size >= kHeaderBytes);
  const Header header = parse_header(data);
  const std::uint32_t n_kept = header.n_kept;
  FUZZ_CHECK(n_kept >= 1);
  FUZZ_CHECK(series.timestamps.size() == n_kept);
  FUZZ_CHECK(series.values.size() == n_kept);
  // Each point took at least one byte in each section.
  FUZZ_CHECK(2 * static_cast<std::size_t>(n_kept) <= size - kHeaderBytes);

  // A zero bit width or a range that is not positive stands for value_min at
  // every point, codes notwithstanding.
  if (header.quant_bits == 0 || header.value_range <= 0) {
    for (double v : series.values) FUZZ_CHECK(bits_of(v) == bits_of(header.value_min));
  }

  // Bytes after the payload are ignored: the same stream with one more byte
  // decodes to the same points.
  std::vector<std::uint8_t> longer(data, data + size);
  longer.push_back(0x80);
  const Series again = decode_stream(longer.data(), longer.size());
  FUZZ_CHECK(again.timestamps == series.timestamps);
  FUZZ_CHECK(again.values.size() == series.values.size());
  for (std::size_t i = 0; i < series.values.size(); ++i) {
    FUZZ_CHECK(bits_of(again.values[i]) == bits_of(series.values[i]));
  }
  return 0;
}
