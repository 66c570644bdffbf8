// One workspace carried across the steps of a call: reused vectors and kept
// plans must give the bits of a fresh call for every step.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/hamiltonian.hpp"
#include "dense_reference.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/evolve.hpp"
#include "evolve/workspace.hpp"

namespace spinflux {
namespace {

using spinflux_test::random_state;
using spinflux_test::same_bits;
using Propagator = decltype(&evolve_higham);

// A transverse-field chain with an identity part on n qubits.
Hamiltonian chain(unsigned n) {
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
  return Hamiltonian(std::move(words));
}

// Stops the propagation (throws) once `at` products are done.
class StopAt final : public Observer {
 public:
  explicit StopAt(std::uint64_t at) : at_(at) {}
  void planned(std::uint64_t) override {}
  void products_done(std::uint64_t done) override {
    if (done >= at_) throw Stopped();
  }
  bool stop_requested() override { return false; }

 private:
  std::uint64_t at_;
};

// Storage that counts the vectors it hands out and takes back.
class CountingStore final : public VectorStore {
 public:
  cplx* take(std::uint64_t n) {
    ++handed;
    return static_cast<cplx*>(::operator new[](n * sizeof(cplx)));
  }
  void release(cplx* p) noexcept override {
    ++released;
    ::operator delete[](p);
  }
  int handed = 0;
  int released = 0;
};

// The Hamiltonian it wraps, its working vectors from a CountingStore.
class Hooked final : public Operator {
 public:
  Hooked(const Hamiltonian& H, std::shared_ptr<CountingStore> store)
      : H_(H), store_(std::move(store)) {}
  std::uint64_t dimension() const override { return H_.dimension(); }
  cplx identity_coeff() const override { return H_.identity_coeff(); }
  double residual_lcu_norm() const override { return H_.residual_lcu_norm(); }
  bool residual_is_hermitian() const override { return H_.residual_is_hermitian(); }
  SpectralInterval residual_spectral_bounds(std::int32_t threads) const override {
    return H_.residual_spectral_bounds(threads);
  }
  std::string length_requirement() const override { return H_.length_requirement(); }
  std::uint64_t residual_terms() const override { return H_.residual_terms(); }
  void residual_product(const cplx* in, cplx* out, std::int32_t threads,
                        const ProductOptions& options) const override {
    H_.residual_product(in, out, threads, options);
  }
  std::uint64_t sink_tiles() const override { return H_.sink_tiles(); }
  std::uint64_t sink_tile(std::uint64_t begin) const override { return H_.sink_tile(begin); }
  StateVector new_working_vector() const override {
    return StateVector(store_->take(dimension()), FreeVector{store_});
  }

