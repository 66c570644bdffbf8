// The tile loop of the grouped product, written once over a vector of 8
// doubles and compiled once per instruction set (the build compiles this file
// with -march=x86-64, x86-64-v3 and x86-64-v4; the predefined macros pick the
// vector code and the entry point's name). Every path does the same scalar
// operations per element in the same order: only how many elements share an
// instruction differs.
//
// Everything here but the entry point has internal linkage, and the file
// includes no header with inline code it uses: an inline function compiled
// for x86-64-v4 must not be merged with, and then called by, the others.
//
// Checking the assembly (bench/stack_in_loops.py counts it per path, or
// objdump -d / perf annotate on a product): in the step loops of add_group and
// add_run, vectors are loaded from the input, the lane tables, a run's tile
// sums or the accumulators and stored to the accumulators only. What must not
// appear there is a store to rsp- or rbp-relative memory (spilled vectors, or
// scalars written to the stack and read back as a vector, which stalls on
// store forwarding): per step there are only loads, unpacks or permutes,
// multiplies, adds and the accumulator stores. The stack stores the script
// finds in add_run_xl and the entry point are outside the step loops: a run's
// step classes gathered once per tile, and the entry's scan for runs. With 16
// registers of 2 doubles, the baseline path reloads some loop-invariant
// coefficient registers from the stack in its complex and step-sign loops;
// loads only, no stores.
#include <cstdint>

#include "core/product.hpp"

#if defined(__AVX512F__)
#define SPINFLUX_TILE_ENTRY tile_avx512
#define SPINFLUX_BOUNDS_ENTRY bounds_avx512
#define SPINFLUX_V8_AVX512 1
#elif defined(__AVX2__)
#define SPINFLUX_TILE_ENTRY tile_avx2
#define SPINFLUX_BOUNDS_ENTRY bounds_avx2
#define SPINFLUX_V8_AVX2 1
#else
#define SPINFLUX_TILE_ENTRY tile_baseline
#define SPINFLUX_BOUNDS_ENTRY bounds_baseline
#if defined(__SSE2__)
#define SPINFLUX_V8_SSE2 1
#endif
#endif

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#define SPINFLUX_INLINE inline __attribute__((always_inline))

