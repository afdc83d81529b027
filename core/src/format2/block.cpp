// Coding and decoding one block's payload, under either coder.
#include "format2/block.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include "format1/stream.hpp"

namespace quorvel::detail::f2 {
namespace {

template <class C>
std::vector<std::uint8_t> encode_bounded_with(const BlockPlan& plan, std::size_t n) {
  typename C::Writer w;
  if constexpr (std::is_same_v<C, TokenCoding>) w.reserve(3 * n);
  put_times<C>(w, *plan.times);
  C::put_bits(w, static_cast<std::uint32_t>(plan.mode), 2);
  switch (plan.mode) {
    case ValueMode::dense:
      put_dense<C>(w, *plan.dense, plan.values);
      break;
    case ValueMode::sparse:
      put_sparse<C>(w, *plan.sparse);
      break;
    case ValueMode::exact:
      put_exact<C>(w, plan.values);
      break;
    case ValueMode::flat:
      put_flat<C>(w, plan.flat);
      break;
  }
  return w.finish();
}

template <class C>
bool decode_bounded_with(const std::uint8_t* payload, std::size_t size,
                         const TimeModel& time, double step, const BlockEntry& entry,
                         std::int64_t* times, double* values, std::uint32_t* knots,
                         ValueMode* mode_out) {
  const std::size_t n = entry.n_points;
  typename C::Reader r(payload, size);
  times[0] = entry.first_time;
  if (!get_times<C>(r, time, n, times) || times[n - 1] != entry.last_time) return false;
  const auto mode = static_cast<ValueMode>(C::get_bits(r, 2));
  if (mode_out != nullptr) *mode_out = mode;
  switch (mode) {
    case ValueMode::dense:
    case ValueMode::exact:
      if (entry.n_knots != n) return false;
      if (!(mode == ValueMode::dense ? get_dense<C>(r, n, step, values)
                                     : get_exact<C>(r, n, values)))
        return false;
      if (knots != nullptr)
        for (std::size_t i = 0; i < n; ++i) knots[i] = static_cast<std::uint32_t>(i);
      break;
    case ValueMode::sparse: {
      std::vector<std::uint32_t> own;
      if (knots == nullptr) {
        own.resize(entry.n_knots);
        knots = own.data();
      }
      if (!get_sparse<C>(r, std::span(times, n), entry.n_knots, step, values, knots))
        return false;
      break;
    }
    case ValueMode::flat:
      if (entry.n_knots != (n == 1 ? 1u : 2u) || !get_flat<C>(r, n, values))
        return false;
      if (knots != nullptr) {
        knots[0] = 0;
        if (n > 1) knots[1] = static_cast<std::uint32_t>(n - 1);
      }
      break;
  }
  // A token-coded block ends with both states where its encoder started them.
  if constexpr (std::is_same_v<C, TokenCoding>) return r.ended();
  return true;
}

template <template <class> class Model>
struct CodeModels {
  Model<CountShape> first;
  Model<ResidualShape> steps;
};

template <class C>
std::vector<std::uint8_t> encode_kept_with(const TimeSymbols& times,
                                           std::span<const std::uint32_t> codes) {
  typename C::Writer w;
  put_times<C>(w, times);
  CodeModels<C::template Model> models;
  C::put_unsigned_in(w, models.first, 0, codes[0]);
  std::int64_t r1 = 0, r2 = 0;
  for (std::size_t j = 1; j < codes.size(); ++j) {
    const std::int64_t r = std::int64_t{codes[j]} - std::int64_t{codes[j - 1]};
    C::put_signed(w, models.steps, magnitude_of(r1), magnitude_of(r2), sign_class(r1),
                  r);
    r2 = r1;
    r1 = r;
  }
  return w.finish();
}

template <class C>
bool decode_kept_with(const std::uint8_t* payload, std::size_t size,
                      const Header& header, const BlockEntry& entry,
                      std::int64_t* times, double* values) {
  const std::size_t n = entry.n_points;
  typename C::Reader r(payload, size);
  times[0] = entry.first_time;
  if (!get_times<C>(r, header.time, n, times) || times[n - 1] != entry.last_time)
    return false;
  const ValueDecoder decode(header.quant_bits, header.value_min, header.value_range);
  const std::uint64_t top = max_code(header.quant_bits);
  const auto owned = std::make_unique<CodeModels<C::template ReadModel>>();
  auto& models = *owned;
  std::uint64_t code = C::get_unsigned_in(r, models.first, 0);
  std::int64_t r1 = 0, r2 = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (j > 0) {
      const std::uint64_t step = C::get_signed(r, models.steps, magnitude_of(r1),
                                               magnitude_of(r2), sign_class(r1));
      code += step;  // wrapping: a code outside [0, top] is refused below
      r2 = r1;
      r1 = static_cast<std::int64_t>(step);
    }
    if (code > top) return false;
    values[j] = decode(static_cast<std::uint32_t>(code));
    if (!(std::fabs(values[j]) <= std::numeric_limits<double>::max())) return false;
  }
  if constexpr (std::is_same_v<C, TokenCoding>) return r.ended();
  return true;
}

}  // namespace

std::vector<std::uint8_t> encode_bounded_block(const BlockPlan& plan, std::size_t n) {
  return token_coded(n) ? encode_bounded_with<TokenCoding>(plan, n)
                        : encode_bounded_with<BinaryCoding>(plan, n);
}

bool decode_bounded_block(const std::uint8_t* payload, std::size_t size,
                          const TimeModel& time, double step, const BlockEntry& entry,
                          std::int64_t* times, double* values, std::uint32_t* knots,
                          ValueMode* mode_out) {
  return token_coded(entry.n_points)
             ? decode_bounded_with<TokenCoding>(payload, size, time, step, entry, times,
                                                values, knots, mode_out)
             : decode_bounded_with<BinaryCoding>(payload, size, time, step, entry,
                                                 times, values, knots, mode_out);
}

std::vector<std::uint8_t> encode_kept_block(const TimeSymbols& times,
                                            std::span<const std::uint32_t> codes) {
  return token_coded(codes.size()) ? encode_kept_with<TokenCoding>(times, codes)
                                   : encode_kept_with<BinaryCoding>(times, codes);
}

bool decode_kept_block(const std::uint8_t* payload, std::size_t size,
                       const Header& header, const BlockEntry& entry,
                       std::int64_t* times, double* values) {
  return token_coded(entry.n_points)
             ? decode_kept_with<TokenCoding>(payload, size, header, entry, times,
                                             values)
             : decode_kept_with<BinaryCoding>(payload, size, header, entry, times,
                                              values);
}

}  // namespace quorvel::detail::f2
