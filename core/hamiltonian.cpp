#include "core/hamiltonian.hpp"

#include <omp.h>

// The streaming stores and the instruction-set levels are x86-64 only;
// elsewhere the portable code path is the only one.
#if defined(__x86_64__)
#define SPINFLUX_X86_64 1
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace spinflux {

namespace {

// Merges equal Pauli operators (same masks) and checks that each merged
// coefficient is real; c * P is Hermitian exactly when c is real.
bool merged_coefficients_are_real(const std::vector<PauliWord>& terms,
                                  const std::vector<std::uint64_t>& residual, double norm) {
  struct Entry {
    std::uint64_t x, z;
    double imag;
  };
  std::vector<Entry> entries;
  entries.reserve(residual.size());
  for (std::uint64_t p : residual) {
    const PauliWord& w = terms[p];
    entries.push_back({w.x_mask(), w.z_mask(), w.coeff().imag()});
  }
  // Stable sort keeps term order inside a group, so the sums are reproducible.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.x != b.x ? a.x < b.x : a.z < b.z;
  });
  // NaN coefficients are not flagged here: they propagate into the result.
  const double tol = 1e-12 * norm;
  for (std::size_t i = 0; i < entries.size();) {
    double imag = 0.0;
    std::size_t j = i;
    for (; j < entries.size() && entries[j].x == entries[i].x && entries[j].z == entries[i].z; ++j)
      imag += entries[j].imag;
    if (std::abs(imag) > tol) return false;
    i = j;
  }
  return true;
}

}  // namespace

Hamiltonian::Hamiltonian(std::vector<PauliWord> pwords)
    : terms_(std::move(pwords)), dim_(0), residual_lcu_norm_(0.0), identity_coeff_(0.0, 0.0) {
  if (terms_.empty()) throw std::invalid_argument("a Hamiltonian needs at least one term");
  const std::uint64_t n = terms_.front().num_qubits();
  for (std::size_t p = 1; p < terms_.size(); ++p) {
    if (terms_[p].num_qubits() != n) {
      throw std::invalid_argument("all terms of a Hamiltonian need the same number of qubits: term " +
                                  std::to_string(p) + " ('" + terms_[p].string() + "') has " +
                                  std::to_string(terms_[p].num_qubits()) + ", term 0 has " +
                                  std::to_string(n));
    }
  }
  dim_ = terms_.front().dimension();
  residual_indices_.reserve(terms_.size());
  for (std::uint64_t p = 0; p < terms_.size(); ++p) {
    const PauliWord& w = terms_[p];
    if (w.x_mask() != 0 || w.z_mask() != 0) {
      residual_indices_.push_back(p);
      residual_lcu_norm_ += std::abs(w.coeff());
    } else {
      identity_coeff_ = cplx(identity_coeff_.real() + w.coeff().real(),
                             identity_coeff_.imag() + w.coeff().imag());
    }
  }
  fused_ = make_fused_plan(terms_, residual_indices_);
  residual_hermitian_ = merged_coefficients_are_real(terms_, residual_indices_, residual_lcu_norm_);
}

void Hamiltonian::residual_matvec_into(const cplx* in, cplx* out, std::int32_t num_threads,
                                       StopSignal* stop) const {
  fused_product(fused_, in, out, dim_, num_threads, nullptr, best_isa(), stop);
}

void Hamiltonian::residual_matvec_into(const cplx* in, cplx* out, std::int32_t num_threads,
                                       TileSink& sink, StopSignal* stop) const {
  fused_product(fused_, in, out, dim_, num_threads, &sink, best_isa(), stop);
}

}  // namespace spinflux

