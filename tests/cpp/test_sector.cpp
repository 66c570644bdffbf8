#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dense_reference.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/dense_expm.hpp"
#include "evolve/evolve.hpp"
#include "sector/sector_operator.hpp"
#include "sector/sector_vectors.hpp"
#include "sector/u1_basis.hpp"

using spinflux::cplx;
using spinflux::Hamiltonian;
using spinflux::PauliWord;
using spinflux::ProductOptions;
using spinflux::SectorOperator;
using spinflux::SectorTables;
using spinflux::U1Basis;
using spinflux::VectorIsa;
using namespace spinflux_test;

namespace {

std::string pair_word(std::uint64_t n, std::uint64_t a, std::uint64_t b, char pa, char pb) {
  std::string w(n, 'I');
  w[a] = pa;
  w[b] = pb;
  return w;
}

// A random sum that conserves the number of ones: XX + YY with random
// couplings on random pairs, ZZ, Z fields, XY - YX (complex elements), a ring exchange
// on four qubits and an identity part.
std::vector<PauliWord> conserving_words(std::uint64_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<PauliWord> words;
  words.emplace_back(0.3, std::string(n, 'I'));
  for (std::uint64_t a = 0; a < n; ++a) {
    std::string z(n, 'I');
    z[a] = 'Z';
    words.emplace_back(u(rng), z);
    const std::uint64_t b = (a + 1 + rng() % (n - 1)) % n;
    const double J = u(rng);
    words.emplace_back(J, pair_word(n, a, b, 'X', 'X'));
    words.emplace_back(J, pair_word(n, a, b, 'Y', 'Y'));
    words.emplace_back(u(rng), pair_word(n, a, b, 'Z', 'Z'));
    const double D = u(rng);
    words.emplace_back(D, pair_word(n, a, (a + 1) % n, 'X', 'Y'));
    words.emplace_back(-D, pair_word(n, a, (a + 1) % n, 'Y', 'X'));
  }
  if (n >= 4) {
    // (S+S-S+S- + h.c.) on qubits 0..3, as Pauli words with coefficient 1/8.
    const char* ring[] = {"XXXX", "YYYY", "XXYY", "YYXX", "XYYX", "YXXY", "XYXY", "YXYX"};
    const double sign[] = {1, 1, 1, 1, 1, 1, -1, -1};
    const double K = u(rng);
    for (int r = 0; r < 8; ++r) {
      std::string w(n, 'I');
      for (int q = 0; q < 4; ++q) w[q] = ring[r][q];
      words.emplace_back(0.125 * sign[r] * K, w);
    }
  }
  return words;
}

std::vector<std::uint64_t> sorted_states(std::uint64_t n, std::uint64_t k) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = 0; s < (std::uint64_t{1} << n); ++s)
    if (static_cast<std::uint64_t>(__builtin_popcountll(s)) == k) out.push_back(s);
  return out;
}

}  // namespace

const SectorTables kEveryLayout[] = {SectorTables::automatic, SectorTables::full,
                                     SectorTables::sparse};

TEST(U1Basis, IndexAndStateAgreeWithTheSortedListForEveryOnesCount) {
  for (SectorTables tables : kEveryLayout) {
    for (std::uint64_t n = 1; n <= 12; ++n) {
      for (std::uint64_t k = 0; k <= n; ++k) {
        SCOPED_TRACE(std::to_string(n) + " qubits, " + std::to_string(k) + " ones, layout " +
                     std::to_string(static_cast<int>(tables)));
        const U1Basis basis(n, k, tables);
        const std::vector<std::uint64_t> states = sorted_states(n, k);
        ASSERT_EQ(basis.dimension(), states.size());
        EXPECT_EQ(basis.first_state(), states.front());
        for (std::uint64_t i = 0; i < states.size(); ++i) {
          ASSERT_EQ(basis.state(i), states[i]) << i;
          ASSERT_EQ(basis.index(states[i]), i);
          if (i + 1 < states.size()) ASSERT_EQ(spinflux::next_state(states[i]), states[i + 1]);
        }
      }
    }
  }
}

