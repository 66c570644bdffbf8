// Element-wise passes over one rank's chunk for the distributed propagators,
// on num_threads threads. Their results and maxima do not depend on the
// thread count. The inner product is evolve/vector_ops.hpp's.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/pauli_word.hpp"
#include "evolve/vector_ops.hpp"

namespace spinflux {

// w[j] += piece[j] for j < n.
inline void add_piece(cplx* w, const cplx* piece, std::uint64_t n, std::int32_t num_threads) {
  for_chunks(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t j = b; j < e; ++j) w[j] += piece[j];
  });
}

// w[j] = piece[j] + scale * w[j], or piece[j] alone for scale 0 (w may hold
// anything then, NaN included).
inline void store_piece(cplx* w, const cplx* piece, double scale, std::uint64_t n,
                        std::int32_t num_threads) {
  for_chunks(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    if (scale == 0.0) {
      std::copy(piece + b, piece + e, w + b);
      return;
    }
    for (std::uint64_t j = b; j < e; ++j)
      w[j] = cplx(piece[j].real() + scale * w[j].real(), piece[j].imag() + scale * w[j].imag());
  });
}

// w[j] += c * v[j].
inline void add_scaled(cplx* w, const cplx* v, cplx c, std::uint64_t n, std::int32_t num_threads) {
  for_chunks(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t j = b; j < e; ++j) w[j] += c * v[j];
  });
}

inline double max_abs2(const cplx* v, std::uint64_t n, std::int32_t num_threads) {
  return chunked_max(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    return block_max_abs2(v, b, e);
  });
}

}  // namespace spinflux
