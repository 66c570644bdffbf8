// The path a step plan takes, shared by the Taylor and Krylov propagators.
#pragma once

#include <complex>
#include <cstdint>
#include <utility>

#include "core/operator.hpp"
#include "evolve/allocation.hpp"
#include "evolve/plan.hpp"
#include "evolve/small_space.hpp"
#include "evolve/unit_scale.hpp"
#include "evolve/vector_ops.hpp"

namespace spinflux {

// exp(-i theta H) psi by the plan: the identity part's phase alone, the dense
// exponential of a small space, or series(p) for the propagator's own
// substeps; psi is scaled by a power of two first where its amplitudes are
// extreme (with_unit_scale).
template <class Series>
StateVector run_plan(const Operator& H, const StepPlan& plan, const cplx* psi, double theta,
                     std::int32_t num_threads, Series&& series) {
  const std::uint64_t N = H.dimension();
  return with_unit_scale(H, psi, num_threads, [&](const cplx* in) {
    switch (plan.method) {
      case StepMethod::identity: {
        auto [result] = new_vectors<1>(N);
        scale_vector(std::exp(cplx(0.0, -theta) * H.identity_coeff()), in, result.get(), N,
                     num_threads);
        return std::move(result);
      }
      case StepMethod::dense:
        return evolve_small_space(H, in, theta, num_threads);
      case StepMethod::series:
        break;
    }
    return series(in);
  });
}

}  // namespace spinflux
