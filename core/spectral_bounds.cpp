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
#include "core/gershgorin.hpp"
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

SpectralInterval residual_spectral_bounds(const std::vector<PauliWord>& words,
                                          std::int32_t num_threads) {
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

namespace {

// The full space's rows, or one part's [first_row, first_row + N): the
// product's bounds kernel over tiles of len rows, a whole number of tiles
// per chunk.
struct FullSpaceRows {
  const ProductPlan& plan;
  std::uint64_t first_row, len, tiles;
  detail::BoundsFn bounds;

  std::uint64_t count() const { return tiles * len; }
  std::uint64_t block() const { return std::max<std::uint64_t>(1, kChunkRows / len) * len; }
  std::uint64_t parallel_from() const { return kParallelMinRows; }
  void extremes(std::uint64_t begin, std::uint64_t end, double& lo, double& hi) const {
    detail::BoundsArgs args{plan.groups().data(),
                            static_cast<std::uint32_t>(plan.groups().size()),
                            plan.class_z().data(),
                            plan.table_index().data(),
                            plan.tables().data(),
                            0,
                            len,
                            lo,
                            hi};
    for (std::uint64_t b = begin; b < end; b += len) {
      args.b = first_row + b;
      bounds(args);
    }
    lo = args.lo;
    hi = args.hi;
  }
};

}  // namespace

SpectralInterval residual_spectral_bounds(const ProductPlan& plan, std::uint64_t count, double lcu,
                                          std::uint64_t N, std::int32_t num_threads,
                                          std::uint64_t first_row,
                                          const std::function<void(double&, double&)>& join) {
  // Fewer rows than a step: the step's rows j >= N repeat rows j mod N (every
  // mask lies below N), so a step over [0, kLanes) has the same extremes.
  const std::uint64_t len = std::min(std::max(N, kLanes), kTile);
  const std::uint64_t tiles = std::max(N / len, std::uint64_t{1});
  const FullSpaceRows rows{plan, first_row, len, tiles, detail::bounds_for(best_isa())};
  // Squares that underflow lose at most kUnderflowLoss per group.
  const double underflow = static_cast<double>(plan.groups().size()) * kUnderflowLoss;
  return gershgorin_interval(rows, count, lcu, underflow, num_threads, join);
}

}  // namespace spinflux
