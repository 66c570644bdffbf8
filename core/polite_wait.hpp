// Waiting without holding a core. The thread waited for may share its core
// with another program, so a waiter tests for a while (which catches what
// arrives at once) and then gives its core back between tests. Each caller
// says what it waits for, when it gives up, and how it sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace spinflux {

// How long a waiter spins before it naps, and how often it looks at whether
// to give up.
struct Patience {
  // Rounds spun before napping; counted in time instead when spin_time > 0
  // (for tests so cheap that a count would end the spin within nanoseconds).
  std::uint64_t spin_rounds = 0;
  std::chrono::nanoseconds spin_time{0};
  // Rounds between looks at give_up().
  std::uint64_t look_every = 1;
  // Whether a spinning round pauses the core (worth it when a test is a load).
  bool pause = false;

  static constexpr Patience rounds(std::uint64_t spin_rounds) {
    Patience p;
    p.spin_rounds = spin_rounds;
    return p;
  }
  static constexpr Patience time(std::chrono::nanoseconds spin_time) {
    Patience p;
    p.spin_time = spin_time;
    return p;
  }
  constexpr Patience looking_every(std::uint64_t rounds) const {
    Patience p = *this;
    p.look_every = rounds;
    return p;
  }
  constexpr Patience pausing() const {
    Patience p = *this;
    p.pause = true;
    return p;
  }
};

// The nap of most waits: short against products of milliseconds.
inline void nap_briefly() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }

// Calls ready() until it is true (then returns true) or give_up() is (then
// false); give_up() may also throw. After the spin, nap() runs between tests.
template <class Ready, class GiveUp, class Nap>
bool wait_politely(const Patience& patience, Ready&& ready, GiveUp&& give_up, Nap&& nap) {
  const bool timed = patience.spin_time.count() > 0;
  std::chrono::steady_clock::time_point start;
  for (std::uint64_t round = 0;; ++round) {
    if (ready()) return true;
    if (timed && round == 0) start = std::chrono::steady_clock::now();
    if (round % patience.look_every == 0 && give_up()) return false;
    const bool spinning = timed ? std::chrono::steady_clock::now() - start <= patience.spin_time
                                : round < patience.spin_rounds;
    if (!spinning) {
      nap();
    } else if (patience.pause) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
}

}  // namespace spinflux
