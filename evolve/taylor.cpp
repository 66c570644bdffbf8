// Truncated Taylor series with equal substeps; the identity part of H enters
// as one scalar phase per substep.
#include <algorithm>
#include <cmath>
#include <new>
#include <utility>
#include <vector>

#include "core/roundoff.hpp"
#include "evolve/evolve.hpp"
#include "evolve/plan.hpp"
#include "evolve/term_sinks.hpp"
#include "evolve/unit_scale.hpp"
#include "evolve/vector_ops.hpp"
#include "evolve/workspace.hpp"

namespace spinflux {

// s substeps of the Taylor series of degree m (cut short when its last two
// terms are negligible), each followed by the step phase q.
int taylor_series_into(Workspace& ws, const StepPlan& plan, const cplx* psi, cplx* out,
                       double theta, std::int32_t num_threads, Observer* observer,
                       bool check_scale) {
  const Operator& H = ws.op();
  const std::uint64_t N = H.dimension();
  const cplx a = H.identity_coeff() * cplx(0.0, -theta);
  const std::uint64_t m = plan.degree, s = plan.substeps;
  const double sd = static_cast<double>(s);
  const cplx q = std::exp(cplx(a.real() / sd, a.imag() / sd));
  const double h = 1.0 / sd;

  if (const int e = copy_finding_scale(H, psi, out, num_threads, check_scale)) return e;
  report_planned(observer, m * s);
  cplx* x = out;
  cplx* t = ws.vector(0);  // the term
  cplx* w = ws.vector(1);  // the product
  // R * term goes tile by tile into the term pass, while the values are in L1.
  TaylorTerm pass(x, num_threads);

  for (std::uint64_t step = 0; step < s; ++step) {
    double start_max = copy_max_abs2(x, t, N, num_threads);
    H.combine_parts(&start_max, 1, PartCombine::max);
    double prev = std::sqrt(start_max);
    for (std::uint64_t k = 1; k <= m; ++k) {
      const cplx z = cplx(0.0, -theta) * (h / static_cast<double>(k));
      // The new term goes to w (t is the product's input), then the two swap.
      pass.start(z, w);
      H.residual_matvec_into(t, w, num_threads, pass, observer);
      ws.count_products(1);
      report_done(observer, step * m + k);
      std::swap(t, w);
      double maxima[2] = {pass.term_max(), pass.sum_max()};
      H.combine_parts(maxima, 2, PartCombine::max);
      const double cur = std::sqrt(maxima[0]);
      // The series stops once its last two terms are below u relative to the sum.
      if (prev + cur <= kUnitRoundoff * std::sqrt(maxima[1])) break;
      prev = cur;
    }
    scale_vector(q, x, x, N, num_threads);
  }
  report_done(observer, m * s);
  return 0;
}

}  // namespace spinflux
