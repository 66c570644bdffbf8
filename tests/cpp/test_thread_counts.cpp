// Every parallel pass gives the same bits for every thread count, on an idle
// machine and with other processes keeping cores busy (which changes which
// thread takes which chunk). Each pass is checked once more against a serial
// or exact oracle, since a chunk skipped or done twice would be the same on
// every count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "busy_child.hpp"
#include "collect_sink.hpp"
#include "core/bits.hpp"
#include "core/hamiltonian.hpp"
#include "core/parallel.hpp"
#include "core/product.hpp"
#include "core/spectral_bounds.hpp"
#include "dense_reference.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/evolve.hpp"
#include "evolve/vector_ops.hpp"

namespace spinflux {
namespace {

using spinflux_test::BusyChild;
using spinflux_test::Collect;
using spinflux_test::letters_at;
using spinflux_test::random_state;
using spinflux_test::same_bits;

constexpr int kCounts[] = {1, 2, 3, 7, 16, 64};
constexpr double kUnit = 1.1102230246251565e-16;  // 2^-53

enum class Load { idle, busy };

// Two other processes busy for the test's duration when the load is busy.
class Loaded : public ::testing::TestWithParam<Load> {
 protected:
  void SetUp() override {
    if (GetParam() == Load::busy)
      for (auto& child : children_) child = std::make_unique<BusyChild>();
  }
  void TearDown() override {
    for (auto& child : children_) child.reset();
  }

