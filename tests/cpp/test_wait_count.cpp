// A thread waiting on a WaitCount comes back with what was published before
// the count, and comes back when cancelled, also once it sleeps in the kernel
// (the waits below outlast the spin by far).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/wait_count.hpp"

namespace spinflux {
namespace {

constexpr auto kPastSpin = std::chrono::milliseconds(30);

TEST(WaitCount, SleepersWakeForTheCountAndSeeWhatCameBefore) {
  // Several threads sleep for each of a run of counts on one word.
  constexpr std::uint32_t kCounts = 3;
  WaitCount count;
  std::vector<std::uint64_t> data(kCounts + 1, 0);
  std::vector<std::uint64_t> seen(4 * kCounts, 0);
  std::vector<int> came(4 * kCounts, 0);  // int, not bool: threads write neighbours
  std::vector<std::thread> waiters;
  for (int w = 0; w < 4; ++w)
    waiters.emplace_back([&, w] {
      for (std::uint32_t v = 1; v <= kCounts; ++v) {
        came[w * kCounts + v - 1] = count.wait_for(v, [] { return false; });
        seen[w * kCounts + v - 1] = data[v];
      }
    });
  for (std::uint32_t v = 1; v <= kCounts; ++v) {
    std::this_thread::sleep_for(kPastSpin);
    data[v] = 1000 + v;
    count.publish(v);
  }
  for (auto& t : waiters) t.join();
  for (int w = 0; w < 4; ++w)
    for (std::uint32_t v = 1; v <= kCounts; ++v) {
      EXPECT_TRUE(came[w * kCounts + v - 1]);
      EXPECT_EQ(seen[w * kCounts + v - 1], 1000 + v) << "waiter " << w << ", count " << v;
    }
  // A count already there returns at once, and so does a lower one.
  EXPECT_TRUE(count.wait_for(kCounts, [] { return true; }));
  EXPECT_TRUE(count.wait_for(1, [] { return true; }));
}

TEST(WaitCount, ASleeperComesBackWhenCancelled) {
  WaitCount count;
  std::atomic<bool> cancel{false};
  bool came = true;
  std::thread waiter(
      [&] { came = count.wait_for(2, [&] { return cancel.load(std::memory_order_relaxed); }); });
  count.publish(1);  // not enough
  std::this_thread::sleep_for(kPastSpin);
  cancel.store(true, std::memory_order_relaxed);
  waiter.join();
  EXPECT_FALSE(came);
}

}  // namespace
}  // namespace spinflux
