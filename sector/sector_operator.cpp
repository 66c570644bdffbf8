#include "sector/sector_operator.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/bits.hpp"
#include "core/parallel.hpp"
#include "sector/conservation.hpp"

namespace spinflux {

namespace {

constexpr double kUnitRoundoff = 1.1102230246251565e-16;  // 2^-53
// Below this many elements a product is too short for a thread team.
constexpr std::uint64_t kSectorParallelMin = std::uint64_t{1} << 12;

using ChunkFn = void (*)(const detail::SectorChunkArgs&);

ChunkFn chunk_for(VectorIsa isa) {
  if (!isa_supported(isa))
    throw std::invalid_argument(std::string("the processor does not support the ") + isa_name(isa) +
                                " code of the sector product");
  switch (isa) {
#if defined(__x86_64__)
    case VectorIsa::avx512: return detail::sector_chunk_avx512;
    case VectorIsa::avx2: return detail::sector_chunk_avx2;
#endif
    default: return detail::sector_chunk_baseline;
  }
}

GroupKind kind_of(const detail::SectorTerm* terms, std::size_t count) {
  bool real = true, imag = true;
  for (std::size_t k = 0; k < count; ++k) {
    real = real && terms[k].im == 0.0;
    imag = imag && terms[k].re == 0.0;
  }
  return real ? GroupKind::real : (imag ? GroupKind::imaginary : GroupKind::complex);
}

// Adds the term's signed coefficient at every index of a table over bits
// whose z bits are z.
void tabulate(std::vector<double>& table, std::uint64_t z, double re, double im) {
  const std::uint64_t size = table.size() / 2;
  for (std::uint64_t v = 0; v < size; ++v) {
    const bool neg = parity64(v & z) != 0;
    table[2 * v] += neg ? -re : re;
    table[2 * v + 1] += neg ? -im : im;
  }
}

}  // namespace

SectorOperator::SectorOperator(const Hamiltonian& H, U1Basis basis, const std::string& what)
    : basis_(std::move(basis)),
      identity_coeff_(H.identity_coeff()),
      residual_lcu_norm_(H.residual_lcu_norm()),
      residual_hermitian_(H.residual_is_hermitian()) {
  if (H.num_qubits() != basis_.num_qubits())
    throw std::invalid_argument(what + " acts on " + std::to_string(H.num_qubits()) +
                                " qubits, but " + basis_.description() + " has " +
                                std::to_string(basis_.num_qubits()));
  check_conserves_ones(H.terms(), what);

  const unsigned lb = basis_.low_bits();
  const std::uint64_t low_mask = (std::uint64_t{1} << lb) - 1;
  diagonal_high_.assign(std::size_t{2} << (basis_.num_qubits() - lb), 0.0);
  diagonal_low_.assign(std::size_t{2} << lb, 0.0);

  // Terms by x mask in order of first appearance, the input side's sign
  // folded in as in the full product.
  std::vector<std::uint64_t> xs;
  std::vector<std::vector<detail::SectorTerm>> by_x;
  std::unordered_map<std::uint64_t, std::size_t> index;
  for (const PauliWord& w : H.terms()) {
    if (w.x_mask() == 0 && w.z_mask() == 0) continue;
    ++residual_count_;
    const cplx c = parity64(w.x_mask() & w.z_mask()) ? -w.phase_coeff() : w.phase_coeff();
    const detail::SectorTerm t{w.z_mask(), c.real(), c.imag()};
    if (w.x_mask() == 0) {
      diagonal_present_ = true;
      diagonal_real_ = diagonal_real_ && t.im == 0.0;
      if ((t.z & low_mask) == 0) {
        tabulate(diagonal_high_, t.z >> lb, t.re, t.im);
      } else if ((t.z >> lb) == 0) {
        tabulate(diagonal_low_, t.z, t.re, t.im);
      } else {
        diagonal_cross_.push_back(t);
      }
      continue;
    }
    const auto [it, fresh] = index.emplace(w.x_mask(), xs.size());
    if (fresh) {
      xs.push_back(w.x_mask());
      by_x.emplace_back();
    }
    by_x[it->second].push_back(t);
  }
  for (std::size_t g = 0; g < xs.size(); ++g) {
    const int flips = popcount64(xs[g]);
    // An odd number of flips always leaves the sector: the check has made
    // sure that such a group vanishes.
    if (flips % 2 == 1) continue;
    const std::vector<detail::SectorTerm>& ts = by_x[g];
    const detail::SectorGroup group{xs[g], static_cast<std::uint32_t>(flips / 2),
                                    static_cast<std::uint32_t>(group_terms_.size()),
                                    static_cast<std::uint32_t>(ts.size()), kind_of(ts.data(), ts.size())};
    groups_.push_back(group);
    group_terms_.insert(group_terms_.end(), ts.begin(), ts.end());
  }

  // The low parts by number of ones, each run in increasing order.
  const std::vector<std::uint32_t>& low_ranks = basis_.low_ranks();
  low_start_.assign(lb + 2, 0);
  for (std::uint64_t l = 0; l <= low_mask; ++l) ++low_start_[popcount64(l) + 1];
  for (unsigned q = 0; q <= lb; ++q) low_start_[q + 1] += low_start_[q];
  low_states_.resize(low_mask + 1);
  for (std::uint64_t l = 0; l <= low_mask; ++l) low_states_[low_start_[popcount64(l)] + low_ranks[l]] = l;

  // Low, high and other groups.
  std::vector<const detail::SectorGroup*> low_groups;
  for (const detail::SectorGroup& g : groups_) {
    const detail::SectorTerm* ts = group_terms_.data() + g.first_term;
    bool low = (g.x & ~low_mask) == 0, high = (g.x & low_mask) == 0;
    for (std::uint32_t k = 0; k < g.term_count; ++k) {
      low = low && (ts[k].z & ~low_mask) == 0;
      high = high && (ts[k].z & low_mask) == 0;
    }
    if (low) {
      low_groups.push_back(&g);
      continue;
    }
    detail::SectorGroup placed = g;
    placed.first_term = static_cast<std::uint32_t>(terms_.size());
    for (std::uint32_t k = 0; k < g.term_count; ++k)
      terms_.push_back({high ? ts[k].z >> lb : ts[k].z, ts[k].re, ts[k].im});
    if (high) {
      placed.x = g.x >> lb;
      high_.push_back(placed);
    } else {
      other_.push_back(placed);
    }
  }
  // The low groups' matrix, row by row, the groups in order in each row.
  row_start_.assign(low_states_.size() + 1, 0);
  for (std::size_t r = 0; r < low_states_.size(); ++r) {
    const std::uint64_t l = low_states_[r];
    for (const detail::SectorGroup* g : low_groups) {
      if (popcount64(l & g->x) != static_cast<int>(g->half)) continue;
      double cr = 0.0, ci = 0.0;
      for (std::uint32_t k = 0; k < g->term_count; ++k) {
        const detail::SectorTerm& t = group_terms_[g->first_term + k];
        const bool neg = parity64(l & t.z) != 0;
        cr = k == 0 ? (neg ? -t.re : t.re) : cr + (neg ? -t.re : t.re);
        ci = k == 0 ? (neg ? -t.im : t.im) : ci + (neg ? -t.im : t.im);
      }
      col_.push_back(low_ranks[l ^ g->x]);
      coef_re_.push_back(cr);
      coef_im_.push_back(ci);
      low_real_ = low_real_ && ci == 0.0;
    }
    row_start_[r + 1] = col_.size();
  }

  // Chunks: each block cut into runs of at most kSectorChunk elements.
  const std::uint64_t k = basis_.ones();
  for (std::uint64_t h = 0; h < basis_.offsets().size(); ++h) {
    const std::uint64_t p = static_cast<std::uint64_t>(popcount64(h));
    if (p > k || k - p > lb) continue;
    const std::uint64_t size = binomial(lb, k - p);
    for (std::uint64_t f = 0; f < size; f += detail::kSectorChunk)
      chunks_.push_back({h, static_cast<std::uint32_t>(f),
                         static_cast<std::uint32_t>(std::min(detail::kSectorChunk, size - f))});
  }
}

std::string SectorOperator::length_requirement() const {
  return basis_.description() + " needs length " + std::to_string(dimension());
}

detail::SectorPlanView SectorOperator::view() const {
  detail::SectorPlanView v{};
  v.low_bits = basis_.low_bits();
  v.ones = basis_.ones();
  v.offsets = basis_.offsets().data();
  v.low_ranks = basis_.low_ranks().data();
  v.low_states = low_states_.data();
  v.low_start = low_start_.data();
  v.row_start = row_start_.data();
  v.col = col_.data();
  v.coef_re = coef_re_.data();
  v.coef_im = coef_im_.data();
  v.low_real = low_real_;
  v.diagonal = {diagonal_present_,
                diagonal_real_,
                diagonal_high_.data(),
                diagonal_low_.data(),
                diagonal_cross_.data(),
                static_cast<std::uint32_t>(diagonal_cross_.size())};
  v.high = high_.data();
  v.high_count = static_cast<std::uint32_t>(high_.size());
  v.other = other_.data();
  v.other_count = static_cast<std::uint32_t>(other_.size());
  v.terms = terms_.data();
  return v;
}

void SectorOperator::residual_product(const cplx* in, cplx* out, std::int32_t num_threads,
                                      const ProductOptions& options) const {
  const ChunkFn chunk = chunk_for(options.isa);
  const std::uint64_t D = dimension();
  const std::uint64_t count = chunks_.size();
  const int team = team_size(D, num_threads, kSectorParallelMin);
  TileSink* const sink = options.sink;
  StopSignal* const stop = options.stop;
  std::atomic<bool> stopping{false};
  const detail::SectorPlanView plan = view();
  const std::uint64_t* offsets = basis_.offsets().data();
#pragma omp parallel num_threads(team)
  {
    alignas(64) double acc_re[detail::kSectorChunk];
    alignas(64) double acc_im[detail::kSectorChunk];
    const int thread = omp_get_thread_num();
    detail::SectorChunkArgs args{};
    args.plan = &plan;
    args.in = reinterpret_cast<const double*>(in);
    args.out = reinterpret_cast<const double*>(out);
    args.start = options.beta != 0.0 ? detail::ChunkStart::scaled : detail::ChunkStart::zero;
    args.beta = options.beta;
    args.acc_re = acc_re;
    args.acc_im = acc_im;
    // Fixed chunks, claimed by whichever thread is free: each element's value
    // does not depend on who computes it.
#pragma omp for schedule(dynamic, 1)
    for (std::uint64_t c = 0; c < count; ++c) {
      if (stop) {
        // Only the calling thread may run the signal's code (it can take
        // Python's lock); the others follow through the flag.
        if (thread == 0 && stop->stop_requested()) stopping.store(true, std::memory_order_relaxed);
        if (stopping.load(std::memory_order_relaxed)) continue;
      }
      args.high = chunks_[c].high;
      args.first = chunks_[c].first;
      args.len = chunks_[c].len;
      chunk(args);
      const std::uint64_t begin = offsets[args.high] + args.first;
      if (sink) {
        sink->take(thread, begin, args.len, acc_re, acc_im);
      } else {
        for (std::uint64_t j = 0; j < args.len; ++j) out[begin + j] = cplx(acc_re[j], acc_im[j]);
      }
    }
  }
}

std::uint64_t SectorOperator::sink_tile(std::uint64_t begin) const {
  // The chunks are in element order: the last one that starts at or before begin.
  const std::uint64_t* offsets = basis_.offsets().data();
  const auto after = std::partition_point(chunks_.begin(), chunks_.end(), [&](const Chunk& c) {
    return offsets[c.high] + c.first <= begin;
  });
  return static_cast<std::uint64_t>(after - chunks_.begin()) - 1;
}

SpectralInterval SectorOperator::residual_spectral_bounds(std::int32_t num_threads) const {
  SpectralCache& cache = *spectral_;
  std::call_once(cache.once, [&] {
    if (residual_count_ == 0) return;
    // As for the full space: every row value is a sum of at most
    // residual_count_ terms of moduli summing to at most the norm bound.
    const double lcu = residual_lcu_norm_;
    const double cu = static_cast<double>(residual_count_ + 2) * kUnitRoundoff;
    const double slack = 2.0 * cu / (1.0 - cu) * lcu * (1.0 + 4.0 * kUnitRoundoff);
    const double norm = lcu + slack;
    if (!std::isfinite(norm)) {
      cache.value = {-norm, norm};
      return;
    }
    const std::uint64_t D = dimension();
    const std::uint64_t chunks = (D + detail::kSectorChunk - 1) / detail::kSectorChunk;
    const unsigned lb = basis_.low_bits();
    const std::uint64_t low_mask = (std::uint64_t{1} << lb) - 1;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    const int team = team_size(D, num_threads, kSectorParallelMin);
#pragma omp parallel num_threads(team)
    {
      double my_lo = std::numeric_limits<double>::infinity();
      double my_hi = -std::numeric_limits<double>::infinity();
#pragma omp for schedule(dynamic, 1)
      for (std::uint64_t c = 0; c < chunks; ++c) {
        const std::uint64_t begin = c * detail::kSectorChunk;
        const std::uint64_t len = std::min(detail::kSectorChunk, D - begin);
        std::uint64_t s = basis_.state(begin);
        for (std::uint64_t j = 0; j < len; ++j) {
          const std::uint64_t h = s >> lb, l = s & low_mask;
          double d = diagonal_high_[2 * h] + diagonal_low_[2 * l];
          for (const detail::SectorTerm& t : diagonal_cross_) d += parity64(s & t.z) ? -t.re : t.re;
          double r = 0.0;
          for (const detail::SectorGroup& g : groups_) {
            if (popcount64(s & g.x) != static_cast<int>(g.half)) continue;
            double er = 0.0, ei = 0.0;
            for (std::uint32_t k = 0; k < g.term_count; ++k) {
              const detail::SectorTerm& t = group_terms_[g.first_term + k];
              const bool neg = parity64(s & t.z) != 0;
              er += neg ? -t.re : t.re;
              ei += neg ? -t.im : t.im;
            }
            r += std::hypot(er, ei);
          }
          my_lo = std::min(my_lo, d - r);
          my_hi = std::max(my_hi, d + r);
          if (j + 1 < len) s = next_state(s);
        }
      }
#pragma omp critical(spinflux_sector_bounds)
      {
        lo = std::min(lo, my_lo);
        hi = std::max(hi, my_hi);
      }
    }
    cache.value = {std::max(-norm, lo - slack), std::min(norm, hi + slack)};
  });
  return cache.value;
}

}  // namespace spinflux
