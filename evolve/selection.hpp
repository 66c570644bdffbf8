// A-priori choice of the propagators' parameters from the norm bound alone.
#pragma once

#include <cstdint>

#include "evolve/plan.hpp"

namespace spinflux {

// Taylor degree m in 1..55 and substep count s minimising m*s subject to
// L^(m+1) / ((m+1)! s^m) <= ln(1 + rtol/2) (truncation) and
// s u e^(L/s) <= max(rtol/2, 2 e u max(L, 1)) (rounding: the terms of one
// substep sum to at most e^(L/s) times the state, and their rounding adds
// about u times that per substep; the floor is the least any count reaches,
// near s = L). L > 0 or NaN. The result's products are m*s.
StepPlan select_taylor(double L, double rtol);

// Krylov dimension m in 2..min(N, 64) and substep count s minimising
// (2m-1)*s subject to s * 2 (L/s)^m / m! <= rtol/2; N = 2 needs one substep
// (the projection onto the whole space is exact). N >= 1; L > 0 or NaN. The
// result's products are (2m-1)*s.
StepPlan select_krylov(std::uint64_t N, double L, double rtol);

}  // namespace spinflux
