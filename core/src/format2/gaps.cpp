// The runs of missing points of a block: found, and coded.
#include "format2/gaps.hpp"

#include <cmath>
#include <memory>

namespace quorvel::detail::f2 {

// Finds the runs of NaN in a block, maps the stretches between them to positions among the present
// points, and codes the runs with either coder. Writer and reader walk the runs in the same order
// and keep the same running end, so each gap is relative to the run before it. Contexts 0, 1 and 2
// keep the run number, gaps and lengths apart.
MissingRuns missing_runs(std::span<const double> values) {
  MissingRuns m;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isnan(values[i])) continue;
    if (!m.runs.empty() && m.runs.back().first + m.runs.back().count == i) {
      ++m.runs.back().count;
    } else {
      m.runs.push_back({static_cast<std::uint32_t>(i), 1});
    }
    ++m.missing;
  }
  return m;
}

std::vector<std::uint32_t> present_starts(const MissingRuns& missing, std::size_t n) {
  std::vector<std::uint32_t> starts;
  std::size_t point = 0;    // in the block
  std::size_t present = 0;  // present points before it
  for (const MissingRuns::Run& run : missing.runs) {
    // A run at point 0 has nothing present before it and adds no start. With n = 6, runs {2, 2}
    // and {5, 1} give starts 0 and 2.
    if (run.first > point) starts.push_back(static_cast<std::uint32_t>(present));
    present += run.first - point;
    point = run.first + run.count;
  }
  if (n > point) starts.push_back(static_cast<std::uint32_t>(present));
  return starts;
}

namespace {

template <template <class> class Model>
struct MissingModels {
  Model<CountShape> counts;
};

}  // namespace

template <class C>
void put_missing(typename C::Writer& w, const MissingRuns& missing) {
  MissingModels<C::template Model> m;
  C::put_unsigned_in(w, m.counts, 0, missing.runs.size());
  std::uint64_t end = 0;
  for (std::size_t j = 0; j < missing.runs.size(); ++j) {
    const MissingRuns::Run& run = missing.runs[j];
    // After run {2, 2}, end is 4, so a run at 5 codes 5 - 4 - 1 = 0.
    C::put_unsigned_in(w, m.counts, 1, run.first - end - (j == 0 ? 0 : 1));
    C::put_unsigned_in(w, m.counts, 2, run.count - 1);
    end = run.first + run.count;
  }
}

template <class C>
bool get_missing(typename C::Reader& r, std::size_t n, MissingRuns& missing) {
  const auto m = std::make_unique<MissingModels<C::template ReadModel>>();
  missing.runs.clear();
  missing.missing = 0;
  const std::uint64_t count = C::get_unsigned_in(r, m->counts, 0);
  // Each run takes a point and all but the first a present point before it.
  if (count > (n + 1) / 2) return false;
  // The check above keeps a damaged count from reserving more than about half the block's points.
  missing.runs.reserve(static_cast<std::size_t>(count));
  std::uint64_t end = 0;
  for (std::uint64_t j = 0; j < count; ++j) {
    const std::uint64_t gap = C::get_unsigned_in(r, m->counts, 1) + (j == 0 ? 0 : 1);
    // Here end is at most n, so the subtraction cannot wrap.
    if (gap > n - end) return false;
    const std::uint64_t first = end + gap;
    const std::uint64_t length = C::get_unsigned_in(r, m->counts, 2);
    // Testing first before subtracting keeps n - first positive, and no sum of first and length is
    // formed that could overflow.
    if (first >= n || length >= n - first) return false;
    missing.runs.push_back({static_cast<std::uint32_t>(first),
                            static_cast<std::uint32_t>(length + 1)});
    missing.missing += length + 1;
    end = first + length + 1;
  }
  return true;
}

// The template bodies are in this source file, so the coders other files link against are
// instantiated here.
template void put_missing<BinaryCoding>(RangeEncoder&, const MissingRuns&);
template void put_missing<TokenCoding>(TokenEncoder&, const MissingRuns&);
template bool get_missing<BinaryCoding>(RangeDecoder&, std::size_t, MissingRuns&);
template bool get_missing<TokenCoding>(TokenDecoder&, std::size_t, MissingRuns&);

}  // namespace quorvel::detail::f2
