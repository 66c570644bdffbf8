// The propagators' term updates, done in the product's tiles while they are
// in L1 (see TileSink). Each takes P, what the product hands over, forms the
// new term from it and adds it to the running result. Element-wise, so the
// bits do not depend on how the elements are split among threads. Across MPI
// ranks P also holds the other ranks' contributions, and the rank's own
// identity part enters as a shift.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/parallel.hpp"
#include "core/pauli_word.hpp"
#include "core/product.hpp"

namespace spinflux {

// Taylor: the new term z P, or z (P + shift t) with a shift, into next and
// added to sum; the largest re^2 + im^2 of both, one slot per thread (maxima
// do not depend on how the elements are split).
class TaylorTerm final : public TileSink {
 public:
  TaylorTerm(cplx* sum, std::int32_t num_threads)
      : sum_(sum), slots_(static_cast<std::size_t>(team_size(num_threads)) * kStride, 0.0) {}

  // The next term: z P into next.
  void start(cplx z, cplx* next) { start(z, next, nullptr, cplx(0.0, 0.0)); }
  // The next term: z (P + shift t) into next.
  void start(cplx z, cplx* next, const cplx* t, cplx shift) {
    z_ = z;
    next_ = next;
    t_ = t;
    shift_ = shift;
    std::fill(slots_.begin(), slots_.end(), 0.0);
  }

  void take(int thread, std::uint64_t begin, std::uint64_t len, const double* re,
            const double* im) override {
    if (t_)
      pass<true>(thread, begin, len, re, im);
    else
      pass<false>(thread, begin, len, re, im);
  }

  double term_max() const { return largest(0); }
  double sum_max() const { return largest(1); }

 private:
  // Slots a cache line apart, so threads do not share one.
  static constexpr std::size_t kStride = 8;

  template <bool Shifted>
  void pass(int thread, std::uint64_t begin, std::uint64_t len, const double* re,
            const double* im) {
    double* slot = &slots_[static_cast<std::size_t>(thread) * kStride];
    double tm = slot[0], sm = slot[1];
    cplx* next = next_ + begin;
    cplx* x = sum_ + begin;
    for (std::uint64_t j = 0; j < len; ++j) {
      cplx p(re[j], im[j]);
      if constexpr (Shifted) p += shift_ * t_[begin + j];
      const cplx tj = z_ * p;
      next[j] = tj;
      x[j] += tj;
      const double at = tj.real() * tj.real() + tj.imag() * tj.imag();
      const double ax = x[j].real() * x[j].real() + x[j].imag() * x[j].imag();
      tm = at > tm ? at : tm;
      sm = ax > sm ? ax : sm;
    }
    slot[0] = tm;
    slot[1] = sm;
  }

  double largest(std::size_t which) const {
    double m = 0.0;
    for (std::size_t i = which; i < slots_.size(); i += kStride) m = slots_[i] > m ? slots_[i] : m;
    return m;
  }

  cplx* sum_;
  std::vector<double> slots_;
  cplx z_{0.0, 0.0};
  cplx* next_ = nullptr;
  const cplx* t_ = nullptr;
  cplx shift_{0.0, 0.0};
};

}  // namespace spinflux
