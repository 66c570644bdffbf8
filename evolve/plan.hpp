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
// The Taylor and Chebyshev series keep a small space when they need fewer
// than this many products per dimension: for short steps they are faster than
// the dense exponential (about as fast at 8 N products on 3 and 6 qubits), and
// their rounding is bounded by the selection. The Krylov propagator always
// takes the dense path there: its dimension is capped at N, so its substep
// count explodes for long steps.
inline constexpr std::uint64_t kSeriesDenseProductsPerDimension = 8;

// Larger spaces, up to this dimension, take the dense path through the
// eigendecomposition of a Hermitian R wherever that costs less than the
// series (dense_is_cheaper): its cost does not grow with theta either, and one
// decomposition serves every step of an evolve call. Its matrix takes 16 N^2
// bytes, 64 MiB at the largest.
inline constexpr std::uint64_t kEigenMaxDimension = 2048;
// The cost model, in multiply-adds of one term on one amplitude (about 1 ns
// each): a residual product costs N * terms of them plus kProductOverhead (the
// passes and the threads' start of a product, which dominate on small
// spaces); the eigendecomposition kEigenCost * N^3 (its reduction to
// tridiagonal form in extended precision: measured 4 to 7 N^3 on 256 to 2048
// states), and forming the matrix N products.
inline constexpr double kProductOverhead = 2000.0;
inline constexpr double kEigenCost = 6.0;

// Whether the dense path through the eigendecomposition is open to H (R
// Hermitian, N in (kDenseMaxDimension, kEigenMaxDimension], the whole state
// held) and costs less than a series of `products` products.
bool eigen_is_cheaper(const Operator& H, double products);

// The least rtol a step of norm bound L can be held to, 4 e u max(1, L)
// (about 1.2e-15 max(1, L)): exp(-i theta H) moves by about u L when the
// coefficients move by their rounding u, and the Taylor selection's rounding
// bound, s u e^(L/s), is at least e u L for every substep count; twice that,
// for the rounding half of rtol. Measured errors of all three propagators stay
// below 3 u max(1, L). NaN for a NaN L.
double rtol_floor(double L);

enum class StepMethod {
  identity,  // the norm bound is 0: psi times the identity part's phase
  series,    // the propagator's own series (Taylor terms, Lanczos vectors) in substeps
  dense,     // the dense exponential of the N x N matrix: by scaling and squaring for
             // N <= kDenseMaxDimension, through R's eigendecomposition above
};

struct StepPlan {
  std::uint64_t degree = 0;    // Taylor degree or Krylov dimension; N on the dense path
  std::uint64_t substeps = 0;  // equal substeps; 1 on the dense path, 0 for identity
  std::uint64_t products = 0;  // products with R the call makes at most
  StepMethod method = StepMethod::series;
  double rtol = 0.0;  // the tolerance planned for: the caller's, raised to rtol_floor(L)
};

// The plans of the propagators for exp(-i theta H). Each throws
// std::invalid_argument, naming the value, for an rtol outside (0, 1) and for
// a norm bound |theta| * H.residual_lcu_norm() that is not finite or needs
// 2^64 or more substeps (on the dense path too, so that the limit does not
// depend on the dimension); std::bad_array_new_length for a dimension too
// large to allocate. An rtol below rtol_floor(L) is planned as the floor.
StepPlan plan_taylor(const Operator& H, double theta, double rtol);
// Also throws std::invalid_argument when R is not Hermitian.
StepPlan plan_krylov(const Operator& H, double theta, double rtol);

// Throws std::invalid_argument unless 0 < rtol < 1 (NaN refused).
void check_rtol(double rtol);

// What a propagator tells of a non-Hermitian H, after what it is: where to go.
inline constexpr const char* kUseTaylor =
    "; use the Taylor propagator for a non-Hermitian Hamiltonian";

// Throws std::invalid_argument unless R is Hermitian: "<what> needs a
// Hermitian residual part (...)" followed by otherwise.
void require_hermitian_residual(const Operator& H, const char* what, const char* otherwise = "");

// The tolerance a plan targets: rtol, or rtol_floor(L) when that is larger.
double planned_rtol(double rtol, double L);

// The dense exponential of the whole space, N <= kDenseMaxDimension.
StepPlan dense_plan(const Operator& H, double rtol);

// The dense path for a small space (N <= kDenseMaxDimension) when a series
// plan makes at least min_products products, or for a larger one when
// eigen_is_cheaper(H, series.products); else the series plan itself.
StepPlan small_space_or(const Operator& H, StepPlan series, std::uint64_t min_products);

// Throws std::invalid_argument unless a state of psi_length values fits H.
// A thread count is never refused: 0 or less means one thread, everywhere.
void check_call(const Operator& H, std::uint64_t psi_length);

// Whether arrays of N complex values are too large to allocate.
bool dimension_too_large(std::uint64_t N);

}  // namespace spinflux
