#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dense_reference.hpp"
#include "evolve/dense_expm.hpp"

using spinflux::cplx;
using spinflux::dense_expm;
using spinflux::dense_matmul;
using spinflux::DenseMatrix;

namespace {

constexpr double kTheta13 = 5.371920351148152;

double max_diff(const DenseMatrix& a, const DenseMatrix& b) {
  double m = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) m = std::max(m, std::abs(a[j] - b[j]));
  return m;
}

DenseMatrix identity(std::uint64_t k) {
  DenseMatrix I(k * k, 0.0);
  for (std::uint64_t i = 0; i < k; ++i) I[i * k + i] = 1.0;
  return I;
}

TEST(DenseExpm, OneByOneIsTheScalarExponential) {
  for (cplx a : {cplx(0.3, -2.0), cplx(-40.0, 7.0), cplx(0.0, 0.0)})
    EXPECT_EQ(dense_expm({a}, 1)[0], std::exp(spinflux_test::opaque(a)));
}

TEST(DenseExpm, ZeroGivesIdentityExactly) {
  for (std::uint64_t k : {2, 5, 64}) EXPECT_EQ(dense_expm(DenseMatrix(k * k, 0.0), k), identity(k));
}

TEST(DenseExpm, RotationGenerator) {
  // exp(t [[0, -1], [1, 0]]) = [[cos t, -sin t], [sin t, cos t]], for norms on
  // both sides of the scaling threshold.
  for (double t : {0.1, 1.0, kTheta13, 2 * kTheta13, 30.0, 200.0}) {
    const DenseMatrix E = dense_expm({0.0, -t, t, 0.0}, 2);
    const DenseMatrix R = {std::cos(t), -std::sin(t), std::sin(t), std::cos(t)};
    EXPECT_LT(max_diff(E, R), 1e-13 * std::max(1.0, t)) << t;
  }
  // Skew-Hermitian i*t*Z-type rotation through complex entries.
  const double t = 3.7;
  const DenseMatrix E = dense_expm({cplx(0, -t), 0.0, 0.0, cplx(0, t)}, 2);
  EXPECT_LT(max_diff(E, {std::exp(cplx(0, -t)), 0.0, 0.0, std::exp(cplx(0, t))}), 1e-14);
}

TEST(DenseExpm, NilpotentMatrix) {
  // N^3 = 0: exp(N) = I + N + N^2/2 exactly in exact arithmetic.
  const cplx a(1.5, -0.5), b(2.0, 1.0), c(-3.0, 0.25);
  const DenseMatrix N = {0.0, a, b, 0.0, 0.0, c, 0.0, 0.0, 0.0};
  const DenseMatrix ref = {1.0, a, b + a * c / 2.0, 0.0, 1.0, c, 0.0, 0.0, 1.0};
  EXPECT_LT(max_diff(dense_expm(N, 3), ref), 1e-14);
}

TEST(DenseExpm, ExpTimesExpOfNegativeIsIdentity) {
  // A random tridiagonal-like skew-Hermitian matrix, as the Krylov projection makes,
  // and a dense non-normal one.
  for (std::uint64_t k : {3, 10, 40}) {
    DenseMatrix A(k * k, 0.0), B(k * k, 0.0);
    for (std::uint64_t r = 0; r < k; ++r) {
      A[r * k + r] = cplx(0.0, std::sin(1.0 + r));
      if (r + 1 < k) A[r * k + r + 1] = A[(r + 1) * k + r] = cplx(0.0, 2.0 + std::cos(r));
      for (std::uint64_t c = 0; c < k; ++c) B[r * k + c] = cplx(std::sin(r * 3.0 + c), std::cos(r + 2.0 * c)) * 0.4;
    }
    for (const DenseMatrix& M : {A, B}) {
      DenseMatrix neg = M;
      for (cplx& v : neg) v = -v;
      const DenseMatrix P = dense_matmul(dense_expm(M, k), dense_expm(neg, k), k);
      EXPECT_LT(max_diff(P, identity(k)), 1e-11) << k;
    }
  }
}

TEST(DenseExpm, ScalingThresholdIsExact) {
  // A diagonal matrix with 1-norm exactly theta13 needs no squaring and
  // exactly 2*theta13 needs one; both match the scalar exponential.
  for (double norm : {kTheta13, 2 * kTheta13}) {
    const DenseMatrix E = dense_expm({cplx(-norm, 0.0), 0.0, 0.0, cplx(0.0, 1.0)}, 2);
    EXPECT_NEAR(std::abs(E[0] - std::exp(-norm)) / std::exp(-norm), 0.0, 1e-13) << norm;
    EXPECT_LT(std::abs(E[3] - std::exp(cplx(0.0, 1.0))), 1e-14);
  }
}

TEST(GaussJordan, PivotsPastAZeroDiagonal) {
  // M(0,0) = 0: without a row swap the first division is by zero.
  DenseMatrix M = {0.0, 2.0, cplx(0.0, 1.0), 0.0, 0.0, 1.0, 1.0, 0.0, 0.0};
  const DenseMatrix M0 = M;
  DenseMatrix X = identity(3);
  spinflux::gauss_jordan_solve(M, X, 3);
  EXPECT_LT(max_diff(dense_matmul(M0, X, 3), identity(3)), 1e-15);
  for (const cplx& v : X) EXPECT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag()));
}

TEST(GaussJordan, EqualModuliKeepTheUpperRow) {
  // |M(0,0)| = |M(1,0)|: keeping row 0 divides by 1 and leaves an exact
  // answer; both rows give the same solution in exact arithmetic.
  DenseMatrix M = {1.0, 1.0, -1.0, 1.0};
  DenseMatrix Y = {2.0, 0.0, 0.0, 2.0};
  spinflux::gauss_jordan_solve(M, Y, 2);
  EXPECT_EQ(Y, (DenseMatrix{1.0, -1.0, 1.0, 1.0}));
}

TEST(DenseMatmul, SkipsExactZerosOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Row 1 of P is zero at column 0, so Q's infinite row 0 does not reach row 1.
  const DenseMatrix P = {1.0, 2.0, 0.0, 3.0};
  const DenseMatrix Q = {inf, 1.0, 1.0, 1.0};
  const DenseMatrix C = dense_matmul(P, Q, 2);
  EXPECT_TRUE(std::isinf(C[0].real()));
  EXPECT_EQ(C[2], cplx(3.0, 0.0));
  EXPECT_EQ(C[3], cplx(3.0, 0.0));
  // A NaN entry is not skipped.
  const DenseMatrix Cn = dense_matmul({nan, 0.0, 0.0, 1.0}, identity(2), 2);
  EXPECT_TRUE(std::isnan(Cn[0].real()));
  EXPECT_EQ(Cn[3], cplx(1.0, 0.0));
}

}  // namespace
