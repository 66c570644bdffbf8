// Imaginary time: e^{-tau H} psi for a Hermitian H by the Chebyshev series of
// the decaying exponential, in the modified Bessel functions I_k.
#pragma once

#include <cstdint>
#include <vector>

// Written against Operator; the full-space Hamiltonian comes with the declarations.
#include "core/hamiltonian.hpp"
#include "core/operator.hpp"
#include "core/state_vector.hpp"
#include "evolve/interrupt.hpp"

namespace spinflux {

struct ImaginaryPlan {
  std::uint64_t products;  // residual products the call makes at most
  double center;           // the Chebyshev interval of R (chebyshev_interval);
  double half_width;       // 0 when the call is a scalar factor (tau = 0, no residual words)
  double rtol;             // the tolerance planned for: the caller's, raised to rtol_floor(L)
};

// The checks of evolve_imaginary and a bound of its products (the count when
// every substep is as short as the first may be). Throws std::invalid_argument
// unless 0 < rtol < 1, for a tau that is not finite or is negative, when R is
// not Hermitian (naming the Taylor route for the others) and when the bound
// reaches 2^64 products. As for the real-time plans, an rtol below
// rtol_floor(L), L = tau * H.residual_lcu_norm(), is planned as the floor:
// coefficients that move by their rounding move ln |e^{-tau H} psi| by about
// u L.
ImaginaryPlan plan_imaginary(const Operator& H, double tau, double rtol,
                             std::int32_t num_threads = 1);

struct ImaginaryResult {
  StateVector state;       // e^{-tau H} psi / |e^{-tau H} psi|: unit norm, no subnormals
  double log_norm;         // ln(|e^{-tau H} psi| / |psi|)
  double rate;             // the decay rate to hand to the call that continues from state
  std::uint64_t products;  // residual products made
};

// e^{-tau H} psi with the error of each substep at most rtol (shared out in
// proportion to the substep's length) relative to the norm of its own result,
// plus rounding. rate: an upper bound of -d/ds ln |e^{-s (R - lo)} psi| at
// s = 0, lo the bottom of the Chebyshev interval; +infinity when nothing is
// known (then the spectral width is used). A sweep over increasing taus
// passes each call the rate the previous one returned. Throws as
// plan_imaginary, and std::invalid_argument for a NaN or negative rate and
// for a zero psi. Parts of the unit-norm state below 2^-1000 are set to zero
// at the start of every substep and in the result, the same for every thread
// count: a part decaying in imaginary time would otherwise linger as
// subnormals, which slow every product. Reads H.dimension() values from psi.
// An observer hears the planned bound and the finished products and may stop
// the call.
ImaginaryResult evolve_imaginary(const Operator& H, const cplx* psi, double tau, double rtol,
                                 double rate, std::int32_t num_threads,
                                 Observer* observer = nullptr);

}  // namespace spinflux
