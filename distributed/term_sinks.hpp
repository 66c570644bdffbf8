// The per-term vector updates of the distributed propagators, done in the
// local product's tiles while they are in L1 (see TileSink). The product's
// input to the sink already holds the contributions of the other ranks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/hamiltonian.hpp"
#include "core/parallel.hpp"

namespace spinflux {

// Chebyshev: v_{k+1} = g (P + shift v_k) into next, result += coeff v_{k+1},
// where P is what the product hands over (R' v_k + beta v_{k-1} + remote).
class ChebyshevSink final : public TileSink {
 public:
  ChebyshevSink(const cplx* v, cplx* next, double g, cplx shift, cplx* result, cplx coeff)
      : v_(v), next_(next), g_(g), shift_(shift), result_(result), coeff_(coeff) {}

  void take(int, std::uint64_t begin, std::uint64_t len, const double* re, const double* im) override {
    const cplx* v = v_ + begin;
    cplx* next = next_ + begin;
    cplx* x = result_ + begin;
    for (std::uint64_t j = 0; j < len; ++j) {
      const cplx s = cplx(re[j], im[j]) + shift_ * v[j];
      const cplx vn(g_ * s.real(), g_ * s.imag());
      next[j] = vn;
      x[j] += coeff_ * vn;
    }
  }

 private:
  const cplx* v_;
  cplx* next_;
  double g_;
  cplx shift_;
  cplx* result_;
  cplx coeff_;
};

// Taylor: the new term z (P + shift t) into next and added to sum; the largest
// re^2 + im^2 of both, one slot per thread.
class TaylorSink final : public TileSink {
 public:
  TaylorSink(const cplx* t, cplx* next, cplx shift, cplx z, cplx* sum, std::int32_t num_threads)
      : t_(t), next_(next), shift_(shift), z_(z), sum_(sum),
        slots_(static_cast<std::size_t>(team_size(num_threads)) * kStride, 0.0) {}

  void take(int thread, std::uint64_t begin, std::uint64_t len, const double* re,
            const double* im) override {
    double* slot = &slots_[static_cast<std::size_t>(thread) * kStride];
    double tm = slot[0], sm = slot[1];
    const cplx* t = t_ + begin;
    cplx* next = next_ + begin;
    cplx* x = sum_ + begin;
    for (std::uint64_t j = 0; j < len; ++j) {
      const cplx tj = z_ * (cplx(re[j], im[j]) + shift_ * t[j]);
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

 private:
  // Slots a cache line apart, so threads do not share one.
  static constexpr std::size_t kStride = 8;
  const cplx* t_;
  cplx* next_;
  cplx shift_;
  cplx z_;
  cplx* sum_;
  std::vector<double> slots_;
};

// The local product of op's words into sink: R' in (+ beta out) when
// have_beta, with out's old values scaled by beta (1 keeps them exactly).
template <class Sink>
void local_product_into(const Hamiltonian& local, const cplx* in, cplx* out, bool have_beta,
                        double beta, std::int32_t num_threads, Sink& sink) {
  if (have_beta)
    local.residual_matvec_add_into(in, out, beta, num_threads, sink);
  else
    local.residual_matvec_into(in, out, num_threads, sink);
}

}  // namespace spinflux