// The states with k ones among n bits, from the positions of the fewer of
// ones and zeros, sorted: no use of the basis's own order or ranking.
std::vector<std::uint64_t> states_from_positions(std::uint64_t n, std::uint64_t k) {
  const bool by_zeros = 2 * k > n;
  const std::uint64_t m = by_zeros ? n - k : k;
  const std::uint64_t all = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  std::vector<std::uint64_t> out;
  std::vector<std::uint64_t> pos(m);
  for (std::uint64_t j = 0; j < m; ++j) pos[j] = j;
  while (true) {
    std::uint64_t s = 0;
    for (std::uint64_t p : pos) s |= std::uint64_t{1} << p;
    out.push_back(by_zeros ? ~s & all : s);
    std::uint64_t j = m;
    while (j > 0 && pos[j - 1] == n - m + j - 1) --j;
    if (j == 0) break;
    ++pos[j - 1];
    for (std::uint64_t t = j; t < m; ++t) pos[t] = pos[t - 1] + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sectors far smaller than 2^(n/2): the basis keeps only what its states
// need, and ranks them as the sorted list does.
TEST(U1Basis, SmallSectorsOfManyQubitsAgreeWithTheSortedList) {
  struct Case {
    std::uint64_t n, k;
  };
  for (const Case c : {Case{48, 0}, Case{48, 1}, Case{48, 2}, Case{48, 46}, Case{48, 47},
                       Case{48, 48}, Case{40, 3}, Case{40, 37}, Case{47, 2}, Case{33, 31}}) {
    SCOPED_TRACE(std::to_string(c.n) + " qubits, " + std::to_string(c.k) + " ones");
    const U1Basis basis(c.n, c.k);
    EXPECT_FALSE(basis.full_tables());
    EXPECT_LE(basis.slot_count(), basis.dimension());
    const std::vector<std::uint64_t> states = states_from_positions(c.n, c.k);
    ASSERT_EQ(basis.dimension(), states.size());
    for (std::uint64_t i = 0; i < states.size(); ++i) {
      ASSERT_EQ(basis.state(i), states[i]) << i;
      ASSERT_EQ(basis.checked_index(states[i]), i);
    }
    std::vector<std::uint64_t> listed(states.size());
    spinflux::sector_states_into(basis, listed.data(), 3);
    EXPECT_EQ(listed, states);
    // States with another number of ones, or beyond n bits, are refused.
    EXPECT_FALSE(basis.contains(states.front() ^ 1));
    EXPECT_THROW(basis.checked_index(states.back() | (std::uint64_t{1} << c.n)),
                 std::invalid_argument);
  }
}

TEST(U1Basis, RefusesStatesAndShapesOutsideIt) {
  const U1Basis basis(6, 3);
  EXPECT_EQ(basis.checked_index(0b111000), basis.dimension() - 1);
  for (std::uint64_t bad : {0b1111ull, 0b1ull, 0b1000011ull}) {
    try {
      basis.checked_index(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(bad)), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(U1Basis(4, 5), std::invalid_argument);
  EXPECT_THROW(U1Basis(0, 0), std::invalid_argument);
  EXPECT_THROW(U1Basis(spinflux::kMaxSectorQubits + 1, 1), std::invalid_argument);
}

// The sector product against the dense matrix of the whole space, restricted
// to the sector's rows and columns.
TEST(SectorProduct, EqualsTheDenseMatrixRestrictedToTheSector) {
  for (std::uint64_t n : {2, 5, 8}) {
    const std::vector<PauliWord> words = conserving_words(n, static_cast<unsigned>(n));
    spinflux_test::Dense M(std::size_t{1} << (2 * n), cplx(0.0, 0.0));
    for (const PauliWord& w : words) {
      if (w.x_mask() == 0 && w.z_mask() == 0) continue;
      const spinflux_test::Dense W = dense_word(w.coeff(), w.string());
      for (std::size_t e = 0; e < M.size(); ++e) M[e] += W[e];
    }
    const Hamiltonian H(words);
    const std::uint64_t N = std::uint64_t{1} << n;
    for (std::uint64_t k = 0; k <= n; ++k) {
      SCOPED_TRACE(std::to_string(n) + " qubits, " + std::to_string(k) + " ones");
      const SectorOperator op(H, U1Basis(n, k));
      const std::vector<std::uint64_t> states = sorted_states(n, k);
      const std::vector<cplx> v = random_state(states.size(), static_cast<unsigned>(k));
      std::vector<cplx> got(states.size());
      op.residual_matvec_into(v.data(), got.data(), 2);
      for (std::size_t r = 0; r < states.size(); ++r) {
        cplx want(0.0, 0.0);
        for (std::size_t c = 0; c < states.size(); ++c) want += M[states[r] * N + states[c]] * v[c];
        EXPECT_NEAR(std::abs(got[r] - want), 0.0, 1e-13) << r;
      }
      // Amplitude that would leave the sector is exactly absent: the
      // full-space rows outside it get nothing from the sector's columns.
      for (std::uint64_t s = 0; s < N; ++s) {
        if (static_cast<std::uint64_t>(__builtin_popcountll(s)) == k) continue;
        for (std::size_t c = 0; c < states.size(); ++c)
          ASSERT_LE(std::abs(M[s * N + states[c]]), 1e-15);
      }
    }
  }
}

// Models whose groups reach every part of the product's plan at sizes where
// blocks are long: bonds inside the low bits (matrix entries on the lowest
// bits, runs of elements higher up), bonds inside the high bits and across
// the halves (whole blocks and segments), longer bonds across (element by
// element), Z terms across the halves (folded into the diagonal's tables,
// the rest one by one), complex and imaginary groups.
std::vector<PauliWord> chain_words(std::uint64_t n, std::uint64_t reach, bool complex_hops,
                                   unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<PauliWord> words;
  for (std::uint64_t a = 0; a < n; ++a) {
    std::string z(n, 'I');
    z[a] = 'Z';
    words.emplace_back(u(rng), z);
    for (std::uint64_t d = 1; d <= reach && a + d < n; ++d) {
      const double J = u(rng);
      words.emplace_back(J, pair_word(n, a, a + d, 'X', 'X'));
      words.emplace_back(J, pair_word(n, a, a + d, 'Y', 'Y'));
      words.emplace_back(u(rng), pair_word(n, a, a + d, 'Z', 'Z'));
      if (complex_hops) {
        const double D = u(rng);
        words.emplace_back(D, pair_word(n, a, a + d, 'X', 'Y'));
        words.emplace_back(-D, pair_word(n, a, a + d, 'Y', 'X'));
      }
    }
  }
  // An imaginary group: i (XY - YX) alone on one bond across the halves.
  if (complex_hops) {
    const std::uint64_t a = n - n / 2 - 1;
    words.emplace_back(cplx(0.0, 0.4), pair_word(n, a, a + 1, 'X', 'Y'));
    words.emplace_back(cplx(0.0, -0.4), pair_word(n, a, a + 1, 'Y', 'X'));
  }
  return words;
}

// The sector product against the full-space product of the embedded state.
TEST(SectorProduct, EqualsTheFullProductOfTheEmbeddedStateOnChains) {
  struct Case {
    const char* name;
    std::uint64_t n, reach;
    bool complex_hops;
  };
  for (const Case& c : {Case{"chain", 18, 1, false}, Case{"complex_chain", 17, 1, true},
                        Case{"ladder", 16, 2, true}, Case{"long_bonds", 15, 6, false}}) {
    const Hamiltonian H(chain_words(c.n, c.reach, c.complex_hops, static_cast<unsigned>(c.n)));
    const std::uint64_t N = std::uint64_t{1} << c.n;
    for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{1}, c.n / 2 - 1, c.n / 2, c.n}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(k) + " ones");
      const U1Basis basis(c.n, k);
      const SectorOperator op(H, basis);
      const std::uint64_t D = op.dimension();
      const std::vector<cplx> v = random_state(D, static_cast<unsigned>(k + 1));
      std::vector<cplx> full_in(N, cplx(0.0, 0.0)), full_out(N);
      for (std::uint64_t i = 0; i < D; ++i) full_in[basis.state(i)] = v[i];
      H.residual_matvec_into(full_in.data(), full_out.data(), 4);
      double scale = 0.0;
      for (const cplx& x : full_out) scale = std::max(scale, std::abs(x));
      for (VectorIsa isa : supported_isas()) {
        ProductOptions options;
        std::vector<cplx> got(D);
        op.residual_product(v.data(), got.data(), 3, options, isa);
        for (std::uint64_t i = 0; i < D; ++i)
          ASSERT_LE(std::abs(got[i] - full_out[basis.state(i)]), 1e-13 * scale) << i;
      }
    }
  }
}

// Where blocks are longer than a chunk (n = 26, blocks of up to C(13, 6)
// elements), against the product element by element from the words: row s
// of a word holds phase_coeff (-1)^(parity(s & z) + parity(x & z)) in column
// s ^ x.
TEST(SectorProduct, ChunksInsideLongBlocksAgreeWithTheWordsElementByElement) {
  const std::uint64_t n = 26;
  const std::vector<PauliWord> words = chain_words(n, 2, true, 5);
  const Hamiltonian H(words);
  for (std::uint64_t k : {std::uint64_t{6}, std::uint64_t{20}}) {
    SCOPED_TRACE(std::to_string(k) + " ones");
    const U1Basis basis(n, k);
    const SectorOperator op(H, basis);
    const std::uint64_t D = op.dimension();
    const std::vector<cplx> v = random_state(D, 9);
    std::vector<cplx> want(D, cplx(0.0, 0.0));
    for (std::uint64_t i = 0; i < D; ++i) {
      const std::uint64_t s = basis.state(i);
      for (const PauliWord& w : words) {
        const std::uint64_t t = s ^ w.x_mask();
        if (!basis.contains(t)) continue;
        const bool neg =
            (__builtin_parityll(s & w.z_mask()) ^ __builtin_parityll(w.x_mask() & w.z_mask())) != 0;
        want[i] += (neg ? -w.phase_coeff() : w.phase_coeff()) * v[basis.index(t)];
      }
    }
    for (VectorIsa isa : supported_isas()) {
      ProductOptions options;
      std::vector<cplx> got(D);
      op.residual_product(v.data(), got.data(), 4, options, isa);
      for (std::uint64_t i = 0; i < D; ++i) ASSERT_LE(std::abs(got[i] - want[i]), 1e-12) << i;
    }
  }
}

TEST(SectorProduct, SameBitsOnEveryThreadCountInstructionSetAndWithSinkOrBeta) {
  const std::uint64_t n = 14, k = 6;
  const Hamiltonian H(conserving_words(n, 3));
  const SectorOperator op(H, U1Basis(n, k));
  const std::uint64_t D = op.dimension();
  const std::vector<cplx> in = random_state(D, 1), old = random_state(D, 2);
  ProductOptions base;
  base.beta = -0.75;
  std::vector<cplx> first = old;
  op.residual_product(in.data(), first.data(), 1, base, VectorIsa::baseline);
  struct Collect final : spinflux::TileSink {
    std::vector<cplx> values;
    std::vector<int> seen;
    void take(int, std::uint64_t b, std::uint64_t len, const double* re,
              const double* im) override {
      for (std::uint64_t j = 0; j < len; ++j) {
        values[b + j] = cplx(re[j], im[j]);
        ++seen[b + j];
      }
    }
  };
  for (VectorIsa isa : supported_isas()) {
    for (std::int32_t threads : {1, 2, 3, 7, 16, 64}) {
      SCOPED_TRACE(std::string(spinflux::isa_name(isa)) + ", " + std::to_string(threads));
      ProductOptions options = base;
      std::vector<cplx> out = old;
      op.residual_product(in.data(), out.data(), threads, options, isa);
      EXPECT_TRUE(same_bits(out, first));
      Collect sink;
      sink.values.assign(D, cplx(0.0, 0.0));
      sink.seen.assign(D, 0);
      options.sink = &sink;
      out = old;
      op.residual_product(in.data(), out.data(), threads, options, isa);
      EXPECT_TRUE(same_bits(sink.values, first));
      for (int s : sink.seen) ASSERT_EQ(s, 1);
    }
  }
}

// Outputs of 2^21 elements and more are written with streaming stores when
// out is 16-byte aligned, with plain stores when it is not; a sink takes the
// values unstored. All three give the same bits.
TEST(SectorProduct, LongOutputsGiveTheSameBitsStreamedStoredOrSunk) {
  const std::uint64_t n = 24;
  const Hamiltonian H(chain_words(n, 1, false, 2));
  const SectorOperator op(H, U1Basis(n, n / 2));
  const std::uint64_t D = op.dimension();
  ASSERT_GE(D, std::uint64_t{1} << 21);
  const std::vector<cplx> in = random_state(D, 4);
  struct Collect final : spinflux::TileSink {
    std::vector<cplx> values;
    void take(int, std::uint64_t b, std::uint64_t len, const double* re,
              const double* im) override {
      for (std::uint64_t j = 0; j < len; ++j) values[b + j] = cplx(re[j], im[j]);
    }
  };
  for (VectorIsa isa : supported_isas()) {
    SCOPED_TRACE(spinflux::isa_name(isa));
    ProductOptions options;
    Collect sink;
    sink.values.assign(D, cplx(0.0, 0.0));
    ProductOptions sunk = options;
    sunk.sink = &sink;
    std::vector<cplx> unused(D);
    op.residual_product(in.data(), unused.data(), 4, sunk, isa);
    std::vector<cplx> aligned(D);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(aligned.data()) % 16, 0u);
    op.residual_product(in.data(), aligned.data(), 4, options, isa);
    EXPECT_TRUE(same_bits(aligned, sink.values));
    // One double past a 16-byte boundary.
    std::vector<double> raw(2 * D + 2);
    auto* shifted = reinterpret_cast<cplx*>(
        raw.data() + (reinterpret_cast<std::uintptr_t>(raw.data()) % 16 == 0 ? 1 : 0));
    op.residual_product(in.data(), shifted, 4, options, isa);
    EXPECT_EQ(std::memcmp(shifted, sink.values.data(), D * sizeof(cplx)), 0);
  }
}

