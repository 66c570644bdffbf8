#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bits.hpp"
#include "core/parallel.hpp"
#include "dense_reference.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/dense_expm.hpp"
#include "evolve/evolve.hpp"
#include "evolve/hermitian_eigen.hpp"
#include "sector/symmetric_basis.hpp"
#include "sector/symmetric_operator.hpp"

using spinflux::cplx;
using spinflux::Hamiltonian;
using spinflux::PauliWord;
using spinflux::ProductOptions;
using spinflux::SymmetricBasis;
using spinflux::SymmetricLookup;
using spinflux::SymmetricOperator;
using spinflux::SymmetryGenerator;
using spinflux::SymmetryGroup;
using namespace spinflux_test;

namespace {

constexpr double kPi = 3.14159265358979323846;

std::string pair_word(std::uint64_t n, std::uint64_t a, std::uint64_t b, char pa, char pb) {
  std::string w(n, 'I');
  w[a] = pa;
  w[b] = pb;
  return w;
}

// XXZ ring with a uniform field: conserves the ones, commutes with
// translations and the reflection, with the flip when h = 0.
std::vector<PauliWord> xxz_ring(std::uint64_t n, double delta, double h) {
  std::vector<PauliWord> w;
  for (std::uint64_t a = 0; a < n; ++a) {
    const std::uint64_t b = (a + 1) % n;
    w.emplace_back(1.0, pair_word(n, a, b, 'X', 'X'));
    w.emplace_back(1.0, pair_word(n, a, b, 'Y', 'Y'));
    w.emplace_back(delta, pair_word(n, a, b, 'Z', 'Z'));
    // A next-nearest exchange, so that the block matrices are not too sparse.
    const std::uint64_t c = (a + 2) % n;
    w.emplace_back(0.3, pair_word(n, a, c, 'X', 'X'));
    w.emplace_back(0.3, pair_word(n, a, c, 'Y', 'Y'));
    if (h != 0.0) w.emplace_back(h, letters_at(n, {{a, 'Z'}}));
  }
  w.emplace_back(0.25, std::string(n, 'I'));
  return w;
}

// Transverse-field Ising ring: flip, translations, reflection; no U(1).
std::vector<PauliWord> tfim_ring(std::uint64_t n, double g) {
  std::vector<PauliWord> w;
  for (std::uint64_t a = 0; a < n; ++a) {
    w.emplace_back(-1.0, pair_word(n, a, (a + 1) % n, 'Z', 'Z'));
    w.emplace_back(-g, letters_at(n, {{a, 'X'}}));
  }
  return w;
}

// The test's own group: every product of generator powers, applied site by
// site, with the product of the characters.
struct Element {
  std::vector<std::uint32_t> sites;  // site i to sites[i]
  bool flip;
  cplx chi;
};

std::uint64_t act(const Element& e, std::uint64_t s, std::uint64_t n) {
  std::uint64_t t = 0;
  for (std::uint64_t i = 0; i < n; ++i)
    if ((s >> (n - 1 - i)) & 1) t |= std::uint64_t{1} << (n - 1 - e.sites[i]);
  return e.flip ? t ^ ((std::uint64_t{1} << n) - 1) : t;
}

std::vector<Element> all_elements(std::uint64_t n, const std::vector<SymmetryGenerator>& gens) {
  std::vector<Element> out;
  Element id{std::vector<std::uint32_t>(n), false, 1.0};
  for (std::uint32_t i = 0; i < n; ++i) id.sites[i] = i;
  out.push_back(id);
  for (const SymmetryGenerator& g : gens) {
    std::vector<std::uint32_t> p = g.sites;
    if (p.empty()) p = id.sites;
    std::vector<Element> grown;
    for (const Element& e : out) {
      Element cur = e;
      do {
        grown.push_back(cur);
        std::vector<std::uint32_t> next(n);
        for (std::uint64_t i = 0; i < n; ++i) next[i] = p[cur.sites[i]];
        cur = {next, cur.flip != g.flip, cur.chi * g.character};
      } while (!(cur.sites == e.sites && cur.flip == e.flip));
    }
    out = grown;
  }
  return out;
}

// The block's basis vectors in the full space, columns in the basis's order:
// sum_g conj(chi(g)) g |r>, normalised; and every orbit representative
// whose vector survives.
struct DenseBlock {
  std::vector<std::uint64_t> reps;
  std::vector<std::vector<cplx>> columns;
};

DenseBlock dense_block(std::uint64_t n, const std::vector<SymmetryGenerator>& gens,
                       std::optional<std::uint64_t> ones) {
  const std::vector<Element> els = all_elements(n, gens);
  DenseBlock b;
  for (std::uint64_t s = 0; s < (std::uint64_t{1} << n); ++s) {
    if (ones && static_cast<std::uint64_t>(__builtin_popcountll(s)) != *ones) continue;
    bool smallest = true;
    for (const Element& e : els) smallest = smallest && act(e, s, n) >= s;
    if (!smallest) continue;
    std::vector<cplx> v(std::uint64_t{1} << n, cplx(0.0, 0.0));
    for (const Element& e : els) v[act(e, s, n)] += std::conj(e.chi);
    double norm = 0.0;
    for (const cplx& c : v) norm += std::norm(c);
    if (norm < 1e-12) continue;
    for (cplx& c : v) c /= std::sqrt(norm);
    b.reps.push_back(s);
    b.columns.push_back(v);
  }
  return b;
}

std::vector<double> eigenvalues(const Dense& M, std::uint64_t D) {
  if (D == 0) return {};
  spinflux::HermitianEigen eig(M, D, 1);
  std::vector<double> e = eig.eigenvalues();
  std::sort(e.begin(), e.end());
  return e;
}

std::vector<SymmetryGenerator> ring_group(std::uint64_t n, std::int64_t m, int parity, int flip) {
  std::vector<SymmetryGenerator> g{spinflux::ring_translation(n, m)};
  if (parity != 0) g.push_back(spinflux::reflection(n, parity));
  if (flip != 0) g.push_back(spinflux::spin_flip(flip));
  return g;
}

// The 2 x 3 torus, site x + 2 y: translations along x and y.
std::vector<SymmetryGenerator> torus_group(int kx, int ky) {
  const std::uint64_t Lx = 2, Ly = 3;
  SymmetryGenerator tx, ty;
  for (std::uint64_t y = 0; y < Ly; ++y)
    for (std::uint64_t x = 0; x < Lx; ++x) {
      tx.sites.push_back(static_cast<std::uint32_t>((x + 1) % Lx + Lx * y));
      ty.sites.push_back(static_cast<std::uint32_t>(x + Lx * ((y + 1) % Ly)));
    }
  tx.character = std::polar(1.0, 2 * kPi * kx / Lx);
  ty.character = std::polar(1.0, 2 * kPi * ky / Ly);
  tx.name = "the x translation";
  ty.name = "the y translation";
  return {tx, ty};
}

std::vector<PauliWord> torus_heisenberg() {
  const std::uint64_t Lx = 2, Ly = 3, n = 6;
  std::vector<PauliWord> w;
  for (std::uint64_t y = 0; y < Ly; ++y)
    for (std::uint64_t x = 0; x < Lx; ++x) {
      const std::uint64_t a = x + Lx * y;
      // Around a ring of two sites the two x bonds are one.
      std::vector<std::uint64_t> partners{x + Lx * ((y + 1) % Ly)};
      if (x == 0) partners.push_back(a + 1);
      for (const std::uint64_t b : partners)
        for (const char c : {'X', 'Y', 'Z'})
          w.emplace_back(c == 'Z' ? 0.7 : 1.0, pair_word(n, a, b, c, c));
    }
  return w;
}

struct BlockCase {
  std::string name;
  std::uint64_t n;
  std::optional<std::uint64_t> ones;
  std::vector<PauliWord> words;
  // Every block of the group: its generators with characters.
  std::vector<std::vector<SymmetryGenerator>> blocks;
};

std::vector<BlockCase> block_cases() {
  std::vector<BlockCase> cases;
  {
    BlockCase c{"xxz ring n=8 half filling", 8, 4, xxz_ring(8, 0.6, 0.0), {}};
    // The reflection at momentum 0 and pi; without it elsewhere.
    for (int m = 0; m < 8; ++m)
      for (int p : m % 4 == 0 ? std::vector<int>{1, -1} : std::vector<int>{0})
        for (int z : {1, -1}) c.blocks.push_back(ring_group(8, m, p, z));
    cases.push_back(c);
  }
  {
    BlockCase c{"xxz ring n=7 field 3 ones", 7, 3, xxz_ring(7, -0.4, 0.3), {}};
    for (int m = 0; m < 7; ++m) c.blocks.push_back(ring_group(7, m, 0, 0));
    cases.push_back(c);
  }
  {
    BlockCase c{"tfim ring n=8", 8, std::nullopt, tfim_ring(8, 0.7), {}};
    // The reflection at momentum 0 and pi; without it elsewhere.
    for (int m = 0; m < 8; ++m)
      for (int p : m % 4 == 0 ? std::vector<int>{1, -1} : std::vector<int>{0})
        for (int z : {1, -1}) c.blocks.push_back(ring_group(8, m, p, z));
    cases.push_back(c);
  }
  {
    BlockCase c{"heisenberg torus 2x3", 6, std::nullopt, torus_heisenberg(), {}};
    for (int kx = 0; kx < 2; ++kx)
      for (int ky = 0; ky < 3; ++ky) c.blocks.push_back(torus_group(kx, ky));
    cases.push_back(c);
  }
  return cases;
}

class Blocks : public ::testing::TestWithParam<BlockCase> {};

// Each block's basis and matrix against the dense projection V^+ H V of the
// test's own basis vectors, and the blocks' spectra together against the
// full (or U(1)) spectrum.
TEST_P(Blocks, MatchDenseProjectionAndTileTheSpectrum) {
  const BlockCase& c = GetParam();
  const Dense H = dense_sum(c.n, c.words);
  const std::uint64_t N = std::uint64_t{1} << c.n;
  std::vector<double> all;
  std::uint64_t total = 0;
  for (const std::vector<SymmetryGenerator>& gens : c.blocks) {
    const DenseBlock want = dense_block(c.n, gens, c.ones);
    auto basis = std::make_shared<const SymmetricBasis>(SymmetryGroup(c.n, gens), c.ones, 2);
    ASSERT_EQ(basis->states(), want.reps) << basis->description();
    const SymmetricOperator op(Hamiltonian(c.words), basis);
    const std::uint64_t D = op.dimension();
    total += D;
    const Dense M = operator_matrix(op);
    double worst = 0.0;
    for (std::uint64_t j = 0; j < D; ++j) {
      const std::vector<cplx> Hv = dense_apply(H, want.columns[j]);
      for (std::uint64_t i = 0; i < D; ++i) {
        cplx e(0.0, 0.0);
        for (std::uint64_t s = 0; s < N; ++s) e += std::conj(want.columns[i][s]) * Hv[s];
        worst = std::max(worst, std::abs(e - M[i * D + j]));
      }
    }
    EXPECT_LT(worst, 1e-12) << basis->description();
    const std::vector<double> e = eigenvalues(M, D);
    all.insert(all.end(), e.begin(), e.end());
    // The bounds enclose the block's spectrum.
    const spinflux::SpectralInterval iv = op.residual_spectral_bounds(2);
    for (const double x : e) {
      EXPECT_LE(iv.lo, x - op.identity_coeff().real() + 1e-12);
      EXPECT_GE(iv.hi, x - op.identity_coeff().real() - 1e-12);
    }
  }
  // The full spectrum, within the U(1) states when there is a number of ones.
  std::vector<std::uint64_t> states;
  for (std::uint64_t s = 0; s < N; ++s)
    if (!c.ones || static_cast<std::uint64_t>(__builtin_popcountll(s)) == *c.ones)
      states.push_back(s);
  const std::uint64_t S = states.size();
  Dense R(S * S);
  for (std::uint64_t a = 0; a < S; ++a)
    for (std::uint64_t b = 0; b < S; ++b) R[a * S + b] = H[states[a] * N + states[b]];
  ASSERT_EQ(total, S);
  std::sort(all.begin(), all.end());
  const std::vector<double> full = eigenvalues(R, S);
  double worst = 0.0;
  for (std::uint64_t k = 0; k < S; ++k) worst = std::max(worst, std::abs(all[k] - full[k]));
  EXPECT_LT(worst, 1e-10);
}

INSTANTIATE_TEST_SUITE_P(Symmetry, Blocks, ::testing::ValuesIn(block_cases()),
                         [](const ::testing::TestParamInfo<BlockCase>& info) {
                           std::string s = info.param.name;
                           for (char& ch : s)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s;
                         });

// Each element of the group multiplies the block's states by its character:
// the convention g |psi> = chi(g) |psi>, with the element the search reports.
TEST(SymmetryGroup, RepresentativeElementAndCharacter) {
  const std::uint64_t n = 10;
  const SymmetryGroup G(n, ring_group(n, 5, -1, 1));
  EXPECT_EQ(G.order(), 40u);
  const std::vector<Element> els = all_elements(n, ring_group(n, 5, -1, 1));
  for (std::uint64_t s = 0; s < (std::uint64_t{1} << n); s += 7) {
    std::uint64_t smallest = s;
    for (const Element& e : els) smallest = std::min(smallest, act(e, s, n));
    const spinflux::Representative r = G.representative(s);
    EXPECT_EQ(r.state, smallest);
    EXPECT_EQ(G.apply(r.element, s), smallest);
    EXPECT_EQ(G.is_representative(s), s == smallest);
    // The element's character is that of the test's element acting alike.
    bool found = false;
    for (const Element& e : els) {
      bool same = true;
      for (std::uint64_t t = 0; t < (std::uint64_t{1} << n) && same; t += 37)
        same = act(e, t, n) == G.apply(r.element, t);
      if (same) {
        EXPECT_LT(std::abs(e.chi - G.character(r.element)), 1e-12);
        found = true;
      }
    }
    EXPECT_TRUE(found);
  }
}

// The block's basis and its product: the same bits for every thread count
// and with either lookup, through the sink and with a beta start too.
TEST(SymmetricOperator, SameBitsForEveryThreadCountAndLookup) {
  const std::uint64_t n = 20;
  const auto gens = ring_group(n, 3, 0, 0);
  const Hamiltonian H(xxz_ring(n, 0.6, 0.2));
  auto b1 = std::make_shared<const SymmetricBasis>(SymmetryGroup(n, gens), 10, 1);
  auto b3 = std::make_shared<const SymmetricBasis>(SymmetryGroup(n, gens), 10, 3,
                                                   SymmetricLookup::sorted_search);
  ASSERT_EQ(b1->states(), b3->states());
  ASSERT_EQ(b1->norm_classes(), b3->norm_classes());
  ASSERT_GT(b1->dimension(), 3 * spinflux::kTile);
  // op1 keeps its entries, op3 forms them in every product.
  const SymmetricOperator op1(H, b1, "H", SymmetricOperator::kDefaultKeepBytes, 2),
      op3(H, b3, "H", 0);
  ASSERT_TRUE(op1.keeps_entries());
  ASSERT_FALSE(op3.keeps_entries());
  const std::uint64_t D = op1.dimension();
  const std::vector<cplx> psi = random_state(D, 3);
  std::vector<cplx> ref(D), got(D);
  op1.residual_matvec_into(psi.data(), ref.data(), 1);
  for (const int t : {2, 3, 5}) {
    op3.residual_matvec_into(psi.data(), got.data(), t);
    EXPECT_TRUE(same_bits(ref.data(), got.data(), D)) << t << " threads";
  }
  // With beta: R psi + 0.5 out.
  std::vector<cplx> start = random_state(D, 4), a = start, b = start;
  op1.residual_product(psi.data(), a.data(), 1, ProductOptions{0.5});
  op3.residual_product(psi.data(), b.data(), 4, ProductOptions{0.5});
  EXPECT_TRUE(same_bits(a.data(), b.data(), D));
  for (std::uint64_t j = 0; j < D; ++j)
    EXPECT_LT(std::abs(a[j] - (ref[j] + 0.5 * start[j])), 1e-13);
}

// A real block (real coefficients, momentum 0 with its parity and flip, or
// momentum pi) keeps one double per entry, its imaginary part a signed zero:
// the products must round exactly as with the formed pairs, signs of zeros
// included, which an input of signed zeros shows. A complex block keeps
// pairs. The budget is the entries' own size, for every thread count.
TEST(SymmetricOperator, KeptEntriesAreCompactAndTheBudgetTheirSize) {
  struct Case {
    const char* name;
    std::uint64_t n;
    std::vector<SymmetryGenerator> gens;
    std::optional<std::uint64_t> ones;
    std::vector<PauliWord> words;
    std::uint64_t entry_bytes;
  };
  const std::vector<Case> cases{
      {"xxz k=0 P=+1 Z=+1", 20, ring_group(20, 0, 1, 1), 10, xxz_ring(20, 0.5, 0.0), 12},
      {"xxz k=pi P=-1 field", 18, ring_group(18, 9, -1, 0), 8, xxz_ring(18, 0.5, 0.3), 12},
      {"tfim k=0 P=+1 Z=+1", 16, ring_group(16, 0, 1, 1), std::nullopt, tfim_ring(16, 0.9), 12},
      // Odd characters times negative couplings: imaginary parts of -0.
      {"tfim k=pi P=-1 Z=-1", 16, ring_group(16, 8, -1, -1), std::nullopt, tfim_ring(16, 0.9), 12},
      {"xxz k=1", 18, ring_group(18, 1, 0, 0), 9, xxz_ring(18, 0.5, 0.0), 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hamiltonian H(c.words);
    auto basis = std::make_shared<const SymmetricBasis>(SymmetryGroup(c.n, c.gens), c.ones, 2);
    const SymmetricOperator kept(H, basis, "H", SymmetricOperator::kDefaultKeepBytes, 3);
    const SymmetricOperator formed(H, basis, "H", 0);
    ASSERT_TRUE(kept.keeps_entries());
    ASSERT_FALSE(formed.keeps_entries());
    EXPECT_EQ(formed.kept_bytes(), 0u);
    const std::uint64_t D = kept.dimension();
    ASSERT_GT(D, spinflux::kTile);
    // One entry per representative and flip pattern that reaches the block
    // (zero values too), 20 bytes per row.
    std::vector<std::uint64_t> masks;
    for (const PauliWord& w : c.words)
      if (w.x_mask() != 0 && std::find(masks.begin(), masks.end(), w.x_mask()) == masks.end())
        masks.push_back(w.x_mask());
    std::uint64_t entries = 0;
    for (std::uint64_t i = 0; i < D; ++i) {
      const std::uint64_t r = basis->state(i);
      for (const std::uint64_t x : masks) {
        if (c.ones && 2 * spinflux::popcount64(r & x) != spinflux::popcount64(x)) continue;
        entries += basis->find(basis->group().representative(r ^ x).state) != D;
      }
    }
    const std::uint64_t bytes = kept.kept_bytes();
    EXPECT_EQ(bytes, 20 * D + c.entry_bytes * entries);
    // Exactly the budget keeps them, a byte less keeps nothing.
    for (const int t : {1, 4}) {
      EXPECT_TRUE(SymmetricOperator(H, basis, "H", bytes, t).keeps_entries()) << t;
      EXPECT_FALSE(SymmetricOperator(H, basis, "H", bytes - 1, t).keeps_entries()) << t;
    }
    // The real product of the real form: the complex product's real part, with
    // the same bits for every thread count; refused for the complex form.
    ASSERT_EQ(kept.keeps_real_entries(), c.entry_bytes == 12);
    if (kept.keeps_real_entries()) {
      const std::vector<cplx> z = random_state(D, 7);
      std::vector<double> x(D), y1(D), y4(D);
      std::vector<cplx> xc(D), yc(D);
      for (std::uint64_t j = 0; j < D; ++j) xc[j] = x[j] = z[j].real();
      kept.matvec_into(xc.data(), yc.data(), 2);
      kept.real_matvec_into(x.data(), y1.data(), 1);
      kept.real_matvec_into(x.data(), y4.data(), 4);
      EXPECT_EQ(0, std::memcmp(y1.data(), y4.data(), D * sizeof(double)));
      for (std::uint64_t j = 0; j < D; ++j) EXPECT_NEAR(y1[j], yc[j].real(), 1e-12);
    } else {
      std::vector<double> x(D), y(D);
      EXPECT_THROW(kept.real_matvec_into(x.data(), y.data(), 1), std::logic_error);
    }
    std::vector<cplx> zeros(D), psi = random_state(D, 5);
    std::uint64_t bits = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t j = 0; j < D; ++j) {
      bits = bits * 6364136223846793005ull + 1442695040888963407ull;
      zeros[j] = cplx((bits >> 62) & 1 ? -0.0 : 0.0, (bits >> 61) & 1 ? -0.0 : 0.0);
      if (j % 7 == 0) psi[j] = zeros[j];
    }
    for (const std::vector<cplx>* x : {&zeros, &psi}) {
      std::vector<cplx> a(D), b(D);
      kept.residual_matvec_into(x->data(), a.data(), 3);
      formed.residual_matvec_into(x->data(), b.data(), 2);
      EXPECT_TRUE(same_bits(a, b));
      // A start of signed zeros is where the sign of a zero product shows.
      for (const std::vector<cplx>& start : {zeros, random_state(D, 6)}) {
        std::vector<cplx> sa = start, sb = start;
        kept.residual_product(x->data(), sa.data(), 2, ProductOptions{0.5});
        formed.residual_product(x->data(), sb.data(), 1, ProductOptions{0.5});
        EXPECT_TRUE(same_bits(sa, sb));
      }
    }
  }
}

// Where a row's sum is a zero, its sign follows every term's: in a small
// real block with imaginary parts of -0 (odd characters, negative couplings),
// every pattern of signed zeros in the input and the start.
TEST(SymmetricOperator, KeptRealEntriesKeepTheSignsOfZeros) {
  const std::uint64_t n = 8;
  const Hamiltonian H(tfim_ring(n, 0.9));
  auto basis = std::make_shared<const SymmetricBasis>(SymmetryGroup(n, ring_group(n, 4, -1, -1)),
                                                      std::nullopt);
  const SymmetricOperator kept(H, basis), formed(H, basis, "H", 0);
  ASSERT_TRUE(kept.keeps_entries());
  const std::uint64_t D = kept.dimension();
  ASSERT_LE(4 * D, 60u);
  std::vector<cplx> x(D), a(D), b(D);
  std::uint64_t bits = 12345, differ = 0;
  for (int pattern = 0; pattern < 20000; ++pattern) {
    bits = bits * 6364136223846793005ull + 1442695040888963407ull;
    const auto zero = [&](std::uint64_t k) { return (bits >> k) & 1 ? -0.0 : 0.0; };
    for (std::uint64_t j = 0; j < D; ++j) {
      x[j] = cplx(zero(4 * j), zero(4 * j + 1));
      a[j] = b[j] = cplx(zero(4 * j + 2), zero(4 * j + 3));
    }
    kept.residual_product(x.data(), a.data(), 1, ProductOptions{0.5});
    formed.residual_product(x.data(), b.data(), 1, ProductOptions{0.5});
    differ += !same_bits(a, b);
  }
  EXPECT_EQ(differ, 0u);
}

// Every propagator in a block against the dense exponential of its matrix.
TEST(SymmetricOperator, PropagatorsEvolveInTheBlock) {
  const std::uint64_t n = 10;
  auto basis = std::make_shared<const SymmetricBasis>(SymmetryGroup(n, ring_group(n, 2, 0, -1)),
                                                      std::nullopt, 2);
  const SymmetricOperator op(Hamiltonian(tfim_ring(n, 0.9)), basis);
  const std::vector<cplx> psi = random_state(op.dimension(), 5);
  for (const auto& [name, error] : propagator_errors(op, psi, 0.7)) EXPECT_LT(error, 1e-8) << name;
}

TEST(SymmetricOperator, SinkTilesCoverABlockLongerThanOneTile) {
  // 4116 states: four full tiles and a short one, which the sums kept per
  // tile and a propagator that counts the tiles its sink has taken need too.
  const std::uint64_t n = 16;
  auto basis = std::make_shared<const SymmetricBasis>(SymmetryGroup(n, ring_group(n, 0, 0, 0)),
                                                      std::nullopt, 2);
  const std::uint64_t D = basis->dimension();
  ASSERT_GT(D, spinflux::kTile);
  ASSERT_NE(D % spinflux::kTile, 0u);
  const Hamiltonian H(tfim_ring(n, 0.9));
  const SymmetricOperator op(H, basis);
  // As the propagators see it.
  const spinflux::Operator& as_operator = op;
  struct Tiles final : spinflux::TileSink {
    const spinflux::Operator* op;
    std::vector<int> seen;
    void take(int, std::uint64_t begin, std::uint64_t, const double*, const double*) override {
      const std::uint64_t t = op->sink_tile(begin);
#pragma omp critical
      if (t < seen.size())
        ++seen[t];
      else
        seen.push_back(-1);
    }
  } tiles;
  tiles.op = &as_operator;
  tiles.seen.assign(as_operator.sink_tiles(), 0);
  std::vector<cplx> scratch(D);
  const std::vector<cplx> psi = random_state(D, 7);
  op.residual_matvec_into(psi.data(), scratch.data(), 3, tiles);
  EXPECT_EQ(tiles.seen, std::vector<int>(spinflux::chunk_count(D, spinflux::kTile), 1));

  std::vector<cplx> full(std::uint64_t{1} << n), want(D);
  spinflux::symmetric_embed_into(*basis, psi.data(), full.data(), false, 2);
  for (auto propagate : {&spinflux::evolve_krylov, &spinflux::evolve_chebyshev}) {
    const auto evolved = propagate(H, full.data(), 0.8, 1e-12, 2, nullptr);
    spinflux::symmetric_project_into(*basis, evolved.get(), want.data(), false, 2);
    const auto got = propagate(op, psi.data(), 0.8, 1e-12, 2, nullptr);
    EXPECT_LT(max_diff(std::vector<cplx>(got.get(), got.get() + D), want), 1e-10);
  }
}

void expect_refusal(const std::function<void()>& f, const std::vector<std::string>& parts) {
  try {
    f();
    ADD_FAILURE() << "no refusal";
  } catch (const std::invalid_argument& e) {
    for (const std::string& p : parts)
      EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what() << " / " << p;
  }
}

TEST(SymmetryGroup, RefusalsNameTheValue) {
  SymmetryGenerator bad;
  bad.sites = {0, 1, 1, 3};
  bad.name = "generator 1";
  expect_refusal([&] { SymmetryGroup(4, {bad}); }, {"generator 1", "two sites to site 1"});
  bad.sites = {0, 1, 2};
  expect_refusal([&] { SymmetryGroup(4, {bad}); }, {"generator 1", "3 entries", "4 sites"});
  bad.sites = {0, 1, 2, 9};
  expect_refusal([&] { SymmetryGroup(4, {bad}); }, {"site 3 to site 9"});
  // A swap of sites 0, 1 and one of 1, 2 do not commute: a one-dimensional
  // character takes one value on both (they are conjugate).
  SymmetryGenerator a{{1, 0, 2, 3}, false, -1.0, "a"}, b{{0, 2, 1, 3}, false, 1.0, "b"};
  expect_refusal([&] { SymmetryGroup(4, {a, b}); }, {"inconsistent", "a and b do not commute"});
  b.character = -1.0;
  EXPECT_EQ(SymmetryGroup(4, {a, b}).order(), 6u);
  // Momentum 2 pi / 6 does not fit the reflection.
  expect_refusal([&] { SymmetryGroup(6, ring_group(6, 1, 1, 0)); },
                 {"inconsistent", "the translation and the reflection do not commute"});
  // The reflection's character must be +-1.
  SymmetryGenerator r = spinflux::reflection(6, 1);
  r.character = cplx(0.0, 1.0);
  expect_refusal([&] { SymmetryGroup(6, {r}); }, {"the character 1j of the reflection", "order 2"});
  // The translation twice given, characters that disagree.
  SymmetryGenerator t1 = spinflux::ring_translation(6, 1), t2 = spinflux::ring_translation(6, 2);
  t2.name = "the second translation";
  expect_refusal([&] { SymmetryGroup(6, {t1, t2}); }, {"inconsistent", "the second translation"});
  // The flip keeps the number of ones only at half filling.
  expect_refusal([&] { SymmetricBasis(SymmetryGroup(6, {spinflux::spin_flip(1)}), 2); },
                 {"ones = n / 2 = 3", "got ones = 2"});
}

TEST(SymmetricOperator, RefusesWhatDoesNotCommuteNamingAWord) {
  const std::uint64_t n = 6;
  auto ring = std::make_shared<const SymmetricBasis>(SymmetryGroup(n, ring_group(n, 0, 1, 1)), 3);
  // An open chain: the missing closing bond.
  std::vector<PauliWord> open;
  for (std::uint64_t a = 0; a + 1 < n; ++a)
    for (const char c : {'X', 'Y', 'Z'}) open.emplace_back(1.0, pair_word(n, a, a + 1, c, c));
  expect_refusal([&] { SymmetricOperator(Hamiltonian(open), ring); },
                 {"does not commute with the translation", "maps 'IIIIXX' onto 'XIIIIX'",
                  "coefficient is 0 instead of 1"});
  // A bond of another strength breaks the translation.
  std::vector<PauliWord> uneven = xxz_ring(n, 0.5, 0.0);
  uneven.emplace_back(0.1, pair_word(n, 2, 3, 'Z', 'Z'));
  expect_refusal([&] { SymmetricOperator(Hamiltonian(uneven), ring); },
                 {"does not commute with the translation", "'IIZZII'"});
  // A field breaks the flip.
  expect_refusal([&] { SymmetricOperator(Hamiltonian(xxz_ring(n, 0.5, 0.2)), ring); },
                 {"does not commute with the spin flip", "'ZIIIII'", "odd number"});
  // An XY - YX current is translation invariant but odd under the reflection.
  std::vector<PauliWord> current;
  for (std::uint64_t a = 0; a < n; ++a) {
    current.emplace_back(1.0, pair_word(n, a, (a + 1) % n, 'X', 'Y'));
    current.emplace_back(-1.0, pair_word(n, a, (a + 1) % n, 'Y', 'X'));
  }
  expect_refusal([&] { SymmetricOperator(Hamiltonian(current), ring); },
                 {"does not commute with the reflection", "'XYIIII'"});
  // The U(1) check comes first where there is a number of ones.
  expect_refusal([&] { SymmetricOperator(Hamiltonian(tfim_ring(n, 1.0)), ring); },
                 {"does not conserve the number of ones"});
  // Merged words that cancel pass: ZZ on the closing bond written twice.
  std::vector<PauliWord> split = xxz_ring(n, 0.5, 0.0);
  split.emplace_back(0.2, pair_word(n, 0, 5, 'Z', 'Z'));
  split.emplace_back(-0.2, pair_word(n, 5, 0, 'Z', 'Z'));
  EXPECT_NO_THROW(SymmetricOperator(Hamiltonian(split), ring));
}

}  // namespace