namespace spinflux {
namespace detail {
namespace {

// How a tile goes to out: ordinary stores, streaming stores of the vector
// width (out aligned to kStreamAlign) or of 16 bytes (out aligned to 16).
constexpr int kStore = 0, kStreamWide = 1, kStreamNarrow = 2;

// ----------------------------------------------------------------- V8
// 8 doubles in lane order; load_split reads 8 interleaved complex values
// (element e of the step from src + 2 * (e ^ XL)) into lane-ordered real and
// imaginary parts, store_interleaved writes lane-ordered parts back as
// interleaved values in element order.

#if SPINFLUX_V8_AVX512
struct V8 {
  __m512d v;
};
SPINFLUX_INLINE V8 load(const double* p) { return {_mm512_loadu_pd(p)}; }
SPINFLUX_INLINE void store(double* p, V8 a) { _mm512_storeu_pd(p, a.v); }
SPINFLUX_INLINE V8 operator+(V8 a, V8 b) { return {_mm512_add_pd(a.v, b.v)}; }
SPINFLUX_INLINE V8 operator-(V8 a, V8 b) { return {_mm512_sub_pd(a.v, b.v)}; }
SPINFLUX_INLINE V8 operator*(V8 a, V8 b) { return {_mm512_mul_pd(a.v, b.v)}; }
SPINFLUX_INLINE V8 splat(double x) { return {_mm512_set1_pd(x)}; }
// The masked forms with every lane set: the plain ones start from an
// undefined register, which GCC 12 warns about.
SPINFLUX_INLINE V8 vmin(V8 a, V8 b) { return {_mm512_mask_min_pd(a.v, 0xFF, a.v, b.v)}; }
SPINFLUX_INLINE V8 vmax(V8 a, V8 b) { return {_mm512_mask_max_pd(a.v, 0xFF, a.v, b.v)}; }
SPINFLUX_INLINE V8 vsqrt(V8 a) { return {_mm512_mask_sqrt_pd(a.v, 0xFF, a.v)}; }
SPINFLUX_INLINE V8 vabs(V8 a) { return {_mm512_abs_pd(a.v)}; }

// Lane p takes double 2 * (kLaneOrder[p] ^ XL) + part of the two registers.
template <int XL, int Part>
SPINFLUX_INLINE __m512i split_index() {
  return _mm512_setr_epi64(2 * (0 ^ XL) + Part, 2 * (2 ^ XL) + Part, 2 * (1 ^ XL) + Part,
                           2 * (3 ^ XL) + Part, 2 * (4 ^ XL) + Part, 2 * (6 ^ XL) + Part,
                           2 * (5 ^ XL) + Part, 2 * (7 ^ XL) + Part);
}
template <int XL>
SPINFLUX_INLINE void load_split(const double* src, V8& re, V8& im) {
  const __m512d a = _mm512_loadu_pd(src), b = _mm512_loadu_pd(src + 8);
  re.v = _mm512_permutex2var_pd(a, split_index<XL, 0>(), b);
  im.v = _mm512_permutex2var_pd(a, split_index<XL, 1>(), b);
}
template <int Mode>
SPINFLUX_INLINE void store_interleaved(double* dst, V8 re, V8 im) {
  // Double 2e + part of the output: lane kLaneOrder[e] of re (part 0, index
  // kLaneOrder[e]) or of im (index 8 + kLaneOrder[e]).
  const __m512i lo = _mm512_setr_epi64(0, 8, 2, 10, 1, 9, 3, 11);
  const __m512i hi = _mm512_setr_epi64(4, 12, 6, 14, 5, 13, 7, 15);
  const __m512d a = _mm512_permutex2var_pd(re.v, lo, im.v);
  const __m512d b = _mm512_permutex2var_pd(re.v, hi, im.v);
  if (Mode == kStreamWide) {
    _mm512_stream_pd(dst, a);
    _mm512_stream_pd(dst + 8, b);
  } else if (Mode == kStreamNarrow) {
    _mm_stream_pd(dst, _mm512_extractf64x2_pd(a, 0));
    _mm_stream_pd(dst + 2, _mm512_extractf64x2_pd(a, 1));
    _mm_stream_pd(dst + 4, _mm512_extractf64x2_pd(a, 2));
    _mm_stream_pd(dst + 6, _mm512_extractf64x2_pd(a, 3));
    _mm_stream_pd(dst + 8, _mm512_extractf64x2_pd(b, 0));
    _mm_stream_pd(dst + 10, _mm512_extractf64x2_pd(b, 1));
    _mm_stream_pd(dst + 12, _mm512_extractf64x2_pd(b, 2));
    _mm_stream_pd(dst + 14, _mm512_extractf64x2_pd(b, 3));
  } else {
    _mm512_storeu_pd(dst, a);
    _mm512_storeu_pd(dst + 8, b);
  }
}
constexpr std::uintptr_t kStreamAlign = 64;

#elif SPINFLUX_V8_AVX2
struct V8 {
  __m256d lo, hi;
};
SPINFLUX_INLINE V8 load(const double* p) { return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)}; }
SPINFLUX_INLINE void store(double* p, V8 a) {
  _mm256_storeu_pd(p, a.lo);
  _mm256_storeu_pd(p + 4, a.hi);
}
SPINFLUX_INLINE V8 operator+(V8 a, V8 b) {
  return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)};
}
SPINFLUX_INLINE V8 operator-(V8 a, V8 b) {
  return {_mm256_sub_pd(a.lo, b.lo), _mm256_sub_pd(a.hi, b.hi)};
}
SPINFLUX_INLINE V8 operator*(V8 a, V8 b) {
  return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)};
}
SPINFLUX_INLINE V8 splat(double x) { return {_mm256_set1_pd(x), _mm256_set1_pd(x)}; }
SPINFLUX_INLINE V8 vmin(V8 a, V8 b) {
  return {_mm256_min_pd(a.lo, b.lo), _mm256_min_pd(a.hi, b.hi)};
}
SPINFLUX_INLINE V8 vmax(V8 a, V8 b) {
  return {_mm256_max_pd(a.lo, b.lo), _mm256_max_pd(a.hi, b.hi)};
}
SPINFLUX_INLINE V8 vsqrt(V8 a) { return {_mm256_sqrt_pd(a.lo), _mm256_sqrt_pd(a.hi)}; }
SPINFLUX_INLINE V8 vabs(V8 a) {
  const __m256d m = _mm256_set1_pd(-0.0);
  return {_mm256_andnot_pd(m, a.lo), _mm256_andnot_pd(m, a.hi)};
}

