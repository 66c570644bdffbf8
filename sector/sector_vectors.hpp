// Moving states between a U(1) sector and the full space, and the sector
// state's blocks for entanglement: passes over the sector's indices in fixed
// chunks, each chunk's states enumerated from its first one.
#pragma once

#include <cstdint>
#include <vector>

#include "core/pauli_word.hpp"
#include "sector/u1_basis.hpp"

namespace spinflux {

// out[i] = the basis state at index i, for i < dimension().
void sector_states_into(const U1Basis& basis, std::uint64_t* out, std::int32_t num_threads);

// full (2^n values) = the sector state psi placed at its states, zero elsewhere.
void sector_embed_into(const U1Basis& basis, const cplx* psi, cplx* full, std::int32_t num_threads);

// psi (dimension() values) = the full state's amplitudes at the sector's states.
void sector_project_into(const U1Basis& basis, const cplx* full, cplx* psi,
                         std::int32_t num_threads);

// A sector state as a block-diagonal matrix between a subsystem A (the bits
// in subsystem_mask) and the rest B. With q ones in A, the state's amplitudes
// psi(a, b) form a C(|A|, q) x C(|B|, k - q) block, rows a and columns b in
// increasing order; the Schmidt values of psi are the singular values of
// the blocks together. blocks[q] holds block q row-major (empty where A or B
// cannot hold the ones), rows[q] and cols[q] its shape.
struct SchmidtBlocks {
  std::vector<std::vector<cplx>> blocks;
  std::vector<std::uint64_t> rows;
  std::vector<std::uint64_t> cols;
};
SchmidtBlocks sector_schmidt_blocks(const U1Basis& basis, const cplx* psi,
                                    std::uint64_t subsystem_mask, std::int32_t num_threads);

}  // namespace spinflux
