#include "sector/sector_operator.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/bits.hpp"
#include "core/parallel.hpp"
#include "core/roundoff.hpp"
#include "core/word_groups.hpp"
#include "sector/conservation.hpp"

namespace spinflux {

namespace {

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

  // The word grouping of the full product: groups by x mask in order of first
  // appearance, the input side's sign folded into each term.
  std::vector<std::uint64_t> residual;
  for (std::uint64_t p = 0; p < H.terms().size(); ++p)
    if (H.terms()[p].x_mask() != 0 || H.terms()[p].z_mask() != 0) residual.push_back(p);
  residual_count_ = residual.size();
  for (const WordGroup& wg : group_by_x_mask(H.terms(), residual)) {
    std::vector<detail::SectorTerm> ts;
    for (const GroupTerm& gt : wg.terms) ts.push_back({gt.z_mask, gt.row_coeff.real(), gt.row_coeff.imag()});
    if (wg.x_mask == 0) {
      diagonal_present_ = true;
      for (const detail::SectorTerm& t : ts) {
        diagonal_real_ = diagonal_real_ && t.im == 0.0;
        if ((t.z & low_mask) == 0) {
          tabulate(diagonal_high_, t.z >> lb, t.re, t.im);
        } else if ((t.z >> lb) == 0) {
          tabulate(diagonal_low_, t.z, t.re, t.im);
        } else {
          diagonal_cross_.push_back(t);
        }
      }
      continue;
    }
    const int flips = popcount64(wg.x_mask);
    // An odd number of flips always leaves the sector: the check has made
    // sure that such a group vanishes.
    if (flips % 2 == 1) continue;
    const detail::SectorGroup group{wg.x_mask, static_cast<std::uint32_t>(flips / 2),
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
  // Fixed chunks, claimed by whichever thread is free: each element's value
  // does not depend on who computes it.
  ChunkClaims claims;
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
    claim_chunks(claims, count, [&](std::uint64_t c) {
      if (stop) {
        // Only the calling thread may run the signal's code (it can take
        // Python's lock); the others follow through the flag.
        if (thread == 0 && stop->stop_requested()) stopping.store(true, std::memory_order_relaxed);
        if (stopping.load(std::memory_order_relaxed)) return;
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
    });
  }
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
    const unsigned lb = basis_.low_bits();
    const std::uint64_t low_mask = (std::uint64_t{1} << lb) - 1;
    // Each chunk's extremes, combined in chunk order.
    std::vector<SpectralInterval> partial(chunk_count(D, detail::kSectorChunk));
    for_chunks(D, detail::kSectorChunk, D, num_threads, [&](std::uint64_t begin, std::uint64_t end) {
      double my_lo = std::numeric_limits<double>::infinity();
      double my_hi = -std::numeric_limits<double>::infinity();
      std::uint64_t s = basis_.state(begin);
      for (std::uint64_t i = begin; i < end; ++i) {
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
        if (i + 1 < end) s = next_state(s);
      }
      partial[begin / detail::kSectorChunk] = {my_lo, my_hi};
    });
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (const SpectralInterval& p : partial) {
      lo = std::min(lo, p.lo);
      hi = std::max(hi, p.hi);
    }
    cache.value = {std::max(-norm, lo - slack), std::min(norm, hi + slack)};
  });
  return cache.value;
}

}  // namespace spinflux