// Register r holds elements 2r ^ XL and (2r + 1) ^ XL: the pair at
// 2 (r ^ (XL >> 1)), its halves swapped when XL is odd.
template <int XL>
SPINFLUX_INLINE __m256d pair(const double* src, int r) {
  const __m256d v = _mm256_loadu_pd(src + 4 * (r ^ (XL >> 1)));
  return (XL & 1) ? _mm256_permute2f128_pd(v, v, 1) : v;
}
template <int XL>
SPINFLUX_INLINE void load_split(const double* src, V8& re, V8& im) {
  const __m256d a = pair<XL>(src, 0), b = pair<XL>(src, 1);
  const __m256d c = pair<XL>(src, 2), d = pair<XL>(src, 3);
  // unpack pairs elements 0 with 2 and 1 with 3: lanes 0 2 1 3.
  re = {_mm256_unpacklo_pd(a, b), _mm256_unpacklo_pd(c, d)};
  im = {_mm256_unpackhi_pd(a, b), _mm256_unpackhi_pd(c, d)};
}
template <int Mode>
SPINFLUX_INLINE void store_interleaved(double* dst, V8 re, V8 im) {
  const __m256d v[4] = {_mm256_unpacklo_pd(re.lo, im.lo), _mm256_unpackhi_pd(re.lo, im.lo),
                        _mm256_unpacklo_pd(re.hi, im.hi), _mm256_unpackhi_pd(re.hi, im.hi)};
  for (int r = 0; r < 4; ++r) {
    if (Mode == kStreamWide) {
      _mm256_stream_pd(dst + 4 * r, v[r]);
    } else if (Mode == kStreamNarrow) {
      _mm_stream_pd(dst + 4 * r, _mm256_castpd256_pd128(v[r]));
      _mm_stream_pd(dst + 4 * r + 2, _mm256_extractf128_pd(v[r], 1));
    } else {
      _mm256_storeu_pd(dst + 4 * r, v[r]);
    }
  }
}
constexpr std::uintptr_t kStreamAlign = 32;

#elif SPINFLUX_V8_SSE2
struct V8 {
  __m128d v[4];
};
SPINFLUX_INLINE V8 load(const double* p) {
  return {{_mm_loadu_pd(p), _mm_loadu_pd(p + 2), _mm_loadu_pd(p + 4), _mm_loadu_pd(p + 6)}};
}
SPINFLUX_INLINE void store(double* p, V8 a) {
  for (int r = 0; r < 4; ++r) _mm_storeu_pd(p + 2 * r, a.v[r]);
}
SPINFLUX_INLINE V8 operator+(V8 a, V8 b) {
  return {{_mm_add_pd(a.v[0], b.v[0]), _mm_add_pd(a.v[1], b.v[1]), _mm_add_pd(a.v[2], b.v[2]),
           _mm_add_pd(a.v[3], b.v[3])}};
}
SPINFLUX_INLINE V8 operator-(V8 a, V8 b) {
  return {{_mm_sub_pd(a.v[0], b.v[0]), _mm_sub_pd(a.v[1], b.v[1]), _mm_sub_pd(a.v[2], b.v[2]),
           _mm_sub_pd(a.v[3], b.v[3])}};
}
SPINFLUX_INLINE V8 operator*(V8 a, V8 b) {
  return {{_mm_mul_pd(a.v[0], b.v[0]), _mm_mul_pd(a.v[1], b.v[1]), _mm_mul_pd(a.v[2], b.v[2]),
           _mm_mul_pd(a.v[3], b.v[3])}};
}
SPINFLUX_INLINE V8 splat(double x) {
  const __m128d s = _mm_set1_pd(x);
  return {{s, s, s, s}};
}
#define SPINFLUX_V8_FN(name, expr)             \
  SPINFLUX_INLINE V8 name(V8 a, V8 b) {        \
    V8 r;                                      \
    for (int k = 0; k < 4; ++k) r.v[k] = expr; \
    return r;                                  \
  }
SPINFLUX_V8_FN(vmin, _mm_min_pd(a.v[k], b.v[k]))
SPINFLUX_V8_FN(vmax, _mm_max_pd(a.v[k], b.v[k]))
#undef SPINFLUX_V8_FN
SPINFLUX_INLINE V8 vsqrt(V8 a) {
  for (int k = 0; k < 4; ++k) a.v[k] = _mm_sqrt_pd(a.v[k]);
  return a;
}
SPINFLUX_INLINE V8 vabs(V8 a) {
  for (int k = 0; k < 4; ++k) a.v[k] = _mm_andnot_pd(_mm_set1_pd(-0.0), a.v[k]);
  return a;
}

