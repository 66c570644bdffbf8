// exp(-i theta A) applied to vectors for a dense Hermitian matrix A, from its
// eigendecomposition: the path of a space too large for the scaling and
// squaring of dense_expm but small enough that one N^3 decomposition costs
// less than a long series. Its cost does not grow with theta: each
// application is O(N^2) once the decomposition is made.
#pragma once

#include <cstdint>
#include <vector>

#include "core/sink.hpp"
#include "evolve/dense_expm.hpp"

namespace spinflux {

// A = Q D Z Lambda Z^T D^* Q^*: Q the product of the Householder reflections
// that make A tridiagonal, D the diagonal of phases that makes that
// tridiagonal real, Z the product of the plane rotations of its QL iteration
// and Lambda its eigenvalues. Only the factors are kept, in double, not the
// eigenvector matrix: the reflections (N^2 / 2 values) and the rotations
// (about N^2 pairs). The eigenvalues are those of A to about u |A| whatever
// N: theta multiplies their error alone.
class HermitianEigen {
 public:
  // A: N x N, row-major, Hermitian, both triangles stored (conjugates of
  // each other). The reduction's passes over rows
  // run on team_size(num_threads) threads; each row is formed by one thread
  // in a fixed order, so the factors are the same bits for every thread
  // count. A matrix with a non-finite entry gives NaN eigenvalues. A stop
  // signal, if given, is asked after every column of the reduction; a true
  // answer throws Stopped (evolve/interrupt.hpp).
  HermitianEigen(DenseMatrix A, std::uint64_t N, std::int32_t num_threads,
                 StopSignal* stop = nullptr);

  std::uint64_t dimension() const { return N_; }
  // Lambda, in the order the QL iteration leaves them (not sorted).
  const std::vector<double>& eigenvalues() const { return lambda_; }

  // out = exp(-i theta A) in (N values each; they may be the same array).
  void apply_exp(double theta, const cplx* in, cplx* out) const;

 private:
  // x <- Q^* x and x <- Q x.
  void reflect_forward(std::vector<cplx>& x) const;
  void reflect_back(std::vector<cplx>& x) const;

  std::uint64_t N_;
  // Row k of reflections_, from element k + 1 on (N - 1 - k values), holds
  // the vector u_k of P_k = I - tau_k u_k u_k^* (tau_k = 0: no reflection).
  DenseMatrix reflections_;
  std::vector<double> tau_;
  std::vector<cplx> phase_;  // D
  std::vector<double> lambda_;
  // Rotation r acts on (index_[r], index_[r] + 1): Z = G_0 G_1 ... in this order.
  std::vector<std::uint64_t> index_;
  std::vector<double> cos_, sin_;
  // A power of two the matrix was scaled by before the reduction (exact),
  // undone on the eigenvalues.
  double scale_ = 1.0;
};

}  // namespace spinflux