 private:
  std::unique_ptr<BusyChild> children_[2];
};

// XXZ ring: the bond across the ends flips the top and the bottom bit, so
// at n = 18 the far bits need two sweeps.
std::vector<PauliWord> xxz_ring(std::size_t n) {
  std::vector<PauliWord> w;
  for (std::size_t k = 0; k < n; ++k)
    for (char c : {'X', 'Y', 'Z'})
      w.emplace_back(cplx(c == 'Z' ? 0.5 : 1.0, 0.0), letters_at(n, {{k, c}, {(k + 1) % n, c}}));
  return w;
}

// Random words with complex coefficients over all n letters.
std::vector<PauliWord> random_words(std::size_t n, std::size_t count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<PauliWord> w;
  for (std::size_t t = 0; t < count; ++t) {
    std::string s(n, 'I');
    for (char& c : s) c = "IXYZ"[rng() % 4];
    w.emplace_back(cplx(g(rng), g(rng)), s);
  }
  return w;
}

// R * in term by term, serially, straight from the letters.
std::vector<cplx> serial_product(const std::vector<PauliWord>& words, const std::vector<cplx>& in) {
  std::vector<cplx> out(in.size(), cplx(0.0, 0.0));
  for (const PauliWord& w : words) {
    if (w.x_mask() == 0 && w.z_mask() == 0) continue;
    for (std::uint64_t i = 0; i < in.size(); ++i) {
      const cplx c = parity64(i & w.z_mask()) ? -w.phase_coeff() : w.phase_coeff();
      out[i ^ w.x_mask()] += c * in[i];
    }
  }
  return out;
}

void expect_close(const std::vector<cplx>& got, const std::vector<cplx>& ref, double tol) {
  std::uint64_t bad = 0;
  for (std::uint64_t j = 0; j < ref.size(); ++j)
    if (!(std::abs(got[j] - ref[j]) <= tol) && bad++ < 5)
      ADD_FAILURE() << "element " << j << ": " << got[j] << " vs " << ref[j];
}

TEST_P(Loaded, ProductHasTheSameBitsOnEveryThreadCount) {
  struct Case {
    const char* name;
    std::vector<PauliWord> words;
  };
  const Case cases[] = {{"xxz_ring_18", xxz_ring(18)}, {"random_13", random_words(13, 40, 3)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hamiltonian H(c.words);
    const std::uint64_t N = H.dimension();
    const std::vector<cplx> in = random_state(N, 5), old = random_state(N, 6);
    double lcu = 0.0;
    for (const PauliWord& w : c.words) lcu += std::abs(w.coeff());
    std::vector<cplx> ref(N), ref_beta;
    grouped_product(H.product_plan(), in.data(), ref.data(), N, 1);
    expect_close(ref, serial_product(c.words, in), 16.0 * kUnit * lcu);
    for (int threads : kCounts) {
      SCOPED_TRACE(threads);
      std::vector<cplx> out(N, cplx(NAN, NAN));
      grouped_product(H.product_plan(), in.data(), out.data(), N, threads);
      EXPECT_TRUE(same_bits(out.data(), ref.data(), N));
      // Into a sink, starting from -0.5 times the old output.
      Collect sink(N, threads);
      std::vector<cplx> scratch = old;
      ProductOptions options;
      options.beta = -0.5;
      options.sink = &sink;
      grouped_product(H.product_plan(), in.data(), scratch.data(), N, threads, options);
      EXPECT_TRUE(sink.each_once());
      EXPECT_FALSE(sink.bad_thread);
      if (ref_beta.empty()) {
        ref_beta = sink.values;
        std::vector<cplx> expect = ref;
        for (std::uint64_t j = 0; j < N; ++j) expect[j] += -0.5 * old[j];
        expect_close(ref_beta, expect, 16.0 * kUnit * (lcu + 1.0));
      }
      EXPECT_TRUE(same_bits(sink.values.data(), ref_beta.data(), N));
    }
  }
}

TEST_P(Loaded, SpectralBoundsAreTheSameOnEveryThreadCount) {
  // Diagonal: the largest row sum is sum |h_k|, at the one row whose bits
  // pick every sign; a chunk of rows left out would lose it.
  for (unsigned seed : {1u, 2u}) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g;
    std::vector<PauliWord> words;
    double total = 0.0;
    for (std::size_t k = 0; k < 17; ++k) {
      const double h = g(rng);
      total += std::abs(h);
      words.emplace_back(cplx(h, 0.0), letters_at(17, {{k, 'Z'}}));
    }
    for (int threads : kCounts) {
      const SpectralInterval b = residual_spectral_bounds(words, threads);
      EXPECT_GE(b.hi, total) << threads;
      EXPECT_LE(b.hi, total * (1.0 + 1e-12)) << threads;
      EXPECT_LE(b.lo, -total) << threads;
    }
  }
  // A general sum: the same two doubles on every count.
  std::vector<PauliWord> words = random_words(16, 60, 9);
  for (PauliWord& w : words) w = PauliWord(cplx(w.coeff().real(), 0.0), w.string());
  const SpectralInterval one = residual_spectral_bounds(words, 1);
  for (int threads : kCounts) {
    const SpectralInterval b = residual_spectral_bounds(words, threads);
    EXPECT_EQ(std::memcmp(&b, &one, sizeof b), 0) << threads;
  }
}

TEST_P(Loaded, SumsDotsAndMaximaAreTheSameOnEveryThreadCount) {
  // Not a whole number of chunks, so the last one is short.
  const std::uint64_t n = (std::uint64_t{1} << 20) + 4099;
  const std::vector<cplx> a = random_state(n, 11), b = random_state(n, 12);
  long double re = 0.0L, im = 0.0L, squares = 0.0L;
  double top = 0.0;
  for (std::uint64_t j = 0; j < n; ++j) {
    const long double ar = a[j].real(), ai = a[j].imag(), br = b[j].real(), bi = b[j].imag();
    re += ar * br + ai * bi;
    im += ar * bi - ai * br;
    squares += ar * ar + ai * ai;
    top = std::max(top, a[j].real() * a[j].real() + a[j].imag() * a[j].imag());
  }
  std::vector<double> partial(sum_chunks(n));
  auto norm2 = [&](int threads) {
    return chunked_sum(n, threads, partial, [&](std::uint64_t begin, std::uint64_t end) {
      double s = 0.0;
      for (std::uint64_t j = begin; j < end; ++j) s += std::norm(a[j]);
      return s;
    });
  };
  const cplx dot = inner_product(a.data(), b.data(), n, 1);
  const double squares_one = norm2(1);
  EXPECT_NEAR(dot.real(), static_cast<double>(re), 1e-12 * static_cast<double>(squares));
  EXPECT_NEAR(dot.imag(), static_cast<double>(im), 1e-12 * static_cast<double>(squares));
  EXPECT_NEAR(squares_one, static_cast<double>(squares), 1e-12 * static_cast<double>(squares));
  std::vector<cplx> copy(n);
  for (int threads : kCounts) {
    SCOPED_TRACE(threads);
    const cplx d = inner_product(a.data(), b.data(), n, threads);
    EXPECT_EQ(std::memcmp(&d, &dot, sizeof d), 0);
    const double s = norm2(threads);
    EXPECT_EQ(std::memcmp(&s, &squares_one, sizeof s), 0);
    std::fill(copy.begin(), copy.end(), cplx(NAN, NAN));
    EXPECT_EQ(copy_max_abs2(a.data(), copy.data(), n, threads), top);
    EXPECT_TRUE(same_bits(copy.data(), a.data(), n));
    scale_vector(cplx(0.5, -2.0), a.data(), copy.data(), n, threads);
    std::uint64_t wrong = 0;
    for (std::uint64_t j = 0; j < n; ++j) wrong += copy[j] != cplx(0.5, -2.0) * a[j];
    EXPECT_EQ(wrong, 0u);
  }
}

// exp(-i theta sum_k (h_k X_k + g_k Z_k)) on a product state is the product
// of the single-qubit rotations: an exact oracle at a length that needs a
// team for every pass.
TEST_P(Loaded, PropagatorsAreTheSameOnEveryThreadCount) {
  const std::size_t n = 15;
  const double theta = 0.9;
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<PauliWord> words;
  std::vector<cplx> psi{1.0}, exact{1.0};
  for (std::size_t k = 0; k < n; ++k) {
    const double h = u(rng), g = u(rng);
    words.emplace_back(cplx(h, 0.0), letters_at(n, {{k, 'X'}}));
    words.emplace_back(cplx(g, 0.0), letters_at(n, {{k, 'Z'}}));
    // One qubit: exp(-i theta (h X + g Z)) = cos(w theta) - i sin(w theta) (h X + g Z) / w.
    const double w = std::hypot(h, g), cs = std::cos(w * theta), sn = std::sin(w * theta) / w;
    const cplx q[2] = {cplx(u(rng), u(rng)), cplx(u(rng), u(rng))};
    const cplx e[2] = {cplx(cs, -sn * g) * q[0] + cplx(0.0, -sn * h) * q[1],
                       cplx(0.0, -sn * h) * q[0] + cplx(cs, sn * g) * q[1]};
    // Letter k acts on bit n - 1 - k: the first letter is the top factor.
    std::vector<cplx> next_psi, next_exact;
    for (std::size_t i = 0; i < psi.size(); ++i)
      for (int bit = 0; bit < 2; ++bit) {
        next_psi.push_back(psi[i] * q[bit]);
        next_exact.push_back(exact[i] * e[bit]);
      }
    psi.swap(next_psi);
    exact.swap(next_exact);
  }
  const Hamiltonian H(words);
  const std::uint64_t N = H.dimension();
  double norm = 0.0;
  for (const cplx& v : psi) norm += std::norm(v);
  using Propagator = decltype(&evolve_higham);
  const std::pair<const char*, Propagator> propagators[] = {
      {"higham", evolve_higham}, {"krylov", evolve_krylov}, {"chebyshev", evolve_chebyshev}};
  for (const auto& [name, propagate] : propagators) {
    SCOPED_TRACE(name);
    const auto one = propagate(H, psi.data(), theta, 1e-10, 1, nullptr);
    expect_close(std::vector<cplx>(one.get(), one.get() + N), exact, 1e-8 * std::sqrt(norm));
    for (int threads : kCounts) {
      const auto many = propagate(H, psi.data(), theta, 1e-10, threads, nullptr);
      EXPECT_TRUE(same_bits(many.get(), one.get(), N)) << threads;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Load, Loaded, ::testing::Values(Load::idle, Load::busy),
                         [](const ::testing::TestParamInfo<Load>& info) {
                           return info.param == Load::idle ? "Idle" : "Busy";
                         });

}  // namespace
}  // namespace spinflux
