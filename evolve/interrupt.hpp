// How a long propagation reports progress and is stopped: the propagator
// tells an observer how many residual products it plans and, between
// products, how many it has done; the observer may end the propagation by
// throwing from either call.
#pragma once

#include <cstdint>
#include <exception>

#include "core/sink.hpp"

namespace spinflux {

// What an observer throws to end a propagation early. The propagators own
// their buffers through unique_ptr, so unwinding frees them; the input state
// is only ever read.
class Stopped : public std::exception {
 public:
  const char* what() const noexcept override { return "the propagation was stopped"; }
};

// Watches one propagation, called on the thread that called the propagator.
// The propagator also hands it to its products as their stop signal: a product
// long enough to need checks inside it asks stop_requested() between tiles;
// after a true answer its output is incomplete and the next products_done
// throws.
class Observer : public StopSignal {
 public:
  // Once, before the first product: the number of residual products the
  // propagation will account for.
  virtual void planned(std::uint64_t total) = 0;
  // After every product: products accounted for so far, rising to the
  // planned total; products a substep saves by converging early count as
  // done. Called before the propagator reads what the product wrote, so a
  // product cut short by stop_requested() goes no further.
  virtual void products_done(std::uint64_t done) = 0;

 protected:
  ~Observer() = default;
};

// The propagators' calls, which do nothing without an observer.
inline void report_planned(Observer* observer, std::uint64_t total) {
  if (observer) observer->planned(total);
}
inline void report_done(Observer* observer, std::uint64_t done) {
  if (observer) observer->products_done(done);
}

}  // namespace spinflux
