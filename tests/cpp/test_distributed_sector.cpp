// A sector's operator split over the ranks (run under mpirun on 1, 2 and 4
// ranks): each rank's rows of every product, the bounds and a propagation
// agree with one process's operator over the whole sector.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/hamiltonian.hpp"
#include "distributed/distributed_sector_operator.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/evolve.hpp"
#include "helpers.hpp"
#include "sector/sector_operator.hpp"
#include "sector/symmetric_basis.hpp"
#include "sector/symmetric_operator.hpp"
#include "sector/symmetry_group.hpp"
#include "sector/u1_basis.hpp"

namespace spinflux {
namespace {

using spinflux_test::letters_at;
using spinflux_test::random_state;
using spinflux_test::same_bits;

int world_size() {
  int size = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

// Needs two different positions: letters_at writes pa first and pb second, so with a == b only pb
// would remain. For n = 4, a = 0, b = 2 and the letters X and Y the word is XIYI.
std::string pair_word(std::uint64_t n, std::uint64_t a, std::uint64_t b, char pa, char pb) {
  return letters_at(n, {{a, pa}, {b, pb}});
}

// Exchange c (XX + YY) + delta ZZ on the bonds, a field h on every site and
// an identity part: conserves the ones for any complex c.
std::vector<PauliWord> xxz(std::uint64_t n, const std::vector<std::pair<int, int>>& bonds, cplx c,
                           double delta, double h) {
  // XX and YY must carry the same coefficient. Each alone also flips two equal bits together,
  // which changes the number of ones; in the sum those parts cancel and a swap of unequal bits is
  // left with entry 2c.
  std::vector<PauliWord> w;
  for (const auto& [a, b] : bonds) {
    w.emplace_back(c, pair_word(n, a, b, 'X', 'X'));
    w.emplace_back(c, pair_word(n, a, b, 'Y', 'Y'));
    w.emplace_back(delta, pair_word(n, a, b, 'Z', 'Z'));
  }
  // The test on h sits in the loop condition, so a zero field adds no words at all. Otherwise the
  // field grows along the sites, 0.4 at site 0 and 0.6 at site 5 for h = 0.4, which breaks
  // translation symmetry.
  for (std::uint64_t a = 0; a < n && h != 0.0; ++a)
    w.emplace_back(h * (1.0 + 0.1 * static_cast<double>(a)), letters_at(n, {{a, 'Z'}}));
  // Without this word the product with the identity part and the residual product would have
  // nothing to tell them apart.
  w.emplace_back(0.25, std::string(n, 'I'));
  return w;
}

// Adds d (XY - YX) on the bonds: Hermitian, with imaginary entries.
std::vector<PauliWord> with_twist(std::vector<PauliWord> w, std::uint64_t n,
                                  const std::vector<std::pair<int, int>>& bonds, double d) {
  // The order within a bond matters here, since swapping a and b flips the sign of the term. As in
  // the exchange, the parts that would change the number of ones cancel between XY and YX.
  for (const auto& [a, b] : bonds) {
    w.emplace_back(d, pair_word(n, a, b, 'X', 'Y'));
    w.emplace_back(-d, pair_word(n, a, b, 'Y', 'X'));
  }
  return w;
}

// Gives n * reach bonds that wrap around the end: ring(12, 2) has 24, among them (11, 0) and (10,
// 0). Each pair comes once as long as reach stays below n / 2; at r = n / 2 every pair would come
// twice.
std::vector<std::pair<int, int>> ring(int n, int reach) {
  std::vector<std::pair<int, int>> bonds;
  for (int r = 1; r <= reach; ++r)
    for (int a = 0; a < n; ++a) bonds.emplace_back(a, (a + r) % n);
  return bonds;
}

// Site (x, y) has the number x + Lx * y, and each site adds one bond to the right and one to the
// next row, both wrapping. The 4 by 4 torus has 32 bonds; site 3 joins site 0 to its right, and
// site 12 joins site 0 in the next row.
std::vector<std::pair<int, int>> torus(int Lx, int Ly) {
  std::vector<std::pair<int, int>> bonds;
  for (int y = 0; y < Ly; ++y)
    for (int x = 0; x < Lx; ++x) {
      bonds.emplace_back(x + Lx * y, (x + 1) % Lx + Lx * y);
      bonds.emplace_back(x + Lx * y, x + Lx * ((y + 1) % Ly));
    }
  return bonds;
}

// The dimension is n choose ones, for example 3432 for 14 sites with 7 ones. The words must
// conserve the number of ones, which xxz and with_twist see to.
std::shared_ptr<const Operator> sector_of(std::uint64_t n, std::uint64_t ones,
                                          const std::vector<PauliWord>& words) {
  return std::make_shared<const SectorOperator>(Hamiltonian(words), U1Basis(n, ones));
}

// A block of the ring's translation group with momentum m (and the next
// exchange, so that its rows reach far).
std::shared_ptr<const Operator> block_of(std::uint64_t n, std::int64_t m,
                                         std::uint64_t keep_bytes) {
  // Half the sites are ones, so n is meant to be even. The words must commute with the
  // translation, which is why the field passed to xxz below is 0: its strength differs from site
  // to site.
  auto basis =
      std::make_shared<const SymmetricBasis>(SymmetryGroup(n, {ring_translation(n, m)}), n / 2, 2);
  return std::make_shared<const SymmetricOperator>(
      Hamiltonian(xxz(n, ring(static_cast<int>(n), 2), 1.0, 0.6, 0.0)), basis, "the Hamiltonian",
      keep_bytes, 2);
}

// Holds a factory and not an operator, so listing the cases builds nothing and each test makes its
// own operator when it runs.
struct Case {
  const char* name;
  std::function<std::shared_ptr<const Operator>()> make;
};

// Between them the cases cover real and complex entries, a site-dependent field, a lattice with
// far-reaching bonds, and symmetric blocks. The complex exchange is the one that is not Hermitian,
// so the tests that propagate skip it.
const Case kCases[] = {
    {"xxz_ring", [] { return sector_of(14, 7, xxz(14, ring(14, 1), 1.0, 0.8, 0.0)); }},
    {"ring_in_a_field", [] { return sector_of(13, 5, xxz(13, ring(13, 1), 1.0, 1.3, 0.4)); }},
    {"twisted_ring",
     [] {
       // With exchange 1.0 and twist 0.45 a swap across a bond has the entry 2 plus or minus 0.9i,
       // the sign set by its direction, so a lost conjugation would show in the products.
       return sector_of(12, 6,
                        with_twist(xxz(12, ring(12, 1), 1.0, 0.5, 0.2), 12, ring(12, 1), 0.45));
     }},
    {"complex_exchange",
     [] { return sector_of(12, 6, xxz(12, ring(12, 2), cplx(0.6, 0.35), 0.5, 0.2)); }},
    {"square_lattice", [] { return sector_of(16, 8, xxz(16, torus(4, 4), 1.0, 1.0, 0.0)); }},
    {"block_k0", [] { return block_of(20, 0, SymmetricOperator::kDefaultKeepBytes); }},
    {"block_k1", [] { return block_of(20, 1, SymmetricOperator::kDefaultKeepBytes); }},
    {"block_k1_formed_per_product", [] { return block_of(20, 1, 0); }},
};

struct Split {
  Case c;
  bool shared_memory;
};

// The tests keep no state in the fixture. All ranks run them in the same order and build the whole
// operator for themselves, so skip conditions taken from it come out alike and no rank waits for
// one that skipped.
class SectorSplit : public ::testing::TestWithParam<Split> {};

// This rank's rows of v.
std::vector<cplx> rows_of(const std::vector<cplx>& v, const DistributedSectorOperator& op) {
  // begin() and end() of the operator are row numbers in the whole sector, not iterators, so v
  // must have the length of the whole sector.
  return std::vector<cplx>(v.begin() + static_cast<std::ptrdiff_t>(op.begin()),
                           v.begin() + static_cast<std::ptrdiff_t>(op.end()));
}

TEST_P(SectorSplit, RangesCoverTheSectorInRankOrder) {
  const std::shared_ptr<const Operator> whole = GetParam().c.make();
  const DistributedSectorOperator op(whole, MPI_COMM_WORLD, GetParam().shared_memory);
  ASSERT_EQ(op.ranges().size(), static_cast<std::size_t>(world_size()));
  // Running end of the ranges seen so far: each must start where the last one stopped, and the
  // final value must be the sector's dimension, which rules out gaps and overlaps.
  std::uint64_t at = 0;
  for (const auto& [b, e] : op.ranges()) {
    EXPECT_EQ(b, at);
    // Strict, so a rank without rows fails too.
    EXPECT_LT(b, e);
    at = e;
  }
  EXPECT_EQ(at, whole->dimension());
  EXPECT_EQ(op.dimension(), op.end() - op.begin());
  // Expected on a single rank as well, where the range is the whole sector.
  EXPECT_FALSE(op.holds_whole_state());
}

TEST_P(SectorSplit, ProductsAreOneProcesssRowsBitForBit) {
  const std::shared_ptr<const Operator> whole = GetParam().c.make();
  const DistributedSectorOperator op(whole, MPI_COMM_WORLD, GetParam().shared_memory);
  const std::uint64_t D = whole->dimension();
  // Every rank draws the same full vectors from the same seeds, so each can work out the expected
  // result alone, without messages.
  const std::vector<cplx> psi = random_state(D, 5), prior = random_state(D, 6);
  std::vector<cplx> expected(D), got(op.dimension());
  // Three threads here against one and three below: the bits may depend neither on the split nor
  // on the size of the team.
  whole->residual_matvec_into(psi.data(), expected.data(), 3);
  const std::vector<cplx> mine = rows_of(psi, op);
  for (const int threads : {1, 3}) {
    op.residual_matvec_into(mine.data(), got.data(), threads);
    EXPECT_TRUE(same_bits(got, rows_of(expected, op))) << threads << " threads";
  }
  // With the identity part, and with beta's start through the sink.
  whole->matvec_into(psi.data(), expected.data(), 2);
  op.matvec_into(mine.data(), got.data(), 2);
  EXPECT_TRUE(same_bits(got, rows_of(expected, op)));

  // The team's threads may call take at the same time; no lock is needed as long as they hand over
  // disjoint rows. For part_sink, begin counts from this rank's first row, so its values need only
  // op.dimension() entries.
  struct Store final : TileSink {
    std::vector<cplx> values;
    void take(int, std::uint64_t begin, std::uint64_t len, const double* re,
              const double* im) override {
      for (std::uint64_t k = 0; k < len; ++k) values[begin + k] = cplx(re[k], im[k]);
    }
  } whole_sink, part_sink;
  whole_sink.values.assign(D, cplx(0.0, 0.0));
  part_sink.values.assign(op.dimension(), cplx(0.0, 0.0));
  // Both products start from the same prior rows, scaled by -0.5. The scratch vectors are writable
  // copies, and what gets compared is the values that reach the sinks.
  std::vector<cplx> scratch_whole = prior, scratch_part = rows_of(prior, op);
  whole->residual_matvec_add_into(psi.data(), scratch_whole.data(), -0.5, 2, whole_sink);
  op.residual_matvec_add_into(mine.data(), scratch_part.data(), -0.5, 2, part_sink);
  EXPECT_TRUE(same_bits(part_sink.values, rows_of(whole_sink.values, op)));
}

TEST_P(SectorSplit, SinkTilesAreNumberedFromThisRanksFirstRow) {
  const std::shared_ptr<const Operator> whole = GetParam().c.make();
  const DistributedSectorOperator op(whole, MPI_COMM_WORLD, GetParam().shared_memory);
  struct Tiles final : TileSink {
    const Operator* op;
    std::vector<int> seen;
    void take(int, std::uint64_t begin, std::uint64_t, const double*, const double*) override {
#pragma omp critical
      // Threads can meet on the counters, hence the critical section. at() makes a tile number
      // beyond sink_tiles() throw instead of writing past the vector, as would happen if begin
      // were counted from the sector's first row.
      ++seen.at(op->sink_tile(begin));
    }
  } tiles;
  // take uses both the operator and the counters, so they must be set before the product runs.
  tiles.op = &op;
  tiles.seen.assign(op.sink_tiles(), 0);
  const std::vector<cplx> mine = random_state(op.dimension(), 8);
  std::vector<cplx> scratch(op.dimension());
  op.residual_matvec_into(mine.data(), scratch.data(), 3, tiles);
  for (std::size_t t = 0; t < tiles.seen.size(); ++t) EXPECT_EQ(tiles.seen[t], 1) << t;
}

TEST_P(SectorSplit, BoundsAreOneProcesssBitForBit) {
  const std::shared_ptr<const Operator> whole = GetParam().c.make();
  const DistributedSectorOperator op(whole, MPI_COMM_WORLD, GetParam().shared_memory);
  // Each rank compares with the bounds of the whole sector, not of its own rows, and the two sides
  // use different thread counts on purpose.
  const SpectralInterval a = whole->residual_spectral_bounds(2);
  const SpectralInterval b = op.residual_spectral_bounds(3);
  // EXPECT_EQ takes 0.0 and -0.0 as equal, so the sign of the lower bound is compared separately.
  EXPECT_EQ(std::signbit(a.lo), std::signbit(b.lo));
  EXPECT_EQ(a.lo, b.lo);
  EXPECT_EQ(a.hi, b.hi);
}

using Propagator = decltype(&evolve_chebyshev);

TEST_P(SectorSplit, PropagatorsAgreeWithOneProcess) {
  const std::shared_ptr<const Operator> whole = GetParam().c.make();
  if (!whole->residual_is_hermitian()) GTEST_SKIP() << "the series need a Hermitian operator";
  const DistributedSectorOperator op(whole, MPI_COMM_WORLD, GetParam().shared_memory);
  const std::vector<cplx> psi = random_state(whole->dimension(), 9);
  const std::vector<cplx> mine = rows_of(psi, op);
  for (const Propagator propagate : {&evolve_chebyshev, &evolve_krylov}) {
    // The first run is local to each rank and covers the whole sector; the second is shared by all
    // ranks, which must enter it together with the same angle and tolerance.
    const StateVector a = propagate(*whole, psi.data(), 1.3, 1e-13, 2, nullptr);
    const StateVector b = propagate(op, mine.data(), 1.3, 1e-13, 2, nullptr);
    double worst = 0.0;
    // b is numbered from this rank's first row and a from the sector's, hence the offset.
    for (std::uint64_t j = 0; j < op.dimension(); ++j)
      worst = std::max(worst, std::abs(b[j] - a[op.begin() + j]));
    EXPECT_LT(worst, 1e-12);
  }
}

TEST_P(SectorSplit, SharedVectorsAreReadInPlaceWithTheBitsOfTheGather) {
  // The body builds both kinds of operator itself, so the instance without shared memory would
  // only repeat it.
  if (!GetParam().shared_memory) GTEST_SKIP() << "the gather's own case";
  const std::shared_ptr<const Operator> whole = GetParam().c.make();
  if (!whole->residual_is_hermitian()) GTEST_SKIP() << "the series need a Hermitian operator";
  const DistributedSectorOperator shared(whole, MPI_COMM_WORLD);
  const DistributedSectorOperator gathered(whole, MPI_COMM_WORLD, false);
  EXPECT_EQ(shared.shares_memory(), world_size() > 1);
  EXPECT_FALSE(gathered.shares_memory());
  // The rows are cut by the ranges of shared but also fed to gathered, which relies on both
  // operators splitting the sector alike.
  const std::vector<cplx> mine = rows_of(random_state(whole->dimension(), 4), shared);
  for (const Propagator propagate : {&evolve_chebyshev, &evolve_krylov}) {
    const StateVector a = propagate(shared, mine.data(), 0.9, 1e-10, 2, nullptr);
    const StateVector b = propagate(gathered, mine.data(), 0.9, 1e-10, 2, nullptr);
    EXPECT_TRUE(same_bits(a.get(), b.get(), shared.dimension()));
  }
  // Every product of the series on the shared vectors but a few whose input
  // is the caller's (the plain mine).
  const std::uint64_t copies = shared.outbox_copies();
  // The count is taken as a difference because the runs above have already used the same operator.
  // The one copy allowed is for mine, which is an ordinary vector.
  const StateVector c = evolve_chebyshev(shared, mine.data(), 0.9, 1e-10, 2, nullptr);
  EXPECT_LE(shared.outbox_copies() - copies, 1u);
  // A plain input is copied and read alike.
  std::vector<cplx> x(shared.dimension()), y(shared.dimension());
  shared.residual_matvec_into(mine.data(), x.data(), 2);
  gathered.residual_matvec_into(mine.data(), y.data(), 2);
  EXPECT_TRUE(same_bits(x, y));
}

std::vector<Split> splits() {
  std::vector<Split> all;
  // Each case comes twice, so the 8 cases make 16 instances, such as xxz_ring_shared and
  // xxz_ring_messages. The suffix keeps the test names unique, which the framework requires.
  for (const Case& c : kCases)
    for (const bool shared : {true, false}) all.push_back({c, shared});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Sectors, SectorSplit, ::testing::ValuesIn(splits()), [](const auto& info) {
  return std::string(info.param.c.name) + (info.param.shared_memory ? "_shared" : "_messages");
});

void expect_refusal(const std::function<void()>& f, const std::vector<std::string>& parts) {
  try {
    f();
    // Reached only when f returns normally. ADD_FAILURE records the failure without throwing, and
    // an exception of another type passes through and fails the test in the framework.
    ADD_FAILURE() << "no refusal";
  } catch (const std::invalid_argument& e) {
    for (const std::string& p : parts)
      EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what() << " lacks " << p;
  }
}

TEST(SectorSplitRefusals, MoreRanksThanChunksOfRows) {
  if (world_size() == 1) GTEST_SKIP() << "one rank takes any sector";
  // 12 choose 6 over 12 = 80 states: one tile of rows.
  auto basis =
      std::make_shared<const SymmetricBasis>(SymmetryGroup(12, {ring_translation(12, 0)}), 6, 1);
  // Momentum 0 keeps patterns that repeat after fewer than 12 steps, such as the alternating one,
  // which is why there are 80 states and not 924 / 12 = 77.
  const auto whole = std::make_shared<const SymmetricOperator>(
      Hamiltonian(xxz(12, ring(12, 1), 1.0, 1.0, 0.0)), basis);
  // A single chunk cannot give two or more ranks a non-empty range each, so the constructor has to
  // throw, and it must do so on every rank.
  expect_refusal([&] { DistributedSectorOperator(whole, MPI_COMM_WORLD); },
                 {"over " + std::to_string(world_size()) + " ranks", "into 1 chunk of rows",
                  "needs length " + std::to_string(whole->dimension())});
}

TEST(SectorSplitRefusals, AnOperatorOfTheFullSpace) {
  const auto full = std::make_shared<const Hamiltonian>(xxz(6, ring(6, 1), 1.0, 1.0, 0.0));
  // No skip for one rank here: the refusal depends on the kind of operator, not on the number of
  // ranks. The length in the message is 2^6 = 64.
  expect_refusal([&] { DistributedSectorOperator(full, MPI_COMM_WORLD); },
                 {"U(1) sector", "symmetric block", "acts on 6 qubits and needs length 64"});
}

}  // namespace
}  // namespace spinflux
