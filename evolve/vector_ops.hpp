// Vector passes shared by the propagators, on num_threads threads for long
// vectors. Element-wise passes and maxima give the same bits for every thread
// count; sums do too, because they are taken over fixed chunks (see
// chunked_sum).
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/pauli_word.hpp"
#include "evolve/state_vector.hpp"

namespace spinflux {

// Below this length a thread team costs more than a pass over the vector.
inline constexpr std::uint64_t kParallelMinLength = std::uint64_t{1} << 15;
// Sums are formed per chunk of this many elements, independent of threads.
inline constexpr std::uint64_t kSumChunk = 4096;

inline int team_size(std::uint64_t n, std::int32_t num_threads) {
  return n >= kParallelMinLength ? team_size(num_threads) : 1;
}

// Calls body(begin, end) for contiguous static blocks covering [0, n), one per
// thread of a team sized for length (thread t < r takes q+1, the rest q).
template <class Body>
void for_blocks(std::uint64_t n, std::uint64_t length, std::int32_t num_threads, Body&& body) {
  const int team = team_size(length, num_threads);
  if (team == 1) {
    body(std::uint64_t{0}, n);
    return;
  }
#pragma omp parallel num_threads(team)
  {
    const std::uint64_t nt = static_cast<std::uint64_t>(omp_get_num_threads());
    const std::uint64_t t = static_cast<std::uint64_t>(omp_get_thread_num());
    const std::uint64_t q = n / nt, r = n % nt;
    const std::uint64_t begin = t < r ? t * (q + 1) : t * q + r;
    body(begin, begin + (t < r ? q + 1 : q));
  }
}

template <class Body>
void for_blocks(std::uint64_t n, std::int32_t num_threads, Body&& body) {
  for_blocks(n, n, num_threads, body);
}

// Largest of the values body(begin, end) returns for the blocks; a value is
// the largest re^2 + im^2 of its block, started at 0, so none is NaN and the
// result is the serial maximum.
template <class Body>
double max_over_blocks(std::uint64_t n, std::int32_t num_threads, Body&& body) {
  double m = 0.0;
  for_blocks(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    const double local = body(b, e);
#pragma omp critical(spinflux_max)
    m = local > m ? local : m;
  });
  return m;
}

// Number of sum chunks of a vector of n elements.
inline std::uint64_t sum_chunks(std::uint64_t n) { return (n + kSumChunk - 1) / kSumChunk; }

// Sum over [0, n) of the values chunk_sum(begin, end) returns for the chunks
// [c*kSumChunk, (c+1)*kSumChunk), each summed in index order by chunk_sum, the
// chunk sums added in chunk order starting from 0. partial holds one double
// per chunk (see sum_chunks).
template <class ChunkSum>
double chunked_sum(std::uint64_t n, std::int32_t num_threads, std::vector<double>& partial,
                   ChunkSum&& chunk_sum) {
  const std::uint64_t chunks = sum_chunks(n);
  for_blocks(chunks, n, num_threads, [&](std::uint64_t cb, std::uint64_t ce) {
    for (std::uint64_t c = cb; c < ce; ++c)
      partial[c] = chunk_sum(c * kSumChunk, std::min(n, (c + 1) * kSumChunk));
  });
  double sum = 0.0;
  for (std::uint64_t c = 0; c < chunks; ++c) sum += partial[c];
  return sum;
}

inline void copy_vector(const cplx* in, cplx* out, std::uint64_t n, std::int32_t num_threads) {
  for_blocks(n, num_threads, [&](std::uint64_t b, std::uint64_t e) { std::copy(in + b, in + e, out + b); });
}

// out[j] = p * in[j]; in and out may be the same array.
inline void scale_vector(cplx p, const cplx* in, cplx* out, std::uint64_t n,
                         std::int32_t num_threads) {
  for_blocks(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t j = b; j < e; ++j) out[j] = p * in[j];
  });
}

// Largest re^2 + im^2 of x[b, e); NaN entries leave the maximum unchanged.
inline double block_max_abs2(const cplx* x, std::uint64_t b, std::uint64_t e) {
  double m = 0.0;
  for (std::uint64_t j = b; j < e; ++j) {
    const double a = x[j].real() * x[j].real() + x[j].imag() * x[j].imag();
    m = a > m ? a : m;
  }
  return m;
}

// out = in, returning the largest re^2 + im^2 of it, in one pass.
inline double copy_max_abs2(const cplx* in, cplx* out, std::uint64_t n, std::int32_t num_threads) {
  return max_over_blocks(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    std::copy(in + b, in + e, out + b);
    return block_max_abs2(out, b, e);
  });
}

}  // namespace spinflux
