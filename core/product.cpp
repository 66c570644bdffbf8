// The grouped product's plan, its sweeps over the output and the choice of
// instruction set. The tile loop itself is in product_isa.cpp.
//
// A sweep visits the tiles of kTile output elements in an order in which its
// far bits vary fastest; each thread takes a contiguous block of that order.
// Per tile, the accumulators (split real and imaginary parts, 16 KiB, in L1)
// start at 0, at beta * out or at what the previous sweep stored, every group
// of the sweep adds its products, and the tile goes to out or to the sink.
#include "core/product.hpp"

#include <omp.h>

#if defined(__x86_64__)
#define SPINFLUX_X86_64 1
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/bits.hpp"
#include "core/parallel.hpp"

namespace spinflux {

namespace {

// Most bits above the tile bits that the groups of one sweep may flip: the
// 2^7 input tiles a sweep reads around a tile (2 MiB) stay in L2 and the
// shared L3. More bits per sweep mean fewer sweeps but a larger set; on a
// 15-core EPYC (512 KiB L2 per core) 7 beat 4 to 6 by 5-20% at n = 22 and 24
// (two sweeps instead of three at n = 24), and fetching the next tile's
// input ahead in software was no faster than the hardware prefetchers.
constexpr int kMaxFarBits = 7;
// Below this many elements a product is too short for a thread team.
constexpr std::uint64_t kProductParallelMin = std::uint64_t{1} << 12;
// Output arrays at least this long are stored with streaming stores: they do
// not fit the caches, so fetching their lines before overwriting them is
// wasted traffic. Shorter ones are read again soon from the caches.
constexpr std::uint64_t kStreamMinLength = std::uint64_t{1} << 21;

struct Term {
  std::uint64_t z;
  double re;
  double im;
};

// The tables of one class of terms (same z bits above the lanes): lane value
// for each sign, real and imaginary parts, summed in term order.
void tabulate(const std::vector<Term>& terms, const std::vector<std::size_t>& members,
              LaneTable& re, LaneTable& im) {
  for (int s = 0; s < 2; ++s) {
    for (std::uint64_t p = 0; p < kLanes; ++p) {
      const std::uint64_t e = static_cast<std::uint64_t>(kLaneOrder[p]);
      for (std::size_t m = 0; m < members.size(); ++m) {
        const Term& t = terms[members[m]];
        const bool neg = (parity64(e & t.z) ^ static_cast<std::uint64_t>(s)) != 0;
        const double r = neg ? -t.re : t.re, i = neg ? -t.im : t.im;
        re.lane[s][p] = m == 0 ? r : re.lane[s][p] + r;
        im.lane[s][p] = m == 0 ? i : im.lane[s][p] + i;
      }
    }
  }
}

GroupKind kind_of(const std::vector<Term>& terms) {
  const bool real = std::all_of(terms.begin(), terms.end(), [](const Term& t) { return t.im == 0.0; });
  if (real) return GroupKind::real;
  const bool imag = std::all_of(terms.begin(), terms.end(), [](const Term& t) { return t.re == 0.0; });
  return imag ? GroupKind::imaginary : GroupKind::complex;
}

// The plan's arithmetic for one element, for vectors shorter than a step:
// the tile loop's operations in its order, one element at a time.
cplx element_value(const ProductPlan& plan, const cplx* in, cplx start, std::uint64_t j) {
  double yr = start.real(), yi = start.imag();
  const std::uint64_t p = static_cast<std::uint64_t>(kLaneOrder[j & (kLanes - 1)]);
  for (const ProductGroup& g : plan.groups()) {
    double c = 0.0, d = 0.0;
    const std::uint32_t count = g.tile_classes + g.step_classes;
    for (std::uint32_t u = 0; u < count; ++u) {
      const std::uint32_t cl = g.first_class + u;
      const std::uint64_t s = parity64(j & plan.class_z()[cl]);
      const LaneTable* t = &plan.tables()[plan.table_index()[cl]];
      c = u == 0 ? t[0].lane[s][p] : c + t[0].lane[s][p];
      if (g.kind == GroupKind::complex) d = u == 0 ? t[1].lane[s][p] : d + t[1].lane[s][p];
    }
    const cplx x = in[j ^ g.x_mask];
    if (g.kind == GroupKind::real) {
      yr = yr + c * x.real();
      yi = yi + c * x.imag();
    } else if (g.kind == GroupKind::imaginary) {
      yr = yr - c * x.imag();
      yi = yi + c * x.real();
    } else {
      yr = yr + (c * x.real() - d * x.imag());
      yi = yi + (c * x.imag() + d * x.real());
    }
  }
  return {yr, yi};
}

using TileFn = void (*)(const detail::TileArgs&);

TileFn tile_for(VectorIsa isa) {
  if (!isa_supported(isa))
    throw std::invalid_argument(std::string("the processor does not support the ") + isa_name(isa) +
                                " code of the product");
  switch (isa) {
#if SPINFLUX_X86_64
    case VectorIsa::avx512: return detail::tile_avx512;
    case VectorIsa::avx2: return detail::tile_avx2;
#endif
    default: return detail::tile_baseline;
  }
}

}  // namespace

ProductPlan::ProductPlan(const std::vector<PauliWord>& words, const std::vector<std::uint64_t>& order) {
  // Terms by x mask, groups in order of first appearance.
  std::vector<std::uint64_t> xs;
  std::vector<std::vector<Term>> terms;
  std::unordered_map<std::uint64_t, std::size_t> index;
  for (std::uint64_t p : order) {
    const PauliWord& w = words[p];
    // parity(i & z) = parity(j & z) ^ parity(x & z) for the input index i = j ^ x.
    const cplx c = parity64(w.x_mask() & w.z_mask()) ? -w.phase_coeff() : w.phase_coeff();
    const auto [it, fresh] = index.emplace(w.x_mask(), xs.size());
    if (fresh) {
      xs.push_back(w.x_mask());
      terms.emplace_back();
    }
    terms[it->second].push_back({w.z_mask(), c.real(), c.imag()});
  }

  // Sweeps: each group joins the first sweep whose far bits stay within the
  // limit with its own.
  std::vector<std::vector<std::size_t>> members;
  std::vector<std::uint64_t> fars;
  for (std::size_t g = 0; g < xs.size(); ++g) {
    const std::uint64_t far = xs[g] & ~(kTile - 1);
    std::size_t s = 0;
    while (s < fars.size() && popcount64(fars[s] | far) > kMaxFarBits) ++s;
    if (s == fars.size()) {
      fars.push_back(0);
      members.emplace_back();
    }
    fars[s] |= far;
    members[s].push_back(g);
  }
  if (members.empty()) {
    // Nothing to add: one sweep still sets every element.
    fars.push_back(0);
    members.emplace_back();
  }

  for (std::size_t s = 0; s < members.size(); ++s) {
    const std::uint32_t first = static_cast<std::uint32_t>(groups_.size());
    for (std::size_t g : members[s]) {
      const std::vector<Term>& ts = terms[g];
      ProductGroup group{xs[g], kind_of(ts), static_cast<std::uint32_t>(class_z_.size()), 0, 0};
      // Classes by the z bits above the lanes, in order of first appearance;
      // those constant over a tile first.
      std::vector<std::uint64_t> cz;
      std::vector<std::vector<std::size_t>> cm;
      std::unordered_map<std::uint64_t, std::size_t> class_of;
      for (std::size_t t = 0; t < ts.size(); ++t) {
        const std::uint64_t above = ts[t].z & ~(kLanes - 1);
        const auto [at, fresh] = class_of.emplace(above, cz.size());
        if (fresh) {
          cz.push_back(above);
          cm.emplace_back();
        }
        cm[at->second].push_back(t);
      }
      for (int step = 0; step < 2; ++step) {
        for (std::size_t c = 0; c < cz.size(); ++c) {
          const bool varies = (cz[c] & (kTile - 1)) != 0;
          if (varies != (step == 1)) continue;
          LaneTable re{}, im{};
          tabulate(ts, cm[c], re, im);
          class_z_.push_back(cz[c]);
          table_index_.push_back(static_cast<std::uint32_t>(tables_.size()));
          if (group.kind != GroupKind::imaginary) tables_.push_back(re);
          if (group.kind != GroupKind::real) tables_.push_back(im);
          ++(step ? group.step_classes : group.tile_classes);
        }
      }
      groups_.push_back(group);
    }
    sweeps_.push_back({first, static_cast<std::uint32_t>(groups_.size()), fars[s]});
  }
}

detail::BoundsFn detail::bounds_for(VectorIsa isa) {
  switch (isa) {
#if SPINFLUX_X86_64
    case VectorIsa::avx512: return detail::bounds_avx512;
    case VectorIsa::avx2: return detail::bounds_avx2;
#endif
    default: return detail::bounds_baseline;
  }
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
  static const VectorIsa best = isa_supported(VectorIsa::avx512) ? VectorIsa::avx512
                                : isa_supported(VectorIsa::avx2) ? VectorIsa::avx2
                                                                 : VectorIsa::baseline;
  return best;
}

const char* isa_name(VectorIsa isa) {
  switch (isa) {
    case VectorIsa::avx512: return "AVX-512 (x86-64-v4)";
    case VectorIsa::avx2: return "AVX2 (x86-64-v3)";
    default: return "baseline";
  }
}

void grouped_product(const ProductPlan& plan, const cplx* in, cplx* out, std::uint64_t N,
                     std::int32_t num_threads, const ProductOptions& options) {
  const double beta = options.beta;
  TileSink* sink = options.sink;
  if (N < kLanes) {
    if (options.stop && options.stop->stop_requested()) return;
    // Shorter than one step of the tile loop: element by element.
    double re[kLanes], im[kLanes];
    for (std::uint64_t j = 0; j < N; ++j) {
      const cplx start = beta != 0.0 ? cplx(beta * out[j].real(), beta * out[j].imag()) : cplx(0.0, 0.0);
      const cplx v = element_value(plan, in, start, j);
      re[j] = v.real();
      im[j] = v.imag();
    }
    if (sink) {
      sink->take(0, 0, N, re, im);
    } else {
      for (std::uint64_t j = 0; j < N; ++j) out[j] = cplx(re[j], im[j]);
    }
    return;
  }
  const TileFn tile = tile_for(options.isa);
  const int team = team_size(N, num_threads, kProductParallelMin);
  const std::uint64_t tiles = N > kTile ? N / kTile : 1;
  const std::uint64_t len = std::min(N, kTile);
  const std::uint64_t tiles_mask = tiles - 1;
  const bool stream = N >= kStreamMinLength;
  const std::vector<ProductSweep>& sweeps = plan.sweeps();
  const double* in_d = reinterpret_cast<const double*>(in);
  double* out_d = reinterpret_cast<double*>(out);
  StopSignal* const stop = options.stop;
  std::atomic<bool> stopping{false};
#pragma omp parallel num_threads(team)
  {
    alignas(64) double acc_re[kTile];
    alignas(64) double acc_im[kTile];
    const int thread = omp_get_thread_num();
    const Block blk = own_block(tiles);
    for (std::size_t p = 0; p < sweeps.size(); ++p) {
      // A sweep reads what the previous one stored for other threads' tiles.
      if (p > 0) {
#pragma omp barrier
      }
      const ProductSweep& sw = sweeps[p];
      const bool last = p + 1 == sweeps.size();
      detail::TileArgs args{};
      args.groups = plan.groups().data() + sw.first;
      args.group_count = sw.last - sw.first;
      args.class_z = plan.class_z().data();
      args.table_index = plan.table_index().data();
      args.tables = plan.tables().data();
      args.in = in_d;
      args.out = out_d;
      args.len = len;
      args.start = p > 0 ? detail::TileStart::resume
                         : (beta != 0.0 ? detail::TileStart::scaled : detail::TileStart::zero);
      args.beta = beta;
      args.finish = last && sink ? detail::TileFinish::keep
                                 : (stream ? detail::TileFinish::stream : detail::TileFinish::store);
      args.acc_re = acc_re;
      args.acc_im = acc_im;
      // Visiting order: tile number s has its far bits from the low bits of
      // s and its other bits from the rest.
      const std::uint64_t far = (sw.far_mask >> kTileBits) & tiles_mask;
      const std::uint64_t near = tiles_mask & ~far;
      const int far_count = popcount64(far);
      std::uint64_t f = deposit(blk.begin & ((std::uint64_t{1} << far_count) - 1), far);
      std::uint64_t o = deposit(blk.begin >> far_count, near);
      for (std::uint64_t s = blk.begin; s < blk.end; ++s) {
        if (stop) {
          // Only the calling thread may run the signal's code (it can take
          // Python's lock); the others follow through the flag.
          if (thread == 0 && stop->stop_requested()) stopping.store(true, std::memory_order_relaxed);
          if (stopping.load(std::memory_order_relaxed)) break;
        }
        args.b = (o | f) << kTileBits;
        tile(args);
        if (args.finish == detail::TileFinish::keep) sink->take(thread, args.b, len, acc_re, acc_im);
        // Next tile: step the far bits, carrying into the near bits.
        f = next_in_mask(f, far);
        if (f == 0) o = next_in_mask(o, near);
      }
#if SPINFLUX_X86_64
      // Streamed stores become visible to the other threads before the barrier.
      if (stream) _mm_sfence();
#endif
    }
  }
}

}  // namespace spinflux
