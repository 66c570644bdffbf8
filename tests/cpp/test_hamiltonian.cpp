#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/hamiltonian.hpp"
#include "dense_reference.hpp"

using spinflux::cplx;
using spinflux::Hamiltonian;
using spinflux::PauliWord;
using namespace spinflux_test;

namespace {

TEST(Hamiltonian, IdentityResidualSplit) {
  const cplx i(0.0, 1.0);
  struct Case {
    std::vector<std::pair<cplx, std::string>> terms;
    double norm;
    cplx id;
  };
  const std::vector<Case> cases = {
      {{{2.0, "II"}, {cplx(0.5, 1.0), "xz"}}, 0.0, cplx(2.5, 1.0)},
      {{{cplx(3.0, 4.0), "XZ"}, {i, "YI"}}, 6.0, 0.0},
      {{{1.0, "ZZ"}, {-1.0, "ZZ"}, {0.0, "XI"}, {0.25, "II"}}, 2.0, 0.25},
  };
  for (const auto& c : cases) {
    const Hamiltonian H = make(c.terms);
    EXPECT_EQ(H.residual_lcu_norm(), c.norm);
    EXPECT_EQ(H.identity_coeff(), c.id);
    EXPECT_EQ(H.num_terms(), c.terms.size());
    EXPECT_EQ(H.num_qubits(), 2u);
    EXPECT_EQ(H.dimension(), 4u);
    for (std::size_t p = 0; p < c.terms.size(); ++p) {
      EXPECT_EQ(H.terms()[p].coeff(), c.terms[p].first);
      EXPECT_EQ(H.terms()[p].string(), c.terms[p].second);
    }
  }
}

TEST(Hamiltonian, ResidualProductMatchesDense) {
  const std::vector<std::pair<cplx, std::string>> terms = {{0.5, "IIII"},  {cplx(0.3, 0.2), "XYZI"},
                                                           {-1.2, "ZZII"}, {0.7, "IYYX"},
                                                           {0.7, "IYYX"},  {2.0, "iiii"}};
  const Hamiltonian H = make(terms);
  Dense R(256, 0.0);
  for (const auto& [c, s] : terms) {
    const PauliWord w(c, s);
    if (w.x_mask() == 0 && w.z_mask() == 0) continue;
    const Dense M = dense_word(c, s);
    for (int j = 0; j < 256; ++j) R[j] += M[j];
  }
  const auto in = random_state(16, 1);
  // out starts as garbage: the product overwrites it.
  std::vector<cplx> out(16, cplx(99.0, -7.0));
  H.residual_matvec_into(in.data(), out.data(), 3);
  EXPECT_LT(max_diff(out, dense_apply(R, in)), 1e-14);
}

TEST(Hamiltonian, ResidualProductEdgeCases) {
  // Only identity terms: the product is zero.
  const Hamiltonian id_only = make({{1.5, "II"}, {2.0, "Ia"}});
  std::vector<cplx> in = random_state(4, 2), out(4, 5.0);
  id_only.residual_matvec_into(in.data(), out.data(), 2);
  EXPECT_EQ(out, std::vector<cplx>(4, 0.0));
  // A word and its negative cancel exactly.
  const Hamiltonian cancel = make({{1.0, "XY"}, {-1.0, "XY"}});
  cancel.residual_matvec_into(in.data(), out.data(), 2);
  for (const cplx& v : out) EXPECT_EQ(std::abs(v), 0.0);
  // Z with coefficient 2 on one qubit.
  const Hamiltonian z = make({{2.0, "Z"}});
  std::vector<cplx> ab = {cplx(1.0, 2.0), cplx(3.0, -1.0)}, zab(2);
  z.residual_matvec_into(ab.data(), zab.data(), 1);
  EXPECT_EQ(zab, (std::vector<cplx>{cplx(2.0, 4.0), cplx(-6.0, 2.0)}));
}

TEST(Hamiltonian, ProductDoesNotDependOnThreads) {
  std::vector<std::pair<cplx, std::string>> terms;
  const std::string letters = "IXYZ";
  for (int t = 0; t < 30; ++t) {
    std::string s;
    for (int k = 0; k < 11; ++k) s += letters[(t * 7 + k * k * 3 + t * k) % 4];
    terms.push_back({cplx(std::sin(t + 1.0), std::cos(3.0 * t)), s});
  }
  const Hamiltonian H = make(terms);
  const auto in = random_state(H.dimension(), 4);
  std::vector<cplx> ref(H.dimension());
  H.residual_matvec_into(in.data(), ref.data(), 1);
  for (int threads : {0, 2, 3, 7, 16}) {
    std::vector<cplx> out(H.dimension());
    H.residual_matvec_into(in.data(), out.data(), threads);
    EXPECT_EQ(0, std::memcmp(out.data(), ref.data(), out.size() * sizeof(cplx))) << threads;
  }
}

TEST(Hamiltonian, RejectsEmptyAndUnequalLengths) {
  EXPECT_THROW(Hamiltonian(std::vector<PauliWord>{}), std::invalid_argument);
  try {
    make({{1.0, "XX"}, {1.0, "ZZ"}, {1.0, "ZZZ"}});
    FAIL();
  } catch (const std::invalid_argument& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("term 2"), std::string::npos) << msg;
    EXPECT_NE(msg.find("ZZZ"), std::string::npos) << msg;
  }
}