// Register r holds lanes 2r, 2r + 1: elements kLaneOrder[2r], kLaneOrder[2r+1]
// = (0, 2), (1, 3), (4, 6), (5, 7), each a 16-byte complex value.
template <int XL>
SPINFLUX_INLINE void load_split(const double* src, V8& re, V8& im) {
  constexpr int e[8] = {0, 2, 1, 3, 4, 6, 5, 7};
  for (int r = 0; r < 4; ++r) {
    const __m128d a = _mm_loadu_pd(src + 2 * (e[2 * r] ^ XL));
    const __m128d b = _mm_loadu_pd(src + 2 * (e[2 * r + 1] ^ XL));
    re.v[r] = _mm_unpacklo_pd(a, b);
    im.v[r] = _mm_unpackhi_pd(a, b);
  }
}
template <int Mode>
SPINFLUX_INLINE void store_interleaved(double* dst, V8 re, V8 im) {
  constexpr int e[8] = {0, 2, 1, 3, 4, 6, 5, 7};
  for (int r = 0; r < 4; ++r) {
    const __m128d a = _mm_unpacklo_pd(re.v[r], im.v[r]);
    const __m128d b = _mm_unpackhi_pd(re.v[r], im.v[r]);
    if (Mode != kStore) {
      _mm_stream_pd(dst + 2 * e[2 * r], a);
      _mm_stream_pd(dst + 2 * e[2 * r + 1], b);
    } else {
      _mm_storeu_pd(dst + 2 * e[2 * r], a);
      _mm_storeu_pd(dst + 2 * e[2 * r + 1], b);
    }
  }
}
constexpr std::uintptr_t kStreamAlign = 16;

#else
// Portable: the compiler vectorises the lane loops as it can.
struct V8 {
  double v[8];
};
SPINFLUX_INLINE V8 load(const double* p) {
  V8 a;
  for (int l = 0; l < 8; ++l) a.v[l] = p[l];
  return a;
}
SPINFLUX_INLINE void store(double* p, V8 a) {
  for (int l = 0; l < 8; ++l) p[l] = a.v[l];
}
#define SPINFLUX_V8_OP(op)                                 \
  SPINFLUX_INLINE V8 operator op(V8 a, V8 b) {             \
    for (int l = 0; l < 8; ++l) a.v[l] = a.v[l] op b.v[l]; \
    return a;                                              \
  }
SPINFLUX_V8_OP(+)
SPINFLUX_V8_OP(-)
SPINFLUX_V8_OP(*)
#undef SPINFLUX_V8_OP
SPINFLUX_INLINE V8 splat(double x) {
  V8 a;
  for (int l = 0; l < 8; ++l) a.v[l] = x;
  return a;
}
SPINFLUX_INLINE V8 vmin(V8 a, V8 b) {
  for (int l = 0; l < 8; ++l) a.v[l] = a.v[l] < b.v[l] ? a.v[l] : b.v[l];
  return a;
}
SPINFLUX_INLINE V8 vmax(V8 a, V8 b) {
  for (int l = 0; l < 8; ++l) a.v[l] = a.v[l] > b.v[l] ? a.v[l] : b.v[l];
  return a;
}
SPINFLUX_INLINE V8 vsqrt(V8 a) {
  for (int l = 0; l < 8; ++l) a.v[l] = __builtin_sqrt(a.v[l]);
  return a;
}
SPINFLUX_INLINE V8 vabs(V8 a) {
  for (int l = 0; l < 8; ++l) a.v[l] = __builtin_fabs(a.v[l]);
  return a;
}
template <int XL>
SPINFLUX_INLINE void load_split(const double* src, V8& re, V8& im) {
  for (int l = 0; l < 8; ++l) {
    re.v[l] = src[2 * (kLaneOrder[l] ^ XL)];
    im.v[l] = src[2 * (kLaneOrder[l] ^ XL) + 1];
  }
}
template <int Mode>
SPINFLUX_INLINE void store_interleaved(double* dst, V8 re, V8 im) {
  for (int e = 0; e < 8; ++e) {
    dst[2 * e] = re.v[kLaneOrder[e]];
    dst[2 * e + 1] = im.v[kLaneOrder[e]];
  }
}
constexpr std::uintptr_t kStreamAlign = 1;
#endif

// The SSE2 path adds groups one after the other (add_group), not in runs:
// with 16 registers of 2 doubles a step's accumulators, coefficient and input
// do not fit (measured: the performance page, "Choices in the product").
#if SPINFLUX_V8_SSE2
#define SPINFLUX_RUN_LOOP 0
#else
#define SPINFLUX_RUN_LOOP 1
#endif

SPINFLUX_INLINE std::uint64_t parity(std::uint64_t v) {
  return static_cast<std::uint64_t>(__builtin_parityll(v));
}

