// Where threads are cut up: team sizes, the static block split and sums over
// fixed chunks. Element-wise work split this way gives the same bits for
// every thread count; sums do too, because their chunks do not depend on it.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace spinflux {

// Largest thread team a parallel region asks for. Larger requests are capped:
// the runtime aborts the process when it cannot create the threads, and more
// threads than this only add overhead. Results do not depend on the count.
inline constexpr std::int32_t kMaxThreads = 1024;

// Below this length a thread team costs more than a pass over the vector.
inline constexpr std::uint64_t kParallelMinLength = std::uint64_t{1} << 15;
// Sums are formed per chunk of this many elements, independent of threads.
inline constexpr std::uint64_t kSumChunk = 4096;

// Threads to request for num_threads: 1 for 0 or less, at most kMaxThreads.
inline int team_size(std::int32_t num_threads) {
  return num_threads < 1 ? 1 : (num_threads > kMaxThreads ? kMaxThreads : num_threads);
}

// The team for a pass over length elements: one thread below min_length.
inline int team_size(std::uint64_t length, std::int32_t num_threads,
                     std::uint64_t min_length = kParallelMinLength) {
  return length >= min_length ? team_size(num_threads) : 1;
}

// Block t of the static split of [0, n) into nt contiguous blocks: block
// t < r has q+1 elements, the rest q (q = n / nt, r = n % nt).
struct Block {
  std::uint64_t begin;
  std::uint64_t end;
};
inline Block static_block(std::uint64_t n, std::uint64_t nt, std::uint64_t t) {
  const std::uint64_t q = n / nt, r = n % nt;
  const std::uint64_t begin = t < r ? t * (q + 1) : t * q + r;
  return {begin, begin + (t < r ? q + 1 : q)};
}

// The calling thread's block of [0, n) inside a parallel region.
inline Block own_block(std::uint64_t n) {
  return static_block(n, static_cast<std::uint64_t>(omp_get_num_threads()),
                      static_cast<std::uint64_t>(omp_get_thread_num()));
}

// Calls body(begin, end) for the static blocks of [0, n), one per thread of
// a team sized for length.
template <class Body>
void for_blocks(std::uint64_t n, std::uint64_t length, std::int32_t num_threads, Body&& body) {
  const int team = team_size(length, num_threads);
  if (team == 1) {
    body(std::uint64_t{0}, n);
    return;
  }
#pragma omp parallel num_threads(team)
  {
    const Block blk = own_block(n);
    body(blk.begin, blk.end);
  }
}

template <class Body>
void for_blocks(std::uint64_t n, std::int32_t num_threads, Body&& body) {
  for_blocks(n, n, num_threads, body);
}

// Number of sum chunks of a vector of n elements.
inline std::uint64_t sum_chunks(std::uint64_t n) { return (n + kSumChunk - 1) / kSumChunk; }

// Sum over [0, n) of the values chunk_sum(begin, end) returns for the chunks
// [c*kSumChunk, (c+1)*kSumChunk), each summed in index order by chunk_sum, the
// chunk sums added in chunk order starting from 0. partial holds one value
// per chunk (see sum_chunks); T is double or a complex type.
template <class T, class ChunkSum>
T chunked_sum(std::uint64_t n, std::int32_t num_threads, std::vector<T>& partial,
              ChunkSum&& chunk_sum) {
  const std::uint64_t chunks = sum_chunks(n);
  for_blocks(chunks, n, num_threads, [&](std::uint64_t cb, std::uint64_t ce) {
    for (std::uint64_t c = cb; c < ce; ++c)
      partial[c] = chunk_sum(c * kSumChunk, std::min(n, (c + 1) * kSumChunk));
  });
  T sum{};
  for (std::uint64_t c = 0; c < chunks; ++c) sum += partial[c];
  return sum;
}

}  // namespace spinflux
