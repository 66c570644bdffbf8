// Gershgorin bounds from the product's plan: the words grouped by x mask
// (one hash look-up per word) and their signs tabulated per class, so a row's
// elements cost what the product pays for them, one pass over the rows.
//
// Per tile of rows, a group whose classes all have their sign constant over
// the tile (no z bits between the lanes and the tile bits) has the same
// coefficient in every step: its modulus is taken once per tile and lane.
// The others form their coefficient per step and take its modulus per row,
// with a square root only for groups that mix real and imaginary parts.
#include "core/spectral_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/bits.hpp"
#include "core/parallel.hpp"
#include "core/product.hpp"
#include "core/roundoff.hpp"

namespace spinflux {

namespace {

// A square root of a sum of squares that underflow loses at most this much
// per element (the square root of the squares' absolute error, 2^-1073).
constexpr double kUnderflowLoss = 0x1p-536;
// Below this many rows one thread is faster than a team.
constexpr std::uint64_t kParallelMinRows = std::uint64_t{1} << 14;
// Rows per chunk that a thread claims (whole tiles).
constexpr std::uint64_t kChunkRows = 4096;

}  // namespace

SpectralInterval residual_spectral_bounds(const std::vector<PauliWord>& words, std::int32_t num_threads) {
  std::vector<std::uint64_t> residual;
  double lcu = 0.0;
  for (std::uint64_t p = 0; p < words.size(); ++p) {
    const PauliWord& w = words[p];
    if (w.x_mask() == 0 && w.z_mask() == 0) continue;
    residual.push_back(p);
    lcu += std::abs(w.coeff());
  }
  if (residual.empty()) return {0.0, 0.0};
  return residual_spectral_bounds(ProductPlan(words, residual), residual.size(), lcu,
                                  words.front().dimension(), num_threads);
}

SpectralInterval residual_spectral_bounds(const ProductPlan& plan, std::uint64_t count, double lcu,
                                          std::uint64_t N, std::int32_t num_threads,
                                          std::uint64_t first_row,
                                          const std::function<void(double&, double&)>& join) {
  if (count == 0) return {0.0, 0.0};
  // Every row sum is a sum of at most count terms of moduli summing to at
  // most lcu, and so is lcu itself: each is off by at most
  // gamma = (count + 2) u / (1 - (count + 2) u) times lcu (the +2 covers the
  // modulus). Twice that covers both; squares that underflow lose at most
  // kUnderflowLoss per group.
  const double cu = static_cast<double>(count + 2) * kUnitRoundoff;
  const double slack = 2.0 * cu / (1.0 - cu) * lcu * (1.0 + 4.0 * kUnitRoundoff) +
                       static_cast<double>(plan.groups().size()) * kUnderflowLoss;
  const double norm = lcu + slack;
  if (!std::isfinite(norm)) return {-norm, norm};

  // Fewer rows than a step: the step's rows j >= N repeat rows j mod N (every
  // mask lies below N), so a step over [0, kLanes) has the same extremes.
  const std::uint64_t len = std::min(std::max(N, kLanes), kTile);
  const std::uint64_t tiles = std::max(N / len, std::uint64_t{1});
  const detail::BoundsFn bounds = detail::bounds_for(best_isa());
  const std::uint64_t per_chunk = std::max<std::uint64_t>(1, kChunkRows / len);
  const std::uint64_t chunks = chunk_count(tiles, per_chunk);
  // One interval per chunk; min and max give the same values for any split
  // of the rows.
  std::vector<SpectralInterval> partial(chunks);
  const int team = N >= kParallelMinRows ? team_size(num_threads) : 1;
  for_each_chunk(chunks, team, [&](std::uint64_t chunk) {
    detail::BoundsArgs args{plan.groups().data(), static_cast<std::uint32_t>(plan.groups().size()),
                            plan.class_z().data(), plan.table_index().data(), plan.tables().data(),
                            0, len, std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
    const std::uint64_t last = std::min(tiles, (chunk + 1) * per_chunk);
    for (std::uint64_t t = chunk * per_chunk; t < last; ++t) {
      args.b = first_row + t * len;
      bounds(args);
    }
    partial[chunk] = {args.lo, args.hi};
  });
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (const SpectralInterval& p : partial) {
    lo = std::min(lo, p.lo);
    hi = std::max(hi, p.hi);
  }
  if (join) join(lo, hi);
  // min and max of exactly the same row values for every split of the rows.
  return {std::max(-norm, lo - slack), std::min(norm, hi + slack)};
}

}  // namespace spinflux