// The sums of group g's tile classes for the tile at a.b (their sign is the
// tile's): the real or imaginary part in c, for complex groups (Two) the
// imaginary part in d; zero where the group has none.
template <bool Two>
SPINFLUX_INLINE void tile_class_sums(const ProductGroup& g, const TileArgs& a, V8& c, V8& d) {
  const std::uint64_t* z = a.class_z + g.first_class;
  const std::uint32_t* ti = a.table_index + g.first_class;
  c = splat(0.0);
  d = splat(0.0);
  for (std::uint32_t u = 0; u < g.tile_classes; ++u) {
    const std::uint64_t s = parity(a.b & z[u]);
    const V8 e = load(a.tables[ti[u]].lane[s]);
    c = u == 0 ? e : c + e;
    if (Two) {
      const V8 f = load(a.tables[ti[u] + 1].lane[s]);
      d = u == 0 ? f : d + f;
    }
  }
}

// y += (c + i d) x for one step of a group of the given kind (d is used by
// complex groups only), the same operations in the same order in every loop.
template <GroupKind Kind>
SPINFLUX_INLINE void add_product(V8& yr, V8& yi, V8 c, V8 d, V8 xr, V8 xi) {
  if (Kind == GroupKind::real) {
    yr = yr + c * xr;
    yi = yi + c * xi;
  } else if (Kind == GroupKind::imaginary) {
    // i c (xr + i xi) = -c xi + i c xr
    yr = yr - c * xi;
    yi = yi + c * xr;
  } else {
    // (c + i d)(xr + i xi), operands in std::complex's order.
    yr = yr + (c * xr - d * xi);
    yi = yi + (c * xi + d * xr);
  }
}

// ---------------------------------------------------------- tile loop
// Adds group g's products to the tile's accumulators, loading and storing
// them in every step: the baseline path's loop, and on the others the loop
// for a group with more step classes than a run holds (its classes cost more
// per step than the accumulators). The coefficient of a step is the sum of
// its classes' lane values for their signs, in class order: the tile
// classes' sum is formed once per tile (their sign is that of the tile), then
// the step classes are added. StepSigns: the group has step classes.
template <int XL, GroupKind Kind, bool StepSigns>
SPINFLUX_INLINE void add_group(const ProductGroup& g, const TileArgs& a) {
  constexpr bool kTwo = Kind == GroupKind::complex;
  const std::uint64_t* z = a.class_z + g.first_class;
  const std::uint32_t* ti = a.table_index + g.first_class;
  const LaneTable* tables = a.tables;
  const std::uint64_t b = a.b;
  V8 tc, td;
  tile_class_sums<kTwo>(g, a, tc, td);
  const std::uint32_t first_step = g.tile_classes;
  const std::uint32_t end_step = g.tile_classes + g.step_classes;
  const std::uint64_t xs = g.x_mask & ~(kLanes - 1);
  const double* in = a.in;
  double* acc_re = a.acc_re;
  double* acc_im = a.acc_im;
  for (std::uint64_t k = 0; k < a.len; k += kLanes) {
    const std::uint64_t j = b + k;
    V8 c = tc, d = td;
    if (StepSigns) {
      std::uint32_t u = first_step;
      if (first_step == 0) {
        const std::uint64_t s = parity(j & z[0]);
        c = load(tables[ti[0]].lane[s]);
        if (kTwo) d = load(tables[ti[0] + 1].lane[s]);
        u = 1;
      }
      for (; u < end_step; ++u) {
        const std::uint64_t s = parity(j & z[u]);
        c = c + load(tables[ti[u]].lane[s]);
        if (kTwo) d = d + load(tables[ti[u] + 1].lane[s]);
      }
    }
    const double* src = in + 2 * (j ^ xs);
    V8 xr, xi;
    load_split<XL>(src, xr, xi);
    V8 yr = load(acc_re + k), yi = load(acc_im + k);
    add_product<Kind>(yr, yi, c, d, xr, xi);
    store(acc_re + k, yr);
    store(acc_im + k, yi);
  }
}

template <int XL, GroupKind Kind>
SPINFLUX_INLINE void add_group_signs(const ProductGroup& g, const TileArgs& a) {
  if (g.step_classes != 0)
    add_group<XL, Kind, true>(g, a);
  else
    add_group<XL, Kind, false>(g, a);
}

template <int XL>
__attribute__((noinline)) void add_group_xl(const ProductGroup& g, const TileArgs& a) {
  switch (g.kind) {
    case GroupKind::real:
      add_group_signs<XL, GroupKind::real>(g, a);
      break;
    case GroupKind::imaginary:
      add_group_signs<XL, GroupKind::imaginary>(g, a);
      break;
    default:
      add_group_signs<XL, GroupKind::complex>(g, a);
      break;
  }
}

