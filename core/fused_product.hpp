// The residual product with all terms fused per block of output elements.
#pragma once

#include <cstdint>
#include <vector>

#include "core/pauli_word.hpp"

namespace spinflux {

// One residual term seen from the output side: out[j] gets
// in[j ^ x_mask] * (+/-coeff), minus when parity(j & z_mask) is odd. The
// input-side sign parity(x_mask & z_mask) is already folded into coeff.
struct FusedTerm {
  std::uint64_t x_mask;
  std::uint64_t z_mask;
  double re;
  double im;
};

// The terms of a word list in the given order, ready for fused_product.
std::vector<FusedTerm> make_fused_terms(const std::vector<PauliWord>& words,
                                        const std::vector<std::uint64_t>& order);

// out = sum over terms of term * in, for N = 2^n elements. Every element is
// +0 plus its contributions added in term order, each the std::complex
// product of the input element and the signed phase coefficient, so the
// result equals clearing out and applying the words one after the other, bit
// for bit, for every num_threads (<= 0 means one thread). in and out must not
// overlap.
void fused_product(const std::vector<FusedTerm>& terms, const cplx* in, cplx* out,
                   std::uint64_t N, std::int32_t num_threads);

}  // namespace spinflux
