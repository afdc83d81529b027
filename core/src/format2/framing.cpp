// Writing and checking format 2's header and block index.
#include "format2/framing.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "format1/stream.hpp"

namespace quorvel::detail::f2 {
namespace {

constexpr std::size_t kFixedHeader = 8;

void put_f64(std::vector<std::uint8_t>& out, double v) {
  std::uint8_t bytes[8];
  store_f64_le(bytes, v);
  out.insert(out.end(), bytes, bytes + 8);
}

// A cursor over data[pos, end) whose reads check what remains.
struct Reader {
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

std::vector<std::uint8_t> write_header(const Header& h) {
  std::vector<std::uint8_t> out;
  out.reserve(64 + 16 * h.blocks.size());
  for (std::uint8_t byte : kMagic) out.push_back(byte);
  out.push_back(kVersion);
  out.push_back(h.method);
  out.push_back(static_cast<std::uint8_t>(h.layout));
  out.push_back(static_cast<std::uint8_t>(h.time.kind));
  append_varint(out, h.n_input);
  append_varint(out, h.blocks.size());
  if (h.layout == Layout::kept) {
    put_f64(out, h.value_min);
    put_f64(out, h.value_range);
    out.push_back(h.quant_bits);
  } else {
    put_f64(out, h.step);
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
      break;
  }
  std::int64_t previous_last = 0;
  for (std::size_t b = 0; b < h.blocks.size(); ++b) {
    const BlockEntry& e = h.blocks[b];
    append_varint(out, e.n_points - 1);
    if (h.layout == Layout::every_time) append_varint(out, e.n_knots - 1);
    append_varint(out, e.size);
    const auto first = static_cast<std::uint64_t>(e.first_time);
    append_varint(out, b == 0 ? first : first - static_cast<std::uint64_t>(previous_last) - 1);
    append_varint(out, static_cast<std::uint64_t>(e.last_time) - first);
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
  if (data[6] > 1) throw_corrupt("unknown layout");
  h.layout = static_cast<Layout>(data[6]);
  if (h.layout == Layout::every_time && h.method != 3)
    throw_corrupt("only the bounded method keeps every time");
  if (data[7] > 3) throw_corrupt("unknown time model");
  h.time.kind = static_cast<TimeKind>(data[7]);

  Reader r{data, length, kFixedHeader};
  h.n_input = r.varint("truncated header");
  if (h.n_input == 0 || h.n_input > 0xFFFFFFFFu) throw_corrupt("input count out of range");
  const std::uint64_t n_blocks = r.varint("truncated header");
  if (n_blocks == 0) throw_corrupt("no blocks");
  if (h.layout == Layout::kept) {
    h.value_min = r.f64("truncated header");
    h.value_range = r.f64("truncated header");
    h.quant_bits = r.byte("truncated header");
    if (!std::isfinite(h.value_min) || !(h.value_range >= 0) ||
        !(h.value_range <= std::numeric_limits<double>::max()))
      throw_corrupt("value range out of range");
    if (h.quant_bits < 1 || h.quant_bits > 32) throw_corrupt("quant bits out of range");
  } else {
    h.step = r.f64("truncated header");
    if (!(h.step >= 0)) throw_corrupt("lattice step out of range");
  }
  switch (h.time.kind) {
    case TimeKind::grid:
      h.time.numerator = r.varint("truncated time model");
      h.time.denominator = r.varint("truncated time model");
      h.time.phase = r.varint("truncated time model");
      h.time.unit = r.varint("truncated time model");
      if (h.time.unit == 0 || h.time.unit > (std::uint64_t{1} << 62) || h.time.numerator == 0 || h.time.numerator > (std::uint64_t{1} << 63) ||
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
      break;
  }
  if ((h.time.kind == TimeKind::months || h.time.kind == TimeKind::weekdays) &&
      h.time.time_of_day >= static_cast<std::uint64_t>(kDayNs))
    throw_corrupt("time of day out of range");

  // Every index entry takes at least kMinIndexEntry bytes.
  if (n_blocks > (length - r.pos) / kMinIndexEntry) throw_corrupt("more blocks than bytes");
  h.blocks.resize(static_cast<std::size_t>(n_blocks));
  std::uint64_t payload = 0;
  std::int64_t previous_last = 0;
  for (std::size_t b = 0; b < h.blocks.size(); ++b) {
    BlockEntry& e = h.blocks[b];
    const std::uint64_t n_points = r.varint("truncated index") + 1;
    if (n_points > kMaxBlockPoints) throw_corrupt("block too large");
    e.n_points = static_cast<std::uint32_t>(n_points);
    if (h.layout == Layout::every_time) {
      const std::uint64_t n_knots = r.varint("truncated index") + 1;
      if (n_knots > n_points || (n_points >= 2 && n_knots < 2))
        throw_corrupt("curve points out of range");
      e.n_knots = static_cast<std::uint32_t>(n_knots);
    } else {
      e.n_knots = e.n_points;
    }
    const std::uint64_t size = r.varint("truncated index");
    if (size > length) throw_corrupt("block larger than the stream");
    if (size < min_payload(e.n_points)) throw_corrupt("more points than the block's bytes allow");
    e.size = static_cast<std::size_t>(size);
    payload += size;
    const std::uint64_t gap = r.varint("truncated index");
    const std::uint64_t span = r.varint("truncated index");
    if (b == 0) {
      e.first_time = static_cast<std::int64_t>(gap);
    } else {
      // previous_last + 1 + gap, within int64.
      const std::uint64_t room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) -
                                 static_cast<std::uint64_t>(previous_last);
      if (previous_last == std::numeric_limits<std::int64_t>::max() || gap > room - 1)
        throw_corrupt("block times out of order");
      e.first_time = static_cast<std::int64_t>(static_cast<std::uint64_t>(previous_last) + 1 + gap);
    }
    const std::uint64_t room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) -
                               static_cast<std::uint64_t>(e.first_time);
    if (span > room) throw_corrupt("block times out of range");
    if ((n_points == 1) != (span == 0) || span < n_points - 1)
      throw_corrupt("block times do not fit its points");
    e.last_time = static_cast<std::int64_t>(static_cast<std::uint64_t>(e.first_time) + span);
    previous_last = e.last_time;
    e.first_point = static_cast<std::size_t>(h.n_points);
    e.first_knot = static_cast<std::size_t>(h.n_knots);
    h.n_points += e.n_points;
    h.n_knots += e.n_knots;
  }
  if (payload != length - r.pos) throw_corrupt("block sizes do not match the stream");
  std::size_t offset = r.pos;
  for (BlockEntry& e : h.blocks) {
    e.offset = offset;
    offset += e.size;
  }
  if (h.layout == Layout::every_time ? h.n_points != h.n_input : h.n_points > h.n_input)
    throw_corrupt("point counts disagree");
  return h;
}

}  // namespace quorvel::detail::f2
