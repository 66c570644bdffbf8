/*
 * Checks normalized evolution under exp(-tau H) and the Chebyshev moments of a state against
 * closed forms, a plain recurrence and runs on other thread counts. Small operators with known
 * levels give the exact values; larger chains test for equal results across threads. A
 * number-conserving ring ties the two kinds of operator together: the same state is evolved in a
 * sector and, embedded, in the full space. The tile test checks the numbering on which the sums in
 * those series rest. Helpers such as make, random_state and letters_at come from the shared test
 * header.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dense_reference.hpp"
#include "evolve/bessel.hpp"
#include "evolve/imaginary.hpp"
#include "evolve/kpm.hpp"
#include "evolve/plan.hpp"
#include "sector/sector_operator.hpp"
#include "sector/u1_basis.hpp"

using spinflux::cplx;
using spinflux::Hamiltonian;
using spinflux::PauliWord;
using namespace spinflux_test;

namespace {

// A transverse-field chain with uneven couplings on n qubits.
Hamiltonian chain(int n) {
  // The chain is closed: the index (i + 1) % n joins the last qubit to the first, so n = 5 ends
  // with a ZZ word on qubits 4 and 0. There are 2n words.
  std::vector<PauliWord> words;
  for (int i = 0; i < n; ++i) {
    std::string x(n, 'I'), zz(n, 'I');
    x[i] = 'X';
    zz[i] = zz[(i + 1) % n] = 'Z';
    words.emplace_back(cplx(-0.7 - 0.01 * i, 0.0), x);
    words.emplace_back(cplx(-1.0, 0.0), zz);
  }
  return Hamiltonian(std::move(words));
}

// The state is held as a bare pointer without a length, so the caller must pass the dimension it
// was evolved with.
std::vector<cplx> as_vector(const spinflux::StateVector& v, std::uint64_t n) {
  return std::vector<cplx>(v.get(), v.get() + n);
}

// Checks that progress never goes backwards or beyond the plan. planned() has to come first:
// planned_total starts at 0, so an earlier report of even one product would fail. With the default
// stop_at, the largest 64-bit value, a run goes to its end; a smaller one ends it by throwing
// Stopped from inside the report.
class Recorder final : public spinflux::Observer {
 public:
  std::uint64_t planned_total = 0, last = 0, stop_at = ~std::uint64_t{0};
  void planned(std::uint64_t total) override { planned_total = total; }
  void products_done(std::uint64_t d) override {
    EXPECT_GE(d, last);
    EXPECT_LE(d, planned_total);
    last = d;
    if (d >= stop_at) throw spinflux::Stopped();
  }
  bool stop_requested() override { return false; }
};

TEST(ScaledBesselI, SumsToOneAndDecreases) {
  for (double z : {0.0, 1e-12, 0.3, 20.0, 5000.0}) {
    const auto b = spinflux::scaled_bessel_i_sequence(z, 4000);
    double sum = b[0];
    for (std::size_t k = 1; k < b.size(); ++k) {
      // Orders k and -k have equal values, hence the factor 2: exp(-z) times I_0 + 2 (I_1 + I_2 +
      // ...) is 1. For z = 5000 the highest of the 4000 orders underflow to zero, so neighbours
      // may be equal and the check below is not strict.
      sum += 2.0 * b[k];
      EXPECT_LE(b[k], b[k - 1]);
    }
    EXPECT_NEAR(sum, 1.0, 1e-13) << z;
  }
  // e^-1 I_1(1) = 0.20791041534970844...
  EXPECT_NEAR(spinflux::scaled_bessel_i_sequence(1.0, 3)[1], 0.20791041534970844, 1e-15);
  EXPECT_THROW(spinflux::scaled_bessel_i_sequence(-1.0, 3), std::invalid_argument);
}

TEST(Imaginary, OneQubitAgainstHyperbolicFunctions) {
  // e^{-tau X} |0> = cosh(tau) |0> - sinh(tau) |1>; an identity coefficient 0.5 + 0.25i
  // multiplies it by e^{-0.5 tau} and the phase e^{-0.25 i tau}.
  const Hamiltonian H = make({{1.0, "X"}, {cplx(0.5, 0.25), "I"}});
  const std::vector<cplx> psi = {2.0, 0.0};
  // Each call receives the rate returned by the one before as its upper limit, starting from none.
  // As tau grows the returned rate must not rise.
  double rate = std::numeric_limits<double>::infinity();
  for (double tau : {0.1, 3.0, 30.0}) {
    const auto r = spinflux::evolve_imaginary(H, psi.data(), tau, 1e-12, rate, 2);
    // cosh^2 + sinh^2 = cosh(2 tau), so this is the norm for a unit start. The input has norm 2,
    // yet no log 2 appears in the expected log_norm: it is the logarithm of the norm's growth,
    // while the returned state is normalized.
    const double n = std::sqrt(std::cosh(2.0 * tau));
    const cplx phase = std::exp(cplx(0.0, -0.25 * tau));
    EXPECT_LT(
        max_diff(as_vector(r.state, 2), {phase * std::cosh(tau) / n, -phase * std::sinh(tau) / n}),
        1e-12);
    EXPECT_NEAR(r.log_norm, std::log(n) - 0.5 * tau, 1e-11 * (1.0 + tau));
    EXPECT_LE(r.rate, rate);
    rate = r.rate;
  }
}

TEST(Imaginary, SameBitsForEveryThreadCountAndObserved) {
  const Hamiltonian H = chain(16);
  const auto psi = random_state(H.dimension(), 5);
  Recorder watch;
  const auto one = spinflux::evolve_imaginary(H, psi.data(), 1.5, 1e-9, INFINITY, 1, &watch);
  const auto many = spinflux::evolve_imaginary(H, psi.data(), 1.5, 1e-9, INFINITY, 4);
  EXPECT_EQ(as_vector(one.state, H.dimension()), as_vector(many.state, H.dimension()));
  EXPECT_EQ(one.log_norm, many.log_norm);
  EXPECT_EQ(one.rate, many.rate);
  EXPECT_GT(one.products, 0u);
  EXPECT_EQ(watch.planned_total, spinflux::plan_imaginary(H, 1.5, 1e-9).products);
  EXPECT_GE(watch.planned_total, one.products);
  // The last report equals the planned total even though the run may have used fewer products, as
  // the inequality above allows.
  EXPECT_EQ(watch.last, watch.planned_total);

  const auto m1 = spinflux::kpm_moments(H, psi.data(), 41, 1);
  const auto m4 = spinflux::kpm_moments(H, psi.data(), 41, 4);
  EXPECT_EQ(m1.moments, m4.moments);
  Recorder stopper;
  // The first report of three or more products throws, and Stopped must come out of kpm_moments
  // unchanged. The plan was announced before that, so its total can still be checked.
  stopper.stop_at = 3;
  EXPECT_THROW(spinflux::kpm_moments(H, psi.data(), 41, 2, &stopper), spinflux::Stopped);
  EXPECT_EQ(stopper.planned_total, spinflux::kpm_products(41));
}

TEST(Kpm, MomentsOfADiagonalOperator) {
  // H = ZI + 0.5 ZZ on two qubits: 1.5, 0.5, -1.5, -0.5 on the basis states 00, 01, 10, 11.
  const Hamiltonian H = make({{1.0, "ZI"}, {0.5, "ZZ"}});
  const std::vector<cplx> v0 = {1.0, cplx(0.0, 2.0), -1.0, 0.5};
  const double energies[] = {1.5, 0.5, -1.5, -0.5};
  for (std::uint64_t count : {1, 2, 7, 8}) {
    const auto m = spinflux::kpm_moments(H, v0.data(), count, 1);
    ASSERT_EQ(m.moments.size(), count);
    // The levels span [-1.5, 1.5]. The half width is slightly larger than 1.5 by the margin, which
    // keeps the scaled levels strictly inside [-1, 1], where acos is defined.
    EXPECT_NEAR(m.half_width * (1.0 - 0.5 * spinflux::kKpmMargin), 1.5, 1e-12);
    for (std::uint64_t k = 0; k < count; ++k) {
      // The exact moment is the sum of |v_j|^2 cos(k acos x_j), the Chebyshev polynomial T_k at
      // the scaled level. The vector is not normalized: for k = 0 the sum is 1 + 4 + 1 + 0.25 =
      // 6.25.
      double mu = 0.0;
      for (int j = 0; j < 4; ++j)
        mu += std::norm(v0[j]) * std::cos(k * std::acos((energies[j] - m.center) / m.half_width));
      EXPECT_NEAR(m.moments[k], mu, 1e-13) << k;
    }
  }
}

TEST(Kpm, MomentsOnGivenBoundsThatEncloseTheOperators) {
  // The same diagonal H on the wider interval [-4, 2]: the moments are those of its levels
  // at x = (E - center) / half_width there; bounds that cut into H's are refused.
  const Hamiltonian H = make({{1.0, "ZI"}, {0.5, "ZZ"}});
  const std::vector<cplx> v0 = {1.0, cplx(0.0, 2.0), -1.0, 0.5};
  const double energies[] = {1.5, 0.5, -1.5, -0.5};
  const spinflux::SpectralInterval wide{-4.0, 2.0};
  const auto m = spinflux::kpm_moments(H, v0.data(), 9, 2, nullptr, &wide);
  // The centre is (-4 + 2) / 2 = -1 and the half width 3 before the margin, so both come from the
  // given interval and not from H's own.
  EXPECT_NEAR(m.center, -1.0, 1e-14);
  EXPECT_NEAR(m.half_width * (1.0 - 0.5 * spinflux::kKpmMargin), 3.0, 1e-12);
  for (std::uint64_t k = 0; k < 9; ++k) {
    double mu = 0.0;
    for (int j = 0; j < 4; ++j)
      mu += std::norm(v0[j]) * std::cos(k * std::acos((energies[j] - m.center) / m.half_width));
    EXPECT_NEAR(m.moments[k], mu, 1e-13) << k;
  }
  // The level -1.5 lies below -1. Scaled to this interval it would fall outside [-1, 1], where
  // Chebyshev polynomials grow without bound.
  const spinflux::SpectralInterval narrow{-1.0, 2.0};
  EXPECT_THROW(spinflux::kpm_moments(H, v0.data(), 9, 2, nullptr, &narrow), std::invalid_argument);
}

TEST(Imaginary, Refusals) {
  const Hamiltonian H = make({{1.0, "XZ"}});
  const std::vector<cplx> psi = {1.0, 0.0, 0.0, 0.0};
  const std::vector<cplx> zero(4, 0.0);
  // Returns the text of the refusal, or "no error" if the call succeeds, which matches none of the
  // searched phrases and so fails the check. An exception of another type passes through and fails
  // the test.
  auto message = [&](auto&& call) {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_NE(message([&] {
              spinflux::plan_imaginary(make({{cplx(1.0, 0.5), "XZ"}}), 1.0, 1e-8);
            }).find("Taylor"),
            std::string::npos);
  EXPECT_NE(message([&] { spinflux::plan_imaginary(H, -1.0, 1e-8); }).find("not negative"),
            std::string::npos);
  EXPECT_NE(message([&] { spinflux::plan_imaginary(H, 1e300, 1e-8); }).find("too large"),
            std::string::npos);
  EXPECT_NE(message([&] {
              spinflux::evolve_imaginary(H, psi.data(), 1.0, 1e-8, NAN, 1);
            }).find("decay rate"),
            std::string::npos);
  EXPECT_NE(message([&] {
              spinflux::evolve_imaginary(H, zero.data(), 1.0, 1e-8, 1.0, 1);
            }).find("nonzero norm"),
            std::string::npos);
  EXPECT_NE(message([&] { spinflux::kpm_moments(H, psi.data(), 0, 1); }).find("at least 1"),
            std::string::npos);
}

TEST(Imaginary, PartsFarBelowTheNormEndAsZeros) {
  // e^{-tau Z} (p, 1) = e^tau (p e^{-2 tau}, 1): the first part falls from 1e-300 of the
  // norm into the subnormals by tau = 10; one at 2^-1010 from the start is gone too.
  const Hamiltonian H = make({{1.0, "Z"}});
  // For the first pair, 1e-300 times e^-20 is about 2e-309, below the smallest normal double of
  // about 2.2e-308. The second part, 2^-1010, is itself still a normal number and must
  // nevertheless come out as zero.
  for (const auto& [p, tau] : {std::pair{1e-300, 10.0}, {std::ldexp(1.0, -1010), 1e-3}}) {
    const std::vector<cplx> psi = {cplx(p, -p), 1.0};
    const auto r = spinflux::evolve_imaginary(H, psi.data(), tau, 1e-10, INFINITY, 1);
    EXPECT_EQ(r.state[0], cplx(0.0, 0.0)) << p;
    EXPECT_NEAR(std::abs(r.state[1]), 1.0, 1e-15);
    EXPECT_NEAR(r.log_norm, tau, 1e-10);
  }
}

TEST(Imaginary, RtolBelowTheFloorIsPlannedAsTheFloor) {
  const Hamiltonian H = chain(6);
  // The factor 2.0 is the tau used below: the floor is taken at tau times the norm of the
  // residual. Changing one without the other would compare against the wrong floor.
  const double floor = spinflux::rtol_floor(2.0 * H.residual_lcu_norm());
  const auto psi = random_state(H.dimension(), 8);
  const auto at_floor = spinflux::evolve_imaginary(H, psi.data(), 2.0, floor, INFINITY, 1);
  for (double rtol : {1e-30, 5e-324}) {
    EXPECT_EQ(spinflux::plan_imaginary(H, 2.0, rtol).rtol, floor);
    const auto r = spinflux::evolve_imaginary(H, psi.data(), 2.0, rtol, INFINITY, 1);
    EXPECT_EQ(as_vector(r.state, H.dimension()), as_vector(at_floor.state, H.dimension()));
    EXPECT_EQ(r.log_norm, at_floor.log_norm);
  }
  EXPECT_EQ(spinflux::plan_imaginary(H, 2.0, 1e-6).rtol, 1e-6);
}

// An XXZ ring in a non-uniform Z field: it conserves the number of ones.
Hamiltonian xxz_ring(std::size_t n) {
  // The XX and YY coefficients must be equal. On two unequal neighbours they add to 0.5 + 0.5 = 1
  // and swap 01 with 10; on 00 and 11 they cancel. That is what conserves the number of ones and
  // allows the sector operators below.
  std::vector<PauliWord> words;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = (i + 1) % n;
    words.emplace_back(0.5, letters_at(n, {{i, 'X'}, {j, 'X'}}));
    words.emplace_back(0.5, letters_at(n, {{i, 'Y'}, {j, 'Y'}}));
    words.emplace_back(0.3, letters_at(n, {{i, 'Z'}, {j, 'Z'}}));
    words.emplace_back(0.1 * std::sin(1.0 + i), letters_at(n, {{i, 'Z'}}));
  }
  return Hamiltonian(std::move(words));
}

// Lists the basis states in increasing order by scanning all 2^n numbers, so it suits small n.
// Callers use position i here as element i of the sector vector, which requires the sector's basis
// to have the same order.
std::vector<std::uint64_t> states_with_ones(std::uint64_t n, std::uint64_t k) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = 0; s < (std::uint64_t{1} << n); ++s)
    if (static_cast<std::uint64_t>(__builtin_popcountll(s)) == k) out.push_back(s);
  return out;
}

// Records the tiles a product hands over.
class TileLog final : public spinflux::TileSink {
 public:
  // Tiles may arrive from several threads at once, so the list is locked. Their order of arrival
  // is not fixed, which is why the test sorts them before checking.
  void take(int, std::uint64_t begin, std::uint64_t len, const double*, const double*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tiles.emplace_back(begin, len);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> tiles;

 private:
  std::mutex mutex_;
};

// The numbering the per-tile sums of the series rely on: every tile of the
// product has its own number, below sink_tiles(), in element order.
TEST(SinkTiles, EveryOperatorNumbersItsTilesInElementOrder) {
  // The dimensions run from tiny to large: 32 and 4096 for the chains, then 1, 924 and 11440 for
  // the sectors with 0 of 12, 6 of 12 and 7 of 16 ones.
  const Hamiltonian small = chain(5), large = chain(12);
  const Hamiltonian ring12 = xxz_ring(12), ring16 = xxz_ring(16);
  const spinflux::SectorOperator one(ring12, spinflux::U1Basis(12, 0));
  const spinflux::SectorOperator half(ring12, spinflux::U1Basis(12, 6));
  const spinflux::SectorOperator many(ring16, spinflux::U1Basis(16, 7));
  for (const spinflux::Operator* op :
       std::initializer_list<const spinflux::Operator*>{&small, &large, &one, &half, &many}) {
    const std::uint64_t D = op->dimension();
    SCOPED_TRACE(D);
    const std::vector<cplx> in = random_state(D, 3);
    std::vector<cplx> out(D);
    TileLog log;
    op->residual_matvec_into(in.data(), out.data(), 3, log);
    std::sort(log.tiles.begin(), log.tiles.end());
    ASSERT_EQ(log.tiles.size(), op->sink_tiles());
    // Sorted by start, the tiles must join end to start and finish at D, which rules out gaps and
    // overlaps. Position t in that order must also be the number sink_tile gives for the tile's
    // first element.
    std::uint64_t next = 0;
    for (std::size_t t = 0; t < log.tiles.size(); ++t) {
      const auto [begin, len] = log.tiles[t];
      EXPECT_EQ(begin, next);
      EXPECT_EQ(op->sink_tile(begin), t);
      next = begin + len;
    }
    EXPECT_EQ(next, D);
  }
}

// The series on a sector, whose product hands its sink chunks that are not
// the full product's tiles: against the full space on the embedded state.
TEST(Imaginary, SectorSeriesMatchTheFullSpaceAndKeepTheirBits) {
  const std::uint64_t n = 12, k = 5;
  const Hamiltonian H = xxz_ring(n);
  const spinflux::SectorOperator op(H, spinflux::U1Basis(n, k));
  const std::vector<std::uint64_t> states = states_with_ones(n, k);
  const std::uint64_t D = op.dimension(), N = std::uint64_t{1} << n;
  ASSERT_EQ(states.size(), D);
  const std::vector<cplx> psi = random_state(D, 8);
  std::vector<cplx> full(N, cplx(0.0, 0.0));
  // Places the 792 sector amplitudes at their positions among the 4096 full-space ones. H
  // conserves the number of ones, so the evolved state stays on these positions and comparing them
  // is enough.
  for (std::uint64_t i = 0; i < D; ++i) full[states[i]] = psi[i];

  const auto want = spinflux::evolve_imaginary(H, full.data(), 1.5, 1e-10, INFINITY, 2);
  const auto got = spinflux::evolve_imaginary(op, psi.data(), 1.5, 1e-10, INFINITY, 2);
  EXPECT_NEAR(got.log_norm, want.log_norm, 1e-9);
  double diff = 0.0;
  for (std::uint64_t i = 0; i < D; ++i)
    diff = std::max(diff, std::abs(got.state.get()[i] - want.state.get()[states[i]]));
  EXPECT_LT(diff, 1e-9);

  // The moments against the recurrence on the embedded vectors, on the
  // sector's interval.
  const std::uint64_t count = 40;
  // The centre and half width found for the sector are reused for the full-space recurrence.
  // Moments depend on the interval, so with the full operator's own one the two sets would not be
  // comparable.
  const spinflux::KpmMoments m = spinflux::kpm_moments(op, psi.data(), count, 2);
  std::vector<cplx> previous = full, current(N), next(N);
  H.residual_matvec_into(previous.data(), current.data(), 1);
  for (std::uint64_t j = 0; j < N; ++j)
    current[j] = (current[j] - m.center * previous[j]) / m.half_width;
  auto moment = [&](const std::vector<cplx>& v) {
    cplx sum = 0.0;
    for (std::uint64_t j = 0; j < N; ++j) sum += std::conj(full[j]) * v[j];
    return sum.real();
  };
  EXPECT_NEAR(m.moments[0], moment(previous), 1e-10);
  // Entering step q, previous and current hold T_{q-1} and T_q of the scaled operator applied to
  // the start vector. The recurrence T_{q+1} = 2x T_q - T_{q-1} fills next, and the two swaps
  // shift the three vectors along, leaving the oldest one as scratch space.
  for (std::uint64_t q = 1; q < count; ++q) {
    EXPECT_NEAR(m.moments[q], moment(current), 1e-9) << q;
    H.residual_matvec_into(current.data(), next.data(), 1);
    for (std::uint64_t j = 0; j < N; ++j)
      next[j] = 2.0 * (next[j] - m.center * current[j]) / m.half_width - previous[j];
    std::swap(previous, current);
    std::swap(current, next);
  }

  // The runs on 1 and 5 threads must reproduce the 2-thread results exactly, whereas the
  // comparison with the full space above needs a tolerance, since there the sums are formed over
  // different vectors.
  for (std::int32_t threads : {1, 5}) {
    const auto again = spinflux::evolve_imaginary(op, psi.data(), 1.5, 1e-10, INFINITY, threads);
    EXPECT_TRUE(same_bits(again.state.get(), got.state.get(), D));
    EXPECT_EQ(again.log_norm, got.log_norm);
    EXPECT_EQ(spinflux::kpm_moments(op, psi.data(), count, threads).moments, m.moments);
  }
}

}  // namespace
