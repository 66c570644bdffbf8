// exp(-i theta H) psi on a small space from the dense matrix of H.
#pragma once

#include <cstdint>

#include "core/operator.hpp"
#include "evolve/state_vector.hpp"

namespace spinflux {

// Builds the N x N matrix of R with one product per column (N <= 64), takes
// the dense exponential of -i theta R by scaling and squaring, applies it to
// psi and multiplies by exp(-i theta c_id). The cost grows with log |theta|
// only. psi holds H.dimension() values.
StateVector evolve_small_space(const Operator& H, const cplx* psi, double theta,
                               std::int32_t num_threads);

}  // namespace spinflux
