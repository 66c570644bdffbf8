// Every propagator on an operator that holds only a part of the state (two
// parts on two threads, see two_part_operator.hpp) against the same call on
// the whole operator.
//
// Taylor and Chebyshev branch only on maxima, which do not depend on how the
// elements are grouped: their states are the whole's, bit for bit. Krylov,
// imaginary time and KPM branch and scale on sums; each part adds its own
// tiles and chunks before the parts are joined, so the whole's sum in
// element order, ((t0 + t1) + t2) + t3, becomes (t0 + t1) + (t2 + t3) over
// two parts: the same value up to rounding, not the same bits. Those are
// checked within rounding against the whole, and bit for bit between the two
// parts, which must take the same path.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "core/gershgorin.hpp"
#include "core/spectral_bounds.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/evolve.hpp"
#include "evolve/imaginary.hpp"
#include "evolve/kpm.hpp"
#include "helpers.hpp"
#include "sector/sector_operator.hpp"
#include "sector/u1_basis.hpp"
#include "two_part_operator.hpp"

using spinflux::cplx;
using spinflux::Hamiltonian;
using spinflux::Operator;
using spinflux::PauliWord;
using spinflux::StateVector;
using namespace spinflux_test;

namespace {

// An XXZ chain in a field along x and z with uneven couplings and an
// identity part, so that the product mixes the two halves of the state and
// the identity's phase and decay enter.
Hamiltonian xxz_chain(std::size_t n) {
  std::vector<PauliWord> w;
  w.emplace_back(cplx(0.3, 0.0), std::string(n, 'I'));
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t l = (k + 1) % n;
    const double j = 1.0 + 0.05 * static_cast<double>(k);
    w.emplace_back(cplx(j, 0.0), letters_at(n, {{k, 'X'}, {l, 'X'}}));
    w.emplace_back(cplx(j, 0.0), letters_at(n, {{k, 'Y'}, {l, 'Y'}}));
    w.emplace_back(cplx(0.6, 0.0), letters_at(n, {{k, 'Z'}, {l, 'Z'}}));
    w.emplace_back(cplx(0.4 - 0.02 * static_cast<double>(k), 0.0), letters_at(n, {{k, 'X'}}));
    w.emplace_back(cplx(0.25, 0.0), letters_at(n, {{k, 'Z'}}));
  }
  return Hamiltonian(std::move(w));
}

std::vector<cplx> unit_state(std::uint64_t N, unsigned seed) {
  std::vector<cplx> v = random_state(N, seed);
  double s = 0.0;
  for (const cplx& x : v) s += std::norm(x);
  for (cplx& x : v) x /= std::sqrt(s);
  return v;
}

// The two parts' states laid end to end.
std::vector<cplx> joined(const std::array<StateVector, 2>& parts, std::uint64_t split,
                         std::uint64_t N) {
  std::vector<cplx> v(parts[0].get(), parts[0].get() + split);
  v.insert(v.end(), parts[1].get(), parts[1].get() + (N - split));
  return v;
}

// The qubit count (the halves then hold one sum chunk, or several, and
// several product tiles) and the thread count of each part's product.
class TwoParts : public ::testing::TestWithParam<std::tuple<std::size_t, std::int32_t>> {
 protected:
  TwoParts()
      : H(xxz_chain(std::get<0>(GetParam()))),
        N(H.dimension()),
        split(N / 2),
        threads(std::get<1>(GetParam())),
        psi(unit_state(N, 7)) {}

  // psi's elements for part p.
  const cplx* part_psi(int p) const { return psi.data() + (p == 0 ? 0 : split); }

  Hamiltonian H;
  std::uint64_t N, split;
  std::int32_t threads;
  std::vector<cplx> psi;
};

TEST_P(TwoParts, TaylorAndChebyshevGiveTheWholeStateBitForBit) {
  using Evolve = StateVector (*)(const Operator&, const cplx*, double, double, std::int32_t,
                                 spinflux::Observer*);
  const std::pair<const char*, Evolve> methods[] = {{"higham", spinflux::evolve_higham},
                                                    {"chebyshev", spinflux::evolve_chebyshev}};
  for (const auto& [name, evolve] : methods) {
    SCOPED_TRACE(name);
    for (const double theta : {0.05, 1.3}) {
      SCOPED_TRACE(theta);
      const StateVector whole = evolve(H, psi.data(), theta, 1e-10, threads, nullptr);
      const auto parts = run_two_parts(H, split, [&](const Operator& op, int p) {
        return evolve(op, part_psi(p), theta, 1e-10, threads, nullptr);
      });
      EXPECT_TRUE(same_bits(joined(parts, split, N).data(), whole.get(), N));
    }
  }
}

