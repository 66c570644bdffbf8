// The grouped product's plan, its sweeps over the output and the choice of
// instruction set. The tile loop itself is in product_isa.cpp.
//
// A sweep visits the tiles of kTile output elements in an order in which its
// far bits vary fastest; threads claim chunks of consecutive tiles of that
// order as they become free (core/parallel.hpp).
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
#include <memory>
#include <unordered_map>
#include <utility>

#include "core/bits.hpp"
#include "core/parallel.hpp"
#include "core/wait_count.hpp"
#include "core/word_groups.hpp"

namespace spinflux {

namespace {

// Most bits above the tile bits that the groups of one sweep may flip: the
// 2^7 input tiles a sweep reads around a tile (2 MiB) stay in L2 and the
// shared L3. More bits per sweep mean fewer sweeps but a larger set (the
// measured choice: the performance page, "Choices in the product").
constexpr int kMaxFarBits = 7;
// Below this many elements a product is too short for a thread team.
constexpr std::uint64_t kProductParallelMin = std::uint64_t{1} << 12;
// Tiles per chunk that a thread claims, fixed by the vector's length: at
// least 128 chunks where there are that many tiles (so that the free cores
// share the work evenly), at most 16 tiles (256 KiB of output, some tens of
// microseconds) so that the last chunks of a sweep end close together. The
// team works on neighbouring chunks of the visiting order at any time, so
// the input tiles they read are shared in L3.
std::uint64_t chunk_tiles(std::uint64_t tiles) {
  return std::min<std::uint64_t>(16, std::max<std::uint64_t>(1, tiles / 128));
}
// Output arrays at least this long are stored with streaming stores: they do
// not fit the caches, so fetching their lines before overwriting them is
// wasted traffic. Shorter ones are read again soon from the caches.
constexpr std::uint64_t kStreamMinLength = std::uint64_t{1} << 21;

// The tables of one class of terms (same z bits above the lanes): lane value
// for each sign, real and imaginary parts, summed in term order.
void tabulate(const std::vector<GroupTerm>& terms, const std::vector<std::size_t>& members,
              LaneTable& re, LaneTable& im) {
  for (int s = 0; s < 2; ++s) {
    for (std::uint64_t p = 0; p < kLanes; ++p) {
      const std::uint64_t e = static_cast<std::uint64_t>(kLaneOrder[p]);
      for (std::size_t m = 0; m < members.size(); ++m) {
        const GroupTerm& t = terms[members[m]];
        const bool neg = (parity64(e & t.z_mask) ^ static_cast<std::uint64_t>(s)) != 0;
        const double tr = t.row_coeff.real(), ti = t.row_coeff.imag();
        const double r = neg ? -tr : tr, i = neg ? -ti : ti;
        re.lane[s][p] = m == 0 ? r : re.lane[s][p] + r;
        im.lane[s][p] = m == 0 ? i : im.lane[s][p] + i;
      }
    }
  }
}

GroupKind kind_of(const std::vector<GroupTerm>& terms) {
  const bool real = std::all_of(terms.begin(), terms.end(),
                                [](const GroupTerm& t) { return t.row_coeff.imag() == 0.0; });
  if (real) return GroupKind::real;
  const bool imag = std::all_of(terms.begin(), terms.end(),
                                [](const GroupTerm& t) { return t.row_coeff.real() == 0.0; });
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
  return code_for<TileFn>(isa, SPINFLUX_ISA_CODE(detail::tile), "code of the product");
}

}  // namespace

ProductPlan::ProductPlan(const std::vector<PauliWord>& words,
                         const std::vector<std::uint64_t>& order) {
  const std::vector<WordGroup> by_x = group_by_x_mask(words, order);

  // Sweeps: each group joins the first sweep whose far bits stay within the
  // limit with its own.
  std::vector<std::vector<std::size_t>> members;
  std::vector<std::uint64_t> fars;
  for (std::size_t g = 0; g < by_x.size(); ++g) {
    const std::uint64_t far = by_x[g].x_mask & ~(kTile - 1);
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
      const std::vector<GroupTerm>& ts = by_x[g].terms;
      ProductGroup group{by_x[g].x_mask, kind_of(ts), static_cast<std::uint32_t>(class_z_.size()),
                         0, 0};
      // Classes by the z bits above the lanes, in order of first appearance;
      // those constant over a tile first.
      std::vector<std::uint64_t> cz;
      std::vector<std::vector<std::size_t>> cm;
      std::unordered_map<std::uint64_t, std::size_t> class_of;
      for (std::size_t t = 0; t < ts.size(); ++t) {
        const std::uint64_t above = ts[t].z_mask & ~(kLanes - 1);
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
  return code_for<BoundsFn>(isa, SPINFLUX_ISA_CODE(detail::bounds), "code of the bounds");
}

bool isa_supported(VectorIsa isa) {
  switch (isa) {
#if SPINFLUX_X86_64
    case VectorIsa::avx512:
      return __builtin_cpu_supports("x86-64-v4");
    case VectorIsa::avx2:
      return __builtin_cpu_supports("x86-64-v3");
#else
    case VectorIsa::avx512:
    case VectorIsa::avx2:
      return false;
#endif
    default:
      return true;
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
    case VectorIsa::avx512:
      return "AVX-512 (x86-64-v4)";
    case VectorIsa::avx2:
      return "AVX2 (x86-64-v3)";
    default:
      return "baseline";
  }
}

TileAdder::TileAdder(VectorIsa isa) : tile_(tile_for(isa)) {}

void TileAdder::add(const ProductPlan& plan, const cplx* in, double* out, std::uint64_t b,
                    bool keep, double* acc_re, double* acc_im) const {
  const ProductSweep& sweep = plan.sweeps().front();
  detail::TileArgs args{};
  args.groups = plan.groups().data() + sweep.first;
  args.group_count = sweep.last - sweep.first;
  args.class_z = plan.class_z().data();
  args.table_index = plan.table_index().data();
  args.tables = plan.tables().data();
  args.in = reinterpret_cast<const double*>(in);
  args.out = out;
  args.b = b;
  args.len = kTile;
  args.start = detail::TileStart::resume;
  args.finish = keep ? detail::TileFinish::keep : detail::TileFinish::store;
  args.acc_re = acc_re;
  args.acc_im = acc_im;
  tile_(args);
}

void grouped_product(const ProductPlan& plan, const cplx* in, cplx* out, std::uint64_t N,
                     std::int32_t num_threads, const ProductOptions& options, VectorIsa isa) {
  const double beta = options.beta;
  TileSink* sink = options.sink;
  if (N < kLanes) {
    if (options.stop && options.stop->stop_requested()) return;
    // Shorter than one step of the tile loop: element by element.
    double re[kLanes], im[kLanes];
    for (std::uint64_t j = 0; j < N; ++j) {
      const cplx start =
          beta != 0.0 ? cplx(beta * out[j].real(), beta * out[j].imag()) : cplx(0.0, 0.0);
      const cplx v = element_value(plan, in, start, j);
      re[j] = v.real();
      im[j] = v.imag();
    }
    if (sink) {
      sink->take(0, 0, N, re, im);
    } else {
      for (std::uint64_t j = 0; j < N; ++j) out[j] = cplx(re[j], im[j]);
    }
    if (options.tail) {
      const std::atomic<bool> not_stopped{false};
      options.tail->run(0, not_stopped);
    }
    return;
  }
  const TileFn tile = tile_for(isa);
  const std::uint64_t tiles = N > kTile ? N / kTile : 1;
  const std::uint64_t len = std::min(N, kTile);
  const std::uint64_t tiles_mask = tiles - 1;
  const std::uint64_t per_chunk = chunk_tiles(tiles);
  const std::uint64_t chunks = tiles / per_chunk;
  const int team = static_cast<int>(
      std::min<std::uint64_t>(team_size(N, num_threads, kProductParallelMin), chunks));
  const bool stream = N >= kStreamMinLength;
  const std::vector<ProductSweep>& sweeps = plan.sweeps();
  const double* in_d = reinterpret_cast<const double*>(in);
  double* out_d = reinterpret_cast<double*>(out);
  StopSignal* const stop = options.stop;
  std::atomic<bool> stopping{false};
  // One claim counter over the chunks of all sweeps, sweep after sweep. No
  // barrier between sweeps: a tile waits only for its own previous sweep
  // (swept[t] counts the sweeps that have stored tile t), so threads that run
  // out of one sweep go on with the next while the last chunks still run.
  // Every tile a chunk waits for belongs to a chunk claimed before it, so the
  // earliest unfinished chunk never waits.
  ChunkClaims claims;
  const std::uint64_t total = sweeps.size() * chunks;
  std::unique_ptr<WaitCount[]> swept;
  if (sweeps.size() > 1) swept = std::make_unique<WaitCount[]>(tiles);
  const auto stopped = [&] { return stopping.load(std::memory_order_relaxed); };
#pragma omp parallel num_threads(team)
  {
    alignas(64) double acc_re[kTile];
    alignas(64) double acc_im[kTile];
    const int thread = omp_get_thread_num();
    detail::TileArgs args{};
    args.class_z = plan.class_z().data();
    args.table_index = plan.table_index().data();
    args.tables = plan.tables().data();
    args.in = in_d;
    args.out = out_d;
    args.len = len;
    args.beta = beta;
    args.acc_re = acc_re;
    args.acc_im = acc_im;
    std::uint64_t far = 0, near = 0;
    int far_count = 0;
    std::size_t current = sweeps.size();
    // Only the calling thread may run the signal's code (it can take
    // Python's lock); the others follow through the flag.
    const auto ask = [&] {
      if (thread == 0 && stop->stop_requested()) stopping.store(true, std::memory_order_relaxed);
    };
    if (stop) ask();
    for (std::uint64_t i = claims.claim(); i < total && !stopped(); i = claims.claim()) {
      const std::size_t p = static_cast<std::size_t>(i / chunks);
      const bool last = p + 1 == sweeps.size();
      if (p != current) {
        current = p;
        const ProductSweep& sw = sweeps[p];
        args.groups = plan.groups().data() + sw.first;
        args.group_count = sw.last - sw.first;
        args.start = p > 0 ? detail::TileStart::resume
                           : (beta != 0.0 ? detail::TileStart::scaled : detail::TileStart::zero);
        args.finish = last && sink
                          ? detail::TileFinish::keep
                          : (stream ? detail::TileFinish::stream : detail::TileFinish::store);
        // Visiting order: tile number s has its far bits from the low bits
        // of s and its other bits from the rest.
        far = (sw.far_mask >> kTileBits) & tiles_mask;
        near = tiles_mask & ~far;
        far_count = popcount64(far);
      }
      const std::uint64_t first = (i % chunks) * per_chunk;
      std::uint64_t f = deposit(first & ((std::uint64_t{1} << far_count) - 1), far);
      std::uint64_t o = deposit(first >> far_count, near);
      for (std::uint64_t s = first; s < first + per_chunk; ++s) {
        if (stop) {
          ask();
          if (stopped()) break;
        }
        const std::uint64_t t = o | f;
        if (p > 0 && !swept[t].wait_for(static_cast<std::uint32_t>(p), stopped)) break;
        args.b = t << kTileBits;
        tile(args);
        if (args.finish == detail::TileFinish::keep)
          sink->take(thread, args.b, len, acc_re, acc_im);
        if (!last) {
#if SPINFLUX_X86_64
          // Streamed stores become visible to other threads before the tile
          // is marked as stored.
          if (stream) _mm_sfence();
#endif
          swept[t].publish(static_cast<std::uint32_t>(p + 1));
        }
        // Next tile: step the far bits, carrying into the near bits.
        f = next_in_mask(f, far);
        if (f == 0) o = next_in_mask(o, near);
      }
    }
#if SPINFLUX_X86_64
    // Streamed stores become visible to the caller at the region's end.
    if (stream) _mm_sfence();
#endif
    if (options.tail) options.tail->run(thread, stopping);
  }
}

}  // namespace spinflux
