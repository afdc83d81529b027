// Writing and checking format 2's header and block index.
#include "format2/framing.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "format1/stream.hpp"

namespace quorvel::detail::f2 {
namespace {

// Four magic bytes, the version, the method and the byte that packs layout with time model.
// read_header indexes these directly after one length check and reads what follows through Reader.
constexpr std::size_t kFixedHeader = 7;

void put_f64(std::vector<std::uint8_t>& out, double v) {
  std::uint8_t bytes[8];
  store_f64_le(bytes, v);
  out.insert(out.end(), bytes, bytes + 8);
}

// A cursor over data[pos, end) whose reads check what remains.
struct Reader {
  // The cursor relies on pos never passing end: the remaining count is taken as end - pos, which
  // is unsigned and would wrap to a huge number otherwise.
  const std::uint8_t* data;
  std::size_t end;
  std::size_t pos;

  std::uint64_t varint(const char* what) {
    std::uint64_t v;
    if (!read_varint(data, end, pos, v)) throw_corrupt(what);
    return v;
  }
  std::uint8_t byte(const char* what) {
    if (pos >= end) throw_corrupt(what);
    return data[pos++];
  }
  double f64(const char* what) {
    // Compares what is left rather than pos + 8 with end, so the check itself cannot overflow.
    if (end - pos < 8) throw_corrupt(what);
    const double v = load_f64_le(data + pos);
    pos += 8;
    return v;
  }
};

}  // namespace

void throw_corrupt(const char* cause) {
  throw std::runtime_error(std::string("quorvel: corrupt stream (") + cause + ")");
}

// Clearing the low half of the pattern keeps the sign, the exponent and the top 20 fraction bits,
// so the result moves towards zero: 0.1 (0x3FB999999999999A) becomes 0x3FB9999900000000, about
// 0.09999996. A positive step below 2^-1042 lies wholly in the cleared bits and becomes 0, which
// lattice_step in the encoder treats as having no step.
double short_step(double step) {
  std::uint64_t bits;
  std::memcpy(&bits, &step, sizeof bits);
  bits &= ~std::uint64_t{0xFFFFFFFF};
  double shortened;
  std::memcpy(&shortened, &bits, sizeof shortened);
  return shortened;
}

namespace {

// Indexed by the time exponent, 0 to 18. 10^18 is the last power of ten that fits an int64, which
// time_exponent_of needs for its signed remainders.
constexpr std::uint64_t kPowersOfTen[19] = {1,
                                            10,
                                            100,
                                            1000,
                                            10000,
                                            100000,
                                            1000000,
                                            10000000,
                                            100000000,
                                            1000000000,
                                            10000000000,
                                            100000000000,
                                            1000000000000,
                                            10000000000000,
                                            100000000000000,
                                            1000000000000000,
                                            10000000000000000,
                                            100000000000000000,
                                            1000000000000000000};

// The largest power of ten that divides every block's first and last time.
std::uint8_t time_exponent_of(const std::vector<BlockEntry>& blocks) {
  // Tries the exponents from the top, so the first that divides is the largest; stopping at 0 also
  // keeps the unsigned counter from wrapping. Block times of 1700000000000000000 and
  // 1700000060000000000 give 10. Negative times work too, since only a remainder of zero is
  // tested.
  for (std::uint8_t e = 18; e > 0; --e) {
    const auto q = static_cast<std::int64_t>(kPowersOfTen[e]);
    bool divides = true;
    for (const BlockEntry& b : blocks)
      divides = divides && b.first_time % q == 0 && b.last_time % q == 0;
    if (divides) return e;
  }
  return 0;
}

}  // namespace

// The fields go out in exactly the order read_header takes them, with no tags or lengths between
// them, so a change here needs the same change there. Block sizes must be final before the call,
// because the index records them.
std::vector<std::uint8_t> write_header(Header& h) {
  std::vector<std::uint8_t> out;
  out.reserve(64 + 16 * h.blocks.size());
  for (std::uint8_t byte : kMagic) out.push_back(byte);
  out.push_back(kVersion);
  out.push_back(h.method);
  // Bit 0 is the layout and the bits above it the time model: layout 1 with a kind of value 2
  // gives 1 | 4 = 5. The reader refuses anything above 7, so a kind must fit in two bits.
  out.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(h.layout) |
                                          (static_cast<unsigned>(h.time.kind) << 1)));
  append_varint(out, h.n_input);
  append_varint(out, h.blocks.size());
  if (h.layout == Layout::kept) {
    put_f64(out, h.value_min);
    put_f64(out, h.value_range);
    out.push_back(h.quant_bits);
  } else {
    std::uint64_t bits;
    std::memcpy(&bits, &h.step, sizeof bits);
    // Only the upper four bytes are written, lowest first. The reader fills the rest with zeros,
    // so a step that had not been through short_step would come back as a different one.
    for (int i = 4; i < 8; ++i)
      out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  switch (h.time.kind) {
    case TimeKind::grid:
      append_varint(out, h.time.numerator);
      append_varint(out, h.time.denominator);
      append_varint(out, h.time.phase);
      append_varint(out, h.time.unit);
      break;
    case TimeKind::months:
      out.push_back(static_cast<std::uint8_t>(h.time.months));
      out.push_back(static_cast<std::uint8_t>(h.time.day));
      append_varint(out, h.time.time_of_day);
      break;
    case TimeKind::weekdays:
      append_varint(out, h.time.time_of_day);
      break;
    case TimeKind::raw:
      append_varint(out, h.time.unit);
      append_varint(out, h.time.lag);
      break;
  }
  h.time_exponent = time_exponent_of(h.blocks);
  out.push_back(h.time_exponent);
  const std::uint64_t q = kPowersOfTen[h.time_exponent];
  std::int64_t previous_last = 0;
  for (std::size_t b = 0; b < h.blocks.size(); ++b) {
    const BlockEntry& e = h.blocks[b];
    // Stored less one, so a block must hold at least one point: a count of 0 would wrap to
    // 4294967295.
    append_varint(out, e.n_points - 1);
    // The kept layout leaves this out, because there each point is a curve point and the reader
    // copies the count.
    if (h.layout == Layout::every_time) append_varint(out, e.n_points - e.n_knots);
    append_varint(out, e.size);
    // Differences of multiples of q, taken modulo 2^64: exact, as times
    // increase.
    const auto first = static_cast<std::uint64_t>(e.first_time);
    if (b == 0) {
      // The first time is absolute and may be negative, hence the zigzag. The division is exact
      // because q divides each first and last time.
      append_varint(out, zigzag_encode(e.first_time / static_cast<std::int64_t>(q)));
    } else {
      // Blocks are in time order and both times are multiples of q, so the gap is at least one
      // unit and is stored less one. With q = 100, a last time of 600 followed by a first of 900
      // gives 300 / 100 - 1 = 2, and the reader restores 600 + (2 + 1) * 100.
      append_varint(out, (first - static_cast<std::uint64_t>(previous_last)) / q - 1);
    }
    append_varint(out, (static_cast<std::uint64_t>(e.last_time) - first) / q);
    previous_last = e.last_time;
  }
  return out;
}

