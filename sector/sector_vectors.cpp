#include "sector/sector_vectors.hpp"

#include <algorithm>

#include "core/bits.hpp"
#include "core/parallel.hpp"

namespace spinflux {

namespace {

// Indices per chunk of a pass; a chunk starts from its first state and steps
// to the next ones.
constexpr std::uint64_t kChunk = 4096;

// body(i, s) for every index i and its state s, over fixed chunks claimed by
// free threads.
template <class Body>
void for_sector_states(const U1Basis& basis, std::int32_t num_threads, Body&& body) {
  const std::uint64_t D = basis.dimension();
  for_chunks(D, kChunk, D, num_threads, [&](std::uint64_t begin, std::uint64_t end) {
    std::uint64_t s = basis.state(begin);
    for (std::uint64_t i = begin; i < end; ++i) {
      body(i, s);
      if (i + 1 < end) s = next_state(s);
    }
  });
}

// The bits of v at the set bits of mask, packed into the low bits in order.
std::uint64_t extract(std::uint64_t v, std::uint64_t mask) {
  std::uint64_t r = 0;
  for (int j = 0; mask != 0; mask &= mask - 1, ++j)
    if (v & mask & (~mask + 1)) r |= std::uint64_t{1} << j;
  return r;
}

// The rank of v among the values with as many ones, in increasing order:
// sum over its ones, the j-th lowest at bit p, of C(p, j).
std::uint64_t rank_among_equal_ones(std::uint64_t v) {
  std::uint64_t r = 0;
  for (std::uint64_t j = 1; v != 0; v &= v - 1, ++j)
    r += binomial(static_cast<std::uint64_t>(__builtin_ctzll(v)), j);
  return r;
}

}  // namespace

void sector_states_into(const U1Basis& basis, std::uint64_t* out, std::int32_t num_threads) {
  for_sector_states(basis, num_threads, [&](std::uint64_t i, std::uint64_t s) { out[i] = s; });
}

void sector_embed_into(const U1Basis& basis, const cplx* psi, cplx* full,
                       std::int32_t num_threads) {
  const std::uint64_t N = std::uint64_t{1} << basis.num_qubits();
  for_chunks(N, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    std::fill(full + b, full + e, cplx(0.0, 0.0));
  });
  for_sector_states(basis, num_threads,
                    [&](std::uint64_t i, std::uint64_t s) { full[s] = psi[i]; });
}

void sector_project_into(const U1Basis& basis, const cplx* full, cplx* psi,
                         std::int32_t num_threads) {
  for_sector_states(basis, num_threads,
                    [&](std::uint64_t i, std::uint64_t s) { psi[i] = full[s]; });
}

SchmidtBlocks sector_schmidt_blocks(const U1Basis& basis, const cplx* psi,
                                    std::uint64_t subsystem_mask, std::int32_t num_threads) {
  const std::uint64_t n = basis.num_qubits(), k = basis.ones();
  const std::uint64_t all = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  const std::uint64_t a_mask = subsystem_mask & all, b_mask = all & ~a_mask;
  const std::uint64_t na = static_cast<std::uint64_t>(popcount64(a_mask)), nb = n - na;
  SchmidtBlocks out;
  out.blocks.resize(na + 1);
  out.rows.assign(na + 1, 0);
  out.cols.assign(na + 1, 0);
  for (std::uint64_t q = 0; q <= na; ++q) {
    if (q > k || k - q > nb) continue;
    out.rows[q] = binomial(na, q);
    out.cols[q] = binomial(nb, k - q);
    out.blocks[q].resize(out.rows[q] * out.cols[q]);
  }
  for_sector_states(basis, num_threads, [&](std::uint64_t i, std::uint64_t s) {
    const std::uint64_t a = extract(s, a_mask), b = extract(s, b_mask);
    const std::uint64_t q = static_cast<std::uint64_t>(popcount64(a));
    out.blocks[q][rank_among_equal_ones(a) * out.cols[q] + rank_among_equal_ones(b)] = psi[i];
  });
  return out;
}

}  // namespace spinflux
