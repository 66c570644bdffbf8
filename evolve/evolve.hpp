// The two propagators: psi -> exp(-i theta H) psi, matrix-free.
#pragma once

#include <cstdint>
#include <memory>

#include "core/hamiltonian.hpp"
#include "evolve/interrupt.hpp"

namespace spinflux {

// Both read H.dimension() values from psi and return a new array of that many
// values. Throw std::invalid_argument for an rtol that is not positive (or is
// NaN) and for a norm bound |theta| * H.residual_lcu_norm() too large to step
// (infinite, or needing 2^64 substeps); std::bad_array_new_length for a
// dimension too large to address and VectorsNotAllocated (a std::bad_alloc
// naming the bytes) when their arrays cannot be allocated, before any work.
// An observer, when given, hears the planned and the finished products (see
// Observer) and may stop the propagation by throwing; its exception leaves the
// propagator with every buffer freed.

// Truncated Taylor series in equal substeps; degree and substep count chosen
// from an a-priori truncation bound.
std::unique_ptr<cplx[]> evolve_higham(const Hamiltonian& H, const cplx* psi, double theta,
                                      double rtol, std::int32_t num_threads,
                                      Observer* observer = nullptr);

// Lanczos in equal substeps with a dense Pade exponential of the projected
// matrix; also throws std::invalid_argument when R is not Hermitian.
std::unique_ptr<cplx[]> evolve_krylov(const Hamiltonian& H, const cplx* psi, double theta,
                                      double rtol, std::int32_t num_threads,
                                      Observer* observer = nullptr);

}  // namespace spinflux
