#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/hamiltonian.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/plan.hpp"
#include "evolve/selection.hpp"

using spinflux::select_krylov;
using spinflux::select_taylor;

namespace {

struct TaylorCase {
  double L, rtol;
  std::uint64_t m, s;
};

TEST(Selection, TaylorWorkedTable) {
  const std::vector<TaylorCase> cases = {
      {1, 1e-8, 11, 1},
      {20, 1e-6, 37, 2},
      // Rounding binds: degree 55 in 4 substeps (cost 220) sums terms up to
      // e^12.5 = 2.7e5 per substep, 4 u e^12.5 = 1.2e-10 over rtol / 2.
      {50, 1e-12, 36, 8},
      {100, 1e-6, 50, 7},
      // Degree 55 with 10 substeps also costs 550; the smaller degree wins.
      {171, 1e-4, 50, 11},
  };
  for (const auto& c : cases) {
    const auto plan = select_taylor(c.L, c.rtol);
    EXPECT_EQ(plan.degree, c.m) << c.L;
    EXPECT_EQ(plan.substeps, c.s) << c.L;
  }
}

TEST(Selection, TaylorBoundsHoldAndCountIsSmallest) {
  const double u = 1.1102230246251565e-16;
  for (double L : {1e-3, 0.7, 3.0, 42.0, 900.0, 1e4}) {
    for (double rtol : {1e-4, 1e-8, 1e-12, 1e-15}) {
      const auto p = select_taylor(L, rtol);
      const double m = static_cast<double>(p.degree);
      auto truncation_excess = [&](double s) {
        return (m + 1) * std::log(L) - std::lgamma(m + 2) - m * std::log(s) -
               std::log(std::log1p(rtol / 2));
      };
      const double budget = std::max(rtol / 2, 2 * std::exp(1.0) * u * std::max(L, 1.0));
      auto rounding_excess = [&](double s) { return s * u * std::exp(L / s) / budget - 1; };
      const double s = static_cast<double>(p.substeps);
      EXPECT_LE(truncation_excess(s), 1e-12) << L << " " << rtol;
      EXPECT_LE(rounding_excess(s), 1e-12) << L << " " << rtol;
      if (p.substeps > 1)
        EXPECT_TRUE(truncation_excess(s - 1) > -1e-9 || rounding_excess(s - 1) > -1e-9) << L;
      EXPECT_EQ(p.products, p.degree * p.substeps);
    }
  }
}

TEST(Selection, TaylorDegenerateInputs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN L, or rtol = inf: every count stays 1 and degree 1 wins.
  for (auto [L, rtol] : {std::pair{nan, 1e-8}, std::pair{5.0, inf}}) {
    const auto p = select_taylor(L, rtol);
    EXPECT_EQ(p.degree, 1u);
    EXPECT_EQ(p.substeps, 1u);
  }
  // Low degrees whose count would overflow are passed over, not fatal.
  const auto p = select_taylor(5e3, 1e-12);
  EXPECT_GT(p.degree, 1u);
  EXPECT_THROW(select_taylor(inf, 1e-8), std::invalid_argument);
  EXPECT_THROW(select_taylor(1e300, 1e-8), std::invalid_argument);
}

struct KrylovCase {
  std::uint64_t N;
  double L, rtol;
  std::uint64_t m, s;
};

TEST(Selection, KrylovWorkedTable) {
  const std::vector<KrylovCase> cases = {
      {2, 1e-3, 1e-8, 2, 1},    {2, 1e6, 1e-1, 2, 1}, {1024, 1, 1e-8, 12, 1},
      {1024, 100, 1e-8, 62, 6}, {1, 3.0, 1e-8, 1, 1},
  };
  for (const auto& c : cases) {
    const auto plan = select_krylov(c.N, c.L, c.rtol);
    EXPECT_EQ(plan.degree, c.m) << c.N << " " << c.L;
    EXPECT_EQ(plan.substeps, c.s) << c.N << " " << c.L;
  }
}

TEST(Selection, KrylovBoundHoldsAlsoForTheWholeSpace) {
  // Small spaces too: m = N gets the counted substeps, not the exact-arithmetic
  // single step, and the count is the smallest that meets the bound.
  for (std::uint64_t N : {4, 8, 64, 1 << 12}) {
    for (double L : {0.5, 2.0, 40.0, 400.0}) {
      for (double rtol : {1e-4, 1e-12}) {
        const auto p = select_krylov(N, L, rtol);
        ASSERT_LE(p.degree, std::min<std::uint64_t>(N, 64));
        const double m = static_cast<double>(p.degree);
        auto excess = [&](double s) {
          return m * std::log(L) + std::log(2.0) - std::lgamma(m + 1) - (m - 1) * std::log(s) -
                 std::log(rtol / 2);
        };
        EXPECT_LE(excess(static_cast<double>(p.substeps)), 1e-12) << N << " " << L;
        if (p.substeps > 1) EXPECT_GT(excess(static_cast<double>(p.substeps - 1)), -1e-9);
      }
    }
  }
}

TEST(Selection, KrylovDegenerateInputs) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto p = select_krylov(1 << 20, 7.0, inf);
  EXPECT_EQ(p.degree, 2u);
  EXPECT_EQ(p.substeps, 1u);
  // m = 2 would need about 2 L^2 / rtol substeps: more than 2^64.
  const auto big = select_krylov(1 << 20, 1e4, 1e-12);
  EXPECT_GT(big.degree, 2u);
  EXPECT_THROW(select_krylov(1 << 20, inf, 1e-8), std::invalid_argument);
  EXPECT_THROW(select_krylov(16, inf, 1e-8), std::invalid_argument);
}

