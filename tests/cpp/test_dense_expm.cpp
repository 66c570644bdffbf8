#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "dense_reference.hpp"
#include "evolve/dense_expm.hpp"
#include "evolve/hermitian_eigen.hpp"
#include "evolve/interrupt.hpp"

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
      for (std::uint64_t c = 0; c < k; ++c)
        B[r * k + c] = cplx(std::sin(r * 3.0 + c), std::cos(r + 2.0 * c)) * 0.4;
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

// -- exp(-i theta A) from the eigendecomposition of a Hermitian A ------------------------

using spinflux::HermitianEigen;

// A random Hermitian k x k matrix, entries of modulus up to about 1.
DenseMatrix random_hermitian(std::uint64_t k, unsigned seed) {
  const std::vector<cplx> v = spinflux_test::random_state(k * k, seed);
  DenseMatrix A(k * k);
  for (std::uint64_t r = 0; r < k; ++r)
    for (std::uint64_t c = 0; c <= r; ++c) {
      A[r * k + c] = r == c ? cplx(v[r * k + c].real(), 0.0) : v[r * k + c];
      A[c * k + r] = std::conj(A[r * k + c]);
    }
  return A;
}

// exp(-i theta A) v by the scaling and squaring of dense_expm: the oracle.
std::vector<cplx> expm_times(const DenseMatrix& A, std::uint64_t k, double theta,
                             const std::vector<cplx>& v) {
  DenseMatrix M(A.size());
  for (std::size_t j = 0; j < A.size(); ++j) M[j] = cplx(0.0, -theta) * A[j];
  return spinflux_test::dense_apply(dense_expm(std::move(M), k), v);
}

std::vector<cplx> eigen_times(const DenseMatrix& A, std::uint64_t k, double theta,
                              const std::vector<cplx>& v, std::int32_t threads = 1) {
  std::vector<cplx> out(k);
  HermitianEigen(A, k, threads).apply_exp(theta, v.data(), out.data());
  return out;
}

struct EigenCase {
  const char* name;
  DenseMatrix A;
  std::uint64_t k;
};

std::vector<EigenCase> eigen_cases() {
  std::vector<EigenCase> cases;
  for (std::uint64_t k : {1, 2, 3, 17, 100})
    cases.push_back({"random", random_hermitian(k, 7 + k), k});
  // Degenerate: the 7-qubit Ising ring (levels of many-fold degeneracy).
  spinflux_test::Dense ising(128 * 128, 0.0);
  for (std::size_t q = 0; q < 7; ++q) {
    using spinflux_test::dense_word, spinflux_test::letters_at;
    const auto zz = dense_word(-1.0, letters_at(7, {{q, 'Z'}, {(q + 1) % 7, 'Z'}}));
    const auto x = dense_word(-0.5, letters_at(7, {{q, 'X'}}));
    for (std::size_t j = 0; j < ising.size(); ++j) ising[j] += zz[j] + x[j];
  }
  cases.push_back({"ising ring", ising, 128});
  // Diagonal (no reflection needed) and block diagonal (the QL iteration
  // deflates at a zero coupling).
  DenseMatrix diag(9 * 9, 0.0), blocks = random_hermitian(12, 3);
  for (std::uint64_t i = 0; i < 9; ++i) diag[i * 9 + i] = std::pow(-1.7, static_cast<double>(i));
  cases.push_back({"diagonal", diag, 9});
  for (std::uint64_t r = 0; r < 12; ++r)
    for (std::uint64_t c = 0; c < 12; ++c)
      if ((r < 5) != (c < 5)) blocks[r * 12 + c] = 0.0;
  cases.push_back({"two blocks", blocks, 12});
  // Tridiagonal with complex couplings: the phases carry them.
  DenseMatrix tri(20 * 20, 0.0);
  for (std::uint64_t i = 0; i < 20; ++i) {
    tri[i * 20 + i] = 0.1 * static_cast<double>(i);
    if (i + 1 < 20) {
      tri[(i + 1) * 20 + i] = std::polar(1.0, 0.3 * static_cast<double>(i));
      tri[i * 20 + i + 1] = std::conj(tri[(i + 1) * 20 + i]);
    }
  }
  cases.push_back({"complex tridiagonal", tri, 20});
  return cases;
}

