// The propagators' working arrays, allocated together up front: from the
// free store, or from the operator they work with (its working vectors).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/operator.hpp"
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

// count arrays of n complex values, made by make(i) for i in [0, count), all
// before the caller does any work, so a shortfall leaves nothing half done.
template <class Make>
std::vector<StateVector> make_vector_list(std::size_t count, std::uint64_t n, Make&& make) {
  std::vector<StateVector> out(count);
  if (count > 0 && n > std::numeric_limits<std::size_t>::max() / sizeof(cplx) / count)
    throw VectorsNotAllocated(count, n);
  try {
    for (std::size_t i = 0; i < count; ++i) out[i] = make(i);
  } catch (const std::bad_alloc&) {
    throw VectorsNotAllocated(count, n);
  }
  return out;
}

// count uninitialised arrays of n complex values from the free store.
inline std::vector<StateVector> new_vector_list(std::size_t count, std::uint64_t n) {
  return make_vector_list(count, n, [n](std::size_t) { return new_vector(n); });
}

// count working vectors of H (see Operator::new_working_vector).
inline std::vector<StateVector> new_working_vector_list(const Operator& H, std::size_t count) {
  return make_vector_list(count, H.dimension(),
                          [&H](std::size_t) { return H.new_working_vector(); });
}

// K uninitialised arrays of n complex values from the free store, allocated
// together as above.
template <std::size_t K>
std::array<StateVector, K> new_vectors(std::uint64_t n) {
  std::vector<StateVector> list = new_vector_list(K, n);
  std::array<StateVector, K> out;
  for (std::size_t i = 0; i < K; ++i) out[i] = std::move(list[i]);
  return out;
}

// K working vectors of H, allocated together as above.
template <std::size_t K>
std::array<StateVector, K> new_working_vectors(const Operator& H) {
  std::vector<StateVector> list = new_working_vector_list(H, K);
  std::array<StateVector, K> out;
  for (std::size_t i = 0; i < K; ++i) out[i] = std::move(list[i]);
  return out;
}

}  // namespace spinflux
