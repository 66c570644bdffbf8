// exp(-i theta H) psi on a small space from the dense matrix of H.
#pragma once

#include <cstdint>

#include "core/operator.hpp"
#include "core/state_vector.hpp"
#include "evolve/dense_expm.hpp"
#include "evolve/hermitian_eigen.hpp"

namespace spinflux {

// Builds the N x N matrix of R with one product per column (N <= 64), takes
// the dense exponential of -i theta R by scaling and squaring, applies it to
// psi and multiplies by exp(-i theta c_id). The cost grows with log |theta|
// only. psi holds H.dimension() values.
StateVector evolve_small_space(const Operator& H, const cplx* psi, double theta,
                               std::int32_t num_threads);

// The N x N matrix of R, row-major, with one product per column.
DenseMatrix residual_matrix(const Operator& H, std::int32_t num_threads);

// The eigendecomposition of a Hermitian R, from its matrix with the upper
// triangle set to the conjugate of the lower one; stop as for HermitianEigen.
HermitianEigen residual_eigen(const Operator& H, std::int32_t num_threads,
                              StopSignal* stop = nullptr);

// out = exp(-i theta H) psi from R's eigendecomposition and the identity
// part's phase; psi and out hold H.dimension() values (they may be the same).
void evolve_by_eigen_into(const Operator& H, const HermitianEigen& eigen, const cplx* psi,
                          cplx* out, double theta);

}  // namespace spinflux
