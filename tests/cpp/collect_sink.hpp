// A sink that keeps what a product hands over and checks that every element
// comes exactly once and from a thread of the team.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/product.hpp"

namespace spinflux_test {

class Collect final : public spinflux::TileSink {
 public:
  Collect(std::uint64_t N, int team)
      : values(N, spinflux::cplx(NAN, NAN)), seen(N, 0), team_(team) {}
  void take(int thread, std::uint64_t begin, std::uint64_t len, const double* re,
            const double* im) override {
    if (thread < 0 || thread >= team_) bad_thread = true;
    for (std::uint64_t k = 0; k < len; ++k) {
      values[begin + k] = spinflux::cplx(re[k], im[k]);
      ++seen[begin + k];
    }
  }
  bool each_once() const {
    return std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; });
  }
  std::vector<spinflux::cplx> values;
  std::vector<int> seen;
  bool bad_thread = false;

 private:
  int team_;
};

}  // namespace spinflux_test