TEST(Hamiltonian, Hermiticity) {
  const cplx i(0.0, 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<std::pair<cplx, std::string>> terms;
    bool residual, whole;  // residual_is_hermitian(), is_hermitian()
  };
  const std::vector<Case> cases = {
      {{{1.0, "XY"}, {-0.5, "ZZ"}}, true, true},
      {{{cplx(1.0, 0.5), "XY"}}, false, false},
      // Equal operators merge: i P - i P is zero, and so Hermitian.
      {{{i, "XY"}, {-i, "XY"}}, true, true},
      // Identity letters other than I spell the same operator.
      {{{i, "XI"}, {-i, "Xq"}}, true, true},
      // A complex identity coefficient only scales the phase: R stays
      // Hermitian, H is not.
      {{{cplx(0.0, 3.0), "II"}, {1.0, "ZI"}}, true, false},
      {{{i, "II"}, {-i, "II"}, {1.0, "ZI"}}, true, true},
      // The identity's tolerance is relative to all terms: 1e-13 of 2.
      {{{cplx(1.0, 2e-13), "II"}, {1.0, "ZI"}}, true, true},
      {{{cplx(1.0, 3e-12), "II"}, {1.0, "ZI"}}, true, false},
      {{{cplx(1.0, 1e-15), "ZI"}}, true, true},
      {{{cplx(1.0, 1e-9), "ZI"}}, false, false},
      // 1e-12 relative to the summed moduli, 1 + 1e-12 here: just inside, then out.
      {{{1.0, "XI"}, {cplx(0.0, 1e-12), "YI"}}, true, true},
      {{{1.0, "XI"}, {cplx(0.0, 1.001e-12), "YI"}}, false, false},
      // NaN propagates into the result rather than being called non-Hermitian.
      {{{cplx(nan, 0.0), "ZI"}}, true, true},
      {{{cplx(0.0, nan), "ZI"}}, true, true},
      {{{cplx(0.0, nan), "II"}, {1.0, "ZI"}}, true, true},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Hamiltonian H = make(cases[c].terms);
    EXPECT_EQ(H.residual_is_hermitian(), cases[c].residual) << c;
    EXPECT_EQ(H.is_hermitian(), cases[c].whole) << c;
  }
}

// The bounds are computed once per Hamiltonian and its copies, also when the
// first calls come at the same time; every caller sees the same interval.
TEST(Hamiltonian, SpectralBoundsSharedByCopiesAndConcurrentFirstCalls) {
  std::vector<std::pair<cplx, std::string>> terms;
  for (int k = 0; k < 15; ++k) {
    std::string xx(16, 'I'), yy(16, 'I'), zz(16, 'I');
    xx[k] = xx[k + 1] = 'X';
    yy[k] = yy[k + 1] = 'Y';
    zz[k] = zz[k + 1] = 'Z';
    terms.push_back({1.0, xx});
    terms.push_back({1.0, yy});
    terms.push_back({0.5, zz});
  }
  const Hamiltonian H = make(terms);
  const Hamiltonian copy = H;
  std::vector<spinflux::SpectralInterval> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back(
        [&, t] { seen[t] = (t % 2 ? copy : H).residual_spectral_bounds(t % 3 + 1); });
  for (std::thread& t : threads) t.join();
  for (const auto& b : seen) {
    EXPECT_EQ(b.lo, seen[0].lo);
    EXPECT_EQ(b.hi, seen[0].hi);
  }
  // Gershgorin is tighter than the norm bound for this chain: the XX and YY
  // elements of a row cancel unless its two spins differ.
  EXPECT_LT(seen[0].hi - seen[0].lo, 2.0 * H.residual_lcu_norm() * 0.9);
  EXPECT_LE(seen[0].lo, -H.residual_lcu_norm() * 0.5);
  const auto fresh = spinflux::residual_spectral_bounds(H.terms(), 3);
  EXPECT_EQ(fresh.lo, seen[0].lo);
  EXPECT_EQ(fresh.hi, seen[0].hi);
}

}  // namespace