// The two layouts of the basis give the product the same bits: the plan's
// parts, and every element's order of summation, do not depend on it.
TEST(SectorProduct, SameBitsWithFullTablesAndWithoutOnEveryPath) {
  struct Case {
    std::uint64_t n, reach;
    bool complex_hops;
  };
  for (const Case& c : {Case{9, 1, true}, Case{12, 2, true}, Case{15, 6, false}, Case{16, 1, false},
                        Case{19, 2, true}}) {
    std::vector<PauliWord> words =
        chain_words(c.n, c.reach, c.complex_hops, static_cast<unsigned>(c.n));
    // Bonds across the whole chain (element by element) and Z terms across
    // the halves beyond those the tables fold in.
    words.emplace_back(0.6, pair_word(c.n, 0, c.n - 1, 'X', 'X'));
    words.emplace_back(0.6, pair_word(c.n, 0, c.n - 1, 'Y', 'Y'));
    for (std::uint64_t a = 0; a < 6; ++a)
      words.emplace_back(0.1 * static_cast<double>(a + 1),
                         pair_word(c.n, a, c.n - 1 - a, 'Z', 'Z'));
    const Hamiltonian H(words);
    for (std::uint64_t k = 0; k <= c.n; ++k) {
      SCOPED_TRACE(std::to_string(c.n) + " qubits, " + std::to_string(k) + " ones");
      const SectorOperator full(H, U1Basis(c.n, k, SectorTables::full));
      const SectorOperator sparse(H, U1Basis(c.n, k, SectorTables::sparse));
      const std::uint64_t D = full.dimension();
      const std::vector<cplx> in = random_state(D, static_cast<unsigned>(k));
      const std::vector<cplx> old = random_state(D, 3);
      for (VectorIsa isa : supported_isas()) {
        ProductOptions options;
        options.beta = 0.5;
        std::vector<cplx> a = old, b = old;
        full.residual_product(in.data(), a.data(), 3, options, isa);
        sparse.residual_product(in.data(), b.data(), 3, options, isa);
        ASSERT_TRUE(same_bits(a, b)) << spinflux::isa_name(isa);
      }
      const auto fb = full.residual_spectral_bounds(2), sb = sparse.residual_spectral_bounds(2);
      EXPECT_EQ(fb.lo, sb.lo);
      EXPECT_EQ(fb.hi, sb.hi);
    }
  }
}

