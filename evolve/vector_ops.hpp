// Vector passes shared by the propagators, on num_threads threads for long
// vectors, in the fixed chunks of core/parallel.hpp. Element-wise passes and
// maxima give the same bits for every thread count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/parallel.hpp"
#include "core/pauli_word.hpp"
#include "core/state_vector.hpp"

namespace spinflux {

inline void copy_vector(const cplx* in, cplx* out, std::uint64_t n, std::int32_t num_threads) {
  for_chunks(n, num_threads,
             [&](std::uint64_t b, std::uint64_t e) { std::copy(in + b, in + e, out + b); });
}

// out[j] = p * in[j]; in and out may be the same array.
inline void scale_vector(cplx p, const cplx* in, cplx* out, std::uint64_t n,
                         std::int32_t num_threads) {
  for_chunks(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t j = b; j < e; ++j) out[j] = p * in[j];
  });
}

// Largest re^2 + im^2 of x[b, e), started at 0; NaN entries leave it unchanged.
inline double block_max_abs2(const cplx* x, std::uint64_t b, std::uint64_t e) {
  double m = 0.0;
  for (std::uint64_t j = b; j < e; ++j) {
    const double a = x[j].real() * x[j].real() + x[j].imag() * x[j].imag();
    m = a > m ? a : m;
  }
  return m;
}

// <a|b> = sum_j conj(a[j]) b[j] over n elements, summed over fixed chunks
// (chunked_sum): the same bits for every thread count.
inline cplx inner_product(const cplx* a, const cplx* b, std::uint64_t n, std::int32_t num_threads) {
  std::vector<cplx> partial(sum_chunks(n));
  return chunked_sum(n, num_threads, partial, [&](std::uint64_t begin, std::uint64_t end) {
    double re = 0.0, im = 0.0;
    for (std::uint64_t j = begin; j < end; ++j) {
      re += a[j].real() * b[j].real() + a[j].imag() * b[j].imag();
      im += a[j].real() * b[j].imag() - a[j].imag() * b[j].real();
    }
    return cplx(re, im);
  });
}

// out = in, returning the largest re^2 + im^2 of it, in one pass.
inline double copy_max_abs2(const cplx* in, cplx* out, std::uint64_t n, std::int32_t num_threads) {
  return chunked_max(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    std::copy(in + b, in + e, out + b);
    return block_max_abs2(out, b, e);
  });
}

}  // namespace spinflux
