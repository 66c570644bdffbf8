// The passes behind measurements on states: the largest part (for the scale
// the sums are formed at), two inner products in one read of the state, and
// an expectation value summed as its product forms it. Each sum is formed
// over fixed chunks or tiles and added in their order: the same bits for
// every thread count.
#pragma once

#include <cstdint>

#include "core/operator.hpp"
#include "core/pauli_word.hpp"

namespace spinflux {

// The largest |re| or |im| of x[0, n); NaN when an entry has a NaN part.
double largest_part(const cplx* x, std::uint64_t n, std::int32_t num_threads);

struct InnerPair {
  cplx ab;  // <a|b>
  cplx bb;  // <b|b>
};

// <a|b> and <b|b> in one pass over a and b, each summed as inner_product
// sums it (the same values).
InnerPair inner_pair(const cplx* a, const cplx* b, std::uint64_t n, std::int32_t num_threads);

// <psi|H|psi> (not divided by <psi|psi>): the residual product handed to a
// sink that sums conj(psi_j) (R psi)_j per tile, plus identity_coeff() times
// <psi|psi>. H psi is not stored: the product's scratch vector gets pages
// only where it needs them (a full-space product with one sweep needs none).
cplx expectation(const Operator& H, const cplx* psi, std::int32_t num_threads);

}  // namespace spinflux