// The shape of a low group's rows (whether its runs are long, whether an
// entry is complex), counted from its upper parts, against the rows
// themselves: every low part
// with q ones in increasing order, an entry where the group keeps the ones,
// a run going on where the next row pulls the next column with the same
// coefficient.
TEST(SectorProduct, LowGroupShapeEqualsTheRowsCountedOneByOne) {
  std::mt19937_64 rng(17);
  const double values[] = {1.0, -1.0, 0.5, 0.0};
  for (int trial = 0; trial < 400; ++trial) {
    const unsigned lb = 2 + static_cast<unsigned>(rng() % 9);
    const std::uint64_t mask = (std::uint64_t{1} << lb) - 1;
    std::uint64_t x = rng() & mask;
    if (__builtin_popcountll(x) % 2 == 1) x &= x - 1;
    if (x == 0) x = std::uint64_t{3} << (rng() % (lb - 1));
    const std::uint32_t half = static_cast<std::uint32_t>(__builtin_popcountll(x) / 2);
    std::vector<spinflux::detail::SectorTerm> terms(1 + rng() % 3);
    for (auto& t : terms) {
      // z bits mostly inside x, sometimes above its lowest bit outside it.
      t.z = (rng() & x) | (rng() % 3 == 0 ? (rng() & mask & ~((x & (~x + 1)) - 1)) : 0);
      t.re = values[rng() % 4];
      t.im = rng() % 4 == 0 ? values[rng() % 4] : 0.0;
    }
    std::uint64_t entries = 0, runs = 0;
    bool complex_entries = false;
    for (unsigned q = 0; q <= lb; ++q) {
      bool had = false;
      std::uint64_t row = 0, last_row = 0, last_col = 0;
      double last_re = 0.0, last_im = 0.0;
      for (std::uint64_t l = 0; l <= mask; ++l) {
        if (static_cast<unsigned>(__builtin_popcountll(l)) != q) continue;
        const std::uint64_t j = row++;
        if (static_cast<std::uint32_t>(__builtin_popcountll(l & x)) != half) continue;
        double cr = 0.0, ci = 0.0;
        for (std::size_t k = 0; k < terms.size(); ++k) {
          const bool neg = __builtin_parityll(l & terms[k].z) != 0;
          const double r = neg ? -terms[k].re : terms[k].re, i = neg ? -terms[k].im : terms[k].im;
          cr = k == 0 ? r : cr + r;
          ci = k == 0 ? i : ci + i;
        }
        const std::uint64_t col = spinflux::rank_among_equal_ones(l ^ x, lb);
        const bool extends =
            had && last_row + 1 == j && last_col + 1 == col && last_re == cr && last_im == ci;
        runs += extends ? 0 : 1;
        ++entries;
        complex_entries = complex_entries || ci != 0.0;
        had = true;
        last_row = j;
        last_col = col;
        last_re = cr;
        last_im = ci;
      }
    }
    SCOPED_TRACE("trial " + std::to_string(trial) + ", x " + std::to_string(x));
    // Every threshold around the average run length gives the rows' verdict.
    for (std::uint64_t min_run :
         {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{5}, std::uint64_t{8},
          std::uint64_t{13}, entries / runs, entries / runs + 1}) {
      const auto shape = spinflux::detail::low_group_shape(
          x, half, terms.data(), static_cast<std::uint32_t>(terms.size()), lb, min_run);
      EXPECT_EQ(shape.as_runs, entries >= min_run * runs) << min_run;
      EXPECT_EQ(shape.complex_entries, complex_entries);
    }
  }
}

