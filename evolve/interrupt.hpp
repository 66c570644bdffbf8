// How a long propagation reports progress and is stopped: the propagator
// tells an observer how many residual products it plans and, between
// products, how many it has done; the observer may end the propagation by
// throwing from either call.
#pragma once

#include <cstdint>
#include <exception>

namespace spinflux {

// What an observer throws to end a propagation early. The propagators own
// their buffers through unique_ptr, so unwinding frees them; the input state
// is only ever read.
class Stopped : public std::exception {
 public:
  const char* what() const noexcept override { return "the propagation was stopped"; }
};

// Watches one propagation, called on the thread that called the propagator.
class Observer {
 public:
  // Once, before the first product: the number of residual products the
  // propagation will account for.
  virtual void planned(std::uint64_t total) = 0;
  // Between products: products accounted for so far, rising to the planned
  // total; products a substep saves by converging early count as done.
  virtual void products_done(std::uint64_t done) = 0;
  // For products long enough to need checks inside them: called by the
  // product between tiles, from thread 0 of its team (the calling thread),
  // never throwing. True means the propagation is to stop: the product may
  // return with its output incomplete, and the next products_done throws.
  virtual bool stop_requested() = 0;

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
