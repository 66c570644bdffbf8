// The path a step plan takes, shared by the propagators.
#pragma once

#include <complex>
#include <cstdint>

#include "core/operator.hpp"
#include "evolve/plan.hpp"
#include "evolve/small_space.hpp"
#include "evolve/unit_scale.hpp"
#include "evolve/vector_ops.hpp"

namespace spinflux {

// out = exp(-i theta H) psi by the plan: the identity part's phase alone,
// dense(p) writing the dense exponential of the space into out, or
// series(p, check) writing out for
// the propagator's own substeps; psi is scaled by a power of two first where
// its amplitudes are extreme (with_unit_scale_into: series then finds the
// scale in its first pass when check is true).
template <class Dense, class Series>
void run_plan_into(const Operator& H, const StepPlan& plan, const cplx* psi, cplx* out,
                   double theta, std::int32_t num_threads, Dense&& dense, Series&& series) {
  const std::uint64_t N = H.dimension();
  with_unit_scale_into(H, psi, out, num_threads, [&](const cplx* in, bool check) -> int {
    switch (plan.method) {
      case StepMethod::identity: {
        const cplx phase = std::exp(cplx(0.0, -theta) * H.identity_coeff());
        if (!check) {
          scale_vector(phase, in, out, N, num_threads);
          return 0;
        }
        return unit_scale_exponent_with(H, in, num_threads, [&](std::uint64_t b, std::uint64_t e) {
          for (std::uint64_t j = b; j < e; ++j) out[j] = phase * in[j];
        });
      }
      case StepMethod::dense: {
        if (check)
          if (const int e = unit_scale_exponent(H, in, num_threads)) return e;
        dense(in);
        return 0;
      }
      case StepMethod::series:
        break;
    }
    return series(in, check);
  });
}

}  // namespace spinflux
