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
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "dense_reference.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/evolve.hpp"
#include "evolve/imaginary.hpp"
#include "evolve/kpm.hpp"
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