TEST(HermitianEigen, AgreesWithScalingAndSquaring) {
  for (const auto& c : eigen_cases()) {
    double norm = 0.0;  // max row sum: bounds the 2-norm
    for (std::uint64_t r = 0; r < c.k; ++r) {
      double sum = 0.0;
      for (std::uint64_t j = 0; j < c.k; ++j) sum += std::abs(c.A[r * c.k + j]);
      norm = std::max(norm, sum);
    }
    const std::vector<cplx> v = spinflux_test::random_state(c.k, 11);
    for (double theta : {0.7, -30.0}) {
      const double err =
          spinflux_test::max_diff(eigen_times(c.A, c.k, theta, v), expm_times(c.A, c.k, theta, v));
      // Both are accurate to some units of u (|theta| |A| + k).
      EXPECT_LT(err, 2e-14 * (std::abs(theta) * norm + static_cast<double>(c.k)))
          << c.name << " " << c.k << " theta " << theta;
    }
  }
}

TEST(HermitianEigen, EigenvaluesOfKnownSpectra) {
  // The diagonal: its entries. The scaled ones: the same, scaled exactly.
  for (double scale : {1.0, 0x1p-700, 0x1p+700}) {
    DenseMatrix D(5 * 5, 0.0);
    for (std::uint64_t i = 0; i < 5; ++i) D[i * 5 + i] = scale * (static_cast<double>(i) - 1.5);
    std::vector<double> got = HermitianEigen(D, 5, 1).eigenvalues();
    std::sort(got.begin(), got.end());
    for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(got[i], scale * (static_cast<double>(i) - 1.5));
  }
  // [[0, b], [conj b, 0]]: +-|b|.
  const cplx b(3.0, -4.0);
  std::vector<double> pm = HermitianEigen({0.0, b, std::conj(b), 0.0}, 2, 1).eigenvalues();
  std::sort(pm.begin(), pm.end());
  EXPECT_NEAR(pm[0], -5.0, 1e-14);
  EXPECT_NEAR(pm[1], 5.0, 1e-14);
  // Zero: exp(-i theta 0) v = v exactly.
  const std::vector<cplx> v = spinflux_test::random_state(6, 2);
  EXPECT_EQ(eigen_times(DenseMatrix(36, 0.0), 6, 1e9, v), v);
}

TEST(HermitianEigen, TheSameBitsForEveryThreadCount) {
  // Large enough for the reduction's passes to run on a team.
  const std::uint64_t k = 300;
  const DenseMatrix A = random_hermitian(k, 5);
  const std::vector<cplx> v = spinflux_test::random_state(k, 9);
  const std::vector<cplx> one = eigen_times(A, k, 123.4, v, 1);
  for (std::int32_t threads : {2, 3, 8}) {
    const std::vector<cplx> again = eigen_times(A, k, 123.4, v, threads);
    EXPECT_TRUE(spinflux_test::same_bits(again.data(), one.data(), k)) << threads;
  }
}

TEST(HermitianEigen, NonFiniteEntriesGiveNaN) {
  DenseMatrix A = random_hermitian(4, 1);
  A[1 * 4 + 2] = A[2 * 4 + 1] = std::numeric_limits<double>::infinity();
  for (const cplx& x : eigen_times(A, 4, 1.0, spinflux_test::random_state(4, 3)))
    EXPECT_TRUE(std::isnan(x.real())) << x;
}

}  // namespace

namespace {

// Asks for a stop from its `after`-th question on.
class StopAfter final : public spinflux::StopSignal {
 public:
  explicit StopAfter(int after) : left_(after) {}
  bool stop_requested() override { return --left_ < 0; }

 private:
  int left_;
};

TEST(HermitianEigen, AStopDuringTheReductionThrowsStopped) {
  const DenseMatrix A = random_hermitian(40, 4);
  StopAfter now(0), later(20);
  EXPECT_THROW(HermitianEigen(A, 40, 1, &now), spinflux::Stopped);
  EXPECT_THROW(HermitianEigen(A, 40, 1, &later), spinflux::Stopped);
  StopAfter never(1000);
  const std::vector<cplx> v = spinflux_test::random_state(40, 1);
  std::vector<cplx> a(40), b(40);
  HermitianEigen(A, 40, 1, &never).apply_exp(2.0, v.data(), a.data());
  HermitianEigen(A, 40, 1).apply_exp(2.0, v.data(), b.data());
  EXPECT_TRUE(spinflux_test::same_bits(a.data(), b.data(), 40));
}

}  // namespace
