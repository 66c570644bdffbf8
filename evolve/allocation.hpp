// The propagators' working arrays, allocated together up front.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "core/pauli_word.hpp"
#include "core/state_vector.hpp"

namespace spinflux {

// A propagation's arrays that could not be allocated, with the bytes they
// needed in all.
class VectorsNotAllocated : public std::bad_alloc {
 public:
  VectorsNotAllocated(std::size_t count, std::uint64_t n)
      : message_(std::to_string(count) + " arrays of " + std::to_string(n) +
                 " complex values could not be allocated: they need " +
                 bytes_text(static_cast<long double>(count) * static_cast<long double>(n) * 16.0L) +
                 " bytes") {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  static std::string bytes_text(long double bytes) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(0) << bytes;
    return out.str();
  }
  std::string message_;
};

// K uninitialised arrays of n complex values, all allocated before the caller
// does any work, so a shortfall leaves nothing half done.
template <std::size_t K>
std::array<StateVector, K> new_vectors(std::uint64_t n) {
  std::array<StateVector, K> out;
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(cplx) / K)
    throw VectorsNotAllocated(K, n);
  try {
    for (auto& v : out) v = new_vector(n);
  } catch (const std::bad_alloc&) {
    throw VectorsNotAllocated(K, n);
  }
  return out;
}

// The same for a count known at run time.
inline std::vector<StateVector> new_vector_list(std::size_t count, std::uint64_t n) {
  std::vector<StateVector> out(count);
  if (count > 0 && n > std::numeric_limits<std::size_t>::max() / sizeof(cplx) / count)
    throw VectorsNotAllocated(count, n);
  try {
    for (auto& v : out) v = new_vector(n);
  } catch (const std::bad_alloc&) {
    throw VectorsNotAllocated(count, n);
  }
  return out;
}

}  // namespace spinflux