namespace {

// Embedding against the test's own basis vectors, into all states and into
// the U(1) states; projecting back gives the block state, and projecting a
// state's symmetric part keeps it.
TEST(SymmetricBasis, EmbedAndProjectMatchTheDenseBasis) {
  const std::uint64_t n = 8;
  for (const std::optional<std::uint64_t> ones :
       {std::optional<std::uint64_t>{4}, std::optional<std::uint64_t>{}}) {
    const auto gens = ring_group(n, 4, -1, -1);
    const SymmetricBasis basis(SymmetryGroup(n, gens), ones, 2);
    const DenseBlock want = dense_block(n, gens, ones);
    const std::uint64_t D = basis.dimension(), N = std::uint64_t{1} << n;
    ASSERT_EQ(D, want.reps.size());
    const std::vector<cplx> psi = random_state(D, 9);
    std::vector<cplx> dense(N, cplx(0.0, 0.0));
    for (std::uint64_t j = 0; j < D; ++j)
      for (std::uint64_t s = 0; s < N; ++s) dense[s] += want.columns[j][s] * psi[j];
    std::vector<cplx> full(N);
    spinflux::symmetric_embed_into(basis, psi.data(), full.data(), false, 3);
    EXPECT_LT(max_diff(full, dense), 1e-14);
    std::vector<cplx> back(D);
    spinflux::symmetric_project_into(basis, full.data(), back.data(), false, 2);
    EXPECT_LT(max_diff(back, psi), 1e-14);
    if (ones) {
      std::vector<cplx> sector(spinflux::symmetric_embedded_length(basis, true)), expect;
      for (std::uint64_t s = 0; s < N; ++s)
        if (__builtin_popcountll(s) == 4) expect.push_back(dense[s]);
      spinflux::symmetric_embed_into(basis, psi.data(), sector.data(), true, 1);
      EXPECT_LT(max_diff(sector, expect), 1e-14);
      spinflux::symmetric_project_into(basis, sector.data(), back.data(), true, 1);
      EXPECT_LT(max_diff(back, psi), 1e-14);
    }
    // A random full state: its projection is the overlaps with the columns.
    const std::vector<cplx> phi = random_state(N, 2);
    spinflux::symmetric_project_into(basis, phi.data(), back.data(), false, 1);
    for (std::uint64_t j = 0; j < D; ++j) {
      cplx o(0.0, 0.0);
      for (std::uint64_t s = 0; s < N; ++s) o += std::conj(want.columns[j][s]) * phi[s];
      EXPECT_LT(std::abs(o - back[j]), 1e-14);
    }
  }
}

}  // namespace
