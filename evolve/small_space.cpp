/*
 * Evolves a state through the explicit matrix of R, built by applying the operator to one basis
 * vector after another. That matrix feeds either a dense exponential used once or an
 * eigendecomposition that can be reused for further angles. Both routes leave the identity part
 * out of the matrix and multiply its phase in at the end, which is exact because the identity
 * commutes with R.
 */
#include "evolve/small_space.hpp"

#include <utility>
#include <vector>

#include "evolve/dense_expm.hpp"

namespace spinflux {

DenseMatrix residual_matrix(const Operator& H, std::int32_t num_threads) {
  const std::uint64_t N = H.dimension();
  DenseMatrix R(N * N);
  std::vector<cplx> unit(N, cplx(0.0, 0.0)), column(N);
  for (std::uint64_t c = 0; c < N; ++c) {
    unit[c] = 1.0;
    H.residual_matvec_into(unit.data(), column.data(), num_threads);
    // Clearing the entry keeps unit a single basis vector; otherwise the next column would hold a
    // sum of columns.
    unit[c] = 0.0;
    for (std::uint64_t r = 0; r < N; ++r) R[r * N + c] = column[r];
  }
  return R;
}

HermitianEigen residual_eigen(const Operator& H, std::int32_t num_threads, StopSignal* stop) {
  const std::uint64_t N = H.dimension();
  DenseMatrix R = residual_matrix(H, num_threads);
  // Mirrored entries come from different products and may differ in rounding; copying one triangle
  // makes them exact conjugates. The diagonal stays as formed.
  for (std::uint64_t r = 0; r < N; ++r)
    for (std::uint64_t c = r + 1; c < N; ++c) R[r * N + c] = std::conj(R[c * N + r]);
  return HermitianEigen(std::move(R), N, num_threads, stop);
}

void evolve_by_eigen_into(const Operator& H, const HermitianEigen& eigen, const cplx* psi,
                          cplx* out, double theta) {
  eigen.apply_exp(theta, psi, out);
  const cplx phase = std::exp(H.identity_coeff() * cplx(0.0, -theta));
  // The phase goes onto out, never psi, since the two may be the same array.
  for (std::uint64_t j = 0; j < H.dimension(); ++j) out[j] *= phase;
}

StateVector evolve_small_space(const Operator& H, const cplx* psi, double theta,
                               std::int32_t num_threads) {
  const std::uint64_t N = H.dimension();
  const cplx minus_i_theta(0.0, -theta);
  // A = -i theta R.
  DenseMatrix A = residual_matrix(H, num_threads);
  for (cplx& a : A) a = minus_i_theta * a;
  const DenseMatrix E = dense_expm(std::move(A), N);
  const cplx phase = std::exp(H.identity_coeff() * minus_i_theta);
  StateVector result = new_vector(N);
  for (std::uint64_t r = 0; r < N; ++r) {
    cplx sum(0.0, 0.0);
    for (std::uint64_t c = 0; c < N; ++c) sum += E[r * N + c] * psi[c];
    result[r] = phase * sum;
  }
  return result;
}

}  // namespace spinflux
