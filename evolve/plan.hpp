// What one propagator call will do, decided before any work: the method, its
// degree and substep count, and how many products with R it makes at most.
// Every check a call makes on its arguments lives here, so that a caller can
// refuse a whole sequence of steps before the first one runs.
#pragma once

#include <cstdint>

// Written against Operator; the full-space Hamiltonian, the usual one, comes
// with the declarations.
#include "core/hamiltonian.hpp"
#include "core/operator.hpp"

namespace spinflux {

// Spaces up to this dimension are evolved with the dense exponential of the
// whole matrix: its cost does not grow with theta (scaling and squaring takes
// a logarithmic number of squarings), and it has no substeps whose rounding
// adds up.
inline constexpr std::uint64_t kDenseMaxDimension = 64;
// The Taylor series keeps a small space when it needs fewer than this many
// products per dimension: for short steps it is faster than the dense
// exponential (about as fast at 8 N products on 3 and 6 qubits), and its
// rounding is bounded by the selection. The Krylov propagator always takes
// the dense path there: its dimension is capped at N, so its substep count
// explodes for long steps.
inline constexpr std::uint64_t kTaylorDenseProductsPerDimension = 8;

enum class StepMethod {
  identity,  // the norm bound is 0: psi times the identity part's phase
  series,    // the propagator's own series (Taylor terms, Lanczos vectors) in substeps
  dense,     // the dense exponential of the N x N matrix (N <= kDenseMaxDimension)
};

struct StepPlan {
  std::uint64_t degree = 0;    // Taylor degree or Krylov dimension; N on the dense path
  std::uint64_t substeps = 0;  // equal substeps; 1 on the dense path, 0 for identity
  std::uint64_t products = 0;  // products with R the call makes at most
  StepMethod method = StepMethod::series;
};

// The plans of the propagators for exp(-i theta H). Each throws
// std::invalid_argument, naming the value, for an rtol outside (0, 1) and for
// a norm bound |theta| * H.residual_lcu_norm() that is not finite or needs
// 2^64 or more substeps (on the dense path too, so that the limit does not
// depend on the dimension); std::bad_array_new_length for a dimension too
// large to allocate.
StepPlan plan_taylor(const Operator& H, double theta, double rtol);
// Also throws std::invalid_argument when R is not Hermitian.
StepPlan plan_krylov(const Operator& H, double theta, double rtol);

// Throws std::invalid_argument unless 0 < rtol < 1 (NaN refused).
void check_rtol(double rtol);

// Throws std::invalid_argument unless a state of psi_length values fits H and
// num_threads is at least 1.
void check_call(const Operator& H, std::uint64_t psi_length, std::int32_t num_threads);

// Whether arrays of N complex values are too large to allocate.
bool dimension_too_large(std::uint64_t N);

}  // namespace spinflux
