#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "dense_reference.hpp"
#include "evolve/imaginary.hpp"
#include "evolve/kpm.hpp"

using spinflux::cplx;
using spinflux::Hamiltonian;
using spinflux::PauliWord;
using namespace spinflux_test;

namespace {

Hamiltonian make(const std::vector<std::pair<cplx, std::string>>& terms) {
  std::vector<PauliWord> words;
  for (const auto& [c, s] : terms) words.emplace_back(c, s);
  return Hamiltonian(std::move(words));
}

// A transverse-field chain with uneven couplings on n qubits.
Hamiltonian chain(int n) {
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

std::vector<cplx> as_vector(const spinflux::StateVector& v, std::uint64_t n) {
  return std::vector<cplx>(v.get(), v.get() + n);
}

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
  double rate = std::numeric_limits<double>::infinity();
  for (double tau : {0.1, 3.0, 30.0}) {
    const auto r = spinflux::evolve_imaginary(H, psi.data(), tau, 1e-12, rate, 2);
    const double n = std::sqrt(std::cosh(2.0 * tau));
    const cplx phase = std::exp(cplx(0.0, -0.25 * tau));
    EXPECT_LT(max_diff(as_vector(r.state, 2), {phase * std::cosh(tau) / n, -phase * std::sinh(tau) / n}),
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
  EXPECT_EQ(watch.last, watch.planned_total);

  const auto m1 = spinflux::kpm_moments(H, psi.data(), 41, 1);
  const auto m4 = spinflux::kpm_moments(H, psi.data(), 41, 4);
  EXPECT_EQ(m1.moments, m4.moments);
  Recorder stopper;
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
    EXPECT_NEAR(m.half_width * (1.0 - 0.5 * spinflux::kKpmMargin), 1.5, 1e-12);
    for (std::uint64_t k = 0; k < count; ++k) {
      double mu = 0.0;
      for (int j = 0; j < 4; ++j)
        mu += std::norm(v0[j]) * std::cos(k * std::acos((energies[j] - m.center) / m.half_width));
      EXPECT_NEAR(m.moments[k], mu, 1e-13) << k;
    }
  }
}

TEST(Imaginary, Refusals) {
  const Hamiltonian H = make({{1.0, "XZ"}});
  const std::vector<cplx> psi = {1.0, 0.0, 0.0, 0.0};
  const std::vector<cplx> zero(4, 0.0);
  auto message = [&](auto&& call) {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_NE(message([&] { spinflux::plan_imaginary(make({{cplx(1.0, 0.5), "XZ"}}), 1.0, 1e-8); })
                .find("Taylor"),
            std::string::npos);
  EXPECT_NE(message([&] { spinflux::plan_imaginary(H, -1.0, 1e-8); }).find("not negative"),
            std::string::npos);
  EXPECT_NE(message([&] { spinflux::plan_imaginary(H, 1e300, 1e-8); }).find("too large"),
            std::string::npos);
  EXPECT_NE(message([&] { spinflux::evolve_imaginary(H, psi.data(), 1.0, 1e-8, NAN, 1); })
                .find("decay rate"),
            std::string::npos);
  EXPECT_NE(message([&] { spinflux::evolve_imaginary(H, zero.data(), 1.0, 1e-8, 1.0, 1); })
                .find("nonzero norm"),
            std::string::npos);
  EXPECT_NE(message([&] { spinflux::kpm_moments(H, psi.data(), 0, 1); }).find("at least 1"),
            std::string::npos);
}

}  // namespace
