// The three-term recurrence of the Chebyshev series on X = (R - c) / a,
//   v_1 = X v_0,  v_{k+1} = 2 X v_k - v_{k-1} = (2 / a) ((R v_k - (a / 2) v_{k-1}) - c v_k),
// one residual product per term. Each term is formed in the product's tiles
// while they are in L1: v_{k+1} goes into the product's output array, which
// held v_{k-1} and whose tile the product has already read, so two vectors are
// all the recurrence holds. Real-time evolution, imaginary time and the KPM
// moments differ only in what they do with each new element: that is the
// caller's update, run in the same pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/operator.hpp"
#include "core/pauli_word.hpp"
#include "evolve/tile_sums.hpp"

namespace spinflux {

// Sums holds the number of sums the update forms per element (see run).
template <std::size_t Sums = 0>
class ChebyshevRecurrence {
 public:
  ChebyshevRecurrence(const Operator& H, double center, double half_width)
      : H_(H), c_(center), a_(half_width) {
    sums_.reserve(Sums);
    for (std::size_t i = 0; i < Sums; ++i) sums_.emplace_back(H);
  }

  // From v_0 in v, w scratch, for k = 1 .. terms - 1: start(k), then the
  // product forming v_k, in whose tiles every element j (in element order
  // within a tile) gets v_k[j] written and then update(j, v_k[j], v_{k-1}[j],
  // sums), sums the tile's running sums (each started at 0); then done(k),
  // when total(i) holds sum i of v_k's elements over this part of the state.
  // The products poll stop.
  template <class Start, class Update, class Done>
  void run(cplx* v, cplx* w, std::uint64_t terms, std::int32_t num_threads, StopSignal* stop,
           Start&& start, Update&& update, Done&& done) {
    Term<Update> term(*this, update);
    for (std::uint64_t k = 1; k < terms; ++k) {
      start(k);
      if (k == 1) {
        term.start(v, w, 1.0 / a_);
        H_.residual_matvec_into(v, w, num_threads, term, stop);
      } else {
        term.start(v, w, 2.0 / a_);
        H_.residual_matvec_add_into(v, w, -0.5 * a_, num_threads, term, stop);
      }
      done(k);
      std::swap(v, w);
    }
  }

  // Sum i of the last term's elements, its tiles' sums added in tile order:
  // the same bits for every thread count.
  double total(std::size_t i) const { return sums_[i].total(); }

 private:
  // Takes R v_k + beta v_{k-1} tile by tile and forms
  // v_{k+1} = g ((R v_k + beta v_{k-1}) - c v_k) into next.
  template <class Update>
  class Term final : public TileSink {
   public:
    Term(ChebyshevRecurrence& recurrence, Update& update)
        : recurrence_(recurrence), update_(update) {}

    void start(const cplx* v, cplx* next, double g) {
      v_ = v;
      next_ = next;
      g_ = g;
    }

    void take(int, std::uint64_t begin, std::uint64_t len, const double* re,
              const double* im) override {
      const double c = recurrence_.c_;
      const cplx* v = v_ + begin;
      cplx* next = next_ + begin;
      std::array<double, Sums> sums{};
      for (std::uint64_t j = 0; j < len; ++j) {
        const cplx vn(g_ * (re[j] - c * v[j].real()), g_ * (im[j] - c * v[j].imag()));
        next[j] = vn;
        update_(begin + j, vn, v[j], sums);
      }
      for (std::size_t i = 0; i < Sums; ++i) recurrence_.sums_[i].slot(begin) = sums[i];
    }

   private:
    ChebyshevRecurrence& recurrence_;
    Update& update_;
    const cplx* v_ = nullptr;
    cplx* next_ = nullptr;
    double g_ = 0.0;
  };

  const Operator& H_;
  double c_, a_;
  std::vector<TileSums> sums_;
};

}  // namespace spinflux
