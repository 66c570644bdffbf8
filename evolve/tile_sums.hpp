// Sums formed inside a product's tile sink, the same for every thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "core/product.hpp"

namespace spinflux {

// One slot per tile of the product: the product hands its sink whole tiles of
// kTile elements starting at multiples of kTile (the whole vector when it is
// shorter), so a sink that writes each tile's sum, formed in element order,
// into slot begin / kTile, and a total taken over the slots in order, give the
// same bits whichever thread took which tile.
class TileSums {
 public:
  explicit TileSums(std::uint64_t n) : slots_(n > kTile ? n / kTile : 1, 0.0) {}

  double& slot(std::uint64_t begin) { return slots_[begin / kTile]; }

  double total() const {
    double sum = 0.0;
    for (double s : slots_) sum += s;
    return sum;
  }

 private:
  std::vector<double> slots_;
};

}  // namespace spinflux
