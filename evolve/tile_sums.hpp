// Sums formed inside a product's tile sink, the same for every thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "core/operator.hpp"

namespace spinflux {

// One slot per tile that H's product hands its sink (see Operator::sink_tile),
// so a sink that writes each tile's sum, formed in element order, into the
// slot of the tile's first element, and a total taken over the slots in
// order, give the same bits whichever thread took which tile.
class TileSums {
 public:
  explicit TileSums(const Operator& H) : H_(H), slots_(H.sink_tiles(), 0.0) {}

  double& slot(std::uint64_t begin) { return slots_[H_.sink_tile(begin)]; }

  double total() const {
    double sum = 0.0;
    for (double s : slots_) sum += s;
    return sum;
  }

 private:
  const Operator& H_;
  std::vector<double> slots_;
};

}  // namespace spinflux
