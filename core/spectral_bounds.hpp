// Rigorous bounds of the spectrum of a sum of Pauli words, matrix-free.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/pauli_word.hpp"

namespace spinflux {

// A closed real interval [lo, hi].
struct SpectralInterval {
  double lo;
  double hi;
};

// An interval enclosing the real parts of all eigenvalues of the sum of the
// words that are not the identity (the real spectrum when that sum is
// Hermitian): the intersection of [-sum|coeff|, +sum|coeff|] and the Gershgorin
// interval [min_j (Re D_j - r_j), max_j (Re D_j + r_j)], D_j the diagonal
// element of row j, r_j the summed moduli of its off-diagonal elements, each
// element merged over the words with the same x mask. One pass over the 2^n
// rows on team_size(num_threads) threads; the result does not depend on the
// thread count. Both ends are widened by a bound of their rounding errors, so
// the interval is never too narrow. Without residual words, [0, 0].
SpectralInterval residual_spectral_bounds(const std::vector<PauliWord>& words,
                                          std::int32_t num_threads);

class ProductPlan;

// The same from the product's plan of the count residual words on N rows,
// whose moduli sum to lcu (as the words' version forms it). When the rows are
// split over processes, this one visits the N rows from first_row, and
// join(lo, hi) turns the extremes of its rows into those of all rows (min of
// lo, max of hi over the processes) before the widening: min and max are
// exact, so the interval is the one of the whole pass, bit for bit.
SpectralInterval residual_spectral_bounds(const ProductPlan& plan, std::uint64_t count, double lcu,
                                          std::uint64_t N, std::int32_t num_threads,
                                          std::uint64_t first_row = 0,
                                          const std::function<void(double&, double&)>& join = {});

}  // namespace spinflux
