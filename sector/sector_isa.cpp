// The sector product's chunk loop, compiled once per instruction set like the
// full product's tile loop (the build compiles this file with -march=x86-64,
// x86-64-v3 and x86-64-v4; the predefined macros pick the entry point's name).
// The code does the same operations per element in the same order on every
// path: complex values are (re, im) pairs in one vector of two doubles, whose
// operations are element-wise those of two doubles, and the compiler only
// chooses the instructions (vector width, popcount, blends), so every path
// gives the same bits.
//
// Everything here but the entry point has internal linkage, and the file uses
// no inline code from headers: an inline function compiled for x86-64-v3 must
// not be merged with, and then called by, the baseline code.
#include <cstdint>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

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

// A complex value (re, im).
typedef double Pair __attribute__((vector_size(16)));

inline Pair load(const double* p) {
  Pair v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

inline void store(double* p, Pair v) { __builtin_memcpy(p, &v, sizeof v); }

inline bool odd(std::uint64_t v) { return __builtin_parityll(v) != 0; }

// Whether s has ones at exactly half of x's bits. Two flipped bits (the
// common case) need only the parity: one of the two is set.
template <bool kPair>
inline bool stays(std::uint64_t s, std::uint64_t x, std::uint32_t half) {
  if (kPair) return odd(s & x);
  return static_cast<std::uint32_t>(__builtin_popcountll(s & x)) == half;
}

// acc + c x for the group kind's coefficient c = cr + i ci: (acc_re + cr xr,
// acc_im + cr xi), (acc_re - ci xi, acc_im + ci xr), or
// (acc_re + (cr xr - ci xi), acc_im + (cr xi + ci xr)).
template <GroupKind kKind>
inline Pair add_product(double cr, double ci, Pair x, Pair acc) {
  const Pair turned = Pair{-x[1], x[0]};  // i x
  if (kKind == GroupKind::real) return acc + cr * x;
  if (kKind == GroupKind::imaginary) return acc + ci * turned;
  return acc + (cr * x + ci * turned);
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

// The slot of high part h (see SectorPlanView); a high part without states
// gets some slot, whose offset nothing in the sector then reads through.
inline std::uint64_t slot_of(const SectorPlanView& p, std::uint64_t h) {
  if (p.highs == nullptr) return h;
  std::uint64_t lo = 0, hi = p.high_count;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (p.highs[mid] < h) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < p.high_count ? lo : 0;
}

// The rank of the low part l among those with as many ones, from the
// binomial numbers: over the ones of l, or over its zeros (counted from the
// other end) where those are fewer.
inline std::uint64_t computed_low_rank(const SectorPlanView& p, std::uint64_t l) {
  const unsigned lb = p.low_bits;
  const std::uint64_t stride = lb + 1;
  const std::uint64_t ones = static_cast<std::uint64_t>(__builtin_popcountll(l));
  const bool by_zeros = 2 * ones > lb;
  std::uint64_t w = by_zeros ? ~l & ((std::uint64_t{1} << lb) - 1) : l;
  std::uint64_t r = 0;
  for (std::uint64_t j = 1; w != 0; w &= w - 1, ++j)
    r += p.choose[static_cast<std::uint64_t>(__builtin_ctzll(w)) * stride + j];
  return by_zeros ? p.choose[lb * stride + ones] - 1 - r : r;
}

struct Chunk {
  const SectorPlanView& p;
  const SectorChunkArgs& a;
  std::uint64_t base;         // index of the block's element 0
  std::uint64_t row;          // the low row of the chunk's first element
  const std::uint64_t* lows;  // the chunk's low parts
};

// acc[j] = add_product(c, src[j], acc[j]) for j < len: one contiguous run.
template <GroupKind kKind>
inline void add_run(double cr, double ci, const double* src, double* acc, std::uint64_t len) {
  for (std::uint64_t j = 0; j < len; ++j)
    store(acc + 2 * j, add_product<kKind>(cr, ci, load(src + 2 * j), load(acc + 2 * j)));
}

void add_diagonal(const Chunk& c) {
  const SectorDiagonal& d = c.p.diagonal;
  const std::uint64_t h = c.a.high, hs = h << c.p.low_bits;
  std::uint64_t pattern = 0;
  for (std::uint32_t f = 0; f < d.folded_count; ++f)
    pattern |= static_cast<std::uint64_t>(odd(h & d.folded_high[f])) << f;
  const std::uint64_t at = (pattern << c.p.low_bits) + c.row;
  const double* rows_re = d.rows_re + at;
  const double* rows_im = d.rows_im + at;
  const double hr = d.high[2 * c.a.slot], hi = d.high[2 * c.a.slot + 1];
  const double* in = c.a.in + 2 * (c.base + c.a.first);
  double* acc = c.a.acc;
  const std::uint64_t len = c.a.len;
  if (d.cross_count == 0) {
    // The common case streams: two tables and the input, in order.
    if (d.real) {
      for (std::uint64_t j = 0; j < len; ++j)
        store(acc + 2 * j, add_product<GroupKind::real>(hr + rows_re[j], 0.0, load(in + 2 * j),
                                                        load(acc + 2 * j)));
    } else {
      for (std::uint64_t j = 0; j < len; ++j)
        store(acc + 2 * j, add_product<GroupKind::complex>(hr + rows_re[j], hi + rows_im[j],
                                                           load(in + 2 * j), load(acc + 2 * j)));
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
    const Pair x = load(in + 2 * j), a = load(acc + 2 * j);
    store(acc + 2 * j, d.real ? add_product<GroupKind::real>(cr, ci, x, a)
                              : add_product<GroupKind::complex>(cr, ci, x, a));
  }
}

// The rows' sums kept in registers, kRows rows at a time so that their
// additions overlap (each row's sum still runs over its entries in order);
// every row of the block has the same number of entries.
template <bool kReal, std::uint64_t kRows>
inline void add_low_rows(const Chunk& c, std::uint64_t j0, std::uint64_t width,
                         const std::uint32_t* col, const double* cre, const double* cim,
                         const double* in) {
  Pair acc[kRows];
  for (std::uint64_t r = 0; r < kRows; ++r) acc[r] = load(c.a.acc + 2 * (j0 + r));
  for (std::uint64_t e = 0; e < width; ++e) {
    for (std::uint64_t r = 0; r < kRows; ++r) {
      const std::uint64_t k = (j0 + r) * width + e;
      const Pair x = load(in + 2 * std::uint64_t{col[k]});
      acc[r] = kReal ? add_product<GroupKind::real>(cre[k], 0.0, x, acc[r])
                     : add_product<GroupKind::complex>(cre[k], cim[k], x, acc[r]);
    }
  }
  for (std::uint64_t r = 0; r < kRows; ++r) store(c.a.acc + 2 * (j0 + r), acc[r]);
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
  for (; j + kRows <= c.a.len; j += kRows)
    add_low_rows<kReal, kRows>(c, j, width, col, cre, cim, in);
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
    add_run<kKind>(run.re, run.im, in + 2 * (run.from + (begin - run.begin)),
                   c.a.acc + 2 * (begin - chunk_begin), end - begin);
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
  const std::uint64_t* table = c.p.segments + c.p.segment_offset[top];
  const std::uint64_t* seg = table + q * (segs + 1);
  const std::uint64_t* seg2 = table + q2 * (segs + 1);
  const std::uint64_t chunk_begin = c.a.first, chunk_end = c.a.first + c.a.len;
  const std::uint64_t partner = c.p.offsets[slot_of(c.p, h2)];
  for (std::uint64_t t = 0; t < segs; ++t) {
    const std::uint64_t s = (h << top) | t;
    if (static_cast<std::uint32_t>(__builtin_popcountll(s & g.x)) != g.half) continue;
    const std::uint64_t begin = seg[t] > chunk_begin ? seg[t] : chunk_begin;
    const std::uint64_t end = seg[t + 1] < chunk_end ? seg[t + 1] : chunk_end;
    if (begin >= end) continue;
    double cr, ci;
    coefficient<kKind>(c.p.terms + g.first_term, g.term_count, s, cr, ci);
    add_run<kKind>(cr, ci, c.a.in + 2 * (partner + seg2[t ^ x_top] + (begin - seg[t])),
                   c.a.acc + 2 * (begin - chunk_begin), end - begin);
  }
}

template <GroupKind kKind, bool kPair, bool kTable>
void add_other(const Chunk& c, const SectorGroup& g) {
  const unsigned lb = c.p.low_bits;
  const std::uint64_t low_mask = (std::uint64_t{1} << lb) - 1;
  const std::uint64_t hs = c.a.high << lb, self = c.base + c.a.first;
  const SectorTerm* terms = c.p.terms + g.first_term;
  // Every partner's high part is h ^ (x >> low_bits): one block offset per chunk.
  const std::uint64_t partner_base = c.p.offsets[slot_of(c.p, c.a.high ^ (g.x >> lb))];
  const std::uint64_t x_low = g.x & low_mask;
  double* acc = c.a.acc;
  for (std::uint64_t j = 0; j < c.a.len; ++j) {
    const std::uint64_t s = hs | c.lows[j];
    const bool in_sector = stays<kPair>(s, g.x, g.half);
    const std::uint64_t low = c.lows[j] ^ x_low;
    const std::uint64_t rank =
        partner_base + (kTable ? std::uint64_t{c.p.low_ranks[low]} : computed_low_rank(c.p, low));
    // Outside the sector the rank is meaningless: read the element itself.
    const std::uint64_t at = in_sector ? rank : self + j;
    double cr, ci;
    coefficient<kKind>(terms, g.term_count, s, cr, ci);
    const Pair y = add_product<kKind>(cr, ci, load(c.a.in + 2 * at), Pair{0.0, 0.0});
    store(acc + 2 * j, load(acc + 2 * j) + (in_sector ? y : Pair{0.0, 0.0}));
  }
}

template <GroupKind kKind, bool kTable>
void add_other_of_pairs(const Chunk& c, const SectorGroup& g) {
  if (g.half == 1) {
    add_other<kKind, true, kTable>(c, g);
  } else {
    add_other<kKind, false, kTable>(c, g);
  }
}

template <GroupKind kKind>
void add_other_of_kind(const Chunk& c, const SectorGroup& g) {
  if (c.p.low_ranks != nullptr) {
    add_other_of_pairs<kKind, true>(c, g);
  } else {
    add_other_of_pairs<kKind, false>(c, g);
  }
}

}  // namespace

void SPINFLUX_SECTOR_ENTRY(const SectorChunkArgs& a) {
  const SectorPlanView& p = *a.plan;
  const std::uint64_t q = p.ones - static_cast<std::uint64_t>(__builtin_popcountll(a.high));
  const std::uint64_t row = p.low_start[q] + a.first;
  const Chunk c{p, a, p.offsets[a.slot], row, p.low_states + row};
  if (a.start == ChunkStart::scaled) {
    const double* out = a.out + 2 * (c.base + a.first);
    for (std::uint64_t j = 0; j < a.len; ++j) store(a.acc + 2 * j, a.beta * load(out + 2 * j));
  } else {
    for (std::uint64_t j = 0; j < 2 * a.len; ++j) a.acc[j] = 0.0;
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
      case GroupKind::real:
        add_runs<GroupKind::real>(c, runs, count);
        break;
      case GroupKind::imaginary:
        add_runs<GroupKind::imaginary>(c, runs, count);
        break;
      default:
        add_runs<GroupKind::complex>(c, runs, count);
        break;
    }
  }
  for (std::uint32_t g = 0; g < p.block_count; ++g) {
    switch (p.block[g].kind) {
      case GroupKind::real:
        add_block<GroupKind::real>(c, q, p.block[g]);
        break;
      case GroupKind::imaginary:
        add_block<GroupKind::imaginary>(c, q, p.block[g]);
        break;
      default:
        add_block<GroupKind::complex>(c, q, p.block[g]);
        break;
    }
  }
  for (std::uint32_t g = 0; g < p.other_count; ++g) {
    switch (p.other[g].kind) {
      case GroupKind::real:
        add_other_of_kind<GroupKind::real>(c, p.other[g]);
        break;
      case GroupKind::imaginary:
        add_other_of_kind<GroupKind::imaginary>(c, p.other[g]);
        break;
      default:
        add_other_of_kind<GroupKind::complex>(c, p.other[g]);
        break;
    }
  }
  if (a.dest) {
#if defined(__SSE2__)
    if (a.stream) {
      for (std::uint64_t j = 0; j < a.len; ++j)
        _mm_stream_pd(a.dest + 2 * j, _mm_load_pd(a.acc + 2 * j));
    } else {
      for (std::uint64_t j = 0; j < 2 * a.len; ++j) a.dest[j] = a.acc[j];
    }
#else
    for (std::uint64_t j = 0; j < 2 * a.len; ++j) a.dest[j] = a.acc[j];
#endif
  }
  if (a.acc_re) {
    for (std::uint64_t j = 0; j < a.len; ++j) {
      a.acc_re[j] = a.acc[2 * j];
      a.acc_im[j] = a.acc[2 * j + 1];
    }
  }
}

}  // namespace detail
}  // namespace spinflux
