// The core's exact arithmetic, where callers outside it need it.
#include "series/exact.hpp"

#include "quorvel/quorvel.hpp"

namespace quorvel {

double relative_bound(double share, double lowest, double highest) {
  return detail::bound_from_share(share, lowest, highest);
}

}  // namespace quorvel
