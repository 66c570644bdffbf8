// Small dense complex matrices: product and exponential (Krylov projection).
#pragma once

#include <cstdint>
#include <vector>

#include "core/pauli_word.hpp"

namespace spinflux {

// n x n, row-major: element (r, c) at r*n + c.
using DenseMatrix = std::vector<cplx>;

// P * Q, skipping exactly-zero entries of P (banded inputs).
DenseMatrix dense_matmul(const DenseMatrix& P, const DenseMatrix& Q, std::uint64_t n);

// Solves M X = Y for k x k matrices by Gauss-Jordan elimination with partial
// pivoting (ties keep the upper row); Y is overwritten with X, M destroyed.
// A singular M is not detected.
void gauss_jordan_solve(DenseMatrix& M, DenseMatrix& Y, std::uint64_t k);

// exp(A) for a k x k matrix, k >= 1: scaling and squaring with the [13/13]
// Pade approximant, scaled by the exact 1-norm. A non-finite 1-norm gives a
// matrix of NaN.
DenseMatrix dense_expm(DenseMatrix A, std::uint64_t k);

}  // namespace spinflux
