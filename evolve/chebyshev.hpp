// The Chebyshev propagator: exp(-i theta H) psi by the Chebyshev series of
// the exponential on an interval enclosing the spectrum of H's residual part.
#pragma once

#include <cstdint>
#include <vector>

// Written against Operator; the full-space Hamiltonian, the usual one, comes
// with the declarations.
#include "core/hamiltonian.hpp"
#include "core/operator.hpp"
#include "core/state_vector.hpp"
#include "evolve/interrupt.hpp"
#include "evolve/plan.hpp"

namespace spinflux {

struct ChebyshevPlan {
  std::uint64_t terms;     // K: T_0 .. T_{K-1} per substep
  std::uint64_t substeps;  // equal substeps
  std::uint64_t products;  // residual products in all: substeps * (K - 1)
  double center;           // c, the middle of the enclosing interval
  double half_width;       // a, its half-width
  double rtol;             // the tolerance planned for (planned_rtol in evolve/plan.hpp)
};

// [center - half_width, center + half_width] encloses the spectrum of H's
// residual part despite rounding: the spectral bounds, widened by more than
// the rounding of their midpoint and half-width. When the bounds' slack
// underflowed, [-|R|, |R|] with the norm bound |R| = sum|coeff|; [0, 0] for an
// R without words. num_threads: as for plan_chebyshev.
struct ChebyshevInterval {
  double center;
  double half_width;
};
ChebyshevInterval chebyshev_interval(const Operator& H, std::int32_t num_threads = 1);

// The series evolve_chebyshev(H, psi, theta, rtol, ...) sums on a large space:
// each of the s substeps is cut where its tail is at most rtol / (2 s), so the
// truncation of the whole step stays within rtol / 2. Throws
// std::invalid_argument unless 0 < rtol < 1, when R is not Hermitian (naming
// the Taylor propagator as the one to use) and when |theta| * sum|coeff| is
// infinite or needs 2^64 or more products; an rtol below rtol_floor is planned
// as the floor. theta = +-0 or an R without words: {0, 0, 0, ...}, a scalar
// phase only. NaN theta or coefficients: one term with a NaN centre, whose
// coefficient then gives NaN amplitudes. num_threads: for the spectral bounds
// when the operator has not computed them yet.
ChebyshevPlan plan_chebyshev(const Operator& H, double theta, double rtol,
                             std::int32_t num_threads = 1);

// What evolve_chebyshev(H, psi, theta, rtol, ...) does: the scalar phase
// where plan_chebyshev has no substeps, the dense path of a small space where
// the series would be long (as the Taylor plan, see small_space_or), else the
// series. Errors as plan_chebyshev.
StepPlan chebyshev_step_plan(const Operator& H, double theta, double rtol,
                             std::int32_t num_threads = 1);

// The coefficient of T_k(X) v_0 in one substep of theta / plan.substeps, for
// k < plan.terms, the phase of the identity part and of the shift included:
// exp(-i tau (c_id + c)) (2 - delta_k0) (-i sign(tau))^k J_k(|tau| a).
// plan.substeps must be at least 1.
std::vector<cplx> chebyshev_coefficients(const ChebyshevPlan& plan, double theta, cplx c_id);

// Reads H.dimension() values from psi and returns a new array, by the plan of
// chebyshev_step_plan. Errors as plan_chebyshev, and
// std::bad_array_new_length for a dimension too large.
// Amplitudes from subnormal to the largest doubles are handled by an exact
// power-of-two scaling of psi.
// An observer hears the planned and finished products and may stop the
// propagation, as for the other propagators (evolve/evolve.hpp).
StateVector evolve_chebyshev(const Operator& H, const cplx* psi, double theta, double rtol,
                             std::int32_t num_threads, Observer* observer = nullptr);

}  // namespace spinflux
