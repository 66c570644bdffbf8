// The sector product's chunk loop, as plain data for the code compiled per
// instruction set (sector_isa.cpp).
//
// A sector state s splits into its high part h and low part l (see U1Basis):
// the states with high part h form one contiguous block of the sector, its
// low parts those with q = k - popcount(h) ones in increasing order, element
// j of the block having the low part low_states[q][j]. The groups of terms
// (words with one x mask) fall into three kinds by where their bits lie:
// - low groups (x and every z in the low bits) connect elements of one block,
//   and do so alike in every block with the same q: one sparse matrix per q,
//   all low groups merged row by row in group order, serves every such block;
// - high groups (x and every z in the high bits) connect block h to block
//   h ^ x element for element with one coefficient per block: an axpy of a
//   contiguous block;
// - every other group (x or its z bits in both halves) goes element by
//   element: the coefficient from the signs of its terms, the partner's index
//   from the basis tables.
// One chunk is a run of consecutive elements of one block. Every output
// element is pulled from the inputs its groups connect it to, so chunks are
// independent and need no atomics; each element's sum runs in a fixed order
// (start, diagonal, low, high, other groups), whichever thread computes it.
#pragma once

#include <cstdint>

#include "core/product.hpp"

namespace spinflux {
namespace detail {

// Elements per chunk at most: the chunk's accumulators and states (24 KiB)
// stay in L1 while every group adds to them.
inline constexpr std::uint64_t kSectorChunk = 1024;

// One term seen from the output side: at state s it adds
// (-1)^parity(s & z) * (re + i im) (the input side's sign folded in).
struct SectorTerm {
  std::uint64_t z;
  double re;
  double im;
};

// Terms that flip the bits x (x != 0, an even number of them). At state s the
// group connects to s ^ x, which is in the sector exactly when s has ones at
// half of x's bits; elsewhere it adds nothing (its coefficient vanishes there,
// which the conservation check has made sure of). For a high group, x and
// the terms' z are shifted down to the high part.
struct SectorGroup {
  std::uint64_t x;
  std::uint32_t half;  // popcount(x) / 2
  std::uint32_t first_term;
  std::uint32_t term_count;
  GroupKind kind;
};

// The diagonal, the sum of the terms without flips: the terms whose z bits
// lie in the high part tabulated over h, those in the low part over l (each
// table summed in term order), the terms with z bits in both one by one.
// Tables interleave re, im.
struct SectorDiagonal {
  bool present;
  bool real;
  const double* high;  // 2^(n - low_bits) complex values
  const double* low;   // 2^low_bits complex values
  const SectorTerm* cross;
  std::uint32_t cross_count;
};

struct SectorPlanView {
  unsigned low_bits;
  std::uint64_t ones;
  // index(s) = offsets[s >> low_bits] + low_ranks[s & low_mask].
  const std::uint64_t* offsets;
  const std::uint32_t* low_ranks;
  // The low parts with q ones: low_states[low_start[q] + j], j < C(low_bits, q).
  const std::uint64_t* low_states;
  const std::uint64_t* low_start;
  // The low groups' matrix: row r = low_start[q] + j has the entries
  // [row_start[r], row_start[r + 1]), column col[e] within the block.
  const std::uint64_t* row_start;
  const std::uint32_t* col;
  const double* coef_re;
  const double* coef_im;
  bool low_real;
  SectorDiagonal diagonal;
  const SectorGroup* high;
  std::uint32_t high_count;
  const SectorGroup* other;
  std::uint32_t other_count;
  const SectorTerm* terms;  // of the high and the other groups
};

enum class ChunkStart : std::uint32_t { zero, scaled };

struct SectorChunkArgs {
  const SectorPlanView* plan;
  const double* in;   // interleaved re, im
  const double* out;  // read for ChunkStart::scaled
  std::uint64_t high;   // the block's high part
  std::uint64_t first;  // the chunk's first element within the block
  std::uint64_t len;    // at most kSectorChunk
  ChunkStart start;
  double beta;
  double* acc_re;  // len values each
  double* acc_im;
};

void sector_chunk_baseline(const SectorChunkArgs& args);
void sector_chunk_avx2(const SectorChunkArgs& args);
void sector_chunk_avx512(const SectorChunkArgs& args);

}  // namespace detail
}  // namespace spinflux
