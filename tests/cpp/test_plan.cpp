#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "dense_reference.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/evolve.hpp"
#include "evolve/plan.hpp"
#include "evolve/selection.hpp"
#include "evolve/unit_scale.hpp"

using spinflux::cplx;
using spinflux::Hamiltonian;
using spinflux::PauliWord;
using spinflux::StepMethod;
using spinflux::StepPlan;
using namespace spinflux_test;

namespace {

Hamiltonian chain(std::uint64_t n) {
  std::vector<PauliWord> words;
  for (std::uint64_t k = 0; k < n; ++k) {
    std::string x(n, 'I'), zz(n, 'I');
    x[k] = 'X';
    zz[k] = 'Z';
    zz[(k + 1) % n] = 'Z';
    words.emplace_back(0.7, x);
    if (n > 1) words.emplace_back(-0.4, zz);
  }
  return Hamiltonian(std::move(words));
}

using Planner = StepPlan (*)(const spinflux::Operator&, double, double);
class BothPlans : public ::testing::TestWithParam<Planner> {};

TEST_P(BothPlans, SmallSpacesTakeTheDensePathWithoutSubsteps) {
  for (std::uint64_t n = 1; n <= 7; ++n) {
    const Hamiltonian H = chain(n);
    const std::uint64_t N = H.dimension();
    for (double theta : {-30.0, 1e3, 1e12}) {
      SCOPED_TRACE(std::to_string(n) + " qubits, theta " + std::to_string(theta));
      if (N > 64 && std::abs(theta) > 1e6) continue;  // the series refuses it
      const StepPlan p = GetParam()(H, theta, 1e-12);
      if (N <= spinflux::kDenseMaxDimension) {
        EXPECT_EQ(p.method, StepMethod::dense);
        EXPECT_EQ(p.substeps, 1u);
        EXPECT_EQ(p.degree, N);
        EXPECT_EQ(p.products, N);  // one per column of the matrix, whatever theta is
      } else {
        // Above the small spaces a long step takes the dense path where its N^3
        // costs less than the series (the cost model: test_selection.cpp).
        EXPECT_EQ(p.method, std::abs(theta) > 100.0 ? StepMethod::dense : p.method);
        EXPECT_GT(p.products, 0u);
      }
    }
  }
}

TEST(Plan, ShortTaylorStepsKeepTheSeriesOnSmallSpaces) {
  for (std::uint64_t n : {1, 3, 6}) {
    const Hamiltonian H = chain(n);
    EXPECT_EQ(spinflux::plan_taylor(H, 1e-3, 1e-8).method, StepMethod::series) << n;
    EXPECT_EQ(spinflux::plan_krylov(H, 1e-3, 1e-8).method, StepMethod::dense) << n;
  }
}

TEST_P(BothPlans, ZeroNormBoundIsTheIdentityPath) {
  const StepPlan p = GetParam()(chain(3), 0.0, 1e-8);
  EXPECT_EQ(p.method, StepMethod::identity);
  EXPECT_EQ(p.products, 0u);
}

TEST_P(BothPlans, RefusalsNameTheValue) {
  const Hamiltonian H = chain(3);
  auto message = [&](double theta, double rtol) {
    try {
      GetParam()(H, theta, rtol);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_NE(message(1.0, 0.0).find("rtol must be in (0, 1), got 0"), std::string::npos);
  EXPECT_NE(message(1.0, 1.5).find("got 1.5"), std::string::npos);
  // The limit on the norm bound does not depend on the dimension: the dense
  // path refuses what the series would.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_NE(message(inf, 1e-8).find("= inf"), std::string::npos);
  EXPECT_NE(message(1e300, 1e-8).find("too large"), std::string::npos);
  EXPECT_THROW(GetParam()(chain(12), 1e300, 1e-8), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Plans, BothPlans,
                         ::testing::Values(&spinflux::plan_taylor, &spinflux::plan_krylov),
                         [](const auto& info) { return info.index == 0 ? "Taylor" : "Krylov"; });

TEST(Plan, KrylovRefusesNonHermitianResidualOnEveryPath) {
  for (std::uint64_t n : {2, 7}) {
    std::vector<PauliWord> words{PauliWord(cplx(0.0, 1.0), "X" + std::string(n - 1, 'I'))};
    const Hamiltonian H(std::move(words));
    EXPECT_THROW(spinflux::plan_krylov(H, 1.0, 1e-8), std::invalid_argument) << n;
    EXPECT_NO_THROW(spinflux::plan_taylor(H, 1.0, 1e-8)) << n;
  }
  // A complex identity coefficient is a phase and a scale, handled exactly.
  const Hamiltonian H({PauliWord(1.0, "XZ"), PauliWord(cplx(0.0, 0.3), "II")});
  EXPECT_NO_THROW(spinflux::plan_krylov(H, 1.0, 1e-8));
}

TEST(Plan, CheckCallNamesTheLength) {
  const Hamiltonian H = chain(3);
  EXPECT_NO_THROW(spinflux::check_call(H, 8));
  try {
    spinflux::check_call(H, 7);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("psi has length 7"), std::string::npos);
  }
}

StepPlan chebyshev_plan(const spinflux::Operator& H, double theta, double rtol) {
  return spinflux::chebyshev_step_plan(H, theta, rtol);
}

class EveryPlan : public ::testing::TestWithParam<Planner> {};

// Below the rounding floor the plans target the floor, and say so; they
// refuse nothing for it, and no message blames the norm bound.
TEST_P(EveryPlan, TinyRtolIsPlannedAsTheFloor) {
  for (std::uint64_t n : {3, 7}) {
    const Hamiltonian H = chain(n);
    for (double theta : {1e-3, 1.0, 300.0}) {
      const double L = theta * H.residual_lcu_norm();
      const double floor = spinflux::rtol_floor(L);
      const StepPlan at_floor = GetParam()(H, theta, floor);
      EXPECT_EQ(at_floor.rtol, floor);
      for (double rtol : {floor / 2, 1e-17, 1e-30, 5e-324}) {
        SCOPED_TRACE(std::to_string(n) + " qubits, theta " + std::to_string(theta));
        StepPlan p;
        ASSERT_NO_THROW(p = GetParam()(H, theta, rtol)) << rtol;
        EXPECT_EQ(p.rtol, floor) << rtol;
        EXPECT_EQ(p.degree, at_floor.degree) << rtol;
        EXPECT_EQ(p.substeps, at_floor.substeps) << rtol;
        EXPECT_EQ(p.method, at_floor.method) << rtol;
      }
      EXPECT_EQ(GetParam()(H, theta, 1e-6).rtol, 1e-6);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, EveryPlan,
    ::testing::Values(&spinflux::plan_taylor, &spinflux::plan_krylov, &chebyshev_plan),
    [](const auto& info) {
      return std::string(info.index == 0 ? "Taylor" : info.index == 1 ? "Krylov" : "Chebyshev");
    });

TEST(Plan, RoundingFloorIsAboutUnitRoundoffTimesTheNormBound) {
  const double u = 1.1102230246251565e-16;
  for (double L : {0.0, 1e-9, 1.0}) EXPECT_NEAR(spinflux::rtol_floor(L) / u, 10.87, 0.01) << L;
  for (double L : {10.0, 1e6, 1e20}) EXPECT_NEAR(spinflux::rtol_floor(L) / (u * L), 10.87, 0.01);
  EXPECT_TRUE(std::isnan(spinflux::rtol_floor(std::numeric_limits<double>::quiet_NaN())));
}

// A long Chebyshev series on a small space gives way to the dense path, as
// the Taylor series does; a short one stays, and spaces above the dense
// path's largest keep the series.
TEST(Plan, ChebyshevTakesTheDensePathForLongStepsOnSmallSpaces) {
  struct Case {
    std::uint64_t n;
    double theta;
    StepMethod method;
  };
  for (const Case& c : {Case{1, 1e5, StepMethod::dense}, Case{4, 1e5, StepMethod::dense},
                        Case{6, 200.0, StepMethod::dense}, Case{4, 1e-3, StepMethod::series},
                        Case{6, 1.0, StepMethod::series}, Case{7, 1e5, StepMethod::dense},
                        Case{7, 1.0, StepMethod::series}, Case{12, 1e4, StepMethod::series},
                        Case{4, 0.0, StepMethod::identity}}) {
    const Hamiltonian H = chain(c.n);
    const StepPlan p = chebyshev_plan(H, c.theta, 1e-8);
    EXPECT_EQ(p.method, c.method) << c.n << " qubits, theta " << c.theta;
    if (c.method == StepMethod::dense) {
      EXPECT_EQ(p.products, H.dimension());
    } else if (c.method == StepMethod::series) {
      const auto series = spinflux::plan_chebyshev(H, c.theta, 1e-8);
      EXPECT_EQ(p.degree, series.terms);
      EXPECT_EQ(p.substeps, series.substeps);
    }
  }
}

// The series planned for a long step, summed at eigenvalues E of a diagonal H
// through T_k(cos phi) = cos(k phi), raised to the number of substeps and
// compared with exp(-i theta E): the truncation over all the substeps, at
// lengths whose recurrence would take minutes. H = 16 Z_0 + 8 Z_1 + 4 Z_2 +
// 2 Z_3 on 7 qubits, spectrum -30, -28, ..., 30.
TEST(Plan, ChebyshevSeriesOfManySubstepsMeetsRtolOnEachEigenvalue) {
  std::vector<PauliWord> words;
  const double weights[] = {16.0, 8.0, 4.0, 2.0};
  for (std::size_t q = 0; q < 4; ++q) {
    std::string z(7, 'I');
    z[q] = 'Z';
    words.emplace_back(weights[q], z);
  }
  const Hamiltonian H(std::move(words));
  const double u = 0x1p-53;
  for (double theta_a : {1e5, 1e6, 1e7, 1e8}) {
    for (double rtol : {1e-3, 1e-6, 1e-9}) {
      SCOPED_TRACE("theta a " + std::to_string(theta_a) + ", rtol " + std::to_string(rtol));
      const double theta = theta_a / 30.0;
      const auto plan = spinflux::plan_chebyshev(H, theta, rtol);
      ASSERT_GE(plan.substeps, 1u);
      EXPECT_EQ(plan.rtol, std::max(rtol, spinflux::rtol_floor(theta * H.residual_lcu_norm())));
      const auto coeff = spinflux::chebyshev_coefficients(plan, theta, H.identity_coeff());
      ASSERT_EQ(coeff.size(), plan.terms);
      double worst = 0.0;
      // Both ends of the spectrum and two inner eigenvalues (16 + 8 - 4 - 2, -16 + 8 + 4 + 2).
      for (double e : {30.0, 18.0, -2.0, -30.0}) {
        const double phi = std::acos((e - plan.center) / plan.half_width);
        cplx step = 0.0;
        for (std::size_t k = 0; k < coeff.size(); ++k)
          step += coeff[k] * std::cos(static_cast<double>(k) * phi);
        const cplx got = std::pow(step, static_cast<double>(plan.substeps));
        worst = std::max(worst, std::abs(got - std::exp(cplx(0.0, -theta * e))));
      }
      // The truncation has half of rtol; the rounding of cos(k phi) adds about u theta a.
      EXPECT_LE(worst, 0.5 * plan.rtol + 20 * u * theta_a);
    }
  }
}

// exp(-i theta X) |0> = (cos theta, -i sin theta): with no substeps the
// dense path stays at a rounding error of about u theta however large theta is
// (a substep loop would need about theta / 15 substeps).
TEST(SmallSpace, LargeThetaCostsNoSubsteps) {
  const Hamiltonian H({PauliWord(1.0, "X")});
  const std::vector<cplx> psi = {1.0, 0.0};
  for (auto propagate : {&spinflux::evolve_higham, &spinflux::evolve_krylov}) {
    for (double theta : {1e3, -3e5, 1e9}) {
      const auto out = propagate(H, psi.data(), theta, 1e-12, 1, nullptr);
      const std::vector<cplx> got(out.get(), out.get() + 2);
      const std::vector<cplx> want = {std::cos(theta), cplx(0.0, -std::sin(theta))};
      EXPECT_LT(max_diff(got, want), 1e-12 + 20 * 1.1e-16 * std::abs(theta)) << theta;
    }
  }
}

TEST(UnitScale, ExponentOnlyOutsideTheSafeRange) {
  const Hamiltonian one_qubit({PauliWord(1.0, "X")});
  auto exponent = [&](std::vector<cplx> v) {
    return spinflux::unit_scale_exponent(one_qubit, v.data(), 1);
  };
  EXPECT_EQ(exponent({1.0, cplx(0.0, -3.0)}), 0);
  EXPECT_EQ(exponent({0.0, 0.0}), 0);
  EXPECT_EQ(exponent({std::numeric_limits<double>::infinity(), 1e300}), 0);
  EXPECT_EQ(exponent({cplx(0.0, 0x1.8p300), 1.0}), 301);
  EXPECT_EQ(exponent({0x1p-1070, 0.0}), -1069);
  // NaN entries do not count.
  EXPECT_EQ(exponent({std::numeric_limits<double>::quiet_NaN(), 0x1p400}), 401);
}

// The scaling is an exact power of two: for amplitudes that are 2^k times a
// unit state, the answer is 2^k times the unit answer, bit for bit.
TEST(UnitScale, PowerOfTwoAmplitudesScaleExactly) {
  const Hamiltonian H = chain(7);
  const auto psi = random_state(H.dimension(), 5);
  for (auto propagate :
       {&spinflux::evolve_higham, &spinflux::evolve_krylov, &spinflux::evolve_chebyshev}) {
    const auto unit = propagate(H, psi.data(), 0.9, 1e-10, 1, nullptr);
    for (int k : {1000, 530, -530, -1000}) {
      std::vector<cplx> big(psi.size());
      for (std::size_t j = 0; j < psi.size(); ++j)
        big[j] = cplx(std::ldexp(psi[j].real(), k), std::ldexp(psi[j].imag(), k));
      const auto out = propagate(H, big.data(), 0.9, 1e-10, 1, nullptr);
      double worst = 0.0;
      for (std::size_t j = 0; j < psi.size(); ++j) {
        const cplx back(std::ldexp(out[j].real(), -k), std::ldexp(out[j].imag(), -k));
        worst = std::max(worst, std::abs(back - unit[j]));
      }
      // Subnormal results lose their low bits; everything else is exact.
      EXPECT_LT(worst, k > -1000 ? 1e-300 : 1e-12) << k;
    }
  }
}

}  // namespace
