// The two propagators: psi -> exp(-i theta H) psi, matrix-free.
#pragma once

#include <cstdint>

// Written against Operator; the full-space Hamiltonian, the usual one, comes
// with the declarations.
#include "core/hamiltonian.hpp"
#include "core/operator.hpp"
#include "core/state_vector.hpp"
#include "evolve/interrupt.hpp"

namespace spinflux {

// Both read H.dimension() values from psi and return a new array of that many
// values. Each first makes its plan (plan_taylor, plan_krylov in
// evolve/plan.hpp), which throws std::invalid_argument for an rtol outside
// (0, 1) and for a norm bound |theta| * H.residual_lcu_norm() too large to
// step, and std::bad_array_new_length for a dimension too large to address;
// VectorsNotAllocated (a std::bad_alloc naming the bytes) when their arrays
// cannot be allocated, before any work. Spaces of up to 64 dimensions take
// the dense exponential of the whole matrix; amplitudes from subnormal to the
// largest doubles are handled by an exact power-of-two scaling of psi. An
// observer, when given, hears the planned and the finished products (see
// Observer) and may stop the propagation by throwing; its exception leaves
// the propagator with every buffer freed.

// Truncated Taylor series in equal substeps; degree and substep count chosen
// from a-priori truncation and rounding bounds.
StateVector evolve_higham(const Operator& H, const cplx* psi, double theta, double rtol,
                          std::int32_t num_threads, Observer* observer = nullptr);

// Lanczos in equal substeps with a dense Pade exponential of the projected
// matrix; also throws std::invalid_argument when R is not Hermitian.
StateVector evolve_krylov(const Operator& H, const cplx* psi, double theta, double rtol,
                          std::int32_t num_threads, Observer* observer = nullptr);

}  // namespace spinflux