TEST_P(TwoParts, KrylovGivesTheWholeStateWithinRounding) {
  for (const double theta : {0.05, 1.3}) {
    SCOPED_TRACE(theta);
    const StateVector whole = spinflux::evolve_krylov(H, psi.data(), theta, 1e-10, threads);
    const auto parts = run_two_parts(H, split, [&](const Operator& op, int p) {
      return spinflux::evolve_krylov(op, part_psi(p), theta, 1e-10, threads);
    });
    const std::vector<cplx> expected(whole.get(), whole.get() + N);
    EXPECT_LT(max_diff(joined(parts, split, N), expected), 1e-13);
  }
}

TEST_P(TwoParts, ImaginaryTimeGivesTheWholeStateAndNormWithinRounding) {
  // A short tau (one substep) and a long one, whose substeps follow the
  // measured decay.
  for (const double tau : {0.02, 3.0}) {
    SCOPED_TRACE(tau);
    const double inf = std::numeric_limits<double>::infinity();
    const spinflux::ImaginaryResult whole =
        spinflux::evolve_imaginary(H, psi.data(), tau, 1e-10, inf, threads);
    const auto parts = run_two_parts(H, split, [&](const Operator& op, int p) {
      return spinflux::evolve_imaginary(op, part_psi(p), tau, 1e-10, inf, threads);
    });
    // Both parts took the same path, with the same sums.
    EXPECT_EQ(parts[0].products, parts[1].products);
    EXPECT_EQ(parts[0].products, whole.products);
    EXPECT_EQ(parts[0].log_norm, parts[1].log_norm);
    EXPECT_EQ(parts[0].rate, parts[1].rate);
    EXPECT_NEAR(parts[0].log_norm, whole.log_norm, 1e-12 * std::max(1.0, std::abs(whole.log_norm)));
    EXPECT_NEAR(parts[0].rate, whole.rate, 1e-12 * std::max(1.0, whole.rate));
    std::vector<cplx> state(parts[0].state.get(), parts[0].state.get() + split);
    state.insert(state.end(), parts[1].state.get(), parts[1].state.get() + (N - split));
    const std::vector<cplx> expected(whole.state.get(), whole.state.get() + N);
    EXPECT_LT(max_diff(state, expected), 1e-12);
  }
}

TEST_P(TwoParts, KpmMomentsAreTheWholeStatesWithinRounding) {
  // An odd count: the last product gives one moment.
  const std::uint64_t count = 61;
  const spinflux::KpmMoments whole = spinflux::kpm_moments(H, psi.data(), count, threads);
  const auto parts = run_two_parts(H, split, [&](const Operator& op, int p) {
    return spinflux::kpm_moments(op, part_psi(p), count, threads);
  });
  EXPECT_EQ(parts[0].moments, parts[1].moments);
  EXPECT_EQ(parts[0].center, whole.center);
  EXPECT_EQ(parts[0].half_width, whole.half_width);
  ASSERT_EQ(parts[0].moments.size(), count);
  // |mu_k| <= mu_0 = 1; the recurrence's rounding grows about linearly in k.
  for (std::uint64_t k = 0; k < count; ++k)
    EXPECT_NEAR(parts[0].moments[k], whole.moments[k], 1e-13 * static_cast<double>(k + 1)) << k;
}

// 13 qubits: each half is one sum chunk and four product tiles; 14: two
// chunks and eight tiles. One and two threads per part.
INSTANTIATE_TEST_SUITE_P(Sizes, TwoParts,
                         ::testing::Combine(::testing::Values(std::size_t{13}, std::size_t{14}),
                                            ::testing::Values(std::int32_t{1}, std::int32_t{2})));

