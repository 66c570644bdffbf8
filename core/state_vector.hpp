// Owning arrays of complex amplitudes whose storage is not initialised.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "core/pauli_word.hpp"

namespace spinflux {

// Releases storage obtained from ::operator new[]; the values need no
// destructor (std::complex<double> is trivially destructible).
struct FreeVector {
  void operator()(cplx* p) const noexcept { ::operator delete[](p); }
};

using StateVector = std::unique_ptr<cplx[], FreeVector>;

// n complex values, not initialised: a new cplx[n] would zero every page on the
// calling thread, so they would all land on its memory node. The pass that
// writes a vector first touches its pages, in parallel for long vectors.
// n * sizeof(cplx) must not overflow (see dimension_too_large).
inline StateVector new_vector(std::uint64_t n) {
  return StateVector(static_cast<cplx*>(::operator new[](n * sizeof(cplx))));
}

}  // namespace spinflux
