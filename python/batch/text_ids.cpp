// Ids read as text (from a CSV file) taken as integers when every one is
// written as its integer is: the pieces of the column parsed over the
// runner's threads, stopping at the first id that is not such an integer.
#include <algorithm>
#include <atomic>
#include <limits>

#include "batch.hpp"

namespace quorvel::batch {
namespace {

// Ids per piece that one thread parses at a time.
constexpr std::size_t kPieceIds = std::size_t{1} << 16;

// The integer that `text` is the decimal form of, as int64: an optional '-'
// and digits without a leading zero (so "0", but not "-0", "007" or "+7").
bool parse_integer(const std::uint8_t* text, std::size_t n, std::int64_t& out) {
  if (n == 0) return false;
  const bool negative = text[0] == '-';
  std::size_t i = negative ? 1 : 0;
  if (i == n) return false;
  if (text[i] == '0') {
    out = 0;
    return n == 1;
  }
  // |INT64_MIN| is one more than INT64_MAX.
  const std::uint64_t limit =
      std::uint64_t{std::numeric_limits<std::int64_t>::max()} + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  for (; i < n; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i]) - '0';
    if (digit > 9 || magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) {
    out = static_cast<std::int64_t>(magnitude);
  } else if (magnitude == 0) {
    out = 0;
  } else {
    out = -static_cast<std::int64_t>(magnitude - 1) - 1;
  }
  return true;
}

// The ids [begin, end) of a chunk: the first empty one (or none), and their
// integers into `out` while they all are such integers.
template <typename Offset>
bool parse_piece(std::span<const Offset> offsets, std::span<const std::uint8_t> data,
                 std::size_t begin, std::size_t end, std::int64_t* out,
                 const std::atomic<bool>& all_integers, std::int64_t& first_empty) {
  bool integers = all_integers.load(std::memory_order_relaxed);
  for (std::size_t i = begin; i < end; ++i) {
    const auto from = static_cast<std::size_t>(offsets[i]);
    const auto to = static_cast<std::size_t>(offsets[i + 1]);
    if (from == to) {
      first_empty = static_cast<std::int64_t>(i);
      return false;
    }
    if (integers && !parse_integer(data.data() + from, to - from, out[i - begin]))
      integers = false;
  }
  return integers;
}

}  // namespace

IntegerIds parse_integer_ids(const std::vector<TextChunk>& chunks, unsigned workers) {
  check_workers(workers);
  // Every chunk's offsets are checked first: they bound its ids' text.
  std::vector<std::size_t> starts{0};
  for (const TextChunk& chunk : chunks) {
    const std::size_t n_offsets =
        chunk.wide.empty() ? chunk.narrow.size() : chunk.wide.size();
    if (n_offsets == 0) throw std::invalid_argument("quorvel: offsets are empty");
    auto check = [&](auto offsets) {
      for (std::size_t i = 1; i < offsets.size(); ++i) {
        if (offsets[i] < offsets[i - 1] || offsets[i - 1] < 0 ||
            static_cast<std::uint64_t>(offsets[i]) > chunk.data.size())
          throw std::invalid_argument("quorvel: text offsets out of bounds");
      }
    };
    if (chunk.wide.empty())
      check(chunk.narrow);
    else
      check(chunk.wide);
    starts.push_back(starts.back() + n_offsets - 1);
  }
  struct Piece {
    std::size_t chunk, begin, end;
  };
  std::vector<Piece> pieces;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const std::size_t n = starts[c + 1] - starts[c];
    for (std::size_t begin = 0; begin < n; begin += kPieceIds)
      pieces.push_back({c, begin, std::min(n, begin + kPieceIds)});
  }

  IntegerIds result;
  result.ids.resize(starts.back());
  std::atomic<bool> all_integers{true};
  std::vector<std::int64_t> first_empty(pieces.size(), -1);
  for_each_series(pieces.size(), workers, {}, [&](std::size_t p) {
    const Piece& piece = pieces[p];
    const TextChunk& chunk = chunks[piece.chunk];
    std::int64_t* out = result.ids.data() + starts[piece.chunk] + piece.begin;
    std::int64_t empty = -1;
    const bool integers = chunk.wide.empty()
                              ? parse_piece(chunk.narrow, chunk.data, piece.begin,
                                            piece.end, out, all_integers, empty)
                              : parse_piece(chunk.wide, chunk.data, piece.begin,
                                            piece.end, out, all_integers, empty);
    if (!integers) all_integers.store(false, std::memory_order_relaxed);
    if (empty >= 0)
      first_empty[p] = static_cast<std::int64_t>(starts[piece.chunk]) + empty;
  });
  for (const std::int64_t row : first_empty) {
    if (row >= 0) {
      result.first_empty = row;
      break;
    }
  }
  result.integers = all_integers.load() && result.first_empty < 0;
  if (!result.integers) decltype(result.ids)().swap(result.ids);
  return result;
}

}  // namespace quorvel::batch
