// The observer the propagators report to, the stop signal of the product, and
// the arrays allocated up front.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/hamiltonian.hpp"
#include "dense_reference.hpp"
#include "evolve/allocation.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/evolve.hpp"

namespace spinflux {
namespace {

using spinflux_test::random_state;
using Propagator = decltype(&evolve_higham);

// A random chain with an identity part on n qubits.
Hamiltonian chain(unsigned n) {
  std::vector<PauliWord> words;
  for (unsigned i = 0; i + 1 < n; ++i) {
    std::string xx(n, 'I'), zz(n, 'I'), x(n, 'I');
    xx[i] = xx[i + 1] = 'X';
    zz[i] = zz[i + 1] = 'Z';
    x[i] = 'X';
    words.emplace_back(cplx(0.9, 0.0), xx);
    words.emplace_back(cplx(-0.4, 0.0), zz);
    words.emplace_back(cplx(0.3 + 0.01 * i, 0.0), x);
  }
  words.emplace_back(cplx(0.2, 0.0), std::string(n, 'I'));
  return Hamiltonian(std::move(words));
}

// Records every call; stops (throws from products_done) once done reaches
// stop_at, and answers stop_requested with true from call number ask_stop on.
class Recorder final : public Observer {
 public:
  std::vector<std::uint64_t> planned_totals, done;
  std::uint64_t stop_at = ~std::uint64_t{0};
  std::uint64_t ask_stop = ~std::uint64_t{0};
  std::uint64_t asked = 0;
  bool said_stop = false;

  void planned(std::uint64_t total) override {
    EXPECT_TRUE(done.empty()) << "planned after a product";
    planned_totals.push_back(total);
  }
  void products_done(std::uint64_t d) override {
    done.push_back(d);
    if (said_stop || d >= stop_at) throw Stopped();
  }
  bool stop_requested() override {
    said_stop = said_stop || ++asked >= ask_stop;
    return said_stop;
  }
};

class Watched : public ::testing::TestWithParam<std::pair<Propagator, int>> {};

TEST_P(Watched, CountsRiseToThePlanAndLeaveTheBitsAlone) {
  const auto [propagate, threads] = GetParam();
  // 2^15 elements: the first length the products run on a team.
  const Hamiltonian H = chain(15);
  const auto psi = random_state(H.dimension(), 3);
  const auto plain = propagate(H, psi.data(), 0.3, 1e-9, threads, nullptr);
  Recorder r;
  const auto seen = propagate(H, psi.data(), 0.3, 1e-9, threads, &r);
  EXPECT_EQ(0, std::memcmp(plain.get(), seen.get(), H.dimension() * sizeof(cplx)));
  ASSERT_EQ(r.planned_totals.size(), 1u);
  ASSERT_FALSE(r.done.empty());
  for (std::size_t i = 1; i < r.done.size(); ++i) EXPECT_LE(r.done[i - 1], r.done[i]) << i;
  EXPECT_EQ(r.done.back(), r.planned_totals[0]);
  // Every product reports, and the plan counts at least the products done.
  EXPECT_GE(r.planned_totals[0], r.done.size() - 1);
  // The product asks the stop signal between tiles.
  EXPECT_GT(r.asked, 0u);
}

TEST_P(Watched, ThrowingObserverEndsThePropagation) {
  const auto [propagate, threads] = GetParam();
  const Hamiltonian H = chain(12);
  const auto psi = random_state(H.dimension(), 4);
  const auto copy = psi;
  Recorder r;
  r.stop_at = 3;
  EXPECT_THROW(propagate(H, psi.data(), 4.0, 1e-9, threads, &r), Stopped);
  EXPECT_EQ(r.done.back(), 3u);
  EXPECT_EQ(0, std::memcmp(psi.data(), copy.data(), psi.size() * sizeof(cplx)));
}

TEST_P(Watched, StopSignalCutsTheProductShort) {
  const auto [propagate, threads] = GetParam();
  const Hamiltonian H = chain(15);
  const auto psi = random_state(H.dimension(), 5);
  Recorder r;
  // Inside the first product: 2^15 elements are 32 tiles, all taken by the
  // calling thread when alone; with a team it may take few of them, but it
  // asks once as the product starts.
  r.ask_stop = threads == 1 ? 5 : 1;
  EXPECT_THROW(propagate(H, psi.data(), 4.0, 1e-9, threads, &r), Stopped);
  // The first product stopped and the propagation with it.
  EXPECT_EQ(r.done.size(), 1u);
  EXPECT_EQ(r.asked, r.ask_stop);
}

const char* propagator_name(std::size_t i) {
  static const char* const names[] = {"Taylor", "Krylov", "Chebyshev"};
  return names[i];
}

INSTANTIATE_TEST_SUITE_P(
    Propagators, Watched,
    ::testing::Values(std::make_pair(&evolve_higham, 1), std::make_pair(&evolve_higham, 4),
                      std::make_pair(&evolve_krylov, 1), std::make_pair(&evolve_krylov, 4),
                      std::make_pair(&evolve_chebyshev, 1), std::make_pair(&evolve_chebyshev, 4)),
    [](const auto& info) {
      return std::string(propagator_name(info.index / 2)) + "_threads" +
             std::to_string(info.param.second);
    });

TEST(Allocation, FailureNamesTheBytes) {
  // AddressSanitizer ends the process on a failed operator new instead of
  // throwing std::bad_alloc.
#if !defined(__SANITIZE_ADDRESS__)
  // 2^55 values of 16 bytes, three times: 1.7e18 bytes cannot be had.
  try {
    new_vectors<3>(std::uint64_t{1} << 55);
    FAIL();
  } catch (const VectorsNotAllocated& e) {
    EXPECT_NE(std::string(e.what()).find("1729382256910270464 bytes"), std::string::npos)
        << e.what();
  }
#endif
  // A count that does not fit the address space at all.
  try {
    new_vectors<5>(std::uint64_t{1} << 62);
    FAIL();
  } catch (const std::bad_alloc& e) {
    EXPECT_NE(std::string(e.what()).find("368934881474191032320 bytes"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace spinflux
