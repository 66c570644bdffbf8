// Looks at Python while a propagation runs without the interpreter lock:
// pending signals (SIGINT's KeyboardInterrupt) and the caller's progress
// callback.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdint>

#include "evolve/interrupt.hpp"

namespace spinflux {

// At most once per kInterval, takes the lock briefly, runs the pending signal
// handlers and calls progress(done, total), if given. An exception from
// either is kept and the propagation stopped; raise_if_stopped() raises it in
// Python once the propagator has unwound. Lives, and dies, with the lock held.
class PythonPoll final : public Observer {
 public:
  static constexpr std::chrono::milliseconds kInterval{20};

  explicit PythonPoll(nanobind::handle progress) : progress_(progress) {}

  void planned(std::uint64_t total) override;
  void products_done(std::uint64_t done) override;
  bool stop_requested() override;

  // The call's end, with the lock held: the bar (if any) sees every product done.
  void finish();
  // Raises the kept exception, if the propagation was stopped.
  void raise_if_stopped();

 private:
  using Clock = std::chrono::steady_clock;

  void poll();

  nanobind::handle progress_;
  std::uint64_t total_ = 0, done_ = 0;
  Clock::time_point next_ = Clock::now() + kInterval;
  bool stopped_ = false;
  nanobind::object type_, value_, trace_;
};

}  // namespace spinflux
