// Truncated Taylor series with equal substeps; the identity part of H enters
// as one scalar phase per substep.
#include <cmath>
#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "evolve/allocation.hpp"
#include "evolve/evolve.hpp"
#include "evolve/plan.hpp"
#include "evolve/run_plan.hpp"
#include "evolve/vector_ops.hpp"

namespace spinflux {

namespace {
// Unit roundoff of doubles: the series stops once its last two terms are
// below it relative to the running sum.
constexpr double kUnitRoundoff = 1.1102230246251565e-16;  // 2^-53

// Takes R * term from the product tile by tile and does the term pass there,
// while the values are in L1: new term z * (R term) into next_term, added to
// the running sum, and the largest re^2 + im^2 of both, one slot per thread
// (maxima do not depend on how the elements are split).
class TermPass final : public TileSink {
 public:
  TermPass(cplx* sum, std::int32_t num_threads)
      : sum_(sum), slots_(static_cast<std::size_t>(team_size(num_threads)) * kStride, 0.0) {}

  void start(cplx z, cplx* next_term) {
    z_ = z;
    next_term_ = next_term;
    std::fill(slots_.begin(), slots_.end(), 0.0);
  }

  void take(int thread, std::uint64_t begin, std::uint64_t len, const double* re,
            const double* im) override {
    double* slot = &slots_[static_cast<std::size_t>(thread) * kStride];
    double tm = slot[0], sm = slot[1];
    cplx* t = next_term_ + begin;
    cplx* x = sum_ + begin;
    for (std::uint64_t j = 0; j < len; ++j) {
      const cplx tj = z_ * cplx(re[j], im[j]);
      t[j] = tj;
      x[j] += tj;
      const double at = tj.real() * tj.real() + tj.imag() * tj.imag();
      const double ax = x[j].real() * x[j].real() + x[j].imag() * x[j].imag();
      tm = at > tm ? at : tm;
      sm = ax > sm ? ax : sm;
    }
    slot[0] = tm;
    slot[1] = sm;
  }

  double term_max() const { return largest(0); }
  double sum_max() const { return largest(1); }

 private:
  // Slots a cache line apart, so threads do not share one.
  static constexpr std::size_t kStride = 8;
  double largest(std::size_t which) const {
    double m = 0.0;
    for (std::size_t i = which; i < slots_.size(); i += kStride) m = slots_[i] > m ? slots_[i] : m;
    return m;
  }

  cplx* sum_;
  std::vector<double> slots_;
  cplx z_{0.0, 0.0};
  cplx* next_term_ = nullptr;
};

// s substeps of the Taylor series of degree m (cut short when its last two
// terms are negligible), each followed by the step phase q.
StateVector taylor_series(const Operator& H, const cplx* psi, double theta, const StepPlan& plan,
                          std::int32_t num_threads, Observer* observer) {
  const std::uint64_t N = H.dimension();
  const cplx a = H.identity_coeff() * cplx(0.0, -theta);
  const std::uint64_t m = plan.degree, s = plan.substeps;
  const double sd = static_cast<double>(s);
  const cplx q = std::exp(cplx(a.real() / sd, a.imag() / sd));
  const double h = 1.0 / sd;

  auto [result, term, product] = new_vectors<3>(N);
  report_planned(observer, m * s);
  copy_vector(psi, result.get(), N, num_threads);
  cplx* x = result.get();
  cplx* t = term.get();
  cplx* w = product.get();
  TermPass pass(x, num_threads);

  for (std::uint64_t step = 0; step < s; ++step) {
    double prev = std::sqrt(copy_max_abs2(x, t, N, num_threads));
    for (std::uint64_t k = 1; k <= m; ++k) {
      const cplx z = cplx(0.0, -theta) * (h / static_cast<double>(k));
      // The new term goes to w (t is the product's input), then the two swap.
      pass.start(z, w);
      H.residual_matvec_into(t, w, num_threads, pass, observer);
      report_done(observer, step * m + k);
      std::swap(t, w);
      const double term_max = pass.term_max(), sum_max = pass.sum_max();
      const double cur = std::sqrt(term_max);
      if (prev + cur <= kUnitRoundoff * std::sqrt(sum_max)) break;
      prev = cur;
    }
    scale_vector(q, x, x, N, num_threads);
  }
  report_done(observer, m * s);
  return std::move(result);
}

}  // namespace

StateVector evolve_higham(const Operator& H, const cplx* psi, double theta, double rtol,
                          std::int32_t num_threads, Observer* observer) {
  const StepPlan plan = plan_taylor(H, theta, rtol);
  return run_plan(H, plan, psi, theta, num_threads, [&](const cplx* in) {
    return taylor_series(H, in, theta, plan, num_threads, observer);
  });
}

}  // namespace spinflux
