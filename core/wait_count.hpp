// A count that threads of a team publish and wait for: how many sweeps of a
// product have stored one tile. Waiting spins for about as long as the work
// it usually waits for still needs, then sleeps in the kernel until the count
// is published. The thread waited for may share its core with another
// process and be off it for milliseconds: a sleeper gives its core back for
// all of that time and wakes as soon as the count comes, where fixed naps
// woke again and again for nothing, or slept past it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#endif

#include "core/polite_wait.hpp"

namespace spinflux {

// Rounds a waiting thread spins before it sleeps (some tens of
// microseconds: what the work it waits for usually still needs).
inline constexpr std::uint32_t kSpinRounds = 4000;

class WaitCount {
 public:
  // Makes value the count (a release: what the thread wrote before is seen by
  // those that find it) and wakes the threads sleeping for it.
  void publish(std::uint32_t value) {
    const std::uint32_t before = word_.exchange(value & kCount, std::memory_order_release);
#if defined(__linux__)
    if (before & kSleeper) futex(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
#else
    (void)before;
#endif
  }

  // Waits until the count is at least value (an acquire) or cancelled() is
  // true; returns whether the value came. A sleeper looks at cancelled() at
  // least every kCancelLook.
  template <class Cancelled>
  bool wait_for(std::uint32_t value, Cancelled&& cancelled) {
    constexpr Patience kTiles = Patience::rounds(kSpinRounds).pausing();
    std::uint32_t now = 0;
    return wait_politely(
        kTiles,
        [&] {
          now = word_.load(std::memory_order_acquire);
          return (now & kCount) >= value;
        },
        cancelled,
        [&] {
#if defined(__linux__)
          // Mark the count as awaited, then sleep unless it changed meanwhile.
          if (!(now & kSleeper) &&
              !word_.compare_exchange_weak(now, now | kSleeper, std::memory_order_relaxed))
            return;
          const auto ns = std::chrono::nanoseconds(kCancelLook).count();
          const timespec look{static_cast<time_t>(ns / 1000000000),
                              static_cast<long>(ns % 1000000000)};
          futex(FUTEX_WAIT_PRIVATE, now | kSleeper, &look);
#else
          nap_briefly();
#endif
        });
  }

 private:
  // The top bit says a thread sleeps for the count; the others hold it.
  static constexpr std::uint32_t kSleeper = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kCount = kSleeper - 1;
  static constexpr std::chrono::microseconds kCancelLook{1000};

#if defined(__linux__)
  void futex(int op, std::uint32_t value, const timespec* timeout) {
    // The atomic is a plain 32-bit word in memory (it is always lock-free).
    static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), op, value, timeout, nullptr, 0);
  }
#endif

  std::atomic<std::uint32_t> word_{0};
};

}  // namespace spinflux
