// The Gershgorin pass, written once for every basis: the full space, a
// conserved sector and one rank's rows of either. A basis supplies its rows
// and their values; the pass cuts them into chunks, takes the extremes,
// joins them over the parts of a split state and widens them by a bound of
// their rounding.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "core/parallel.hpp"
#include "core/roundoff.hpp"
#include "core/spectral_bounds.hpp"

namespace spinflux {

// What the pass asks of a basis's rows (D_j the real part of row j's
// diagonal element of R, r_j the summed moduli of its off-diagonal elements,
// each element formed as the basis's product forms it):
//   std::uint64_t count() const          the rows this part visits;
//   std::uint64_t block() const          rows per chunk a thread claims;
//   std::uint64_t parallel_from() const  fewest rows worth a thread team;
//   void extremes(std::uint64_t begin, std::uint64_t end, double& lo, double& hi) const
//       lo = min(lo, D_j - r_j), hi = max(hi, D_j + r_j) over rows [begin, end).
//
// The interval enclosing the real parts of R's eigenvalues for count words
// whose moduli sum to lcu: the Gershgorin interval of the rows, intersected
// with [-lcu, lcu], both widened by a bound of their rounding (plus
// extra_slack, what the basis's moduli may lose on top). join(lo, hi), when
// given, turns the extremes of this part's rows into those of all parts (min
// of lo, max of hi) before the widening. min and max are exact, so the
// interval does not depend on the chunks, the thread count or the split of
// the rows. [0, 0] for no words.
template <class Rows>
SpectralInterval gershgorin_interval(const Rows& rows, std::uint64_t count, double lcu,
                                     double extra_slack, std::int32_t num_threads,
                                     const std::function<void(double&, double&)>& join = {}) {
  if (count == 0) return {0.0, 0.0};
  // Every row sum is a sum of at most count terms of moduli summing to at
  // most lcu, and so is lcu itself: each is off by at most
  // gamma = (count + 2) u / (1 - (count + 2) u) times lcu (the +2 covers the
  // modulus). Twice that covers both.
  const double cu = static_cast<double>(count + 2) * kUnitRoundoff;
  const double slack = 2.0 * cu / (1.0 - cu) * lcu * (1.0 + 4.0 * kUnitRoundoff) + extra_slack;
  const double norm = lcu + slack;
  if (!std::isfinite(norm)) return {-norm, norm};

  const std::uint64_t n = rows.count(), block = rows.block();
  // One interval per chunk, combined in chunk order.
  std::vector<SpectralInterval> partial(chunk_count(n, block));
  const int team = n >= rows.parallel_from() ? team_size(num_threads) : 1;
  for_each_chunk(partial.size(), team, [&](std::uint64_t c) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    rows.extremes(c * block, std::min(n, (c + 1) * block), lo, hi);
    partial[c] = {lo, hi};
  });
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (const SpectralInterval& p : partial) {
    lo = std::min(lo, p.lo);
    hi = std::max(hi, p.hi);
  }
  if (join) join(lo, hi);
  return {std::max(-norm, lo - slack), std::min(norm, hi + slack)};
}

}  // namespace spinflux
