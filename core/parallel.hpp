// Where work is cut up for threads. Every parallel pass is cut into chunks
// fixed by the data (their size never depends on the team), and the threads
// of the team claim chunks one at a time, in increasing order, as they become
// free. A thread that shares its core with another process then takes fewer
// chunks instead of holding up the others at the end of the pass. Results do
// not depend on who took which chunk: element-wise passes write each element
// once, and reductions keep one partial result per chunk and combine them in
// chunk order. So the bits are the same for every thread count and every load.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace spinflux {

// Largest thread team a parallel region asks for. Larger requests are capped:
// the runtime aborts the process when it cannot create the threads, and more
// threads than this only add overhead. Results do not depend on the count.
inline constexpr std::int32_t kMaxThreads = 1024;

// Below this length a thread team costs more than a pass over the vector.
inline constexpr std::uint64_t kParallelMinLength = std::uint64_t{1} << 15;
// Elements per chunk of an element-wise pass: 256 KiB of complex values, some
// tens of microseconds of work, so that claiming one (an atomic add on a line
// the team shares) costs well under 1% and a pass over 2^20 elements still
// has 64 chunks to spread over the free cores.
inline constexpr std::uint64_t kPassChunk = std::uint64_t{1} << 14;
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

// The next unclaimed chunk number for the threads of one team. On a cache
// line of its own: every claim writes it.
class ChunkClaims {
 public:
  // Chunk numbers from 0 up, each handed out once; past the last, numbers at
  // or above it.
  std::uint64_t claim() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  alignas(64) std::atomic<std::uint64_t> next_{0};
};

// Inside a parallel region, every thread of the team calls this with the same
// claims and count: body(c) runs once for each chunk c < count, on the thread
// that claimed it. No barrier: the region's end, or the caller's, orders what
// follows.
template <class Body>
void claim_chunks(ChunkClaims& claims, std::uint64_t count, Body&& body) {
  for (std::uint64_t c = claims.claim(); c < count; c = claims.claim()) body(c);
}

// body(c) once for each c in [0, count) on a team of `team` threads claiming
// them as they become free; on one thread, in increasing order.
template <class Body>
void for_each_chunk(std::uint64_t count, int team, Body&& body) {
  if (team <= 1 || count <= 1) {
    for (std::uint64_t c = 0; c < count; ++c) body(c);
    return;
  }
  ChunkClaims claims;
  const int threads = count < static_cast<std::uint64_t>(team) ? static_cast<int>(count) : team;
#pragma omp parallel num_threads(threads)
  claim_chunks(claims, count, body);
}

// Number of chunks of `chunk` elements (the last one may be shorter) in n.
inline std::uint64_t chunk_count(std::uint64_t n, std::uint64_t chunk) {
  return (n + chunk - 1) / chunk;
}

// Calls body(begin, end) for the chunks [c * chunk, min(n, (c + 1) * chunk))
// of [0, n), claimed by the threads of a team sized for length.
template <class Body>
void for_chunks(std::uint64_t n, std::uint64_t chunk, std::uint64_t length,
                std::int32_t num_threads, Body&& body) {
  for_each_chunk(chunk_count(n, chunk), team_size(length, num_threads),
                 [&](std::uint64_t c) { body(c * chunk, std::min(n, (c + 1) * chunk)); });
}

// An element-wise pass over [0, n) in chunks of kPassChunk elements.
template <class Body>
void for_chunks(std::uint64_t n, std::int32_t num_threads, Body&& body) {
  for_chunks(n, kPassChunk, n, num_threads, body);
}

// Sum chunks claimed together: a claim covers kPassChunk elements, as in an
// element-wise pass.
inline constexpr std::uint64_t kSumChunksPerClaim = kPassChunk / kSumChunk;

// Number of sum chunks of a vector of n elements.
inline std::uint64_t sum_chunks(std::uint64_t n) { return chunk_count(n, kSumChunk); }

// value(begin, end) for each sum chunk [c * kSumChunk, (c + 1) * kSumChunk)
// of [0, n), into partial[c] (partial holds sum_chunks(n) values), the chunks
// claimed kSumChunksPerClaim at a time.
template <class T, class ChunkValue>
void chunk_partials(std::uint64_t n, std::int32_t num_threads, std::vector<T>& partial,
                    ChunkValue&& value) {
  const std::uint64_t chunks = sum_chunks(n);
  for_chunks(chunks, kSumChunksPerClaim, n, num_threads, [&](std::uint64_t cb, std::uint64_t ce) {
    for (std::uint64_t c = cb; c < ce; ++c)
      partial[c] = value(c * kSumChunk, std::min(n, (c + 1) * kSumChunk));
  });
}

// Sum over [0, n) of the values chunk_sum(begin, end) returns for the sum
// chunks, each summed in index order by chunk_sum, the chunk sums added in
// chunk order starting from 0. partial holds one value per chunk (see
// sum_chunks); T is double or a complex type.
template <class T, class ChunkSum>
T chunked_sum(std::uint64_t n, std::int32_t num_threads, std::vector<T>& partial,
              ChunkSum&& chunk_sum) {
  chunk_partials(n, num_threads, partial, chunk_sum);
  T sum{};
  for (std::uint64_t c = 0; c < sum_chunks(n); ++c) sum += partial[c];
  return sum;
}

// Largest of the values chunk_max(begin, end) returns for the sum chunks of
// [0, n), or 0 for none; each value is a maximum started at 0 (so never NaN),
// which makes the result that of one serial pass.
template <class ChunkMax>
double chunked_max(std::uint64_t n, std::int32_t num_threads, ChunkMax&& chunk_max) {
  std::vector<double> partial(sum_chunks(n));
  chunk_partials(n, num_threads, partial, chunk_max);
  double m = 0.0;
  for (double p : partial) m = p > m ? p : m;
  return m;
}

}  // namespace spinflux
