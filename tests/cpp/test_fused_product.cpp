// The fused residual product against its definition: clear the output, then
// apply the residual words one after the other. Compared bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/hamiltonian.hpp"
#include "core/hamiltonian.hpp"
#include "evolve/evolve.hpp"
#include "evolve/selection.hpp"

namespace spinflux {
namespace {

// Infinity and NaN are placed both in coefficients and in input entries below, because the rules
// for them are where two ways of forming the same complex sum most easily part.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The vectors have 2^n elements, so 3 and 7 cannot divide them evenly, and 16 exceeds the length
// of the smallest cases: "one_qubit" has just two elements to share out.
const std::int32_t kThreadCounts[] = {0, 1, 2, 3, 7, 16};

// Starts from n identity letters and overwrites the listed positions, counted from the left of the
// string: letters_at(4, {{1, 'Z'}, {2, 'Z'}}) gives "IZZI". The positions are not checked, so each
// must be below n.
std::string letters_at(std::size_t n, std::initializer_list<std::pair<std::size_t, char>> at) {
  std::string s(n, 'I');
  for (const auto& [k, c] : at) s[k] = c;
  return s;
}

// Open chain of 2n - 1 words, with ZZ and X interleaved. For n = 3 the order is ZZI, XII, IZZ,
// IXI, IIX. That order matters to the tests, since floating-point sums depend on the order of
// their terms.
std::vector<PauliWord> ising_chain(std::size_t n) {
  std::vector<PauliWord> w;
  for (std::size_t k = 0; k < n; ++k) {
    // The last site has no right neighbour; without this condition letters_at would write past the
    // end of its string.
    if (k + 1 < n) w.emplace_back(cplx(1.0, 0.0), letters_at(n, {{k, 'Z'}, {k + 1, 'Z'}}));
    w.emplace_back(cplx(0.9, 0.0), letters_at(n, {{k, 'X'}}));
  }
  return w;
}

// Random words over I, X, Y, Z with complex coefficients.
std::vector<PauliWord> random_sum(std::size_t n, std::size_t count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> letter(0, 3);
  std::normal_distribution<double> g;
  std::vector<PauliWord> w;
  for (std::size_t t = 0; t < count; ++t) {
    std::string s(n, 'I');
    for (char& c : s) c = "IXYZ"[letter(rng)];
    w.emplace_back(cplx(g(rng), g(rng)), s);
  }
  return w;
}

// The state is not normalized. The comparisons are between two results from the same input, so its
// norm does not matter.
std::vector<cplx> random_state(std::uint64_t N, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<cplx> v(N);
  for (cplx& x : v) x = cplx(g(rng), g(rng));
  return v;
}

// Adds the words in the order of H.terms(), on one thread, to an output that starts at +0.0.
// Addition of doubles is not associative, so this order is part of the definition being tested. A
// word with both masks zero is an identity term and is skipped, whatever its coefficient.
std::vector<cplx> reference_product(const Hamiltonian& H, const cplx* in) {
  std::vector<cplx> out(H.dimension(), cplx(0.0, 0.0));
  for (const PauliWord& w : H.terms())
    if (w.x_mask() != 0 || w.z_mask() != 0) w.apply(in, out.data(), 1);
  return out;
}

// Compares memory instead of using ==, so 0.0 and -0.0 count as different, while two NaNs with the
// same bit pattern count as equal. The length n is in elements, not bytes.
bool same_bits(const cplx* a, const cplx* b, std::uint64_t n) {
  return std::memcmp(a, b, n * sizeof(cplx)) == 0;
}

struct ProductCase {
  const char* name;
  std::vector<PauliWord> words;
  // Input entries replaced by special values: (index, value).
  std::vector<std::pair<std::uint64_t, cplx>> specials;
};

// Builds a fresh list on each call, so a test may move the words out of its cases without
// affecting another test.
std::vector<ProductCase> product_cases() {
  std::vector<ProductCase> cases;
  cases.push_back({"ising_13", ising_chain(13), {}});
  // Long enough that the terms are applied in several sweeps over the output.
  cases.push_back({"ising_18", ising_chain(18), {}});
  cases.push_back({"random_17_with_y", random_sum(17, 12, 9), {{5, cplx(kInf, 1.0)}, {70000, cplx(kNaN, kNaN)}}});
  cases.push_back({"ising_3", ising_chain(3), {}});
  cases.push_back({"random_12_with_y", random_sum(12, 40, 1), {}});
  cases.push_back({"random_15_with_y", random_sum(15, 25, 2), {}});
  cases.push_back({"random_4", random_sum(4, 9, 3), {}});
  {
    auto w = random_sum(12, 10, 4);
    // Word 3 now occurs with coefficients c, c and -c, and word 7 twice. The reference adds each
    // occurrence separately, so summing equal words' coefficients beforehand could round
    // differently and fail the comparison.
    w.push_back(w[3]);
    w.emplace_back(-w[3].coeff(), w[3].string());
    w.push_back(w[7]);
    cases.push_back({"repeated_words", std::move(w), {}});
  }
  {
    auto w = random_sum(12, 10, 5);
    // A zero coefficient does not make a word an identity term: the reference decides by the
    // masks, so this word still adds its signed zeros, and would turn an infinite input into NaN.
    w.insert(w.begin() + 4, PauliWord(cplx(0.0, 0.0), letters_at(12, {{2, 'Y'}, {9, 'X'}})));
    w.emplace_back(cplx(-0.0, 0.0), letters_at(12, {{11, 'Z'}}));
    w.emplace_back(cplx(0.75, 0.0), std::string(12, 'I'));  // identity term, left out
    cases.push_back({"zero_coefficients_and_identity", std::move(w), {}});
  }
  {
    auto w = random_sum(12, 12, 6);
    // If the draw happened to be all I, the infinite coefficient would land in the identity term
    // and drop out of the product. Swapping in an X word keeps it in the residual.
    w[2] = PauliWord(cplx(kInf, 0.0), w[2].string() == std::string(12, 'I') ? "XIIIIIIIIIII" : w[2].string());
    // The NaN coefficient makes both parts of each output element NaN, since NaN enters the real
    // and the imaginary sum alike. This case therefore compares the bits of NaNs, not merely their
    // presence.
    w[5] = PauliWord(cplx(kNaN, 1.0), "IIYIIIIIIIXI");
    w.emplace_back(cplx(0.0, -kInf), letters_at(12, {{0, 'Y'}, {1, 'Y'}, {5, 'Z'}}));
    cases.push_back({"nan_and_inf_coefficients", std::move(w), {}});
  }
  cases.push_back({"inf_nan_and_signed_zero_inputs",
                   random_sum(12, 20, 7),
                   {{0, cplx(kInf, 0.0)},
                    {17, cplx(0.0, -kInf)},
                    {333, cplx(kInf, kInf)},
                    {1000, cplx(kNaN, 0.0)},
                    {2047, cplx(-0.0, -0.0)},
                    {4095, cplx(1e308, -1e308)}}});
  cases.push_back({"one_qubit", {PauliWord(cplx(0.5, 0.25), "X"), PauliWord(cplx(2.0, 0.0), "Y"),
                                 PauliWord(cplx(-1.0, 3.0), "Z"), PauliWord(cplx(1.5, 0.0), "I")},
                   {}});
  cases.push_back({"one_qubit_inf_input", {PauliWord(cplx(0.0, 1.0), "Y"), PauliWord(cplx(2.0, 0.0), "Z")},
                   {{1, cplx(kInf, -kInf)}}});
  cases.push_back({"two_qubits", random_sum(2, 6, 8), {}});
  // With no residual word to apply, the expected output is +0.0 throughout, so the product must
  // still clear the output although its list of words is empty.
  cases.push_back({"only_identity_terms", {PauliWord(cplx(1.0, 0.0), "IIIIIIIIII")}, {}});
  return cases;
}

TEST(FusedProduct, MatchesTermByTermApplicationBitForBit) {
  for (ProductCase& c : product_cases()) {
    SCOPED_TRACE(c.name);
    const Hamiltonian H(std::move(c.words));
    const std::uint64_t N = H.dimension();
    std::vector<cplx> in = random_state(N, 11);
    // The remainder keeps an index inside the vector for small N. The indices listed in
    // product_cases already fit, for example 70000 < 2^17, and pass through unchanged.
    for (const auto& [i, v] : c.specials) in[i % N] = v;
    const std::vector<cplx> expected = reference_product(H, in.data());
    for (std::int32_t threads : kThreadCounts) {
      SCOPED_TRACE(threads);
      // Garbage in out must not leak into the result.
      std::vector<cplx> out(N, cplx(kNaN, -7.0));
      H.residual_matvec_into(in.data(), out.data(), threads);
      EXPECT_TRUE(same_bits(out.data(), expected.data(), N));
    }
  }
}

// Every instruction set the processor has gives the same bits.
TEST(FusedProduct, EveryInstructionSetMatchesTermByTermApplication) {
  for (ProductCase& c : product_cases()) {
    SCOPED_TRACE(c.name);
    const std::uint64_t N = c.words.front().dimension();
    std::vector<std::uint64_t> order;
    // Collects the indices of the residual words in their given order, matching the order and the
    // mask test of reference_product. For "one_qubit" this is 0, 1, 2, and for
    // "only_identity_terms" it is empty.
    for (std::uint64_t p = 0; p < c.words.size(); ++p)
      if (c.words[p].x_mask() != 0 || c.words[p].z_mask() != 0) order.push_back(p);
    const FusedPlan plan = make_fused_plan(c.words, order);
    const Hamiltonian H(c.words);
    std::vector<cplx> in = random_state(N, 13);
    for (const auto& [i, v] : c.specials) in[i % N] = v;
    const std::vector<cplx> expected = reference_product(H, in.data());
    for (VectorIsa isa : {VectorIsa::baseline, VectorIsa::avx2, VectorIsa::avx512}) {
      // An instruction set the processor lacks is passed over without a failure, so how much this
      // test covers depends on the machine that runs it.
      if (!isa_supported(isa)) continue;
      SCOPED_TRACE(static_cast<int>(isa));
      for (std::int32_t threads : {1, 3}) {
        // Offset by one element so that streamed stores meet another alignment.
        std::vector<cplx> buf(N + 1, cplx(kNaN, 1.0));
        fused_product(plan, in.data(), buf.data() + 1, N, threads, nullptr, isa);
        EXPECT_TRUE(same_bits(buf.data() + 1, expected.data(), N)) << threads;
      }
    }
  }
}

// A single word whose coefficient and input make the plain complex product
// NaN, so std::complex rules decide the value; the fused product must agree.
TEST(FusedProduct, KeepsComplexMultiplicationRulesForInfinities) {
  // In the second pair, (inf + inf i)(1 + 0i), the textbook formula gives inf - inf*0 = NaN and
  // inf*0 + inf = NaN, while the C99 Annex G rules recover inf + inf i.
  const std::vector<std::pair<cplx, cplx>> coeff_and_input = {
      {cplx(kInf, 0.0), cplx(0.0, 1.0)},   {cplx(kInf, kInf), cplx(1.0, 0.0)},
      {cplx(0.0, kInf), cplx(kInf, 0.0)},  {cplx(kInf, -kInf), cplx(kInf, kInf)},
      {cplx(1.0, 0.0), cplx(kInf, kNaN)},  {cplx(kNaN, kInf), cplx(2.0, -3.0)},
  };
  for (const auto& [coeff, value] : coeff_and_input) {
    for (const char* word : {"IXIIIIIIIIZI", "YIIIIIIIIIIY", "IIIIZIIIIIII"}) {
      SCOPED_TRACE(word);
      const Hamiltonian H({PauliWord(coeff, word), PauliWord(cplx(0.5, 0.0), "IIIXIIIIIIII")});
      std::vector<cplx> in = random_state(H.dimension(), 12);
      // The step 97 puts the value at 43 of the 4096 entries, at both even and odd indices, with
      // ordinary random numbers between them.
      for (std::uint64_t i = 0; i < H.dimension(); i += 97) in[i] = value;
      const std::vector<cplx> expected = reference_product(H, in.data());
      for (std::int32_t threads : kThreadCounts) {
        std::vector<cplx> out(H.dimension());
        H.residual_matvec_into(in.data(), out.data(), threads);
        EXPECT_TRUE(same_bits(out.data(), expected.data(), H.dimension())) << threads;
      }
    }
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
  using Propagator = std::unique_ptr<cplx[]> (*)(const Hamiltonian&, const cplx*, double, double,
                                                 std::int32_t, Observer*);
  // A call through a function pointer cannot use default arguments, which is why the calls below
  // pass the null observer explicitly.
  const std::pair<const char*, Propagator> propagators[] = {{"higham", evolve_higham},
                                                            {"krylov", evolve_krylov}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hamiltonian H(std::move(c.words));
    const std::uint64_t N = H.dimension();
    const std::vector<cplx> psi = random_state(N, 31);
    for (const auto& [name, propagate] : propagators) {
      SCOPED_TRACE(name);
      // The single-thread run is the reference. kThreadCounts contains 1 as well, so the loop also
      // checks that a repeated run gives the same bits.
      const auto one = propagate(H, psi.data(), 0.7, 1e-8, 1, nullptr);
      for (std::int32_t threads : kThreadCounts) {
        const auto many = propagate(H, psi.data(), 0.7, 1e-8, threads, nullptr);
        EXPECT_TRUE(same_bits(many.get(), one.get(), N)) << threads;
      }
    }
  }
}

// The Taylor propagator does its term pass on the product's tiles; the result
// must be that of the plain serial passes over whole vectors.
std::vector<cplx> serial_taylor(const Hamiltonian& H, const std::vector<cplx>& psi, double theta,
                                double rtol) {
  const std::uint64_t N = H.dimension();
  // With H = c I + R, the propagator splits into exp(-i theta c) times the series in R. The
  // exponent a belongs to the first factor, and q below is its share per substep, so that q
  // applied once in each substep multiplies up to exp(a).
  const cplx a = H.identity_coeff() * cplx(0.0, -theta);
  const StepPlan plan = select_taylor(std::abs(theta) * H.residual_lcu_norm(), rtol);
  const double sd = static_cast<double>(plan.substeps);
  const cplx q = std::exp(cplx(a.real() / sd, a.imag() / sd));
  const double h = 1.0 / sd;
  // Largest squared modulus. A NaN fails the comparison a2 > m and is passed over, so a NaN
  // element leaves the stopping test below to the remaining elements.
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
      const std::vector<cplx> w = reference_product(H, t.data());
      // With this factor t becomes (-i theta h R)^k x / k! by recurrence from the previous term.
      // The real quotient h / k is formed first; another grouping could round differently and
      // break the bitwise match.
      const cplx z = cplx(0.0, -theta) * (h / static_cast<double>(k));
      for (std::uint64_t j = 0; j < N; ++j) {
        t[j] = z * w[j];
        x[j] += t[j];
      }
      const double cur = std::sqrt(max_abs2(t));
      // Stops the series once the largest moduli of two successive terms together are negligible
      // beside x; one small term alone is not enough. The break leaves the degree loop, and the
      // scaling by q still follows.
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
    // The complex identity coefficient gives a = -0.4i (0.25 - 0.1i) = -0.04 - 0.1i, so q changes
    // the norm as well as the phase.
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