TEST(SectorProduct, GershgorinIntervalEnclosesTheSectorSpectrumAndIsTighterThanTheNorm) {
  const std::uint64_t n = 6;
  std::vector<PauliWord> words;
  for (std::uint64_t a = 0; a + 1 < n; ++a) {
    words.emplace_back(1.0, pair_word(n, a, a + 1, 'X', 'X'));
    words.emplace_back(1.0, pair_word(n, a, a + 1, 'Y', 'Y'));
    words.emplace_back(0.5, pair_word(n, a, a + 1, 'Z', 'Z'));
  }
  const Hamiltonian H(words);
  for (std::uint64_t k = 0; k <= n; ++k) {
    const SectorOperator op(H, U1Basis(n, k));
    const auto b = op.residual_spectral_bounds(3);
    // Rayleigh quotients of random vectors lie inside the spectrum.
    const std::uint64_t D = op.dimension();
    for (unsigned seed = 0; seed < 20; ++seed) {
      const std::vector<cplx> v = random_state(D, seed);
      std::vector<cplx> w(D);
      op.residual_matvec_into(v.data(), w.data(), 1);
      cplx num(0.0, 0.0);
      double den = 0.0;
      for (std::uint64_t j = 0; j < D; ++j) {
        num += std::conj(v[j]) * w[j];
        den += std::norm(v[j]);
      }
      EXPECT_LE(b.lo, num.real() / den);
      EXPECT_GE(b.hi, num.real() / den);
    }
    EXPECT_LE(b.hi - b.lo, 2.0 * H.residual_lcu_norm());
  }
  // At k = 0 only the ZZ diagonal remains: all bonds parallel, 5 * 0.5.
  const auto b0 = SectorOperator(H, U1Basis(n, 0)).residual_spectral_bounds(1);
  EXPECT_NEAR(b0.lo, 2.5, 1e-12);
  EXPECT_NEAR(b0.hi, 2.5, 1e-12);
}