TEST(Selection, RtolMustLieInTheUnitInterval) {
  for (double r : {0.0, -1e-8, -0.0, 1.0, 2.0, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()})
    EXPECT_THROW(spinflux::check_rtol(r), std::invalid_argument) << r;
  for (double r : {1e-300, 1e-8, 0.5}) EXPECT_NO_THROW(spinflux::check_rtol(r)) << r;
}

// -- the dense path above the small spaces ----------------------------------------

using spinflux::cplx;
using spinflux::Hamiltonian;
using spinflux::StepMethod;

// The transverse-field Ising ring, coupling j on each ZZ bond and field h.
Hamiltonian ising_ring(std::uint64_t n, cplx j = 1.0, double h = 1.0) {
  std::vector<spinflux::PauliWord> words;
  for (std::uint64_t k = 0; k < n; ++k) {
    std::string zz(n, 'I'), x(n, 'I');
    zz[k] = zz[(k + 1) % n] = 'Z';
    x[k] = 'X';
    words.emplace_back(-j, zz);
    words.emplace_back(-h, x);
  }
  return Hamiltonian(std::move(words));
}

// A Hamiltonian seen as one part of a state split over processes: the same
// answers, but the whole state is not here.
class PartOfAState final : public spinflux::Operator {
 public:
  explicit PartOfAState(const Hamiltonian& H) : H_(H) {}
  std::uint64_t dimension() const override { return H_.dimension(); }
  cplx identity_coeff() const override { return H_.identity_coeff(); }
  double residual_lcu_norm() const override { return H_.residual_lcu_norm(); }
  bool residual_is_hermitian() const override { return H_.residual_is_hermitian(); }
  spinflux::SpectralInterval residual_spectral_bounds(std::int32_t t) const override {
    return H_.residual_spectral_bounds(t);
  }
  std::string length_requirement() const override { return H_.length_requirement(); }
  std::uint64_t residual_terms() const override { return H_.residual_terms(); }
  bool holds_whole_state() const override { return false; }
  void residual_product(const cplx* in, cplx* out, std::int32_t t,
                        const spinflux::ProductOptions& o) const override {
    H_.residual_product(in, out, t, o);
  }

 private:
  const Hamiltonian& H_;
};

StepMethod chebyshev_method(const spinflux::Operator& H, double theta, double rtol) {
  return spinflux::chebyshev_step_plan(H, theta, rtol).method;
}

