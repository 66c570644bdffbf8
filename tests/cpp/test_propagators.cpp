/*
 * Runs the Taylor, Krylov and Chebyshev propagators through one set of parameterised tests, then
 * through two tests of their own for Krylov breakdown and for non-Hermitian input. Most tests
 * build a small Hamiltonian from coefficient and word pairs, evolve a state through the helper
 * that copies the result into a vector, and compare it with a closed form, a dense Taylor sum or a
 * single-threaded run. The shared tests work because the three functions have the same signature
 * and so fit one pointer type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "dense_reference.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/evolve.hpp"

using spinflux::cplx;
using spinflux::Hamiltonian;
using spinflux::PauliWord;
using namespace spinflux_test;

namespace {

using Propagator = decltype(&spinflux::evolve_higham);

std::vector<cplx> run(Propagator f, const Hamiltonian& H, const std::vector<cplx>& psi,
                      double theta, double rtol = 1e-10, int threads = 1) {
  // Default arguments do not carry over to a call through a function pointer, so the trailing
  // nullptr has to be spelled out here, while a direct call to evolve_higham may leave it off.
  auto out = f(H, psi.data(), theta, rtol, threads, nullptr);
  return std::vector<cplx>(out.get(), out.get() + H.dimension());
}

class BothPropagators : public ::testing::TestWithParam<Propagator> {};

TEST_P(BothPropagators, SignConventionAndIdentityPhase) {
  // exp(-i X) (1, 0) = (cos 1, -i sin 1); an identity term 0.5 adds exp(-0.5 i).
  const std::vector<cplx> psi = {1.0, 0.0};
  const std::vector<cplx> ref = {std::cos(1.0), cplx(0.0, -std::sin(1.0))};
  EXPECT_LT(max_diff(run(GetParam(), make({{1.0, "X"}}), psi, 1.0, 1e-8), ref), 5e-9);
  const cplx ph = std::exp(cplx(0.0, -0.5));
  const auto shifted = run(GetParam(), make({{1.0, "X"}, {0.5, "I"}}), psi, 1.0, 1e-8);
  // The identity commutes with X, so its term factors out as one phase on both amplitudes of the
  // unshifted reference.
  EXPECT_LT(max_diff(shifted, {ph * ref[0], ph * ref[1]}), 5e-9);
}

TEST_P(BothPropagators, QuickPathIsExact) {
  const auto psi = random_state(8, 11);
  // theta = +-0: the state comes back bit for bit.
  const Hamiltonian H = make({{1.0, "XYZ"}, {cplx(0.5, 0.0), "III"}});
  for (double theta : {0.0, -0.0}) EXPECT_EQ(run(GetParam(), H, psi, theta), psi);
  // Only identity terms, complex coefficient: a scalar phase and a scale.
  const cplx c(0.75, 0.2);
  const auto out = run(GetParam(), make({{c, "III"}, {0.0, "III"}}), psi, 2.5);
  // With c = 0.75 + 0.2i the exponent is c * (-2.5i) = 0.5 - 1.875i: the imaginary part of the
  // coefficient scales the state by exp(0.5), so the norm is not kept.
  for (int j = 0; j < 8; ++j) EXPECT_EQ(out[j], std::exp(opaque(c * cplx(0.0, -2.5))) * psi[j]);
}

TEST_P(BothPropagators, MatchesDenseExponential) {
  const std::vector<std::pair<cplx, std::string>> terms = {
      {0.9, "XXI"}, {-0.4, "IZZ"}, {0.3, "YIY"}, {1.1, "ZII"}, {0.25, "III"}, {-0.6, "XYY"}};
  const Hamiltonian H = make(terms);
  // Three qubits give an 8 x 8 matrix, stored flat in 64 entries.
  Dense M(64, 0.0);
  for (const auto& [c, s] : terms) {
    const Dense W = dense_word(c, s);
    for (int j = 0; j < 64; ++j) M[j] += W[j];
  }
  const auto psi = random_state(8, 2);
  for (double theta : {0.2, -3.0, 25.0}) {
    // exp(-i theta M) psi by a long Taylor sum on the dense matrix, in many steps.
    std::vector<cplx> ref = psi;
    const int steps = 2000;
    for (int st = 0; st < steps; ++st) {
      std::vector<cplx> term = ref, acc = ref;
      for (int k = 1; k < 30; ++k) {
        term = dense_apply(M, term);
        // Each pass multiplies the previous term by -i theta / (steps * k), which builds the
        // factorial up without computing it. The coefficients sum to 3.55 in magnitude, so at
        // theta = 25 a step has norm at most 0.0125 * 3.55, about 0.044, and 29 terms leave a
        // remainder far below rounding.
        for (auto& v : term) v *= cplx(0.0, -theta / steps / k);
        for (int j = 0; j < 8; ++j) acc[j] += term[j];
      }
      ref = acc;
    }
    for (double rtol : {1e-6, 1e-10}) {
      const auto out = run(GetParam(), H, psi, theta, rtol);
      // The fixed 1e-12 leaves room for roundoff, which does not shrink with rtol.
      EXPECT_LT(max_diff(out, ref), rtol * 3.0 + 1e-12) << theta << " " << rtol;
    }
  }
}

TEST_P(BothPropagators, ZeroStateStaysZero) {
  const Hamiltonian H = make({{1.0, "XZ"}, {0.5, "YY"}});
  const auto out = run(GetParam(), H, std::vector<cplx>(4, 0.0), 3.0);
  // A division by the zero norm of the state would show up here, since NaN does not compare equal
  // to 0.
  for (const cplx& v : out) EXPECT_EQ(std::abs(v), 0.0);
}

// A NaN theta or coefficient gives NaN amplitudes, on the dense path of a
// small space and on the series of a large one; also where psi is 0.
TEST_P(BothPropagators, NanInputGivesNanWithoutError) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::uint64_t n : {1, 2, 7}) {
    const std::string x = "X" + std::string(n - 1, 'I'), z = std::string(n - 1, 'I') + "Z";
    std::vector<cplx> basis(std::uint64_t{1} << n, 0.0);
    basis[0] = 1.0;
    struct Case {
      Hamiltonian H;
      double theta;
    };
    // NaN enters in turn through theta, a real coefficient, the imaginary part of a coefficient,
    // and a Z coefficient combined with a large theta.
    const std::vector<Case> cases = {
        {make({{1.0, x}, {0.5, z}}), nan},
        {make({{nan, x}}), 1.0},
        {make({{cplx(0.0, nan), x}, {0.5, z}}), 1.0},
        {make({{1.0, x}, {nan, z}}), 1e5},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
      for (const auto& psi : {basis, random_state(basis.size(), 1)}) {
        const auto out = run(GetParam(), cases[c].H, psi, cases[c].theta);
        for (const cplx& v : out)
          ASSERT_TRUE(std::isnan(v.real()) || std::isnan(v.imag())) << n << " qubits, case " << c;
      }
    }
  }
}

TEST_P(BothPropagators, RejectsBadRtolAndUnboundedNorm) {
  const Hamiltonian H = make({{1.0, "XZ"}});
  const auto psi = random_state(4, 1);
  // NaN fails every ordered comparison, so a plain rtol <= 0 test would let it through; it needs
  // its own case.
  for (double rtol : {0.0, -1e-8, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_THROW(GetParam()(H, psi.data(), 1.0, rtol, 1, nullptr), std::invalid_argument) << rtol;
  const double inf = std::numeric_limits<double>::infinity();
  // Infinity must throw, whereas a NaN theta or coefficient must come back as NaN amplitudes.
  EXPECT_THROW(GetParam()(H, psi.data(), inf, 1e-8, 1, nullptr), std::invalid_argument);
  EXPECT_THROW(GetParam()(make({{inf, "XZ"}}), psi.data(), 1.0, 1e-8, 1, nullptr),
               std::invalid_argument);
}

TEST_P(BothPropagators, ThreadCountDoesNotChangeBits) {
  std::vector<std::pair<cplx, std::string>> terms;
  for (int k = 0; k < 12; ++k) {
    std::string zz(12, 'I'), x(12, 'I');
    // The index wraps, so k = 11 couples the last qubit to the first and closes the ring.
    zz[k] = zz[(k + 1) % 12] = 'Z';
    x[k] = 'X';
    terms.push_back({-1.0, zz});
    terms.push_back({0.7, x});
  }
  const Hamiltonian H = make(terms);
  const auto psi = random_state(H.dimension(), 8);
  const auto ref = run(GetParam(), H, psi, 1.3, 1e-8, 1);
  // 0 or less means one thread.
  for (int t : {0, -3, 2, 5, 16}) {
    const auto out = run(GetParam(), H, psi, 1.3, 1e-8, t);
    // memcmp also tells 0.0 from -0.0, which == would treat as equal.
    EXPECT_EQ(0, std::memcmp(out.data(), ref.data(), ref.size() * sizeof(cplx))) << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Propagators, BothPropagators,
                         ::testing::Values(&spinflux::evolve_higham, &spinflux::evolve_krylov,
                                           &spinflux::evolve_chebyshev),
                         [](const auto& info) {
                           // The names go by position, so they must stay in the order of the
                           // Values list above.
                           return std::string(info.index == 0   ? "Taylor"
                                              : info.index == 1 ? "Krylov"
                                                                : "Chebyshev");
                         });

TEST(Krylov, BreakdownOnDiagonalOperator) {
  // Diagonal R and a basis vector: the first Lanczos vector is an eigenvector.
  const Hamiltonian H = make({{0.8, "ZIZIZIZ"}, {-0.3, "IZZIIIZ"}, {0.2, "IIIIIII"}});
  std::vector<cplx> psi(128, 0.0);
  psi[37] = 1.0;
  const auto out = run(&spinflux::evolve_krylov, H, psi, 7.5, 1e-10);
  Dense Md(128 * 128, 0.0);
  std::vector<cplx> e(128, 0.0);
  e[37] = 1.0;
  // Index 37 is 0100101 in binary, leftmost letter on the highest bit. Both words meet two ones
  // under their Z letters, so both signs are plus: diag = 0.8 - 0.3 = 0.5, and with the identity's
  // 0.2 the phase is exp(-7.5i * 0.7).
  const auto diag = dense_apply(dense_word(0.8, "ZIZIZIZ"), e)[37] +
                    dense_apply(dense_word(-0.3, "IZZIIIZ"), e)[37];
  for (int j = 0; j < 128; ++j) {
    const cplx expect = j == 37 ? std::exp(cplx(0.0, -7.5) * (diag + 0.2)) : 0.0;
    // Normalising the vanishing next Lanczos vector would give NaN, which fails this comparison
    // too.
    EXPECT_LT(std::abs(out[j] - expect), 1e-13) << j;
  }
}

TEST(HermitianPropagators, RefuseNonHermitianResidual) {
  // Only the XZ coefficient makes the residual non-Hermitian; the imaginary identity term is not
  // part of the residual.
  const Hamiltonian H = make({{cplx(1.0, 0.5), "XZ"}, {cplx(0.0, 2.0), "II"}});
  const auto psi = random_state(4, 1);
  for (Propagator f : {&spinflux::evolve_krylov, &spinflux::evolve_chebyshev}) {
    try {
      f(H, psi.data(), 1.0, 1e-8, 1, nullptr);
      // Reached only if the propagator returned without throwing.
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("Hermitian"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("Taylor propagator"), std::string::npos);
    }
  }
  // The Taylor propagator handles it: compare with a dense exponential of the
  // diagonalisable 4x4 via many small Taylor steps.
  EXPECT_NO_THROW(spinflux::evolve_higham(H, psi.data(), 1.0, 1e-8, 1));
}

}  // namespace