// Random words on n qubits (X, Y and Z each with probability 0.15 per
// qubit), coefficients over six decades, and XX + YY pairs, which conserve
// the number of ones.
std::vector<PauliWord> random_words(std::size_t n, unsigned seed, bool conserving) {
  std::vector<cplx> draws = random_state(8 * n + 8, seed);
  std::size_t at = 0;
  auto next = [&] { return draws[at++ % draws.size()].real() + 0.5; };  // in [0, 1)
  std::vector<PauliWord> w;
  for (std::size_t t = 0; t < 2 * n; ++t) {
    std::string s(n, 'I');
    for (char& c : s) {
      const double u = next();
      if (!conserving)
        c = u < 0.15 ? 'X' : (u < 0.3 ? 'Y' : (u < 0.45 ? 'Z' : 'I'));
      else
        c = u < 0.4 ? 'Z' : 'I';
    }
    w.emplace_back(cplx((next() - 0.5) * std::pow(10.0, std::floor(6.0 * next()) - 3.0), 0.0), s);
  }
  for (std::size_t k = 0; k + 1 < n; k += 2) {
    const double c = next() - 0.3;
    w.emplace_back(cplx(c, 0.0), letters_at(n, {{k, 'X'}, {k + 1, 'X'}}));
    w.emplace_back(cplx(c, 0.0), letters_at(n, {{k, 'Y'}, {k + 1, 'Y'}}));
  }
  return w;
}

// Rows [first, first + count) of a sector for the Gershgorin pass.
struct SectorRows {
  const spinflux::SectorOperator& op;
  std::uint64_t first, rows;
  std::uint64_t count() const { return rows; }
  std::uint64_t block() const { return 777; }
  std::uint64_t parallel_from() const { return 1; }
  void extremes(std::uint64_t b, std::uint64_t e, double& lo, double& hi) const {
    op.row_extremes(first + b, first + e, lo, hi);
  }
};

// The Gershgorin pass over two parts' rows, their extremes joined through
// combine_parts as the ranks join theirs, gives the whole pass's interval bit
// for bit: for the full space (the ranks' own call) and for a sector.
TEST(TwoPartOperator, GershgorinPassOverSplitRowsGivesTheWholeInterval) {
  auto join_through = [](const Operator& op) {
    return [&op](double& lo, double& hi) {
      double ends[2] = {-lo, hi};
      op.combine_parts(ends, 2, spinflux::PartCombine::max);
      lo = -ends[0];
      hi = ends[1];
    };
  };
  auto same = [](spinflux::SpectralInterval a, spinflux::SpectralInterval b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  };
  for (std::size_t n : {11, 12, 15}) {
    for (unsigned seed = 0; seed < 4; ++seed) {
      SCOPED_TRACE(testing::Message() << n << " qubits, seed " << seed);
      const Hamiltonian H(random_words(n, seed, false));
      const spinflux::SpectralInterval whole = H.residual_spectral_bounds(2);
      const std::uint64_t half = H.dimension() / 2;
      const auto parts = run_two_parts(H, half, [&](const Operator& op, int p) {
        return spinflux::residual_spectral_bounds(H.product_plan(), H.residual_terms(),
                                                  H.residual_lcu_norm(), half, 2, p == 0 ? 0 : half,
                                                  join_through(op));
      });
      EXPECT_TRUE(same(parts[0], whole) && same(parts[1], whole));

      // A sector's rows split at a row that begins no chunk of its own, in
      // chunks of another length; the parts meet only to join.
      const Hamiltonian C(random_words(n, seed, true));
      const spinflux::SectorOperator sector(C, spinflux::U1Basis(n, n / 2));
      const std::uint64_t D = sector.dimension(), cut = D / 2 + 1;
      const auto sector_parts = run_two_parts(C, C.dimension() / 2, [&](const Operator& op, int p) {
        const SectorRows rows{sector, p == 0 ? 0 : cut, p == 0 ? cut : D - cut};
        return spinflux::gershgorin_interval(rows, sector.residual_terms(),
                                             sector.residual_lcu_norm(), 0.0, 2, join_through(op));
      });
      const spinflux::SpectralInterval sector_whole = sector.residual_spectral_bounds(2);
      EXPECT_TRUE(same(sector_parts[0], sector_whole) && same(sector_parts[1], sector_whole));
    }
  }
}

// A part that meets the other at a point the other never reaches fails
// instead of waiting forever.
TEST(TwoPartOperator, PartsOnDifferentPathsFailInsteadOfHanging) {
  const Hamiltonian H = xxz_chain(11);
  const std::vector<cplx> psi = unit_state(H.dimension(), 3);
  EXPECT_THROW(run_two_parts(H, H.dimension() / 2,
                             [&](const Operator& op, int p) {
                               double x = 1.0;
                               if (p == 0) op.combine_parts(&x, 1, spinflux::PartCombine::sum);
                               return x;
                             }),
               PartsDiverged);
}

}  // namespace