// A 256-state H at a long time costs some 10^7 products as a series, one
// 256^3 decomposition on the dense path: every propagator takes the latter.
// A short step keeps its series.
TEST(Selection, LongStepsOnAFewHundredStatesTakeTheDensePath) {
  struct Case {
    std::uint64_t n;
    double theta;
    StepMethod method;
  };
  for (const Case& c : {Case{8, 1e6, StepMethod::dense}, Case{8, -1e4, StepMethod::dense},
                        Case{8, 1.0, StepMethod::series}, Case{10, 1e6, StepMethod::dense},
                        Case{10, 3.0, StepMethod::series}, Case{11, 1e6, StepMethod::dense}}) {
    const Hamiltonian H = ising_ring(c.n);
    const double rtol = 1e-8;
    const auto taylor = spinflux::plan_taylor(H, c.theta, rtol);
    const auto krylov = spinflux::plan_krylov(H, c.theta, rtol);
    for (const StepMethod got : {taylor.method, krylov.method, chebyshev_method(H, c.theta, rtol)})
      EXPECT_EQ(got, c.method) << c.n << " qubits, theta " << c.theta;
    if (c.method == StepMethod::dense) {
      // The matrix: one product per column, whatever theta is.
      EXPECT_EQ(taylor.products, H.dimension());
      EXPECT_EQ(taylor.substeps, 1u);
      // At the rounding floor when that is above the rtol asked for.
      EXPECT_EQ(taylor.rtol,
                spinflux::planned_rtol(rtol, std::abs(c.theta) * H.residual_lcu_norm()));
    }
  }
}

// The cost model: N^3 for the decomposition against products x (N x terms +
// a product's fixed cost); the series stays below its break-even point.
TEST(Selection, DensePathWhereItsCubeCostsLessThanTheSeries) {
  const Hamiltonian H = ising_ring(8);  // N = 256, 16 terms
  EXPECT_FALSE(spinflux::eigen_is_cheaper(H, 1e3));
  EXPECT_TRUE(spinflux::eigen_is_cheaper(H, 1e5));
  // Monotone in the products, with one break-even point.
  bool seen = false;
  for (double products = 1.0; products < 1e9; products *= 1.1) {
    const bool cheaper = spinflux::eigen_is_cheaper(H, products);
    EXPECT_TRUE(cheaper || !seen) << products;
    seen = seen || cheaper;
  }
  // More terms make each product dearer: the break-even point comes sooner.
  std::vector<spinflux::PauliWord> words = H.terms();
  for (std::uint64_t k = 0; k < 8; ++k) {
    std::string xx(8, 'I');
    xx[k] = xx[(k + 1) % 8] = 'X';
    words.emplace_back(0.5, xx);
  }
  const Hamiltonian richer(std::move(words));
  EXPECT_FALSE(spinflux::eigen_is_cheaper(H, 14000.0));
  EXPECT_TRUE(spinflux::eigen_is_cheaper(richer, 14000.0));
}

// Only a whole Hermitian space between the small spaces and the largest
// dense dimension: a non-Hermitian R has no unitary eigendecomposition, a part
// of a split state no matrix here, and above 2048 states the matrix is too
// large.
TEST(Selection, DensePathOnlyForAWholeHermitianSpaceOfAtMost2048States) {
  const double many = 1e15;
  EXPECT_TRUE(spinflux::eigen_is_cheaper(ising_ring(11), many));   // N = 2048
  EXPECT_FALSE(spinflux::eigen_is_cheaper(ising_ring(12), many));  // N = 4096
  EXPECT_FALSE(spinflux::eigen_is_cheaper(ising_ring(6), many));   // the small-space path's own
  const Hamiltonian lossy = ising_ring(8, cplx(1.0, 0.1));
  ASSERT_FALSE(lossy.residual_is_hermitian());
  EXPECT_FALSE(spinflux::eigen_is_cheaper(lossy, many));
  EXPECT_EQ(spinflux::plan_taylor(lossy, 1e4, 1e-8).method, StepMethod::series);
  const Hamiltonian H = ising_ring(8);
  const PartOfAState part(H);
  EXPECT_FALSE(spinflux::eigen_is_cheaper(part, many));
  EXPECT_EQ(spinflux::plan_taylor(part, 1e4, 1e-8).method, StepMethod::series);
  EXPECT_EQ(spinflux::plan_taylor(H, 1e4, 1e-8).method, StepMethod::dense);
}

}  // namespace
