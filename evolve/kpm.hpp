// Chebyshev moments of a Hermitian H for the kernel polynomial method.
#pragma once

#include <cstdint>
#include <vector>

// Written against Operator; the full-space Hamiltonian comes with the declarations.
#include "core/hamiltonian.hpp"
#include "core/operator.hpp"
#include "evolve/interrupt.hpp"

namespace spinflux {

// The interval's half-width is the Chebyshev interval's (chebyshev_interval)
// divided by 1 - kKpmMargin / 2: the spectrum then keeps clear of x = +-1,
// where the damped series converges slowest.
inline constexpr double kKpmMargin = 0.01;

struct KpmMoments {
  // mu_k = <v0| T_k(X) |v0>, X = (R - center) / half_width, k < count.
  std::vector<double> moments;
  double center;
  double half_width;
};

// Residual products for count moments: v_{k+1} = T_{k+1}(X) v0 gives two,
// mu_{2k+1} = 2 <v_{k+1}|v_k> - mu_1 and mu_{2k+2} = 2 <v_{k+1}|v_{k+1}> - mu_0.
std::uint64_t kpm_products(std::uint64_t count);

// Throws std::invalid_argument for count 0 and when R is not Hermitian;
// std::bad_array_new_length for a dimension too large. Reads H.dimension()
// values from v0 (any norm; amplitudes far from 1 are scaled by a power of
// two and the moments scaled back). An R without words has X = R - 0 = 0 on
// the unit half-width. The moments are the same bits for every thread count.
// An observer hears the planned and the finished products. With bounds, the
// interval is made from them instead of R's own bounds, which they must enclose
// (else std::invalid_argument, naming both): the moments of several operators,
// such as the blocks of one H, then belong to one X and add up.
KpmMoments kpm_moments(const Operator& H, const cplx* v0, std::uint64_t count,
                       std::int32_t num_threads, Observer* observer = nullptr,
                       const SpectralInterval* bounds = nullptr);

}  // namespace spinflux