using AddGroup = void (*)(const ProductGroup&, const TileArgs&);
constexpr AddGroup kAddGroup[kLanes] = {add_group_xl<0>, add_group_xl<1>, add_group_xl<2>,
                                        add_group_xl<3>, add_group_xl<4>, add_group_xl<5>,
                                        add_group_xl<6>, add_group_xl<7>};

#if SPINFLUX_RUN_LOOP
// Adds the products of a run of consecutive groups of the same shape (XL =
// x mask & 7, Kind, StepSigns: the groups have step classes) to the tile's
// accumulators, step after step: the accumulators of a step stay in
// registers while every group of the run adds to them, in group order, and
// are stored once per step instead of once per group. The coefficient of a
// step is the sum of its classes' lane values for their signs, in class
// order: the tile classes' sum is formed once per tile (their sign is that of
// the tile), then the step classes are added.
constexpr std::uint32_t kRunMax = 16;
// At most this many step classes over the groups of a run; a group with more
// forms a run of its own and reads them from the plan (see add_group).
constexpr std::uint32_t kRunSteps = 64;

// A run's per-tile data. Per group r: the tile classes' sums, where its input
// tile starts and which steps of it the x mask's bits inside the tile
// exchange (b has no bits below the tile's, k none above: j ^ xs = (b ^ far)
// + (k ^ near)); its step classes [step_begin[r], step_begin[r + 1]) with
// their z bits and tables, and whether it has no tile classes (its first
// step class then starts the sum).
struct RunTile {
  alignas(64) double tc[kRunMax][kLanes];
  alignas(64) double td[kRunMax][kLanes];
  const double* src[kRunMax];
  std::uint64_t near[kRunMax];
  std::uint32_t step_begin[kRunMax + 1];
  bool no_tile_classes[kRunMax];
  std::uint64_t step_z[kRunSteps];
  const double* step_table[kRunSteps];
};

// The step at k of a run (see add_run): its accumulators are
// loaded, every group adds to them, and they are stored.
template <int XL, GroupKind Kind, bool StepSigns>
SPINFLUX_INLINE void add_step(const RunTile& t, std::uint32_t count, const TileArgs& a,
                              std::uint64_t k) {
  constexpr bool kTwo = Kind == GroupKind::complex;
  const std::uint64_t j = a.b + k;
  V8 yr = load(a.acc_re + k), yi = load(a.acc_im + k);
  const double(*tc)[kLanes] = t.tc;
  const double(*td)[kLanes] = t.td;
  for (std::uint32_t r = 0; r < count; ++r) {
    // d only for complex groups; the zero is dead code for the others.
    V8 c, d = splat(0.0);
    if (StepSigns) {
      // Tables are LaneTables: sign s at 8 s, a complex group's imaginary
      // part 16 further.
      std::uint32_t u = t.step_begin[r];
      const std::uint32_t end = t.step_begin[r + 1];
      if (t.no_tile_classes[r]) {
        const std::uint64_t s = parity(j & t.step_z[u]);
        c = load(t.step_table[u] + kLanes * s);
        if (kTwo) d = load(t.step_table[u] + 2 * kLanes + kLanes * s);
        ++u;
      } else {
        c = load(tc[r]);
        if (kTwo) d = load(td[r]);
      }
      for (; u < end; ++u) {
        const std::uint64_t s = parity(j & t.step_z[u]);
        c = c + load(t.step_table[u] + kLanes * s);
        if (kTwo) d = d + load(t.step_table[u] + 2 * kLanes + kLanes * s);
      }
    } else {
      c = load(tc[r]);
      if (kTwo) d = load(td[r]);
    }
    V8 xr, xi;
    load_split<XL>(t.src[r] + 2 * (k ^ t.near[r]), xr, xi);
    add_product<Kind>(yr, yi, c, d, xr, xi);
  }
  store(a.acc_re + k, yr);
  store(a.acc_im + k, yi);
}

