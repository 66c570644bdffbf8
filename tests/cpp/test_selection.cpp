#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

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
      {1, 1e-8, 11, 1}, {20, 1e-6, 37, 2},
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
      {2, 1e-3, 1e-8, 2, 1},   {2, 1e6, 1e-1, 2, 1}, {1024, 1, 1e-8, 12, 1},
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

}  // namespace
