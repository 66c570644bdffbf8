// The sector product's chunk loop, compiled once per instruction set like the
// full product's tile loop (the build compiles this file with -march=x86-64,
// x86-64-v3 and x86-64-v4; the predefined macros pick the entry point's name).
// The code is scalar: every path does the same operations per element in the
// same order, the compiler only chooses the instructions (popcount, blends),
// so every path gives the same bits.
//
// Everything here but the entry point has internal linkage, and the file uses
// no inline code from headers: an inline function compiled for x86-64-v3 must
// not be merged with, and then called by, the baseline code.
#include <cstdint>

#include "sector/sector_kernel.hpp"

#if defined(__AVX512F__)
#define SPINFLUX_SECTOR_ENTRY sector_chunk_avx512
#elif defined(__AVX2__)
#define SPINFLUX_SECTOR_ENTRY sector_chunk_avx2
#else
#define SPINFLUX_SECTOR_ENTRY sector_chunk_baseline
#endif

namespace spinflux {
namespace detail {
namespace {

inline bool odd(std::uint64_t v) { return __builtin_parityll(v) != 0; }

// Whether s has ones at exactly half of x's bits. Two flipped bits (the
// common case) need only the parity: one of the two is set.
template <bool kPair>
inline bool stays(std::uint64_t s, std::uint64_t x, std::uint32_t half) {
  if (kPair) return odd(s & x);
  return static_cast<std::uint32_t>(__builtin_popcountll(s & x)) == half;
}

// acc += c * x for the group kind's coefficient.
template <GroupKind kKind>
inline void add_product(double cr, double ci, double xr, double xi, double& ar, double& ai) {
  if (kKind == GroupKind::real) {
    ar = ar + cr * xr;
    ai = ai + cr * xi;
  } else if (kKind == GroupKind::imaginary) {
    ar = ar - ci * xi;
    ai = ai + ci * xr;
  } else {
    ar = ar + (cr * xr - ci * xi);
    ai = ai + (cr * xi + ci * xr);
  }
}

// The group's coefficient at s: its terms' signed coefficients summed in order.
template <GroupKind kKind>
inline void coefficient(const SectorTerm* terms, std::uint32_t count, std::uint64_t s, double& cr,
                        double& ci) {
  cr = 0.0;
  ci = 0.0;
  for (std::uint32_t k = 0; k < count; ++k) {
    const bool neg = odd(s & terms[k].z);
    const double r = neg ? -terms[k].re : terms[k].re, i = neg ? -terms[k].im : terms[k].im;
    if (kKind != GroupKind::imaginary) cr = k == 0 ? r : cr + r;
    if (kKind != GroupKind::real) ci = k == 0 ? i : ci + i;
  }
}

struct Chunk {
  const SectorPlanView& p;
  const SectorChunkArgs& a;
  std::uint64_t base;         // index of the block's element 0
  std::uint64_t row;          // the low row of the chunk's first element
  const std::uint64_t* lows;  // the chunk's low parts
};

void add_diagonal(const Chunk& c) {
  const SectorDiagonal& d = c.p.diagonal;
  const std::uint64_t h = c.a.high, hs = h << c.p.low_bits;
  std::uint64_t pattern = 0;
  for (std::uint32_t f = 0; f < d.folded_count; ++f)
    pattern |= static_cast<std::uint64_t>(odd(h & d.folded_high[f])) << f;
  const std::uint64_t at = (pattern << c.p.low_bits) + c.row;
  const double* rows_re = d.rows_re + at;
  const double* rows_im = d.rows_im + at;
  const double hr = d.high[2 * h], hi = d.high[2 * h + 1];
  const double* in = c.a.in + 2 * (c.base + c.a.first);
  double* acc_re = c.a.acc_re;
  double* acc_im = c.a.acc_im;
  const std::uint64_t len = c.a.len;
  if (d.cross_count == 0) {
    // The common case streams: two tables and the input, in order.
    if (d.real) {
      for (std::uint64_t j = 0; j < len; ++j)
        add_product<GroupKind::real>(hr + rows_re[j], 0.0, in[2 * j], in[2 * j + 1], acc_re[j],
                                     acc_im[j]);
    } else {
      for (std::uint64_t j = 0; j < len; ++j)
        add_product<GroupKind::complex>(hr + rows_re[j], hi + rows_im[j], in[2 * j], in[2 * j + 1],
                                        acc_re[j], acc_im[j]);
    }
    return;
  }
  for (std::uint64_t j = 0; j < len; ++j) {
    const std::uint64_t s = hs | c.lows[j];
    double cr = hr + rows_re[j];
    double ci = hi + rows_im[j];
    for (std::uint32_t t = 0; t < d.cross_count; ++t) {
      const SectorTerm& term = d.cross[t];
      const bool neg = odd(s & term.z);
      cr = cr + (neg ? -term.re : term.re);
      ci = ci + (neg ? -term.im : term.im);
    }
    if (d.real) {
      add_product<GroupKind::real>(cr, ci, in[2 * j], in[2 * j + 1], acc_re[j], acc_im[j]);
    } else {
      add_product<GroupKind::complex>(cr, ci, in[2 * j], in[2 * j + 1], acc_re[j], acc_im[j]);
    }
  }
}

// The rows' sums kept in registers, kRows rows at a time so that their
// additions overlap (each row's sum still runs over its entries in order);
// every row of the block has the same number of entries.
template <bool kReal, std::uint64_t kRows>
inline void add_low_rows(const Chunk& c, std::uint64_t j0, std::uint64_t width, const std::uint32_t* col,
                         const double* cre, const double* cim, const double* in) {
  double ar[kRows], ai[kRows];
  for (std::uint64_t r = 0; r < kRows; ++r) {
    ar[r] = c.a.acc_re[j0 + r];
    ai[r] = c.a.acc_im[j0 + r];
  }
  for (std::uint64_t e = 0; e < width; ++e) {
    for (std::uint64_t r = 0; r < kRows; ++r) {
      const std::uint64_t k = (j0 + r) * width + e;
      const std::uint64_t at = col[k];
      if (kReal) {
        add_product<GroupKind::real>(cre[k], 0.0, in[2 * at], in[2 * at + 1], ar[r], ai[r]);
      } else {
        add_product<GroupKind::complex>(cre[k], cim[k], in[2 * at], in[2 * at + 1], ar[r], ai[r]);
      }
    }
  }
  for (std::uint64_t r = 0; r < kRows; ++r) {
    c.a.acc_re[j0 + r] = ar[r];
    c.a.acc_im[j0 + r] = ai[r];
  }
}

template <bool kReal>
void add_low(const Chunk& c, std::uint64_t q) {
  constexpr std::uint64_t kRows = 4;
  const std::uint64_t width = c.p.low_width[q];
  const std::uint64_t first = c.p.low_entry[q] + c.a.first * width;
  const std::uint32_t* col = c.p.col + first;
  const double* cre = c.p.coef_re + first;
  const double* cim = c.p.coef_im + first;
  const double* in = c.a.in + 2 * c.base;
  std::uint64_t j = 0;
  for (; j + kRows <= c.a.len; j += kRows) add_low_rows<kReal, kRows>(c, j, width, col, cre, cim, in);
  for (; j < c.a.len; ++j) add_low_rows<kReal, 1>(c, j, width, col, cre, cim, in);
}

// The group's runs that meet the chunk, each an axpy inside the block.
template <GroupKind kKind>
void add_runs(const Chunk& c, const SectorRun* runs, std::uint64_t count) {
  const std::uint64_t chunk_begin = c.a.first, chunk_end = c.a.first + c.a.len;
  // The first run that ends after the chunk begins.
  std::uint64_t lo = 0, hi = count;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (std::uint64_t{runs[mid].begin} + runs[mid].len <= chunk_begin) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const double* in = c.a.in + 2 * c.base;
  for (std::uint64_t r = lo; r < count && runs[r].begin < chunk_end; ++r) {
    const SectorRun& run = runs[r];
    const std::uint64_t run_end = std::uint64_t{run.begin} + run.len;
    const std::uint64_t begin = run.begin > chunk_begin ? run.begin : chunk_begin;
    const std::uint64_t end = run_end < chunk_end ? run_end : chunk_end;
    const double* src = in + 2 * (run.from + (begin - run.begin));
    double* acc_re = c.a.acc_re + (begin - chunk_begin);
    double* acc_im = c.a.acc_im + (begin - chunk_begin);
    for (std::uint64_t j = 0; j < end - begin; ++j)
      add_product<kKind>(run.re, run.im, src[2 * j], src[2 * j + 1], acc_re[j], acc_im[j]);
  }
}

// Segment by segment: each one of the chunk that the group keeps in the
// sector pulls the matching run of its partner segment.
template <GroupKind kKind>
void add_block(const Chunk& c, std::uint64_t q, const SectorGroup& g) {
  const unsigned lb = c.p.low_bits, top = g.top;
  const std::uint64_t h = c.a.high, segs = std::uint64_t{1} << top;
  const std::uint64_t x_high = g.x >> top, x_top = g.x & (segs - 1);
  const std::uint64_t h2 = h ^ x_high;
  const std::uint64_t q2 = c.p.ones - static_cast<std::uint64_t>(__builtin_popcountll(h2));
  if (q2 > lb) return;  // no partner block: nothing stays in the sector
  const std::uint64_t* seg = c.p.segments[top] + q * (segs + 1);
  const std::uint64_t* seg2 = c.p.segments[top] + q2 * (segs + 1);
  const std::uint64_t chunk_begin = c.a.first, chunk_end = c.a.first + c.a.len;
  const std::uint64_t partner = c.p.offsets[h2];
  for (std::uint64_t t = 0; t < segs; ++t) {
    const std::uint64_t s = (h << top) | t;
    if (static_cast<std::uint32_t>(__builtin_popcountll(s & g.x)) != g.half) continue;
    const std::uint64_t begin = seg[t] > chunk_begin ? seg[t] : chunk_begin;
    const std::uint64_t end = seg[t + 1] < chunk_end ? seg[t + 1] : chunk_end;
    if (begin >= end) continue;
    double cr, ci;
    coefficient<kKind>(c.p.terms + g.first_term, g.term_count, s, cr, ci);
    const double* src = c.a.in + 2 * (partner + seg2[t ^ x_top] + (begin - seg[t]));
    double* acc_re = c.a.acc_re + (begin - chunk_begin);
    double* acc_im = c.a.acc_im + (begin - chunk_begin);
    const std::uint64_t len = end - begin;
    for (std::uint64_t j = 0; j < len; ++j)
      add_product<kKind>(cr, ci, src[2 * j], src[2 * j + 1], acc_re[j], acc_im[j]);
  }
}

template <GroupKind kKind, bool kPair>
void add_other(const Chunk& c, const SectorGroup& g) {
  const unsigned lb = c.p.low_bits;
  const std::uint64_t low_mask = (std::uint64_t{1} << lb) - 1;
  const std::uint64_t hs = c.a.high << lb, self = c.base + c.a.first;
  const SectorTerm* terms = c.p.terms + g.first_term;
  // Every partner's high part is h ^ (x >> low_bits): one block offset per chunk.
  const std::uint64_t partner_base = c.p.offsets[c.a.high ^ (g.x >> lb)];
  const std::uint64_t x_low = g.x & low_mask;
  for (std::uint64_t j = 0; j < c.a.len; ++j) {
    const std::uint64_t s = hs | c.lows[j];
    const bool in_sector = stays<kPair>(s, g.x, g.half);
    const std::uint64_t rank = partner_base + c.p.low_ranks[c.lows[j] ^ x_low];
    // Outside the sector the rank is meaningless: read the element itself.
    const std::uint64_t at = in_sector ? rank : self + j;
    double cr, ci;
    coefficient<kKind>(terms, g.term_count, s, cr, ci);
    double yr = 0.0, yi = 0.0;
    add_product<kKind>(cr, ci, c.a.in[2 * at], c.a.in[2 * at + 1], yr, yi);
    c.a.acc_re[j] = c.a.acc_re[j] + (in_sector ? yr : 0.0);
    c.a.acc_im[j] = c.a.acc_im[j] + (in_sector ? yi : 0.0);
  }
}

template <GroupKind kKind>
void add_other_of_kind(const Chunk& c, const SectorGroup& g) {
  if (g.half == 1) {
    add_other<kKind, true>(c, g);
  } else {
    add_other<kKind, false>(c, g);
  }
}

}  // namespace

void SPINFLUX_SECTOR_ENTRY(const SectorChunkArgs& a) {
  const SectorPlanView& p = *a.plan;
  const std::uint64_t q = p.ones - static_cast<std::uint64_t>(__builtin_popcountll(a.high));
  const std::uint64_t row = p.low_start[q] + a.first;
  const Chunk c{p, a, p.offsets[a.high], row, p.low_states + row};
  if (a.start == ChunkStart::scaled) {
    const double* out = a.out + 2 * (c.base + a.first);
    for (std::uint64_t j = 0; j < a.len; ++j) {
      a.acc_re[j] = a.beta * out[2 * j];
      a.acc_im[j] = a.beta * out[2 * j + 1];
    }
  } else {
    for (std::uint64_t j = 0; j < a.len; ++j) a.acc_re[j] = a.acc_im[j] = 0.0;
  }
  if (p.diagonal.present) add_diagonal(c);
  if (p.low_width[q] != 0) {
    if (p.low_real) {
      add_low<true>(c, q);
    } else {
      add_low<false>(c, q);
    }
  }
  for (std::uint32_t g = 0; g < p.run_groups; ++g) {
    const std::uint64_t at = g * (p.low_bits + 1) + q;
    const SectorRun* runs = p.runs + p.run_start[at];
    const std::uint64_t count = p.run_start[at + 1] - p.run_start[at];
    switch (p.run_kind[g]) {
      case GroupKind::real: add_runs<GroupKind::real>(c, runs, count); break;
      case GroupKind::imaginary: add_runs<GroupKind::imaginary>(c, runs, count); break;
      default: add_runs<GroupKind::complex>(c, runs, count); break;
    }
  }
  for (std::uint32_t g = 0; g < p.block_count; ++g) {
    switch (p.block[g].kind) {
      case GroupKind::real: add_block<GroupKind::real>(c, q, p.block[g]); break;
      case GroupKind::imaginary: add_block<GroupKind::imaginary>(c, q, p.block[g]); break;
      default: add_block<GroupKind::complex>(c, q, p.block[g]); break;
    }
  }
  for (std::uint32_t g = 0; g < p.other_count; ++g) {
    switch (p.other[g].kind) {
      case GroupKind::real: add_other_of_kind<GroupKind::real>(c, p.other[g]); break;
      case GroupKind::imaginary: add_other_of_kind<GroupKind::imaginary>(c, p.other[g]); break;
      default: add_other_of_kind<GroupKind::complex>(c, p.other[g]); break;
    }
  }
  if (a.dest) {
    for (std::uint64_t j = 0; j < a.len; ++j) {
      a.dest[2 * j] = a.acc_re[j];
      a.dest[2 * j + 1] = a.acc_im[j];
    }
  }
}

}  // namespace detail
}  // namespace spinflux