Header read_header(const std::uint8_t* data, std::size_t length) {
  if (length < kFixedHeader) throw_corrupt("shorter than a header");
  for (int i = 0; i < 4; ++i)
    if (data[i] != kMagic[i]) throw_corrupt("bad magic");
  if (data[4] != kVersion) throw_corrupt("not format 2");
  Header h;
  h.method = data[5];
  if (h.method > 3) throw_corrupt("unknown method");
  // Three bits are in use, one for the layout and two for the time model, so the casts below get
  // values of 0 to 1 and 0 to 3.
  if (data[6] > 7) throw_corrupt("unknown layout or time model");
  h.layout = static_cast<Layout>(data[6] & 1);
  if (h.layout == Layout::every_time && h.method != 3)
    throw_corrupt("only the bounded method keeps every time");
  h.time.kind = static_cast<TimeKind>(data[6] >> 1);

  Reader r{data, length, kFixedHeader};
  h.n_input = r.varint("truncated header");
  if (h.n_input == 0 || h.n_input > 0xFFFFFFFFu)
    throw_corrupt("input count out of range");
  const std::uint64_t n_blocks = r.varint("truncated header");
  if (n_blocks == 0) throw_corrupt("no blocks");
  if (h.layout == Layout::kept) {
    h.value_min = r.f64("truncated header");
    h.value_range = r.f64("truncated header");
    h.quant_bits = r.byte("truncated header");
    // The comparisons are negated so that NaN, which fails each of them, is refused along with
    // negative and infinite ranges.
    if (!std::isfinite(h.value_min) || !(h.value_range >= 0) ||
        !(h.value_range <= std::numeric_limits<double>::max()))
      throw_corrupt("value range out of range");
    if (h.quant_bits < 1 || h.quant_bits > 32) throw_corrupt("quant bits out of range");
  } else {
    if (r.end - r.pos < 4) throw_corrupt("truncated header");
    std::uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= std::uint64_t{data[r.pos + i]} << (32 + 8 * i);
    r.pos += 4;
    std::memcpy(&h.step, &bits, sizeof h.step);
    // Refuses NaN as well as negative steps. Zero must pass, since the encoder writes it when
    // there is no finite positive step.
    if (!(h.step >= 0)) throw_corrupt("lattice step out of range");
  }
  switch (h.time.kind) {
    case TimeKind::grid:
      h.time.numerator = r.varint("truncated time model");
      h.time.denominator = r.varint("truncated time model");
      h.time.phase = r.varint("truncated time model");
      h.time.unit = r.varint("truncated time model");
      if (h.time.unit == 0 || h.time.unit > (std::uint64_t{1} << 62) ||
          h.time.numerator == 0 || h.time.numerator > (std::uint64_t{1} << 63) ||
          h.time.denominator == 0 || h.time.denominator > kMaxDenominator ||
          h.time.phase >= h.time.denominator)
        throw_corrupt("time step out of range");
      break;
    case TimeKind::months:
      h.time.months = r.byte("truncated time model");
      h.time.day = r.byte("truncated time model");
      h.time.time_of_day = r.varint("truncated time model");
      if (h.time.months < 1 || h.time.months > 12 || h.time.day > 31)
        throw_corrupt("calendar step out of range");
      break;
    case TimeKind::weekdays:
      h.time.time_of_day = r.varint("truncated time model");
      break;
    case TimeKind::raw:
      h.time.unit = r.varint("truncated time model");
      if (h.time.unit == 0) throw_corrupt("time unit out of range");
      {
        const std::uint64_t lag = r.varint("truncated time model");
        // Checked at 64 bits before narrowing; otherwise a lag of 2^32 + 1 would be cut to 1 and
        // accepted.
        if (lag < 1 || lag > kMaxTimeLag) throw_corrupt("time lag out of range");
        h.time.lag = static_cast<std::uint32_t>(lag);
      }
      break;
  }
  if ((h.time.kind == TimeKind::months || h.time.kind == TimeKind::weekdays) &&
      h.time.time_of_day >= static_cast<std::uint64_t>(kDayNs))
    throw_corrupt("time of day out of range");

  h.time_exponent = r.byte("truncated header");
  // Must come before the table lookup below, whose last index is 18.
  if (h.time_exponent > 18) throw_corrupt("time exponent out of range");
  const std::uint64_t q = kPowersOfTen[h.time_exponent];
  // Every index entry takes at least kMinIndexEntry bytes.
  if (n_blocks > (length - r.pos) / kMinIndexEntry)
    throw_corrupt("more blocks than bytes");
  h.blocks.resize(static_cast<std::size_t>(n_blocks));
  std::uint64_t payload = 0;
  std::int64_t previous_last = 0;
  for (std::size_t b = 0; b < h.blocks.size(); ++b) {
    BlockEntry& e = h.blocks[b];
    const std::uint64_t n_points = r.varint("truncated index") + 1;
    if (n_points > kMaxBlockPoints) throw_corrupt("block too large");
    e.n_points = static_cast<std::uint32_t>(n_points);
    if (h.layout == Layout::every_time) {
      const std::uint64_t fewer = r.varint("truncated index");
      // At least one curve point must remain, and at least two in a block of two or more points:
      // of 10 points, 8 fewer is accepted and 9 fewer is refused.
      if (fewer >= n_points || (n_points >= 2 && n_points - fewer < 2))
        throw_corrupt("curve points out of range");
      e.n_knots = static_cast<std::uint32_t>(n_points - fewer);
    } else {
      e.n_knots = e.n_points;
    }
    const std::uint64_t size = r.varint("truncated index");
    if (size > length) throw_corrupt("block larger than the stream");
    // Matches the padding done in the encoder's assemble: a block of 4097 points needs 2 bytes and
    // one of 65536 needs 16.
    if (size < min_payload(e.n_points))
      throw_corrupt("more points than the block's bytes allow");
    e.size = static_cast<std::size_t>(size);
    payload += size;
    const std::uint64_t gap = r.varint("truncated index");
    const std::uint64_t span = r.varint("truncated index");
    // Times in units of q, checked against the int64 range in 128 bits.
    using i128 = __int128;
    constexpr i128 kTop = std::numeric_limits<std::int64_t>::max();
    constexpr i128 kBottom = std::numeric_limits<std::int64_t>::min();
    i128 first;
    if (b == 0) {
      first = static_cast<i128>(zigzag_decode(gap)) * q;
    } else {
      // The inverse of the writer's gap. As gap + 1 is at least 1, the block starts after the
      // previous one ends, whatever the stream says. Even the largest gap times 10^18 stays below
      // 2^124, so nothing overflows before the range check.
      first = static_cast<i128>(previous_last) + (static_cast<i128>(gap) + 1) * q;
    }
    if (first > kTop || first < kBottom) throw_corrupt("block times out of order");
    e.first_time = static_cast<std::int64_t>(first);
    const i128 last = first + static_cast<i128>(span) * q;
    if (last > kTop) throw_corrupt("block times out of range");
    // A span of zero belongs to a one-point block and to no other. Times are whole nanoseconds and
    // increase strictly, so n points cover at least n - 1 of them: 5 points over 3 ns are refused.
    if ((n_points == 1) != (span == 0) ||
        last - first < static_cast<i128>(n_points - 1))
      throw_corrupt("block times do not fit its points");
    e.last_time = static_cast<std::int64_t>(last);
    previous_last = e.last_time;
    // Taken before this block's counts are added, so the running totals are the indexes of its
    // first point and first curve point.
    e.first_point = static_cast<std::size_t>(h.n_points);
    e.first_knot = static_cast<std::size_t>(h.n_knots);
    h.n_points += e.n_points;
    h.n_knots += e.n_knots;
  }
  // The payloads must fill the rest of the stream exactly, so neither a missing tail nor extra
  // bytes after the last block are accepted.
  if (payload != length - r.pos) throw_corrupt("block sizes do not match the stream");
  // Offsets wait for a second pass because index entries vary in length, and the payloads start
  // only where the last entry ends.
  std::size_t offset = r.pos;
  for (BlockEntry& e : h.blocks) {
    e.offset = offset;
    offset += e.size;
  }
  // Layout 1 has one point for each input time, so the counts must be equal; a simplifier may drop
  // points but never add any.
  if (h.layout == Layout::every_time ? h.n_points != h.n_input : h.n_points > h.n_input)
    throw_corrupt("point counts disagree");
  return h;
}

}  // namespace quorvel::detail::f2