template <int XL, GroupKind Kind, bool StepSigns>
SPINFLUX_INLINE void add_run(const ProductGroup* groups, std::uint32_t count, const TileArgs& a) {
  constexpr bool kTwo = Kind == GroupKind::complex;
  const LaneTable* tables = a.tables;
  const std::uint64_t b = a.b;
  RunTile t;
  t.step_begin[0] = 0;
  for (std::uint32_t r = 0; r < count; ++r) {
    const ProductGroup& g = groups[r];
    const std::uint64_t* z = a.class_z + g.first_class;
    const std::uint32_t* ti = a.table_index + g.first_class;
    V8 c, d;
    tile_class_sums<kTwo>(g, a, c, d);
    store(t.tc[r], c);
    if (kTwo) store(t.td[r], d);
    const std::uint64_t xs = g.x_mask & ~(kLanes - 1);
    t.src[r] = a.in + 2 * (b ^ (xs & ~(kTile - 1)));
    t.near[r] = xs & (kTile - 1);
    if (StepSigns) {
      std::uint32_t v = t.step_begin[r];
      for (std::uint32_t u = g.tile_classes; u < g.tile_classes + g.step_classes; ++u, ++v) {
        t.step_z[v] = z[u];
        t.step_table[v] = tables[ti[u]].lane[0];
      }
      t.step_begin[r + 1] = v;
      t.no_tile_classes[r] = g.tile_classes == 0;
    }
  }
  for (std::uint64_t k = 0; k < a.len; k += kLanes) {
    add_step<XL, Kind, StepSigns>(t, count, a, k);
  }
}

template <int XL, GroupKind Kind>
SPINFLUX_INLINE void add_run_signs(const ProductGroup* groups, std::uint32_t count,
                                   const TileArgs& a) {
  if (groups[0].step_classes != 0)
    add_run<XL, Kind, true>(groups, count, a);
  else
    add_run<XL, Kind, false>(groups, count, a);
}

template <int XL>
__attribute__((noinline)) void add_run_xl(const ProductGroup* groups, std::uint32_t count,
                                          const TileArgs& a) {
  switch (groups[0].kind) {
    case GroupKind::real:
      add_run_signs<XL, GroupKind::real>(groups, count, a);
      break;
    case GroupKind::imaginary:
      add_run_signs<XL, GroupKind::imaginary>(groups, count, a);
      break;
    default:
      add_run_signs<XL, GroupKind::complex>(groups, count, a);
      break;
  }
}

using AddRun = void (*)(const ProductGroup*, std::uint32_t, const TileArgs&);
constexpr AddRun kAddRun[kLanes] = {add_run_xl<0>, add_run_xl<1>, add_run_xl<2>, add_run_xl<3>,
                                    add_run_xl<4>, add_run_xl<5>, add_run_xl<6>, add_run_xl<7>};

// Groups g and h go into one run: the same code adds both.
SPINFLUX_INLINE bool same_shape(const ProductGroup& g, const ProductGroup& h) {
  return ((g.x_mask ^ h.x_mask) & (kLanes - 1)) == 0 && g.kind == h.kind &&
         (g.step_classes != 0) == (h.step_classes != 0);
}
#endif

void start_tile(const TileArgs& a) {
  if (a.start == TileStart::zero) {
    const V8 zero = splat(0.0);
    for (std::uint64_t k = 0; k < a.len; k += kLanes) {
      store(a.acc_re + k, zero);
      store(a.acc_im + k, zero);
    }
    return;
  }
  const V8 beta = splat(a.beta);
  const double* src = a.out + 2 * a.b;
  for (std::uint64_t k = 0; k < a.len; k += kLanes) {
    V8 re, im;
    load_split<0>(src + 2 * k, re, im);
    if (a.start == TileStart::scaled) {
      re = beta * re;
      im = beta * im;
    }
    store(a.acc_re + k, re);
    store(a.acc_im + k, im);
  }
}

template <int Mode>
void store_tile(const TileArgs& a) {
  double* dst = a.out + 2 * a.b;
  for (std::uint64_t k = 0; k < a.len; k += kLanes)
    store_interleaved<Mode>(dst + 2 * k, load(a.acc_re + k), load(a.acc_im + k));
}

// Lane order back to element order: swap lanes 1 and 2, 5 and 6.
void to_element_order(double* v, std::uint64_t len) {
  for (std::uint64_t k = 0; k < len; k += kLanes) {
    const double t1 = v[k + 1], t5 = v[k + 5];
    v[k + 1] = v[k + 2];
    v[k + 2] = t1;
    v[k + 5] = v[k + 6];
    v[k + 6] = t5;
  }
}