TEST(SectorOperator, RefusesWhatDoesNotConserveTheOnesNamingAWord) {
  struct Case {
    std::vector<std::pair<cplx, std::string>> words;
    std::string named;
  };
  const std::vector<Case> cases = {
      {{{1.0, "ZZII"}, {0.5, "IXII"}}, "IXII"},   // transverse field
      {{{1.0, "XXII"}, {1.0, "ZIIZ"}}, "XXII"},   // a lone XX
      {{{1.0, "IXXI"}, {-1.0, "IYYI"}}, "IXXI"},  // XX - YY: pairs of flips
      {{{1.0, "XXXI"}, {1.0, "YYXI"}}, "XXXI"},   // odd number of flips
      {{{1.0, "XXZI"}, {1.0, "YYII"}}, "XXZI"},   // z outside x spoils it
      {{{1.0, "XXXX"}, {1.0, "YYYY"}}, "XXXX"},   // leaves to 0 or 4 ones
      // A tiny leaving term is refused however large the constant or the
      // diagonal beside it: they take no part in what counts as rounding.
      {{{1e10, "IIII"}, {1.0, "ZZII"}, {1.0, "XXII"}, {1.0, "YYII"}, {1e-3, "XIII"}}, "XIII"},
      {{{1e15, "IIII"}, {1e-9, "IXXI"}}, "IXXI"},
      {{{1e8, "ZZII"}, {-1e8, "IZZI"}, {1.0, "XXII"}, {1.0, "YYII"}, {1e-6, "IIXI"}}, "IIXI"},
      {{{1e12, "IIII"}, {1.0, "IIXX"}, {1.0 + 1e-6, "IIYY"}}, "IIXX"},
      // Nor do large groups of other flips.
      {{{1e9, "XXII"}, {1e9, "YYII"}, {1e-4, "IIXX"}}, "IIXX"},
  };
  for (const Case& c : cases) {
    std::vector<PauliWord> words;
    for (const auto& [coeff, s] : c.words) words.emplace_back(coeff, s);
    try {
      SectorOperator(Hamiltonian(words), U1Basis(4, 2), "the observable 'A'");
      ADD_FAILURE() << c.named;
    } catch (const std::invalid_argument& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("'" + c.named + "'"), std::string::npos) << msg;
      EXPECT_NE(msg.find("the observable 'A'"), std::string::npos) << msg;
    }
  }
  // Conserving: XX + YY, XY - YX, the ring exchange's pair, the diagonal.
  std::vector<PauliWord> fine;
  fine.emplace_back(0.7, "XXII");
  fine.emplace_back(0.7, "YYII");
  fine.emplace_back(cplx(0.0, 0.2), "IXYI");
  fine.emplace_back(cplx(0.0, -0.2), "IYXI");
  fine.emplace_back(1.0, "XXXX");
  fine.emplace_back(1.0, "YYYY");
  fine.emplace_back(1.0, "XXYY");
  fine.emplace_back(1.0, "YYXX");
  fine.emplace_back(1.0, "XYYX");
  fine.emplace_back(1.0, "YXXY");
  fine.emplace_back(-1.0, "XYXY");
  fine.emplace_back(-1.0, "YXYX");
  fine.emplace_back(0.3, "ZIZI");
  EXPECT_NO_THROW(SectorOperator(Hamiltonian(fine), U1Basis(4, 2)));
  // Words that cancel to rounding (0.1 + 0.2 against 0.3) still do, beside
  // any constant or diagonal.
  std::vector<PauliWord> rounded = fine;
  rounded.emplace_back(1e14, "IIII");
  rounded.emplace_back(1e9, "IZZI");
  rounded.emplace_back(0.1 + 0.2, "IIXX");
  rounded.emplace_back(0.3, "IIYY");
  EXPECT_NO_THROW(SectorOperator(Hamiltonian(rounded), U1Basis(4, 2)));
  EXPECT_THROW(SectorOperator(Hamiltonian(fine), U1Basis(5, 2)), std::invalid_argument);
}

// Every propagator on the sector against the dense exponential of the
// sector block.
TEST(SectorOperator, PropagatorsEvolveInTheSector) {
  const std::uint64_t n = 9, k = 4;
  const Hamiltonian H(conserving_words(n, 11));
  const SectorOperator op(H, U1Basis(n, k));
  const std::vector<cplx> psi = random_state(op.dimension(), 5);
  for (const auto& [name, error] : propagator_errors(op, psi, 0.8)) EXPECT_LT(error, 1e-8) << name;
}