// The residual product in a few sweeps over the output instead of one per
// term. In a sweep each thread takes a contiguous range of the sweep's tile
// order; per tile of kTile elements, held in L1 as split real and imaginary
// accumulators, every term of the sweep adds its contributions in term order,
// then the tile is written out (and read back by the next sweep).
//
// Why the result is the same bits as applying the words one by one: both start
// every element at +0 and add the same products in the same order. The vector
// code forms each product by the formula (ac - bd, ad + bc) with the sign
// already applied to the coefficient, which is what std::complex
// multiplication gives whenever that formula yields no NaN. A NaN product
// leaves a NaN in the sum; such elements are redone with std::complex
// arithmetic after the last sweep, so its special-value rules apply exactly.
namespace spinflux {

namespace {

// Output elements per tile: 16 KiB of accumulators, resident in L1.
constexpr unsigned kTileBits = 10;
constexpr std::uint64_t kTile = std::uint64_t{1} << kTileBits;
// Most bits above the tile bits that the terms of one pass may flip: the
// 2^6 tiles of input a pass reads around a tile (1 MiB) mostly stay in L2.
// More bits per pass mean fewer passes but a larger set; 6 was fastest of
// 3 to 6 with 2 MiB of L2 per core (their power-of-two strides share L2 sets).
constexpr int kMaxFarBits = 6;
// Complex values per step of the vector loop: the real parts fill one
// AVX-512 register, the imaginary parts another.
constexpr std::uint64_t kLanes = 8;
// Below this many elements a product is too short for a thread team.
constexpr std::uint64_t kParallelMinLength = std::uint64_t{1} << 12;

using v8d = double __attribute__((vector_size(64)));
using v8i = std::int64_t __attribute__((vector_size(64)));

constexpr std::int64_t kSignBit = std::int64_t{1} << 63;

// Element j of the product done with std::complex arithmetic, the words'
// own rule for the sign and the special values.
__attribute__((noinline)) cplx element_by_complex_rules(const FusedTerm* terms, std::size_t K,
                                                        const cplx* in, std::uint64_t j) {
  cplx acc(0.0, 0.0);
  for (std::size_t t = 0; t < K; ++t) {
    const cplx c(terms[t].re, terms[t].im);
    acc += in[j ^ terms[t].x_mask] * (parity64(j & terms[t].z_mask) ? -c : c);
  }
  return acc;
}

// The low bits of v placed, in order, at the set bits of mask.
inline std::uint64_t deposit(std::uint64_t v, std::uint64_t mask) {
  std::uint64_t r = 0;
  for (; mask != 0 && v != 0; v >>= 1, mask &= mask - 1)
    if (v & 1) r |= mask & -mask;
  return r;
}

inline __attribute__((always_inline)) v8d load8(const double* p) {
  v8d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline __attribute__((always_inline)) void store8(double* p, v8d v) { std::memcpy(p, &v, sizeof v); }

// Adds one term's contributions to the split accumulators of the output
// elements [b, e) (multiples of kLanes inside one tile starting at tile).
// XL = x_mask & 7 permutes the complex values inside a step; the real and
// imaginary parts are picked out of the two loaded registers by the same
// two-source shuffles. VarSign: z_mask has bits above the lane bits, so the
// sign changes from step to step and is looked up per step.
// Prefetch: also fetch the input this term reads for the next tile,
// next_tile - tile elements on (the first term of a pass reading each input
// region does this).
template <int XL, bool VarSign, bool Prefetch>
inline __attribute__((always_inline)) void add_term(const FusedTerm& term, const double* in,
                                                    double* acc_re, double* acc_im,
                                                    std::uint64_t tile, std::uint64_t b,
                                                    std::uint64_t e, std::uint64_t next_tile) {
  constexpr v8i kRe = {2 * (0 ^ XL), 2 * (1 ^ XL), 2 * (2 ^ XL), 2 * (3 ^ XL),
                       2 * (4 ^ XL), 2 * (5 ^ XL), 2 * (6 ^ XL), 2 * (7 ^ XL)};
  constexpr v8i kIm = kRe + 1;
  const std::uint64_t z = term.z_mask;
  const std::uint64_t x_step = term.x_mask & ~std::uint64_t{7};
  const std::uint64_t z_step = z & ~std::uint64_t{7};
  // coeff[s]: the coefficient per lane for step parity s, real then imaginary.
  v8d coeff[2][2];
  for (int lane = 0; lane < 8; ++lane) {
    const std::int64_t s = parity64(static_cast<std::uint64_t>(lane) & z) ? kSignBit : 0;
    for (int par = 0; par < 2; ++par) {
      const std::int64_t m = par ? s ^ kSignBit : s;
      std::int64_t re, im;
      std::memcpy(&re, &term.re, 8);
      std::memcpy(&im, &term.im, 8);
      re ^= m;
      im ^= m;
      std::memcpy(&coeff[par][0][lane], &re, 8);
      std::memcpy(&coeff[par][1][lane], &im, 8);
    }
  }
  const v8d cr0 = coeff[0][0], ci0 = coeff[0][1];
  const std::uint64_t x_far = x_step & ~(kTile - 1);
  const std::int64_t ahead = 2 * (static_cast<std::int64_t>(next_tile ^ x_far) - static_cast<std::int64_t>(tile ^ x_far));
  for (std::uint64_t j = b; j < e; j += kLanes) {
    const double* src = in + 2 * (j ^ x_step);
    if (Prefetch) {
      __builtin_prefetch(src + ahead, 0, 3);
      __builtin_prefetch(src + ahead + 8, 0, 3);
    }
    const v8d s0 = load8(src), s1 = load8(src + 8);
    const v8d a = __builtin_shuffle(s0, s1, kRe);
    const v8d c = __builtin_shuffle(s0, s1, kIm);
    v8d cr = cr0, ci = ci0;
    if (VarSign) {
      const int par = __builtin_parityll(j & z_step);
      cr = coeff[par][0];
      ci = coeff[par][1];
    }
    // Operand order as in std::complex: (ar br - ai bi, ar bi + ai br).
    const v8d re = a * cr - c * ci;
    const v8d im = a * ci + c * cr;
    double* ar = acc_re + (j - tile);
    double* ai = acc_im + (j - tile);
    store8(ar, load8(ar) + re);
    store8(ai, load8(ai) + im);
  }
}

template <int XL>
inline __attribute__((always_inline)) void add_term_xl(const FusedTerm& term, const double* in,
                                                       double* acc_re, double* acc_im,
                                                       std::uint64_t tile, std::uint64_t b,
                                                       std::uint64_t e, std::uint64_t next_tile) {
  const bool var_sign = term.z_mask & ~std::uint64_t{7};
  if (term.prefetch && next_tile != tile) {
    if (var_sign)
      add_term<XL, true, true>(term, in, acc_re, acc_im, tile, b, e, next_tile);
    else
      add_term<XL, false, true>(term, in, acc_re, acc_im, tile, b, e, next_tile);
  } else {
    if (var_sign)
      add_term<XL, true, false>(term, in, acc_re, acc_im, tile, b, e, next_tile);
    else
      add_term<XL, false, false>(term, in, acc_re, acc_im, tile, b, e, next_tile);
  }
}

// Tiles [first, last) of one pass in its visiting order; tile number s of the
// order has its far bits from the low bits of s and its other bits from the
// rest (both deposited in increasing bit order). Elements of N < kTile form a
// single tile of N elements.
// Writing a tile of split accumulators into the interleaved output. The
// vector versions bypass the caches with streaming stores: the output is not
// read again soon, and its lines need not be fetched before being overwritten.
struct PlainStore {
  static void store(double* dst, const double* re, const double* im, std::uint64_t len) {
    for (std::uint64_t k = 0; k < len; ++k) {
      dst[2 * k] = re[k];
      dst[2 * k + 1] = im[k];
    }
  }
  static void fence() {}
};

#if SPINFLUX_X86_64
// Elements before dst reaches a multiple of align bytes, or len when dst is not
// even 16-byte aligned (then no element is streamed).
inline std::uint64_t head_elements(const double* dst, std::uint64_t align, std::uint64_t len) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(dst);
  if (a % 16 != 0) return len;
  return std::min(len, static_cast<std::uint64_t>((align - a % align) % align / 16));
}

struct Avx512Store {
  __attribute__((target("arch=x86-64-v4"))) static void store(
      double* dst, const double* re, const double* im, std::uint64_t len) {
    const std::uint64_t h = head_elements(dst, 64, len);
    PlainStore::store(dst, re, im, h);
    const __m512i low = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
    const __m512i high = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    std::uint64_t k = h;
    for (; k + 8 <= len; k += 8) {
      const __m512d r = _mm512_loadu_pd(re + k), i = _mm512_loadu_pd(im + k);
      _mm512_stream_pd(dst + 2 * k, _mm512_permutex2var_pd(r, low, i));
      _mm512_stream_pd(dst + 2 * k + 8, _mm512_permutex2var_pd(r, high, i));
    }
    PlainStore::store(dst + 2 * k, re + k, im + k, len - k);
  }
  __attribute__((target("arch=x86-64-v4"))) static void fence() { _mm_sfence(); }
};

struct Avx2Store {
  __attribute__((target("arch=x86-64-v3"))) static void store(
      double* dst, const double* re, const double* im, std::uint64_t len) {
    const std::uint64_t h = head_elements(dst, 32, len);
    PlainStore::store(dst, re, im, h);
    std::uint64_t k = h;
    for (; k + 2 <= len; k += 2) {
      const __m128d r = _mm_loadu_pd(re + k), i = _mm_loadu_pd(im + k);
      _mm256_stream_pd(dst + 2 * k, _mm256_set_m128d(_mm_unpackhi_pd(r, i), _mm_unpacklo_pd(r, i)));
    }
    PlainStore::store(dst + 2 * k, re + k, im + k, len - k);
  }
  __attribute__((target("arch=x86-64-v3"))) static void fence() { _mm_sfence(); }
};

#endif

struct SweepArgs {
  const FusedTerm* all_terms;
  std::size_t K;
  const FusedPass* pass;
  bool first_pass;
  bool last_pass;
  const cplx* in;
  cplx* out;
  std::uint64_t N;
  std::uint64_t first;
  std::uint64_t last;
  TileSink* sink;
  int thread;
  // Thread 0 asks stop (when given) before every tile and raises stopping;
  // every thread leaves its tiles once stopping is raised.
  StopSignal* stop;
  std::atomic<bool>* stopping;
};

template <class Store>
inline __attribute__((always_inline)) void sweep_impl(const SweepArgs& args) {
  const FusedTerm* all_terms = args.all_terms;
  const std::size_t K = args.K;
  const FusedPass& pass = *args.pass;
  const bool first_pass = args.first_pass, last_pass = args.last_pass;
  const cplx* in = args.in;
  cplx* out = args.out;
  const std::uint64_t N = args.N, first = args.first, last = args.last;
  alignas(64) double acc_re[kTile];
  alignas(64) double acc_im[kTile];
  const double* in_d = reinterpret_cast<const double*>(in);
  double* out_d = reinterpret_cast<double*>(out);
  const FusedTerm* terms = all_terms + pass.first;
  const std::size_t count = pass.last - pass.first;
  const std::uint64_t len = std::min(N, kTile);
  // Tile-number bits: far ones vary fastest.
  const std::uint64_t tiles_mask = N > kTile ? (N - 1) >> kTileBits : 0;
  const std::uint64_t far = (pass.far_mask >> kTileBits) & tiles_mask;
  const std::uint64_t near = tiles_mask & ~far;
  const int far_count = __builtin_popcountll(far);
  std::uint64_t f = deposit(first & ((std::uint64_t{1} << far_count) - 1), far);
  std::uint64_t o = deposit(first >> far_count, near);
  for (std::uint64_t s = first; s < last; ++s) {
    if (args.stopping) {
      if (args.stop && args.stop->stop_requested())
        args.stopping->store(true, std::memory_order_relaxed);
      if (args.stopping->load(std::memory_order_relaxed)) break;
    }
    const std::uint64_t b = (o | f) << kTileBits;
    // The tile after this one, in visiting order (this one at the end).
    const std::uint64_t f_next = ((f | ~far) + 1) & far;
    const std::uint64_t o_next = f_next == 0 ? ((o | ~near) + 1) & near : o;
    const std::uint64_t b_next = s + 1 < last ? (o_next | f_next) << kTileBits : b;
    if (first_pass) {
      for (std::uint64_t k = 0; k < len; ++k) acc_re[k] = acc_im[k] = 0.0;
    } else {
      for (std::uint64_t k = 0; k < len; ++k) {
        acc_re[k] = out_d[2 * (b + k)];
        acc_im[k] = out_d[2 * (b + k) + 1];
      }
    }
    for (std::size_t t = 0; t < count; ++t) {
      const std::uint64_t e = b + len;
      switch (terms[t].x_mask & 7u) {
        case 0: add_term_xl<0>(terms[t], in_d, acc_re, acc_im, b, b, e, b_next); break;
        case 1: add_term_xl<1>(terms[t], in_d, acc_re, acc_im, b, b, e, b_next); break;
        case 2: add_term_xl<2>(terms[t], in_d, acc_re, acc_im, b, b, e, b_next); break;
        case 3: add_term_xl<3>(terms[t], in_d, acc_re, acc_im, b, b, e, b_next); break;
        case 4: add_term_xl<4>(terms[t], in_d, acc_re, acc_im, b, b, e, b_next); break;
        case 5: add_term_xl<5>(terms[t], in_d, acc_re, acc_im, b, b, e, b_next); break;
        case 6: add_term_xl<6>(terms[t], in_d, acc_re, acc_im, b, b, e, b_next); break;
        default: add_term_xl<7>(terms[t], in_d, acc_re, acc_im, b, b, e, b_next); break;
      }
    }
    // Interleave into out; after the last pass a NaN marks elements to redo.
    if (last_pass) {
      std::int64_t nan = 0;
      for (std::uint64_t k = 0; k < len; ++k) nan |= (acc_re[k] != acc_re[k]) | (acc_im[k] != acc_im[k]);
      if (nan) {
        for (std::uint64_t k = 0; k < len; ++k) {
          if (acc_re[k] != acc_re[k] || acc_im[k] != acc_im[k]) {
            const cplx v = element_by_complex_rules(all_terms, K, in, b + k);
            acc_re[k] = v.real();
            acc_im[k] = v.imag();
          }
        }
      }
    }
    if (last_pass && args.sink)
      args.sink->take(args.thread, b, len, acc_re, acc_im);
    else
      Store::store(out_d + 2 * b, acc_re, acc_im, len);
    // Next tile: step the far bits, carrying into the near bits.
    f = f_next;
    o = o_next;
  }
  // Streamed stores become visible to other threads before the barrier.
  Store::fence();
}

// One instance per instruction set, chosen at run time.
#if SPINFLUX_X86_64
__attribute__((target("arch=x86-64-v4"))) void sweep_avx512(const SweepArgs& args) {
  sweep_impl<Avx512Store>(args);
}
__attribute__((target("arch=x86-64-v3"))) void sweep_avx2(const SweepArgs& args) {
  sweep_impl<Avx2Store>(args);
}
#endif
void sweep_baseline(const SweepArgs& args) { sweep_impl<PlainStore>(args); }

using SweepFn = void (*)(const SweepArgs&);
SweepFn sweep_for(VectorIsa isa) {
  switch (isa) {
#if SPINFLUX_X86_64
    case VectorIsa::avx512: return sweep_avx512;
    case VectorIsa::avx2: return sweep_avx2;
#endif
    default: return sweep_baseline;
  }
}

}  // namespace

FusedPlan make_fused_plan(const std::vector<PauliWord>& words, const std::vector<std::uint64_t>& order) {
  FusedPlan plan;
  plan.terms.reserve(order.size());
  std::uint64_t far = 0;
  std::vector<std::uint64_t> seen;  // tile-level input offsets read so far in this pass
  for (std::uint64_t p : order) {
    const PauliWord& w = words[p];
    // parity(i & z) = parity(j & z) ^ parity(x & z) for the input index i = j ^ x.
    const cplx c = parity64(w.x_mask() & w.z_mask()) ? -w.phase_coeff() : w.phase_coeff();
    const std::uint64_t term_far = w.x_mask() & ~(kTile - 1);
    const std::size_t t = plan.terms.size();
    plan.terms.push_back({w.x_mask(), w.z_mask(), c.real(), c.imag(), false});
    if (plan.passes.empty() || __builtin_popcountll(far | term_far) > kMaxFarBits) {
      plan.passes.push_back({t, t + 1, term_far});
      far = term_far;
      seen.clear();
    } else {
      far |= term_far;
      plan.passes.back().last = t + 1;
      plan.passes.back().far_mask = far;
    }
    // The first term of a pass to read an input region fetches it ahead.
    if (std::find(seen.begin(), seen.end(), term_far) == seen.end()) {
      seen.push_back(term_far);
      plan.terms.back().prefetch = true;
    }
  }
  return plan;
}

bool isa_supported(VectorIsa isa) {
  switch (isa) {
#if SPINFLUX_X86_64
    case VectorIsa::avx512: return __builtin_cpu_supports("x86-64-v4");
    case VectorIsa::avx2: return __builtin_cpu_supports("x86-64-v3");
#else
    case VectorIsa::avx512:
    case VectorIsa::avx2: return false;
#endif
    default: return true;
  }
}

VectorIsa best_isa() {
  if (isa_supported(VectorIsa::avx512)) return VectorIsa::avx512;
  if (isa_supported(VectorIsa::avx2)) return VectorIsa::avx2;
  return VectorIsa::baseline;
}

void fused_product(const FusedPlan& plan, const cplx* in, cplx* out, std::uint64_t N,
                   std::int32_t num_threads) {
  fused_product(plan, in, out, N, num_threads, nullptr, best_isa());
}

void fused_product(const FusedPlan& plan, const cplx* in, cplx* out, std::uint64_t N,
                   std::int32_t num_threads, TileSink* sink, VectorIsa isa, StopSignal* stop) {
  const FusedTerm* t = plan.terms.data();
  const std::size_t K = plan.terms.size();
  if (N < kLanes || K == 0) {
    // Too short for the vector code, or nothing to add: element by element.
    for (std::uint64_t b = 0; b < N; b += kTile) {
      if (stop && stop->stop_requested()) return;
      const std::uint64_t len = std::min(kTile, N - b);
      alignas(64) double re[kTile], im[kTile];
      for (std::uint64_t k = 0; k < len; ++k) {
        const cplx v = element_by_complex_rules(t, K, in, b + k);
        re[k] = v.real();
        im[k] = v.imag();
        if (!sink) out[b + k] = v;
      }
      if (sink) sink->take(0, b, len, re, im);
    }
    return;
  }
  const int team = N >= kParallelMinLength ? team_size(num_threads) : 1;
  const SweepFn sweep = sweep_for(isa);
  const std::int64_t tiles = static_cast<std::int64_t>(N > kTile ? N / kTile : 1);
  std::atomic<bool> stopping{false};
#pragma omp parallel num_threads(team)
  {
    // Contiguous static blocks of each pass's tile order: thread t < r takes
    // q+1 tiles, the rest q. A pass reads what the previous one wrote for
    // other threads' tiles, hence the barrier.
    const std::int64_t nt = omp_get_num_threads();
    const std::int64_t id = omp_get_thread_num();
    const std::int64_t q = tiles / nt, r = tiles % nt;
    const std::int64_t first = id < r ? id * (q + 1) : id * q + r;
    const std::int64_t last = first + (id < r ? q + 1 : q);
    for (std::size_t p = 0; p < plan.passes.size(); ++p) {
      if (p > 0) {
#pragma omp barrier
      }
      sweep({t, K, &plan.passes[p], p == 0, p + 1 == plan.passes.size(), in, out, N,
             static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(last), sink,
             static_cast<int>(id), id == 0 ? stop : nullptr, stop ? &stopping : nullptr});
    }
  }
}

}  // namespace spinflux