// ------------------------------------------------------- row bounds
// Group g's coefficient in the step at row j from its first count classes,
// as the tile loop forms it: part 0 (real or imaginary), or 1 (the imaginary
// part of a complex group).
SPINFLUX_INLINE V8 class_sum(const BoundsArgs& a, const ProductGroup& g, std::uint32_t count,
                             std::uint64_t j, std::uint32_t part) {
  const std::uint64_t* z = a.class_z + g.first_class;
  const std::uint32_t* ti = a.table_index + g.first_class;
  V8 c = load(a.tables[ti[0] + part].lane[parity(j & z[0])]);
  for (std::uint32_t u = 1; u < count; ++u)
    c = c + load(a.tables[ti[u] + part].lane[parity(j & z[u])]);
  return c;
}

// Group g's lanes at the step starting at row j: the real part of its
// element on the diagonal (x mask 0) or the element's modulus.
SPINFLUX_INLINE V8 row_terms(const BoundsArgs& a, const ProductGroup& g, std::uint32_t count,
                             std::uint64_t j) {
  const V8 c = class_sum(a, g, count, j, 0);
  if (g.x_mask == 0) return c;
  if (g.kind != GroupKind::complex) return vabs(c);
  const V8 e = class_sum(a, g, count, j, 1);
  return vsqrt(c * c + e * e);
}

}  // namespace

void SPINFLUX_BOUNDS_ENTRY(BoundsArgs& a) {
  // Group after group over the tile's rows, so that a group's lane tables
  // stay in L1 while its steps use them; a group whose classes all keep their
  // sign over the tile adds the same lanes to every step, formed once.
  alignas(64) double d[kTile], r[kTile];
  const V8 zero = splat(0.0);
  for (std::uint64_t k = 0; k < a.len; k += kLanes) {
    store(d + k, zero);
    store(r + k, zero);
  }
  for (std::uint32_t g = 0; g < a.group_count; ++g) {
    const ProductGroup& grp = a.groups[g];
    // An imaginary diagonal has no real part.
    if (grp.x_mask == 0 && grp.kind == GroupKind::imaginary) continue;
    double* sum = grp.x_mask == 0 ? d : r;
    const std::uint32_t count = grp.tile_classes + grp.step_classes;
    if (grp.step_classes == 0) {
      const V8 v = row_terms(a, grp, count, a.b);
      for (std::uint64_t k = 0; k < a.len; k += kLanes) store(sum + k, load(sum + k) + v);
    } else {
      for (std::uint64_t k = 0; k < a.len; k += kLanes)
        store(sum + k, load(sum + k) + row_terms(a, grp, count, a.b + k));
    }
  }
  V8 lo = splat(a.lo), hi = splat(a.hi);
  for (std::uint64_t k = 0; k < a.len; k += kLanes) {
    const V8 dk = load(d + k), rk = load(r + k);
    lo = vmin(lo, dk - rk);
    hi = vmax(hi, dk + rk);
  }
  alignas(64) double l[kLanes], h[kLanes];
  store(l, lo);
  store(h, hi);
  for (std::uint64_t p = 0; p < kLanes; ++p) {
    a.lo = l[p] < a.lo ? l[p] : a.lo;
    a.hi = h[p] > a.hi ? h[p] : a.hi;
  }
}

void SPINFLUX_TILE_ENTRY(const TileArgs& a) {
  start_tile(a);
#if SPINFLUX_RUN_LOOP
  for (std::uint32_t g = 0; g < a.group_count;) {
    const ProductGroup& first = a.groups[g];
    const std::uint32_t xl = first.x_mask & (kLanes - 1);
    if (first.step_classes > kRunSteps) {
      kAddGroup[xl](first, a);
      ++g;
      continue;
    }
    std::uint32_t e = g + 1, steps = first.step_classes;
    for (; e < a.group_count && e - g < kRunMax && same_shape(first, a.groups[e]); ++e) {
      steps += a.groups[e].step_classes;
      if (steps > kRunSteps) break;
    }
    kAddRun[xl](a.groups + g, e - g, a);
    g = e;
  }
#else
  for (std::uint32_t g = 0; g < a.group_count; ++g) {
    const ProductGroup& group = a.groups[g];
    kAddGroup[group.x_mask & (kLanes - 1)](group, a);
  }
#endif
  switch (a.finish) {
    case TileFinish::keep:
      to_element_order(a.acc_re, a.len);
      to_element_order(a.acc_im, a.len);
      break;
    case TileFinish::stream: {
      // Streaming stores need aligned addresses (new[] gives 16 bytes).
      const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(a.out);
      if (at % kStreamAlign == 0)
        store_tile<kStreamWide>(a);
      else if (at % 16 == 0)
        store_tile<kStreamNarrow>(a);
      else
        store_tile<kStore>(a);
      break;
    }
    default:
      store_tile<kStore>(a);
      break;
  }
}

}  // namespace detail
}  // namespace spinflux
