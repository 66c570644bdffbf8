// The distributed operator's working vectors, run under mpirun on 1, 2 and 4
// ranks: on one machine they live in the memory the ranks share, so a product
// on one publishes it without a copy into the outbox, the partners read it
// before the product returns, and it may outlive the operator.
#include <gtest/gtest.h>
#include <mpi.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/hamiltonian.hpp"
#include "dense_reference.hpp"
#include "distributed/distributed_operator.hpp"
#include "distributed/shared_chunks.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/evolve.hpp"
#include "evolve/workspace.hpp"

namespace spinflux {
namespace {

using spinflux_test::random_state;
using spinflux_test::same_bits;

int world_rank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

int world_size() {
  int size = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

// A transverse-field chain with XX and YY bonds and an identity part: its X
// letters on the leftmost qubits make partner parts on 2 and 4 ranks.
std::vector<PauliWord> chain_words(unsigned n) {
  std::vector<PauliWord> words;
  for (unsigned i = 0; i + 1 < n; ++i) {
    std::string zz(n, 'I'), x(n, 'I'), yy(n, 'I');
    zz[i] = zz[i + 1] = 'Z';
    x[i] = 'X';
    yy[i] = yy[i + 1] = 'Y';
    words.emplace_back(cplx(-1.0, 0.0), zz);
    words.emplace_back(cplx(0.7 + 0.01 * i, 0.0), x);
    words.emplace_back(cplx(0.3, 0.0), yy);
  }
  words.emplace_back(cplx(0.2, 0.0), std::string(n, 'I'));
  return words;
}

constexpr unsigned kQubits = 14;

// This rank's chunk of R psi, from one process's product of the whole state.
std::vector<cplx> chunk_of_product(const std::vector<cplx>& psi, std::uint64_t C) {
  const Hamiltonian whole(chain_words(kQubits));
  std::vector<cplx> out(psi.size());
  whole.residual_matvec_into(psi.data(), out.data(), 2);
  const auto first = out.begin() + static_cast<std::ptrdiff_t>(world_rank() * C);
  return std::vector<cplx>(first, first + static_cast<std::ptrdiff_t>(C));
}

void fill(cplx* v, const std::vector<cplx>& psi, std::uint64_t C) {
  for (std::uint64_t j = 0; j < C; ++j) v[j] = psi[world_rank() * C + j];
}

// The largest |a - b|, NaN when any is.
double max_diff(const cplx* a, const std::vector<cplx>& b) {
  double m = 0.0;
  for (std::size_t j = 0; j < b.size(); ++j) {
    const double d = std::abs(a[j] - b[j]);
    if (!(d <= m)) m = d;
  }
  return m;
}

// Naps before each tile of a product on one thread, on the odd ranks only:
// their reads of the partners' chunks run long after the even ranks are done
// with their own products.
class SlowOnOddRanks final : public StopSignal {
 public:
  bool stop_requested() override {
    if (world_rank() % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return false;
  }
};

// Asks to stop at once, on rank 0 only.
class StopOnRankZero final : public StopSignal {
 public:
  bool stop_requested() override { return world_rank() == 0; }
};

TEST(SharedVectors, AProductOnAWorkingVectorCopiesNothing) {
  const DistributedOperator op(chain_words(kQubits), MPI_COMM_WORLD);
  const std::uint64_t C = op.dimension();
  EXPECT_EQ(op.shares_memory(), world_size() > 1);
  const std::vector<cplx> psi = random_state(C * world_size(), 3);
  const std::vector<cplx> expected = chunk_of_product(psi, C);

  StateVector shared = op.new_working_vector();
  StateVector plain = new_vector(C);
  EXPECT_EQ(shared.get_deleter().store == nullptr, !op.shares_memory());
  fill(shared.get(), psi, C);
  fill(plain.get(), psi, C);
  std::vector<cplx> from_shared(C), from_plain(C);
  for (int threads : {1, 3}) {
    const std::uint64_t copies = op.outbox_copies();
    op.residual_matvec_into(shared.get(), from_shared.data(), threads);
    EXPECT_EQ(op.outbox_copies(), copies);
    op.residual_matvec_into(plain.get(), from_plain.data(), threads);
    EXPECT_EQ(op.outbox_copies(), copies + (op.shares_memory() ? 1 : 0));
    EXPECT_TRUE(same_bits(from_shared.data(), from_plain.data(), C)) << threads;
    EXPECT_LT(max_diff(from_shared.data(), expected), 1e-12) << threads;
  }
}

TEST(SharedVectors, ThePartnersReadTheInputBeforeTheProductReturns) {
  // The propagators overwrite a product's input as soon as it returns (the
  // recurrences swap their two vectors): each rank does so at once here,
  // while the odd ranks are still slow to read it.
  const DistributedOperator op(chain_words(kQubits), MPI_COMM_WORLD);
  const std::uint64_t C = op.dimension();
  SlowOnOddRanks slow;
  for (unsigned seed = 0; seed < 3; ++seed) {
    const std::vector<cplx> psi = random_state(C * world_size(), seed);
    const std::vector<cplx> expected = chunk_of_product(psi, C);
    StateVector in = op.new_working_vector();
    fill(in.get(), psi, C);
    std::vector<cplx> out(C);
    op.residual_matvec_into(in.get(), out.data(), 1, &slow);
    for (std::uint64_t j = 0; j < C; ++j) in[j] = cplx(NAN, NAN);
    EXPECT_LT(max_diff(out.data(), expected), 1e-12) << seed;
    MPI_Barrier(MPI_COMM_WORLD);  // every rank has checked before any input is refilled
  }
}

TEST(SharedVectors, AStoppedProductLeavesTheOperatorFitForTheNext) {
  const DistributedOperator op(chain_words(kQubits), MPI_COMM_WORLD);
  const std::uint64_t C = op.dimension();
  const std::vector<cplx> psi = random_state(C * world_size(), 5);
  const std::vector<cplx> expected = chunk_of_product(psi, C);
  StateVector in = op.new_working_vector();
  fill(in.get(), psi, C);
  std::vector<cplx> out(C);
  StopOnRankZero stop;
  op.residual_matvec_into(in.get(), out.data(), 2, &stop);
  for (std::uint64_t j = 0; j < C; ++j) in[j] = cplx(NAN, NAN);
  fill(in.get(), psi, C);
  op.residual_matvec_into(in.get(), out.data(), 2);
  EXPECT_LT(max_diff(out.data(), expected), 1e-12);
}

TEST(SharedVectors, AVectorOutlivesItsOperator) {
  const std::uint64_t C = std::uint64_t{1} << kQubits >> (world_size() / 2);
  StateVector kept;
  {
    const DistributedOperator op(chain_words(kQubits), MPI_COMM_WORLD);
    ASSERT_EQ(op.dimension(), C);
    kept = op.new_working_vector();
    for (std::uint64_t j = 0; j < C; ++j) kept[j] = cplx(static_cast<double>(j), 1.0);
  }
  for (std::uint64_t j = 0; j < C; ++j) ASSERT_EQ(kept[j], cplx(static_cast<double>(j), 1.0)) << j;
  kept.reset();
}

TEST(SharedVectors, OnceTheSharedMemoryIsTakenTheVectorsArePlain) {
  const DistributedOperator op(chain_words(kQubits), MPI_COMM_WORLD);
  if (!op.shares_memory()) GTEST_SKIP() << "one rank: nothing shared";
  std::vector<StateVector> taken;
  for (std::size_t i = 0; i + 1 < kSharedSlots; ++i) {
    taken.push_back(op.new_working_vector());
    ASSERT_NE(taken.back().get_deleter().store, nullptr) << i;
  }
  StateVector extra = op.new_working_vector();
  EXPECT_EQ(extra.get_deleter().store, nullptr);
  // A released vector's room is handed out again.
  taken.pop_back();
  EXPECT_NE(op.new_working_vector().get_deleter().store, nullptr);
}

using Propagator = decltype(&evolve_higham);

struct Case {
  Propagator propagate;
  const char* name;
};

class Propagators : public ::testing::TestWithParam<Case> {};

TEST_P(Propagators, RunOnWorkingVectorsWithTheBitsOfMessages) {
  // Every product of a series on the workspace's vectors: no copy into the
  // outbox, and the bits of the chunks sent as messages.
  const DistributedOperator shared(chain_words(kQubits), MPI_COMM_WORLD);
  const DistributedOperator messages(chain_words(kQubits), MPI_COMM_WORLD, false);
  const std::uint64_t C = shared.dimension();
  const std::vector<cplx> psi = random_state(C * world_size(), 11);
  std::vector<cplx> mine(psi.begin() + static_cast<std::ptrdiff_t>(world_rank() * C),
                         psi.begin() + static_cast<std::ptrdiff_t>((world_rank() + 1) * C));
  const StateVector a = GetParam().propagate(shared, mine.data(), 0.7, 1e-9, 2, nullptr);
  const StateVector b = GetParam().propagate(messages, mine.data(), 0.7, 1e-9, 2, nullptr);
  EXPECT_TRUE(same_bits(a.get(), b.get(), C));
  EXPECT_EQ(shared.outbox_copies(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Series, Propagators,
                         ::testing::Values(Case{&evolve_higham, "taylor"},
                                           Case{&evolve_krylov, "krylov"},
                                           Case{&evolve_chebyshev, "chebyshev"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace spinflux

int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  ::testing::InitGoogleTest(&argc, argv);
  int failed = RUN_ALL_TESTS();
  int any = 0;
  MPI_Allreduce(&failed, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  MPI_Finalize();
  return any;
}