 private:
  const Hamiltonian& H_;
  std::shared_ptr<CountingStore> store_;
};

struct Case {
  Propagation method;
  Propagator fresh;
  const char* name;
};

class Reused : public ::testing::TestWithParam<Case> {};

TEST_P(Reused, EveryStepHasTheBitsOfAFreshCall) {
  // 2^16 elements, long enough for the parallel passes; steps of different
  // lengths in turn (a length seen before takes the kept plan), on different
  // thread counts, into the caller's array and into new ones.
  const Hamiltonian H = chain(16);
  const std::uint64_t N = H.dimension();
  Workspace ws(H, GetParam().method);
  std::vector<cplx> state = random_state(N, 5), out(N);
  const std::pair<double, int> steps[] = {{0.05, 1}, {0.4, 4}, {0.05, 4}, {-0.3, 1},
                                          {0.4, 3},  {0.0, 2}, {0.05, 1}};
  for (const auto& [theta, threads] : steps) {
    const StateVector expected = GetParam().fresh(H, state.data(), theta, 1e-9, threads, nullptr);
    evolve_step_into(ws, state.data(), out.data(), theta, 1e-9, threads);
    ASSERT_TRUE(same_bits(out.data(), expected.get(), N)) << theta << " on " << threads;
    const StateVector made = evolve_step(ws, state.data(), theta, 1e-9, threads);
    ASSERT_TRUE(same_bits(made.get(), expected.get(), N)) << theta << " on " << threads;
    std::swap(state, out);
  }
}

TEST_P(Reused, AStoppedStepLeavesTheWorkspaceFitForTheNext) {
  const Hamiltonian H = chain(16);
  const std::uint64_t N = H.dimension();
  const std::vector<cplx> psi = random_state(N, 9);
  std::vector<cplx> out(N);
  Workspace ws(H, GetParam().method);
  for (std::uint64_t at : {1, 3}) {
    StopAt stop(at);
    EXPECT_THROW(evolve_step_into(ws, psi.data(), out.data(), 0.6, 1e-9, 4, &stop), Stopped);
    const StateVector expected = GetParam().fresh(H, psi.data(), 0.6, 1e-9, 4, nullptr);
    evolve_step_into(ws, psi.data(), out.data(), 0.6, 1e-9, 4);
    EXPECT_TRUE(same_bits(out.data(), expected.get(), N)) << "stopped at " << at;
  }
}

TEST_P(Reused, CountsTheProductsItMakes) {
  // Chebyshev makes its plan's products, Krylov (2m - 1) per substep without
  // a breakdown, Taylor at most its plan's.
  const Hamiltonian H = chain(16);
  const std::vector<cplx> psi = random_state(H.dimension(), 3);
  std::vector<cplx> out(H.dimension());
  Workspace ws(H, GetParam().method);
  std::uint64_t planned = 0;
  for (double theta : {0.05, 0.7, 0.05}) {
    evolve_step_into(ws, psi.data(), out.data(), theta, 1e-9, 2);
    planned += ws.recipe(theta, 1e-9, 2).plan.products;
  }
  if (GetParam().method == Propagation::taylor) {
    EXPECT_LE(ws.products(), planned);
    EXPECT_GT(ws.products(), planned / 2);
  } else {
    EXPECT_EQ(ws.products(), planned);
  }
}

TEST_P(Reused, TakesItsWorkingVectorsFromTheOperator) {
  // Every working vector through the operator's hook, the result from the
  // free store (it may go to NumPy as plain storage), the bits unchanged;
  // the vectors go back to the store they came from, once each.
  const Hamiltonian H = chain(16);
  const std::uint64_t N = H.dimension();
  const std::vector<cplx> psi = random_state(N, 7);
  const auto store = std::make_shared<CountingStore>();
  {
    const Hooked hooked(H, store);
    Workspace ws(hooked, GetParam().method);
    for (double theta : {0.4, -0.2}) {
      const StateVector expected = GetParam().fresh(H, psi.data(), theta, 1e-9, 2, nullptr);
      const StateVector made = evolve_step(ws, psi.data(), theta, 1e-9, 2);
      EXPECT_TRUE(same_bits(made.get(), expected.get(), N)) << theta;
      EXPECT_EQ(made.get_deleter().store, nullptr);
    }
    EXPECT_EQ(store->handed, static_cast<int>(working_vectors(GetParam().method)));
    EXPECT_EQ(store->released, 0);
  }
  EXPECT_EQ(store->released, store->handed);
}

TEST(WorkingVectors, APlainOperatorHandsOutFreeStoreVectors) {
  // The default hook: new_vector's storage, released as before (e.g. by
  // NumPy's capsule through a default FreeVector).
  const Hamiltonian H = chain(6);
  StateVector v = H.new_working_vector();
  ASSERT_NE(v.get(), nullptr);
  EXPECT_EQ(v.get_deleter().store, nullptr);
  v[H.dimension() - 1] = cplx(1.0, 2.0);
  FreeVector()(v.release());
}

INSTANTIATE_TEST_SUITE_P(Propagators, Reused,
                         ::testing::Values(Case{Propagation::taylor, &evolve_higham, "taylor"},
                                           Case{Propagation::krylov, &evolve_krylov, "krylov"},
                                           Case{Propagation::chebyshev, &evolve_chebyshev,
                                                "chebyshev"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reused, SmallSpacesAndIdentityStepsToo) {
  // The dense path of a small space and the identity's phase, through one
  // workspace, as fresh calls.
  const Hamiltonian small = chain(4);
  const Hamiltonian phase({PauliWord(cplx(0.3, 0.1), "IIII")});
  for (const Hamiltonian* H : {&small, &phase}) {
    const std::vector<cplx> psi = random_state(16, 4);
    std::vector<cplx> out(16);
    Workspace ws(*H, Propagation::chebyshev);
    for (double theta : {0.1, 40.0, 0.1}) {
      const StateVector expected = evolve_chebyshev(*H, psi.data(), theta, 1e-9, 2, nullptr);
      evolve_step_into(ws, psi.data(), out.data(), theta, 1e-9, 2);
      EXPECT_TRUE(same_bits(out.data(), expected.get(), 16)) << theta;
    }
  }
}

}  // namespace
}  // namespace spinflux
