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
  const double hr = d.high[2 * h], hi = d.high[2 * h + 1];
  const double* in = c.a.in + 2 * (c.base + c.a.first);
  for (std::uint64_t j = 0; j < c.a.len; ++j) {
    const std::uint64_t l = c.lows[j], s = hs | l;
    double cr = hr + d.low[2 * l];
    double ci = hi + d.low[2 * l + 1];
    for (std::uint32_t t = 0; t < d.cross_count; ++t) {
      const SectorTerm& term = d.cross[t];
      const bool neg = odd(s & term.z);
      cr = cr + (neg ? -term.re : term.re);
      ci = ci + (neg ? -term.im : term.im);
    }
    if (d.real) {
      add_product<GroupKind::real>(cr, ci, in[2 * j], in[2 * j + 1], c.a.acc_re[j], c.a.acc_im[j]);
    } else {
      add_product<GroupKind::complex>(cr, ci, in[2 * j], in[2 * j + 1], c.a.acc_re[j], c.a.acc_im[j]);
    }
  }
}

template <bool kReal>
void add_low(const Chunk& c) {
  const double* in = c.a.in + 2 * c.base;
  for (std::uint64_t j = 0; j < c.a.len; ++j) {
    const std::uint64_t e0 = c.p.row_start[c.row + j], e1 = c.p.row_start[c.row + j + 1];
    double ar = c.a.acc_re[j], ai = c.a.acc_im[j];
    for (std::uint64_t e = e0; e < e1; ++e) {
      const std::uint64_t at = c.p.col[e];
      if (kReal) {
        add_product<GroupKind::real>(c.p.coef_re[e], 0.0, in[2 * at], in[2 * at + 1], ar, ai);
      } else {
        add_product<GroupKind::complex>(c.p.coef_re[e], c.p.coef_im[e], in[2 * at], in[2 * at + 1],
                                        ar, ai);
      }
    }
    c.a.acc_re[j] = ar;
    c.a.acc_im[j] = ai;
  }
}

template <GroupKind kKind>
void add_high(const Chunk& c, const SectorGroup& g) {
  const std::uint64_t h = c.a.high;
  if (static_cast<std::uint32_t>(__builtin_popcountll(h & g.x)) != g.half) return;
  double cr, ci;
  coefficient<kKind>(c.p.terms + g.first_term, g.term_count, h, cr, ci);
  const double* src = c.a.in + 2 * (c.p.offsets[h ^ g.x] + c.a.first);
  for (std::uint64_t j = 0; j < c.a.len; ++j)
    add_product<kKind>(cr, ci, src[2 * j], src[2 * j + 1], c.a.acc_re[j], c.a.acc_im[j]);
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
  if (p.row_start[row + a.len] != p.row_start[row]) {
    if (p.low_real) {
      add_low<true>(c);
    } else {
      add_low<false>(c);
    }
  }
  for (std::uint32_t g = 0; g < p.high_count; ++g) {
    switch (p.high[g].kind) {
      case GroupKind::real: add_high<GroupKind::real>(c, p.high[g]); break;
      case GroupKind::imaginary: add_high<GroupKind::imaginary>(c, p.high[g]); break;
      default: add_high<GroupKind::complex>(c, p.high[g]); break;
    }
  }
  for (std::uint32_t g = 0; g < p.other_count; ++g) {
    switch (p.other[g].kind) {
      case GroupKind::real: add_other_of_kind<GroupKind::real>(c, p.other[g]); break;
      case GroupKind::imaginary: add_other_of_kind<GroupKind::imaginary>(c, p.other[g]); break;
      default: add_other_of_kind<GroupKind::complex>(c, p.other[g]); break;
    }
  }
}

}  // namespace detail
}  // namespace spinflux
