// The sector product's chunk loop, as plain data for the code compiled per
// instruction set (sector_isa.cpp).
//
// A sector state s splits into its high part h and low part l (see U1Basis):
// the states with high part h form one contiguous block of the sector, its
// low parts those with q = k - popcount(h) ones in increasing order, element
// j of the block having the low part low_states[q][j] (its row). The groups
// of terms (words with one x mask) fall into three kinds by where their bits
// lie:
// - low groups (x and every z in the low bits) connect elements of one block,
//   and do so alike in every block with the same q: one sparse matrix per q,
//   all low groups merged row by row in group order, stored with a fixed
//   number of entries per row (short rows padded with zero coefficients on
//   the row's own element), so that its loops have no data-dependent trip
//   counts (a non-finite input element thus makes its own output element
//   NaN); a low group whose entries come in long runs (rows r..r+len
//   pulling columns c..c+len with one coefficient, as on the upper low bits)
//   is kept as those runs instead;
// - block groups (x and every z in the high bits and the top few low bits)
//   connect runs of consecutive elements: the low parts of a block sharing
//   their top bits form one segment, in increasing order of their other
//   bits, and the group maps segment t of block h onto the segment t ^ x_top
//   of block h ^ x_high, element for element, with one coefficient per
//   segment: an axpy of a contiguous run (with no top bits, of the whole
//   block);
// - every other group goes element by element: the coefficient from the
//   signs of its terms, the partner's index from the basis tables.
// The diagonal is tabulated over the high part and over the rows, so that it
// streams.
// One chunk is a run of consecutive elements of one block. Every output
// element is pulled from the inputs its groups connect it to, so chunks are
// independent and need no atomics; each element's sum runs in a fixed order
// (start, diagonal, low matrix, low runs, block, other groups), whichever
// thread computes it.
#pragma once

#include <cstdint>

#include "core/product.hpp"

namespace spinflux {
namespace detail {

// Elements per chunk at most: the chunk's accumulators and low parts
// (24 KiB) stay in L1 while every group adds to them.
inline constexpr std::uint64_t kSectorChunk = 1024;

// One term seen from the output side: at state s it adds
// (-1)^parity(s & z) * (re + i im) (the input side's sign folded in).
struct SectorTerm {
  std::uint64_t z;
  double re;
  double im;
};

// Rows begin..begin+len of a block pull columns from..from+len, times re + i im.
struct SectorRun {
  std::uint32_t begin;
  std::uint32_t len;
  std::uint32_t from;
  double re;
  double im;
};

// Most top low bits a block group may touch: its 2^top segments are visited
// per chunk.
inline constexpr unsigned kMaxTopBits = 4;

// Terms that flip the bits x (x != 0, an even number of them). At state s the
// group connects to s ^ x, which is in the sector exactly when s has ones at
// half of x's bits; elsewhere it adds nothing (its coefficient vanishes there,
// which the conservation check has made sure of). For a block group, x and
// the terms' z are those of the state (h << top) | t, t the top low bits.
struct SectorGroup {
  std::uint64_t x;
  std::uint32_t half;  // popcount(x) / 2
  std::uint32_t first_term;
  std::uint32_t term_count;
  GroupKind kind;
  std::uint32_t top;  // block groups: the top low bits it touches
};

// The diagonal, the sum of the terms without flips: the terms whose z bits
// lie in the high part tabulated over h; those in the low part, and up to a
// few with z bits in both (folded: their sign splits into one from h and one
// from l), tabulated over the rows, one table per pattern of the folded
// terms' high signs; the other terms with z bits in both one by one. Table
// entries are summed in term order.
struct SectorDiagonal {
  bool present;
  bool real;
  const double* high;  // one complex value per slot, re and im interleaved
  // Row r of pattern P at [P * 2^low_bits + r]; bit f of P is the sign of
  // folded term f at h, parity(h & folded_high[f]).
  const double* rows_re;
  const double* rows_im;
  const std::uint64_t* folded_high;
  std::uint32_t folded_count;
  const SectorTerm* cross;
  std::uint32_t cross_count;
};

struct SectorPlanView {
  unsigned low_bits;
  std::uint64_t ones;
  // index(s) = offsets[slot(s >> low_bits)] + low_rank(s & low_mask) (see
  // U1Basis): with full tables slot(h) = h and low_rank(l) = low_ranks[l];
  // otherwise slot(h) is the position of h in highs (high_count of them,
  // sorted) and low_rank(l) the sum of choose[p * (low_bits + 1) + j] =
  // C(p, j) over the ones of l (or of its zeros), low_ranks null.
  const std::uint64_t* offsets;
  const std::uint64_t* highs;
  std::uint64_t high_count;
  const std::uint32_t* low_ranks;
  const std::uint64_t* choose;
  // The low parts with q ones: low_states[low_start[q] + j], j < C(low_bits, q).
  const std::uint64_t* low_states;
  const std::uint64_t* low_start;
  // The low groups' matrix for blocks with q ones: low_width[q] entries per
  // row, entry e of element j at low_entry[q] + j * low_width[q] + e, its
  // column col[.] within the block.
  const std::uint32_t* low_width;
  const std::uint64_t* low_entry;
  const std::uint32_t* col;
  const double* coef_re;
  const double* coef_im;
  bool low_real;
  // The low groups kept as runs, in group order: group g's runs in blocks
  // with q ones at [run_start[g * (low_bits + 1) + q], the next), by row.
  const SectorRun* runs;
  const std::uint64_t* run_start;
  const GroupKind* run_kind;
  std::uint32_t run_groups;
  SectorDiagonal diagonal;
  const SectorGroup* block;
  std::uint32_t block_count;
  // Per number of top bits T: where segment t of a block with q ones starts,
  // at segments[segment_offset[T] + q * (2^T + 1) + t] (t = 2^T: the block's
  // end).
  const std::uint64_t* segments;
  const std::uint64_t* segment_offset;
  const SectorGroup* other;
  std::uint32_t other_count;
  const SectorTerm* terms;  // of the block and the other groups
};

enum class ChunkStart : std::uint32_t { zero, scaled };

struct SectorChunkArgs {
  const SectorPlanView* plan;
  const double* in;     // interleaved re, im
  const double* out;    // read for ChunkStart::scaled
  std::uint64_t high;   // the block's high part
  std::uint64_t slot;   // and its slot
  std::uint64_t first;  // the chunk's first element within the block
  std::uint64_t len;    // at most kSectorChunk
  ChunkStart start;
  double beta;
  double* acc;  // the chunk's values, interleaved re, im (2 len values)
  // When not null, the values go there too: dest interleaved, acc_re and
  // acc_im (len values each) split.
  double* dest;
  bool stream;  // dest (16-byte aligned) written with streaming stores
  double* acc_re;
  double* acc_im;
};

void sector_chunk_baseline(const SectorChunkArgs& args);
void sector_chunk_avx2(const SectorChunkArgs& args);
void sector_chunk_avx512(const SectorChunkArgs& args);

}  // namespace detail
}  // namespace spinflux
