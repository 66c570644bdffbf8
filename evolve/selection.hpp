// A-priori choice of the propagators' parameters from the norm bound alone.
#pragma once

#include <cstdint>

namespace spinflux {

struct StepPlan {
  std::uint64_t degree;    // Taylor degree or Krylov dimension
  std::uint64_t substeps;  // equal substeps
};

// Taylor degree m in 1..55 and substep count s minimising m*s subject to
// L^(m+1) / ((m+1)! s^m) <= ln(1 + rtol/2). L > 0 or NaN.
StepPlan select_taylor(double L, double rtol);

// Krylov dimension m in 2..min(N, 64) and substep count s minimising
// (2m-1)*s subject to s * 2 (L/s)^m / m! <= rtol/2; N = 2 needs one substep
// (the projection onto the whole space is exact). N >= 1; L > 0 or NaN.
StepPlan select_krylov(std::uint64_t N, double L, double rtol);

// Throws std::invalid_argument unless rtol > 0 (NaN refused).
void check_rtol(double rtol);

// Largest dimension whose arrays of complex values can be allocated.
bool dimension_too_large(std::uint64_t N);

}  // namespace spinflux
