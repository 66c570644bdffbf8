// Vector passes shared by the propagators.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "core/pauli_word.hpp"

namespace spinflux {

// Uninitialised array of n complex values (every caller overwrites it).
inline std::unique_ptr<cplx[]> new_vector(std::uint64_t n) {
  return std::unique_ptr<cplx[]>(new cplx[n]);
}

inline void copy_vector(const cplx* in, cplx* out, std::uint64_t n) { std::copy(in, in + n, out); }

// out[j] = p * in[j].
inline void scale_vector(cplx p, const cplx* in, cplx* out, std::uint64_t n) {
  for (std::uint64_t j = 0; j < n; ++j) out[j] = p * in[j];
}

// Largest re^2 + im^2; NaN entries leave the maximum unchanged.
inline double max_abs2(const cplx* x, std::uint64_t n) {
  double m = 0.0;
  for (std::uint64_t j = 0; j < n; ++j) {
    const double a = x[j].real() * x[j].real() + x[j].imag() * x[j].imag();
    m = a > m ? a : m;
  }
  return m;
}

}  // namespace spinflux
