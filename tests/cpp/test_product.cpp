// The grouped residual product against applying the words one by one, to
// rounding; against itself for the bits on every thread count and every
// instruction set the processor has; the accumulating form and the sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "collect_sink.hpp"
#include "core/hamiltonian.hpp"
#include "core/product.hpp"
#include "dense_reference.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/evolve.hpp"
#include "evolve/selection.hpp"

namespace spinflux {
namespace {

using spinflux_test::Collect;
using spinflux_test::letters_at;
using spinflux_test::same_bits;
using spinflux_test::supported_isas;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kUnit = 1.1102230246251565e-16;  // 2^-53
const std::int32_t kThreadCounts[] = {0, 1, 2, 3, 7, 16};

std::vector<PauliWord> ising_chain(std::size_t n) {
  std::vector<PauliWord> w;
  for (std::size_t k = 0; k < n; ++k) {
    if (k + 1 < n) w.emplace_back(cplx(1.0, 0.0), letters_at(n, {{k, 'Z'}, {k + 1, 'Z'}}));
    w.emplace_back(cplx(0.9, 0.0), letters_at(n, {{k, 'X'}}));
  }
  return w;
}

std::vector<PauliWord> xxz_chain(std::size_t n) {
  std::vector<PauliWord> w;
  for (std::size_t k = 0; k + 1 < n; ++k)
    for (char c : {'X', 'Y', 'Z'})
      w.emplace_back(cplx(c == 'Z' ? 0.5 : 1.0, 0.0), letters_at(n, {{k, c}, {k + 1, c}}));
  return w;
}

enum class Coeffs { real, imaginary, complex };

// Random words whose x masks come from a pool of `masks` patterns (so that
// several words share each one), z masks at random, identity words mixed in.
std::vector<PauliWord> random_sum(std::size_t n, std::size_t count, unsigned seed,
                                  Coeffs kind = Coeffs::complex, std::size_t masks = 6) {
  std::mt19937_64 rng(seed);
  std::bernoulli_distribution half(0.5), rare(0.05);
  std::normal_distribution<double> g;
  std::vector<std::vector<bool>> pool(masks, std::vector<bool>(n));
  for (auto& m : pool)
    for (std::size_t k = 0; k < n; ++k) m[k] = rng() % 3 == 0;
  std::vector<PauliWord> w;
  for (std::size_t t = 0; t < count; ++t) {
    const std::vector<bool>& x = pool[rng() % masks];
    std::string s(n, 'I');
    if (!rare(rng)) {
      for (std::size_t k = 0; k < n; ++k) {
        const bool z = half(rng);
        s[k] = x[k] ? (z ? 'Y' : 'X') : (z ? 'Z' : 'I');
      }
    }
    // Even or odd Y counts turn real coefficients into real or imaginary
    // phase coefficients; fix the kind of the phase coefficient instead.
    const std::size_t ny = static_cast<std::size_t>(std::count(s.begin(), s.end(), 'Y'));
    const double a = g(rng), b = g(rng);
    cplx phase_c = kind == Coeffs::real        ? cplx(a, 0.0)
                   : kind == Coeffs::imaginary ? cplx(0.0, a)
                                               : cplx(a, b);
    // coeff = phase_c / i^ny
    static const cplx kInvPhase[4] = {{1.0, 0.0}, {0.0, -1.0}, {-1.0, 0.0}, {0.0, 1.0}};
    w.emplace_back(phase_c * kInvPhase[ny % 4], s);
  }
  return w;
}

// Real words in `masks` groups that flip one or two qubits among the bits
// above the lanes (the same in-step permutation, so consecutive groups go
// into one run of the tile loop), words_per_mask words each with Z at random
// elsewhere (step classes; many words give a group more step classes than a
// run holds).
std::vector<PauliWord> like_groups(std::size_t n, std::size_t masks, std::size_t words_per_mask,
                                   unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<PauliWord> w;
  for (std::size_t m = 0; m < masks; ++m) {
    // String position k is bit n - 1 - k: positions up to n - 4 are bits 3 and up.
    const std::size_t a = m % (n - 3), b = (m / (n - 3) + a + 1) % (n - 3);
    for (std::size_t t = 0; t < words_per_mask; ++t) {
      std::string s(n, 'I');
      for (std::size_t k = 0; k < n; ++k)
        if (rng() % 2) s[k] = 'Z';
      s[a] = 'X';
      if (m >= n - 3) s[b] = 'X';
      w.emplace_back(cplx(g(rng), 0.0), s);
    }
  }
  return w;
}

std::vector<cplx> random_state(std::uint64_t N, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<cplx> v(N);
  for (cplx& x : v) x = cplx(g(rng), g(rng));
  return v;
}

// H * in (with_identity) or R * in, one word after the other.
std::vector<cplx> word_by_word(const Hamiltonian& H, const cplx* in, bool with_identity) {
  std::vector<cplx> out(H.dimension(), cplx(0.0, 0.0));
  for (const PauliWord& w : H.terms())
    if (with_identity || w.x_mask() != 0 || w.z_mask() != 0) w.apply(in, out.data(), 1);
  return out;
}

// got equals ref to rounding: a few units of roundoff times sum |c| max |in|
// (both over the finite values), and non-finite wherever ref is.
void expect_close(const std::vector<cplx>& got, const std::vector<cplx>& ref, const Hamiltonian& H,
                  const std::vector<cplx>& in, bool with_identity) {
  double csum = 0.0, inmax = 0.0;
  for (const PauliWord& w : H.terms()) {
    const bool residual = w.x_mask() != 0 || w.z_mask() != 0;
    if ((with_identity || residual) && std::isfinite(std::abs(w.coeff())))
      csum += std::abs(w.coeff());
  }
  for (const cplx& v : in)
    if (std::isfinite(std::abs(v))) inmax = std::max(inmax, std::abs(v));
  const double tol = 8.0 * kUnit * csum * inmax;
  std::uint64_t bad = 0;
  for (std::uint64_t j = 0; j < ref.size(); ++j) {
    const bool finite = std::isfinite(ref[j].real()) && std::isfinite(ref[j].imag());
    const bool ok = finite ? std::abs(got[j] - ref[j]) <= tol
                           : !(std::isfinite(got[j].real()) && std::isfinite(got[j].imag()));
    if (!ok && bad++ < 5)
      ADD_FAILURE() << "element " << j << ": " << got[j] << " vs " << ref[j] << ", tol " << tol;
  }
}

struct ProductCase {
  const char* name;
  std::vector<PauliWord> words;
  // Input entries replaced by special values: (index, value).
  std::vector<std::pair<std::uint64_t, cplx>> specials;
};

std::vector<ProductCase> product_cases() {
  std::vector<ProductCase> cases;
  cases.push_back({"ising_14", ising_chain(14), {}});
  cases.push_back({"xxz_13", xxz_chain(13), {}});
  cases.push_back({"ising_3", ising_chain(3), {}});
  cases.push_back({"real_groups_14", random_sum(14, 60, 1, Coeffs::real), {}});
  cases.push_back({"imaginary_groups_12", random_sum(12, 40, 2, Coeffs::imaginary), {}});
  cases.push_back({"complex_groups_13", random_sum(13, 50, 3, Coeffs::complex), {}});
  cases.push_back({"many_masks_11", random_sum(11, 80, 4, Coeffs::complex, 40), {}});
  cases.push_back({"like_groups_13", like_groups(13, 22, 6, 23), {}});
  cases.push_back({"many_step_classes_13", like_groups(13, 3, 90, 24), {}});
  {
    // All three kinds, equal words repeated and cancelling, identity terms.
    auto w = random_sum(12, 20, 5, Coeffs::real);
    const auto im = random_sum(12, 20, 6, Coeffs::imaginary, 3);
    const auto cx = random_sum(12, 20, 7, Coeffs::complex, 3);
    w.insert(w.end(), im.begin(), im.end());
    w.insert(w.end(), cx.begin(), cx.end());
    w.push_back(w[3]);
    w.emplace_back(-w[3].coeff(), w[3].string());
    w.emplace_back(cplx(0.75, -0.5), std::string(12, 'I'));
    w.insert(w.begin() + 7, PauliWord(cplx(-1.5, 0.0), std::string(12, 'I')));
    w.emplace_back(cplx(0.0, 0.0), letters_at(12, {{2, 'Y'}, {9, 'X'}}));
    cases.push_back({"mixed_kinds_repeats_identity", std::move(w), {}});
  }
  cases.push_back({"two_qubits", random_sum(2, 9, 8, Coeffs::complex, 3), {}});
  cases.push_back({"one_qubit",
                   {PauliWord(cplx(0.5, 0.25), "X"), PauliWord(cplx(2.0, 0.0), "Y"),
                    PauliWord(cplx(-1.0, 3.0), "Z"), PauliWord(cplx(1.5, 0.0), "I")},
                   {}});
  cases.push_back({"only_identity_terms", {PauliWord(cplx(1.0, 0.0), "IIIIIIIIII")}, {}});
  {
    auto w = random_sum(12, 30, 9, Coeffs::complex, 5);
    w[2] = PauliWord(cplx(kInf, 0.0), letters_at(12, {{0, 'X'}, {7, 'Z'}}));
    w[5] = PauliWord(cplx(kNaN, 1.0), "IIYIIIIIIIXI");
    w.emplace_back(cplx(0.0, -kInf), letters_at(12, {{0, 'Y'}, {1, 'Y'}, {5, 'Z'}}));
    cases.push_back({"nan_and_inf_coefficients", std::move(w), {}});
  }
  cases.push_back({"inf_nan_and_huge_inputs",
                   random_sum(12, 30, 10, Coeffs::complex, 4),
                   {{0, cplx(kInf, 0.0)},
                    {17, cplx(0.0, -kInf)},
                    {333, cplx(kInf, kInf)},
                    {1000, cplx(kNaN, 0.0)},
                    {2047, cplx(-0.0, -0.0)},
                    {4095, cplx(1e300, -1e300)}}});
  cases.push_back({"one_qubit_inf_input",
                   {PauliWord(cplx(0.0, 1.0), "Y"), PauliWord(cplx(2.0, 0.0), "Z")},
                   {{1, cplx(kInf, -kInf)}}});
  return cases;
}

std::vector<cplx> case_input(const ProductCase& c, std::uint64_t N, unsigned seed) {
  std::vector<cplx> in = random_state(N, seed);
  for (const auto& [i, v] : c.specials) in[i % N] = v;
  return in;
}

TEST(GroupedProduct, MatchesWordByWordToRounding) {
  for (ProductCase& c : product_cases()) {
    SCOPED_TRACE(c.name);
    const Hamiltonian H(std::move(c.words));
    const std::uint64_t N = H.dimension();
    const std::vector<cplx> in = case_input(c, N, 11);
    // Garbage in out must not leak into the result.
    std::vector<cplx> out(N, cplx(kNaN, -7.0));
    H.residual_matvec_into(in.data(), out.data(), 3);
    expect_close(out, word_by_word(H, in.data(), false), H, in, false);
    std::fill(out.begin(), out.end(), cplx(kNaN, -7.0));
    H.matvec_into(in.data(), out.data(), 2);
    expect_close(out, word_by_word(H, in.data(), true), H, in, true);
  }
}

// The sign tables are exact: one word per x mask, small integers as
// coefficients and inputs, so every sum is exact and the product must match
// the word-by-word one bit for bit whatever the grouping.
TEST(GroupedProduct, ExactWhereEverySumIsExact) {
  std::vector<PauliWord> w;
  const std::size_t n = 13;
  std::mt19937_64 rng(3);
  for (int t = 0; t < 60; ++t) {
    std::string s(n, 'I');
    for (char& ch : s) ch = "IIXYZZ"[rng() % 6];
    w.emplace_back(cplx(static_cast<double>(rng() % 7) - 3.0, static_cast<double>(rng() % 5) - 2.0),
                   s);
  }
  const Hamiltonian H(std::move(w));
  std::vector<cplx> in(H.dimension());
  for (cplx& v : in)
    v = cplx(static_cast<double>(rng() % 9) - 4.0, static_cast<double>(rng() % 9) - 4.0);
  std::vector<cplx> out(H.dimension());
  H.residual_matvec_into(in.data(), out.data(), 2);
  const std::vector<cplx> ref = word_by_word(H, in.data(), false);
  for (std::uint64_t j = 0; j < out.size(); ++j) ASSERT_EQ(out[j], ref[j] + cplx(0.0, 0.0)) << j;
}

// Sums long enough for several sweeps (more than 7 flipped bits above a tile)
// and, at n = 21, for streamed stores.
std::vector<ProductCase> bit_cases() {
  std::vector<ProductCase> cases;
  cases.push_back({"ising_18", ising_chain(18), {}});
  cases.push_back({"xxz_18", xxz_chain(18), {}});
  cases.push_back({"complex_18",
                   random_sum(18, 40, 21, Coeffs::complex, 12),
                   {{5, cplx(kInf, 1.0)}, {70000, cplx(kNaN, kNaN)}}});
  cases.push_back({"ising_21", ising_chain(21), {}});
  cases.push_back({"mixed_10", random_sum(10, 30, 22, Coeffs::imaginary, 4), {}});
  cases.push_back({"like_groups_19", like_groups(19, 34, 2, 25), {}});
  cases.push_back({"many_step_classes_13", like_groups(13, 3, 90, 26), {}});
  cases.push_back({"two_qubits", random_sum(2, 9, 8, Coeffs::complex, 3), {}});
  return cases;
}

TEST(GroupedProduct, SameBitsOnEveryThreadCountAndInstructionSet) {
  for (ProductCase& c : bit_cases()) {
    SCOPED_TRACE(c.name);
    const Hamiltonian H(std::move(c.words));
    const std::uint64_t N = H.dimension();
    if (N >= (std::uint64_t{1} << 18)) {
      EXPECT_GT(H.product_plan().sweeps().size(), 1u);
    }
    const std::vector<cplx> in = case_input(c, N, 13);
    std::vector<cplx> ref(N);
    grouped_product(H.product_plan(), in.data(), ref.data(), N, 1, {}, VectorIsa::baseline);
    for (VectorIsa isa : supported_isas()) {
      SCOPED_TRACE(isa_name(isa));
      const bool big = N > (std::uint64_t{1} << 18);
      for (std::int32_t threads : kThreadCounts) {
        if (big && threads != 1 && threads != 7) continue;
        // Offset by one element so that the stores meet another alignment.
        std::vector<cplx> buf(N + 1, cplx(kNaN, 1.0));
        grouped_product(H.product_plan(), in.data(), buf.data() + 1, N, threads, {}, isa);
        EXPECT_TRUE(same_bits(buf.data() + 1, ref.data(), N)) << threads;
        std::vector<cplx> out(N, cplx(kNaN, 1.0));
        grouped_product(H.product_plan(), in.data(), out.data(), N, threads, {}, isa);
        EXPECT_TRUE(same_bits(out.data(), ref.data(), N)) << threads;
      }
    }
  }
}

TEST(GroupedProduct, UnsupportedInstructionSetIsRefused) {
  const Hamiltonian H(ising_chain(5));
  std::vector<cplx> in(32, 1.0), out(32);
  for (VectorIsa isa : {VectorIsa::avx2, VectorIsa::avx512}) {
    if (isa_supported(isa)) continue;
    EXPECT_THROW(grouped_product(H.product_plan(), in.data(), out.data(), 32, 1, {}, isa),
                 std::invalid_argument);
  }
}

TEST(GroupedProduct, SinkGetsTheSameBitsOnce) {
  for (ProductCase& c : bit_cases()) {
    SCOPED_TRACE(c.name);
    const Hamiltonian H(std::move(c.words));
    const std::uint64_t N = H.dimension();
    const std::vector<cplx> in = case_input(c, N, 17);
    std::vector<cplx> ref(N);
    H.residual_matvec_into(in.data(), ref.data(), 1);
    for (std::int32_t threads : {1, 3, 16}) {
      Collect sink(N, threads);
      std::vector<cplx> scratch(N);
      H.residual_matvec_into(in.data(), scratch.data(), threads, sink);
      EXPECT_TRUE(sink.each_once()) << threads;
      EXPECT_FALSE(sink.bad_thread) << threads;
      EXPECT_TRUE(same_bits(sink.values.data(), ref.data(), N)) << threads;
    }
  }
}

// R * in + beta * out_old, over one sweep and several.
TEST(GroupedProduct, AccumulatingFormAddsScaledOldOutput) {
  for (ProductCase& c : bit_cases()) {
    SCOPED_TRACE(c.name);
    const Hamiltonian H(std::move(c.words));
    const std::uint64_t N = H.dimension();
    const std::vector<cplx> in = case_input(c, N, 19);
    const std::vector<cplx> old = random_state(N, 23);
    for (double beta : {-1.0, 0.375}) {
      SCOPED_TRACE(beta);
      std::vector<cplx> ref = word_by_word(H, in.data(), false);
      for (std::uint64_t j = 0; j < N; ++j) ref[j] += beta * old[j];
      std::vector<cplx> first;
      for (VectorIsa isa : supported_isas()) {
        for (std::int32_t threads : {1, 7}) {
          Collect sink(N, threads);
          std::vector<cplx> out = old;
          ProductOptions options;
          options.beta = beta;
          options.sink = &sink;
          grouped_product(H.product_plan(), in.data(), out.data(), N, threads, options, isa);
          EXPECT_TRUE(sink.each_once());
          if (first.empty()) {
            first = sink.values;
            std::vector<cplx> with_old = in;
            with_old.insert(with_old.end(), old.begin(), old.end());
            expect_close(first, ref, H, with_old, false);
          } else {
            EXPECT_TRUE(same_bits(sink.values.data(), first.data(), N)) << isa_name(isa) << threads;
          }
        }
      }
      // Through the Hamiltonian's own entry point.
      Collect sink(N, 2);
      std::vector<cplx> out = old;
      H.residual_matvec_add_into(in.data(), out.data(), beta, 2, sink);
      EXPECT_TRUE(same_bits(sink.values.data(), first.data(), N));
    }
    // beta = 0: out is not read, so NaN there does not show.
    std::vector<cplx> ref(N);
    H.residual_matvec_into(in.data(), ref.data(), 1);
    Collect sink(N, 3);
    std::vector<cplx> out(N, cplx(kNaN, kInf));
    H.residual_matvec_add_into(in.data(), out.data(), 0.0, 3, sink);
    EXPECT_TRUE(same_bits(sink.values.data(), ref.data(), N));
  }
}

// The propagators' vector passes run on threads for long vectors; their
// results must not depend on the thread count.
TEST(Propagators, ResultsDoNotDependOnThreadCount) {
  struct Case {
    const char* name;
    std::vector<PauliWord> words;
  };
  std::vector<Case> cases;
  cases.push_back({"ising_15", ising_chain(15)});
  cases.push_back({"ising_9", ising_chain(9)});
  {
    auto w = random_sum(15, 30, 21);
    for (PauliWord& p : w) p = PauliWord(cplx(p.coeff().real(), 0.0), p.string());  // Hermitian
    w.emplace_back(cplx(0.3, 0.0), std::string(15, 'I'));
    cases.push_back({"random_15", std::move(w)});
  }
  using Propagator = decltype(&spinflux::evolve_higham);
  const std::pair<const char*, Propagator> propagators[] = {
      {"higham", evolve_higham}, {"krylov", evolve_krylov}, {"chebyshev", evolve_chebyshev}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hamiltonian H(std::move(c.words));
    const std::uint64_t N = H.dimension();
    const std::vector<cplx> psi = random_state(N, 31);
    for (const auto& [name, propagate] : propagators) {
      SCOPED_TRACE(name);
      const auto one = propagate(H, psi.data(), 0.7, 1e-8, 1, nullptr);
      for (std::int32_t threads : kThreadCounts) {
        const auto many = propagate(H, psi.data(), 0.7, 1e-8, threads, nullptr);
        EXPECT_TRUE(same_bits(many.get(), one.get(), N)) << threads;
      }
    }
  }
}

// The Taylor propagator does its term pass on the product's tiles; the result
// must be that of whole-vector products followed by plain serial passes.
std::vector<cplx> serial_taylor(const Hamiltonian& H, const std::vector<cplx>& psi, double theta,
                                double rtol) {
  const std::uint64_t N = H.dimension();
  const cplx a = H.identity_coeff() * cplx(0.0, -theta);
  const StepPlan plan = select_taylor(std::abs(theta) * H.residual_lcu_norm(), rtol);
  const double sd = static_cast<double>(plan.substeps);
  const cplx q = std::exp(cplx(a.real() / sd, a.imag() / sd));
  const double h = 1.0 / sd;
  auto max_abs2 = [](const std::vector<cplx>& v) {
    double m = 0.0;
    for (const cplx& e : v) {
      const double a2 = e.real() * e.real() + e.imag() * e.imag();
      m = a2 > m ? a2 : m;
    }
    return m;
  };
  std::vector<cplx> x = psi, t(N);
  for (std::uint64_t step = 0; step < plan.substeps; ++step) {
    t = x;
    double prev = std::sqrt(max_abs2(t));
    for (std::uint64_t k = 1; k <= plan.degree; ++k) {
      std::vector<cplx> w(N);
      H.residual_matvec_into(t.data(), w.data(), 1);
      const cplx z = cplx(0.0, -theta) * (h / static_cast<double>(k));
      for (std::uint64_t j = 0; j < N; ++j) {
        t[j] = z * w[j];
        x[j] += t[j];
      }
      const double cur = std::sqrt(max_abs2(t));
      if (prev + cur <= 1.1102230246251565e-16 * std::sqrt(max_abs2(x))) break;
      prev = cur;
    }
    for (cplx& e : x) e = q * e;
  }
  return x;
}

TEST(Propagators, TaylorMatchesSerialPassesBitForBit) {
  const char* names[] = {"ising_15", "random_12", "ising_18_nan_input"};
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(names[c]);
    auto words = c == 0 ? ising_chain(15) : c == 1 ? random_sum(12, 30, 41) : ising_chain(18);
    words.emplace_back(cplx(0.25, -0.1), std::string(words.front().num_qubits(), 'I'));
    const Hamiltonian H(std::move(words));
    std::vector<cplx> psi = random_state(H.dimension(), 43);
    if (c == 2) psi[1234] = cplx(kNaN, 0.0);
    const std::vector<cplx> expected = serial_taylor(H, psi, 0.4, 1e-6);
    for (std::int32_t threads : {1, 7}) {
      const auto got = evolve_higham(H, psi.data(), 0.4, 1e-6, threads);
      EXPECT_TRUE(same_bits(got.get(), expected.data(), H.dimension())) << threads;
    }
  }
}

}  // namespace
}  // namespace spinflux
