// Owning arrays of complex amplitudes whose storage is not initialised.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "core/pauli_word.hpp"

namespace spinflux {

// Storage an operator hands out for vectors instead of the free store (see
// Operator::new_working_vector). Every vector it handed out holds it, so it
// lives as long as the last of them, however long that outlives the operator.
class VectorStore {
 public:
  virtual ~VectorStore() = default;
  // Takes back p, which this store handed out; called once for each.
  virtual void release(cplx* p) noexcept = 0;
};

// Releases a vector's storage to the store it came from, or without one to
// ::operator delete[]; the values need no destructor (std::complex<double> is
// trivially destructible). A default FreeVector releases new_vector's arrays
// only.
struct FreeVector {
  std::shared_ptr<VectorStore> store;
  void operator()(cplx* p) const noexcept {
    if (store)
      store->release(p);
    else
      ::operator delete[](p);
  }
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
