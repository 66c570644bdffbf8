#include "sector/sector_operator.hpp"

#include <omp.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/bits.hpp"
#include "core/gershgorin.hpp"
#include "core/parallel.hpp"
#include "core/roundoff.hpp"
#include "core/word_groups.hpp"
#include "sector/conservation.hpp"

namespace spinflux {

namespace {

// Terms of the diagonal with z bits in both halves folded into its tables at
// most, and the largest tables that folding may make (entries).
constexpr std::size_t kMaxFoldedCross = 4;
constexpr std::uint64_t kFoldedRowsMax = std::uint64_t{1} << 16;
// A low group goes as runs of consecutive elements when its runs are at
// least this long on average: shorter ones cost more as runs than as matrix
// entries.
constexpr std::uint64_t kMinRunLength = 8;
// Outputs at least this long are written with streaming stores (when no sink
// takes the values): they do not fit the caches, so fetching their lines
// before overwriting them is wasted traffic.
constexpr std::uint64_t kStreamMinLength = std::uint64_t{1} << 21;
// Below this many elements a product is too short for a thread team.
constexpr std::uint64_t kSectorParallelMin = std::uint64_t{1} << 12;

using ChunkFn = void (*)(const detail::SectorChunkArgs&);

ChunkFn chunk_for(VectorIsa isa) {
  return code_for<ChunkFn>(isa, SPINFLUX_ISA_CODE(detail::sector_chunk),
                           "code of the sector product");
}

GroupKind kind_of(const detail::SectorTerm* terms, std::size_t count) {
  bool real = true, imag = true;
  for (std::size_t k = 0; k < count; ++k) {
    real = real && terms[k].im == 0.0;
    imag = imag && terms[k].re == 0.0;
  }
  return real ? GroupKind::real : (imag ? GroupKind::imaginary : GroupKind::complex);
}

// Adds the term's signed coefficient at every entry of a table, entry e
// standing for the bits value_of(e) of which the term's z bits are z.
template <class ValueOf>
void tabulate(std::vector<double>& table, ValueOf value_of, std::uint64_t z, double re, double im) {
  const std::uint64_t size = table.size() / 2;
  for (std::uint64_t e = 0; e < size; ++e) {
    const bool neg = parity64(value_of(e) & z) != 0;
    table[2 * e] += neg ? -re : re;
    table[2 * e + 1] += neg ? -im : im;
  }
}

}  // namespace

namespace detail {

LowGroupShape low_group_shape(std::uint64_t x, std::uint32_t half, const SectorTerm* terms,
                              std::uint32_t term_count, unsigned low_bits,
                              std::uint64_t min_run_length) {
  // The group's bits all lie at b and above. The rows with q ones whose
  // bits from b up are u (the upper part) are consecutive, their lower
  // parts w running in increasing order; they have entries when u keeps the
  // number of ones, all with one coefficient (that of u) and with
  // consecutive columns (the partners (u ^ x) | w, in the same order), so
  // they make one run. A run goes on from the previous upper part with
  // entries only if that one comes just before (nothing between them holds
  // q ones), has the same coefficient, and the partner of its last row is
  // followed, among the values with q ones, by that of this first row.
  std::uint64_t support = x;
  bool real_terms = true;
  for (std::uint32_t t = 0; t < term_count; ++t) {
    support |= terms[t].z;
    real_terms = real_terms && terms[t].im == 0.0;
  }
  const unsigned b = static_cast<unsigned>(__builtin_ctzll(support));
  const unsigned upper_bits = low_bits - b;
  // Every low part with half of x's bits set has an entry.
  const unsigned flips = static_cast<unsigned>(popcount64(x));
  const std::uint64_t entries = binomial(flips, half) << (low_bits - flips);
  struct Last {
    bool had = false;           // the previous upper part of this q had entries
    std::uint64_t partner = 0;  // the partner of its last row
    double re = 0.0, im = 0.0;
  };
  std::vector<Last> last(low_bits + 1);
  bool complex_entries = false;
  std::uint64_t runs = 0;
  for (std::uint64_t v = 0; v < (std::uint64_t{1} << upper_bits); ++v) {
    // Once the runs are too short on average the verdict is in; whether an
    // entry is complex is too once one is (or when the terms are real).
    if (runs * min_run_length > entries && (real_terms || complex_entries))
      return {false, complex_entries};
    const std::uint64_t u = v << b;
    const unsigned p = static_cast<unsigned>(popcount64(v));
    const bool keeps = static_cast<std::uint32_t>(popcount64(u & x)) == half;
    double cr = 0.0, ci = 0.0;
    if (keeps) {
      // As the rows' entries are summed: the terms' signed coefficients in order.
      for (std::uint32_t k = 0; k < term_count; ++k) {
        const bool neg = parity64(u & terms[k].z) != 0;
        cr = k == 0 ? (neg ? -terms[k].re : terms[k].re) : cr + (neg ? -terms[k].re : terms[k].re);
        ci = k == 0 ? (neg ? -terms[k].im : terms[k].im) : ci + (neg ? -terms[k].im : terms[k].im);
      }
      complex_entries = complex_entries || ci != 0.0;
    }
    for (unsigned q = p; q <= std::min(p + b, low_bits); ++q) {
      Last& at = last[q];
      if (!keeps) {
        at.had = false;
        continue;
      }
      const unsigned r = q - p;  // ones below b
      const std::uint64_t ones = (std::uint64_t{1} << r) - 1;
      const std::uint64_t first = (u ^ x) | ones, final_partner = (u ^ x) | (ones << (b - r));
      const bool extends = at.had && at.partner != 0 && next_state(at.partner) == first &&
                           at.re == cr && at.im == ci;
      runs += extends ? 0 : 1;
      at = {true, final_partner, cr, ci};
    }
  }
  return {entries >= min_run_length * runs, complex_entries};
}

}  // namespace detail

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
  // The diagonal per slot of the high part.
  diagonal_high_.assign(2 * basis_.slot_count(), 0.0);
  const auto high_of = [&](std::uint64_t slot) { return basis_.high_of_slot(slot); };
  // The diagonal's terms in the low part, for the row tables.
  std::vector<detail::SectorTerm> diagonal_low_terms;

  // The word grouping of the full product: groups by x mask in order of first
  // appearance, the input side's sign folded into each term.
  std::vector<std::uint64_t> residual;
  for (std::uint64_t p = 0; p < H.terms().size(); ++p)
    if (H.terms()[p].x_mask() != 0 || H.terms()[p].z_mask() != 0) residual.push_back(p);
  residual_count_ = residual.size();
  for (const WordGroup& wg : group_by_x_mask(H.terms(), residual)) {
    std::vector<detail::SectorTerm> ts;
    for (const GroupTerm& gt : wg.terms)
      ts.push_back({gt.z_mask, gt.row_coeff.real(), gt.row_coeff.imag()});
    if (wg.x_mask == 0) {
      diagonal_present_ = true;
      for (const detail::SectorTerm& t : ts) {
        diagonal_real_ = diagonal_real_ && t.im == 0.0;
        if ((t.z & low_mask) == 0) {
          tabulate(diagonal_high_, high_of, t.z >> lb, t.re, t.im);
        } else if ((t.z >> lb) == 0) {
          diagonal_low_terms.push_back(t);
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
    const detail::SectorGroup group{wg.x_mask,
                                    static_cast<std::uint32_t>(flips / 2),
                                    static_cast<std::uint32_t>(group_terms_.size()),
                                    static_cast<std::uint32_t>(ts.size()),
                                    kind_of(ts.data(), ts.size()),
                                    0};
    groups_.push_back(group);
    group_terms_.insert(group_terms_.end(), ts.begin(), ts.end());
  }

  // The low parts by number of ones, each run in increasing order: only the
  // numbers of ones that some state of the sector has in its low part.
  low_start_.assign(lb + 2, 0);
  for (unsigned q = 0; q <= lb; ++q)
    low_start_[q + 1] = low_start_[q] + (basis_.low_ones_occur(q) ? binomial(lb, q) : 0);
  low_states_.resize(low_start_[lb + 1]);
  for (unsigned q = 0; q <= lb; ++q) {
    std::uint64_t l = q == 0 ? 0 : (~std::uint64_t{0} >> (64 - q));
    for (std::uint64_t r = low_start_[q]; r < low_start_[q + 1]; ++r) {
      low_states_[r] = l;
      if (r + 1 < low_start_[q + 1]) l = next_state(l);
    }
  }
  // The diagonal's low terms by rows.
  std::vector<double> diagonal_low(2 * low_states_.size(), 0.0);
  for (const detail::SectorTerm& t : diagonal_low_terms)
    tabulate(diagonal_low, [&](std::uint64_t r) { return low_states_[r]; }, t.z, t.re, t.im);

  // The diagonal by rows, the first few terms across the halves folded in
  // while the tables over every low part would stay small: the tables of
  // pattern P start at P * 2^low_bits.
  const std::uint64_t rows = low_mask + 1;
  std::size_t folded = 0;
  while (folded < diagonal_cross_.size() && folded < kMaxFoldedCross &&
         (rows << (folded + 1)) <= std::max<std::uint64_t>(rows, kFoldedRowsMax))
    ++folded;
  const std::uint64_t used_rows = low_states_.size();
  diagonal_rows_re_.assign((((std::uint64_t{1} << folded) - 1) << lb) + used_rows, 0.0);
  diagonal_rows_im_.assign(diagonal_rows_re_.size(), 0.0);
  for (std::uint64_t pattern = 0; pattern < (std::uint64_t{1} << folded); ++pattern) {
    for (std::uint64_t r = 0; r < used_rows; ++r) {
      const std::uint64_t l = low_states_[r];
      double re = diagonal_low[2 * r], im = diagonal_low[2 * r + 1];
      for (std::size_t f = 0; f < folded; ++f) {
        const detail::SectorTerm& t = diagonal_cross_[f];
        const bool neg = (parity64(l & t.z & low_mask) != 0) != (((pattern >> f) & 1) != 0);
        re += neg ? -t.re : t.re;
        im += neg ? -t.im : t.im;
      }
      diagonal_rows_re_[(pattern << lb) + r] = re;
      diagonal_rows_im_[(pattern << lb) + r] = im;
    }
  }
  for (std::size_t f = 0; f < folded; ++f)
    diagonal_folded_high_.push_back(diagonal_cross_[f].z >> lb);
  diagonal_cross_.erase(diagonal_cross_.begin(),
                        diagonal_cross_.begin() + static_cast<std::ptrdiff_t>(folded));

  // Low, block and other groups.
  std::vector<const detail::SectorGroup*> low_groups;
  for (const detail::SectorGroup& g : groups_) {
    const detail::SectorTerm* ts = group_terms_.data() + g.first_term;
    std::uint64_t bits_x_z = g.x;
    bool low = (g.x & ~low_mask) == 0;
    for (std::uint32_t k = 0; k < g.term_count; ++k) {
      low = low && (ts[k].z & ~low_mask) == 0;
      bits_x_z |= ts[k].z;
    }
    // The top low bits the group touches: those from its lowest low bit up.
    const std::uint64_t low_part = bits_x_z & low_mask;
    const unsigned top = low_part == 0 ? 0 : lb - static_cast<unsigned>(__builtin_ctzll(low_part));
    const bool block = top <= detail::kMaxTopBits;
    if (low) {
      low_groups.push_back(&g);
      continue;
    }
    const unsigned shift = lb - top;
    detail::SectorGroup placed = g;
    placed.first_term = static_cast<std::uint32_t>(terms_.size());
    for (std::uint32_t k = 0; k < g.term_count; ++k)
      terms_.push_back({block ? ts[k].z >> shift : ts[k].z, ts[k].re, ts[k].im});
    if (block) {
      placed.x = g.x >> shift;
      placed.top = top;
      block_.push_back(placed);
    } else {
      other_.push_back(placed);
    }
  }
  // Segment starts per number of top bits: the low parts with q ones and top
  // bits t come after those with smaller top bits.
  for (unsigned top = 0; top <= std::min(detail::kMaxTopBits, lb); ++top) {
    const std::uint64_t segs = std::uint64_t{1} << top;
    std::vector<std::uint64_t> starts((lb + 1) * (segs + 1), 0);
    for (unsigned q = 0; q <= lb; ++q) {
      for (std::uint64_t t = 0; t < segs; ++t) {
        const std::uint64_t p = static_cast<std::uint64_t>(popcount64(t));
        const std::uint64_t size = p <= q ? binomial(lb - top, q - p) : 0;
        starts[q * (segs + 1) + t + 1] = starts[q * (segs + 1) + t] + size;
      }
    }
    segment_offset_.push_back(segments_.size());
    segments_.insert(segments_.end(), starts.begin(), starts.end());
  }

  // Each low group's entries per q, row by row. A group whose entries come
  // in long runs (consecutive rows pulling consecutive columns with one
  // coefficient: a group on the upper low bits) is kept as those runs, the
  // others go into one matrix.
  struct Entry {
    std::uint32_t row, col;
    double re, im;
  };
  std::vector<std::vector<std::vector<Entry>>> entries(low_groups.size(),
                                                       std::vector<std::vector<Entry>>(lb + 1));
  bool low_complex = false;
  std::vector<bool> as_runs(low_groups.size());
  for (std::size_t gi = 0; gi < low_groups.size(); ++gi) {
    const detail::SectorGroup& g = *low_groups[gi];
    // Whether the group goes as runs is decided over every number of ones of
    // the low part, also those of no state here, so that it is the same in
    // every sector of n qubits.
    const detail::LowGroupShape shape = detail::low_group_shape(
        g.x, g.half, group_terms_.data() + g.first_term, g.term_count, lb, kMinRunLength);
    as_runs[gi] = shape.as_runs;
    low_complex = low_complex || (!as_runs[gi] && shape.complex_entries);
    for (unsigned q = 0; q <= lb; ++q) {
      const std::uint64_t first = low_start_[q], size = low_start_[q + 1] - first;
      std::vector<Entry>& es = entries[gi][q];
      for (std::uint64_t j = 0; j < size; ++j) {
        const std::uint64_t l = low_states_[first + j];
        if (popcount64(l & g.x) != static_cast<int>(g.half)) continue;
        double cr = 0.0, ci = 0.0;
        for (std::uint32_t k = 0; k < g.term_count; ++k) {
          const detail::SectorTerm& t = group_terms_[g.first_term + k];
          const bool neg = parity64(l & t.z) != 0;
          cr = k == 0 ? (neg ? -t.re : t.re) : cr + (neg ? -t.re : t.re);
          ci = k == 0 ? (neg ? -t.im : t.im) : ci + (neg ? -t.im : t.im);
        }
        es.push_back({static_cast<std::uint32_t>(j),
                      static_cast<std::uint32_t>(basis_.low_rank(l ^ g.x)), cr, ci});
      }
    }
  }
  // The runs, per group and q in order of their rows.
  run_start_.assign(1, 0);
  for (std::size_t gi = 0; gi < low_groups.size(); ++gi) {
    if (!as_runs[gi]) continue;
    run_kind_.push_back(low_groups[gi]->kind);
    for (unsigned q = 0; q <= lb; ++q) {
      for (const Entry& e : entries[gi][q]) {
        if (!runs_.empty() && run_start_.back() < runs_.size()) {
          detail::SectorRun& last = runs_.back();
          if (last.begin + last.len == e.row && last.from + last.len == e.col && last.re == e.re &&
              last.im == e.im) {
            ++last.len;
            continue;
          }
        }
        runs_.push_back({e.row, 1, e.col, e.re, e.im});
      }
      run_start_.push_back(runs_.size());
    }
  }
  // The matrix of the other low groups: per q, every row's entries (the
  // groups in order) padded to the longest row of that q, row after row.
  low_width_.assign(lb + 1, 0);
  low_entry_.assign(lb + 1, 0);
  for (unsigned q = 0; q <= lb; ++q) {
    const std::uint64_t size = low_start_[q + 1] - low_start_[q];
    std::vector<std::vector<Entry>> rows_of(size);
    for (std::size_t gi = 0; gi < low_groups.size(); ++gi)
      if (!as_runs[gi])
        for (const Entry& e : entries[gi][q]) rows_of[e.row].push_back(e);
    std::uint32_t width = 0;
    for (const std::vector<Entry>& r : rows_of)
      width = std::max(width, static_cast<std::uint32_t>(r.size()));
    low_width_[q] = width;
    low_entry_[q] = col_.size();
    for (std::uint64_t j = 0; j < size; ++j) {
      for (std::uint32_t e = 0; e < width; ++e) {
        const bool real_entry = e < rows_of[j].size();
        col_.push_back(real_entry ? rows_of[j][e].col : static_cast<std::uint32_t>(j));
        coef_re_.push_back(real_entry ? rows_of[j][e].re : 0.0);
        coef_im_.push_back(real_entry ? rows_of[j][e].im : 0.0);
      }
    }
  }
  low_real_ = !low_complex;

  // Chunks: each block cut into runs of at most kSectorChunk elements.
  const std::uint64_t k = basis_.ones();
  for (std::uint64_t slot = 0; slot < basis_.slot_count(); ++slot) {
    const std::uint64_t h = basis_.high_of_slot(slot);
    const std::uint64_t p = static_cast<std::uint64_t>(popcount64(h));
    if (p > k || k - p > lb) continue;
    const std::uint64_t size = binomial(lb, k - p);
    for (std::uint64_t f = 0; f < size; f += detail::kSectorChunk)
      chunks_.push_back({h, slot, static_cast<std::uint32_t>(f),
                         static_cast<std::uint32_t>(std::min(detail::kSectorChunk, size - f))});
  }
  choose_.resize((std::uint64_t{lb} + 1) * (lb + 1));
  for (std::uint64_t a = 0; a <= lb; ++a)
    for (std::uint64_t j = 0; j <= lb; ++j) choose_[a * (lb + 1) + j] = binomial(a, j);
}

std::string SectorOperator::length_requirement() const {
  return basis_.description() + " needs length " + std::to_string(dimension());
}

detail::SectorPlanView SectorOperator::view() const {
  detail::SectorPlanView v{};
  v.low_bits = basis_.low_bits();
  v.ones = basis_.ones();
  v.offsets = basis_.offsets().data();
  v.highs = basis_.full_tables() ? nullptr : basis_.highs().data();
  v.high_count = basis_.slot_count();
  v.low_ranks = basis_.full_tables() ? basis_.low_ranks().data() : nullptr;
  v.choose = choose_.data();
  v.low_states = low_states_.data();
  v.low_start = low_start_.data();
  v.low_width = low_width_.data();
  v.low_entry = low_entry_.data();
  v.col = col_.data();
  v.coef_re = coef_re_.data();
  v.coef_im = coef_im_.data();
  v.low_real = low_real_;
  v.diagonal = {diagonal_present_,
                diagonal_real_,
                diagonal_high_.data(),
                diagonal_rows_re_.data(),
                diagonal_rows_im_.data(),
                diagonal_folded_high_.data(),
                static_cast<std::uint32_t>(diagonal_folded_high_.size()),
                diagonal_cross_.data(),
                static_cast<std::uint32_t>(diagonal_cross_.size())};
  v.runs = runs_.data();
  v.run_start = run_start_.data();
  v.run_kind = run_kind_.data();
  v.run_groups = static_cast<std::uint32_t>(run_kind_.size());
  v.block = block_.data();
  v.block_count = static_cast<std::uint32_t>(block_.size());
  v.segments = segments_.data();
  v.segment_offset = segment_offset_.data();
  v.other = other_.data();
  v.other_count = static_cast<std::uint32_t>(other_.size());
  v.terms = terms_.data();
  return v;
}

void SectorOperator::residual_product(const cplx* in, cplx* out, std::int32_t num_threads,
                                      const ProductOptions& options) const {
  residual_product(in, out, num_threads, options, best_isa());
}

void SectorOperator::residual_product(const cplx* in, cplx* out, std::int32_t num_threads,
                                      const ProductOptions& options, VectorIsa isa) const {
  chunks_product(0, chunks_.size(), 0, in, out, num_threads, options, isa);
}

std::vector<std::uint64_t> SectorOperator::row_cuts() const {
  std::vector<std::uint64_t> cuts;
  cuts.reserve(chunks_.size() + 1);
  const std::uint64_t* offsets = basis_.offsets().data();
  for (const Chunk& c : chunks_) cuts.push_back(offsets[c.slot] + c.first);
  cuts.push_back(dimension());
  return cuts;
}

void SectorOperator::residual_rows(std::uint64_t begin, std::uint64_t end, const cplx* in,
                                   cplx* out, std::int32_t num_threads,
                                   const ProductOptions& options) const {
  const std::uint64_t D = dimension();
  if (begin > end || end > D)
    throw std::invalid_argument("rows [" + std::to_string(begin) + ", " + std::to_string(end) +
                                ") are not within the sector's " + std::to_string(D));
  if (begin == end) return;
  const std::uint64_t first = sink_tile(begin), last = end == D ? chunks_.size() : sink_tile(end);
  const std::uint64_t* offsets = basis_.offsets().data();
  const auto starts = [&](std::uint64_t c, std::uint64_t row) {
    return offsets[chunks_[c].slot] + chunks_[c].first == row;
  };
  if (!starts(first, begin) || (end < D && !starts(last, end)))
    throw std::invalid_argument("rows [" + std::to_string(begin) + ", " + std::to_string(end) +
                                ") do not start and end at chunks of the product");
  chunks_product(first, last, begin, in, out, num_threads, options, best_isa());
}

std::vector<std::uint64_t> SectorOperator::inputs_outside(std::uint64_t begin, std::uint64_t end,
                                                          std::int32_t num_threads) const {
  std::vector<std::vector<std::uint64_t>> found(chunk_count(end - begin, detail::kSectorChunk));
  for_each_chunk(found.size(), team_size(num_threads), [&](std::uint64_t c) {
    const std::uint64_t b = begin + c * detail::kSectorChunk;
    const std::uint64_t e = std::min(end, b + detail::kSectorChunk);
    std::uint64_t s = basis_.state(b);
    for (std::uint64_t i = b; i < e; ++i) {
      for (const detail::SectorGroup& g : groups_) {
        if (popcount64(s & g.x) != static_cast<int>(g.half)) continue;
        const std::uint64_t j = basis_.index(s ^ g.x);
        if (j < begin || j >= end) found[c].push_back(j);
      }
      if (i + 1 < e) s = next_state(s);
    }
    std::sort(found[c].begin(), found[c].end());
    found[c].erase(std::unique(found[c].begin(), found[c].end()), found[c].end());
  });
  std::vector<std::uint64_t> all;
  for (std::vector<std::uint64_t>& f : found) {
    all.insert(all.end(), f.begin(), f.end());
    std::vector<std::uint64_t>().swap(f);
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

void SectorOperator::chunks_product(std::uint64_t first, std::uint64_t last, std::uint64_t offset,
                                    const cplx* in, cplx* out, std::int32_t num_threads,
                                    const ProductOptions& options, VectorIsa isa) const {
  const ChunkFn chunk = chunk_for(isa);
  const std::uint64_t* offsets = basis_.offsets().data();
  const std::uint64_t count = last - first;
  const std::uint64_t D =
      (last == chunks_.size() ? dimension() : offsets[chunks_[last].slot] + chunks_[last].first) -
      offset;
  const int team = team_size(D, num_threads, kSectorParallelMin);
  TileSink* const sink = options.sink;
  StopSignal* const stop = options.stop;
  std::atomic<bool> stopping{false};
  const detail::SectorPlanView plan = view();
  // Fixed chunks, claimed by whichever thread is free: each element's value
  // does not depend on who computes it.
  ChunkClaims claims;
  const bool stream =
      !sink && D >= kStreamMinLength && reinterpret_cast<std::uintptr_t>(out) % 16 == 0;
#pragma omp parallel num_threads(team)
  {
    alignas(64) double acc[2 * detail::kSectorChunk];
    alignas(64) double acc_re[detail::kSectorChunk];
    alignas(64) double acc_im[detail::kSectorChunk];
    const int thread = omp_get_thread_num();
    detail::SectorChunkArgs args{};
    args.plan = &plan;
    args.in = reinterpret_cast<const double*>(in);
    // The chunk loop addresses out by row: its element 0 stands for row offset.
    args.out = reinterpret_cast<const double*>(reinterpret_cast<std::uintptr_t>(out) -
                                               offset * sizeof(cplx));
    args.start = options.beta != 0.0 ? detail::ChunkStart::scaled : detail::ChunkStart::zero;
    args.beta = options.beta;
    args.acc = acc;
    args.stream = stream;
    claim_chunks(claims, count, [&](std::uint64_t i) {
      if (stop) {
        // Only the calling thread may run the signal's code (it can take
        // Python's lock); the others follow through the flag.
        if (thread == 0 && stop->stop_requested()) stopping.store(true, std::memory_order_relaxed);
        if (stopping.load(std::memory_order_relaxed)) return;
      }
      const std::uint64_t c = first + i;
      args.high = chunks_[c].high;
      args.slot = chunks_[c].slot;
      args.first = chunks_[c].first;
      args.len = chunks_[c].len;
      const std::uint64_t begin = offsets[args.slot] + args.first - offset;
      // Without a sink the chunk loop stores the values into out itself.
      args.dest = sink ? nullptr : reinterpret_cast<double*>(out + begin);
      args.acc_re = sink ? acc_re : nullptr;
      args.acc_im = sink ? acc_im : nullptr;
      chunk(args);
      if (sink) sink->take(thread, begin, args.len, acc_re, acc_im);
    });
#if defined(__SSE2__)
    // Streamed stores become visible to the caller at the region's end.
    if (stream) _mm_sfence();
#endif
    if (options.tail) options.tail->run(thread, stopping);
  }
}

std::uint64_t SectorOperator::sink_tile(std::uint64_t begin) const {
  // The chunks are in element order: the last one that starts at or before begin.
  const std::uint64_t* offsets = basis_.offsets().data();
  const auto after = std::partition_point(chunks_.begin(), chunks_.end(), [&](const Chunk& c) {
    return offsets[c.slot] + c.first <= begin;
  });
  return static_cast<std::uint64_t>(after - chunks_.begin()) - 1;
}

namespace {

// The sector's rows for the Gershgorin pass: each row's state walked from the
// chunk's first, its elements formed from the operator's tables as the chunk
// loop forms them.
struct SectorRows {
  const SectorOperator& op;
  std::uint64_t first, last;
  std::uint64_t count() const { return last - first; }
  std::uint64_t block() const { return detail::kSectorChunk; }
  std::uint64_t parallel_from() const { return kParallelMinLength; }
  void extremes(std::uint64_t begin, std::uint64_t end, double& lo, double& hi) const {
    op.row_extremes(first + begin, first + end, lo, hi);
  }
};

}  // namespace

void SectorOperator::row_extremes(std::uint64_t begin, std::uint64_t end, double& lo,
                                  double& hi) const {
  const unsigned lb = basis_.low_bits();
  const std::uint64_t low_mask = (std::uint64_t{1} << lb) - 1;
  std::uint64_t s = basis_.state(begin);
  for (std::uint64_t i = begin; i < end; ++i) {
    const std::uint64_t h = s >> lb, l = s & low_mask;
    std::uint64_t pattern = 0;
    for (std::size_t f = 0; f < diagonal_folded_high_.size(); ++f)
      pattern |= static_cast<std::uint64_t>(parity64(h & diagonal_folded_high_[f])) << f;
    const std::uint64_t row = low_start_[popcount64(l)] + basis_.low_rank(l);
    double d = diagonal_high_[2 * basis_.high_slot(h)] + diagonal_rows_re_[(pattern << lb) + row];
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
    lo = std::min(lo, d - r);
    hi = std::max(hi, d + r);
    if (i + 1 < end) s = next_state(s);
  }
}

SpectralInterval SectorOperator::residual_spectral_bounds(std::int32_t num_threads) const {
  SpectralCache& cache = *spectral_;
  std::call_once(cache.once, [&] {
    // The moduli are hypot's, which loses nothing to underflow.
    cache.value = gershgorin_interval(SectorRows{*this, 0, dimension()}, residual_count_,
                                      residual_lcu_norm_, 0.0, num_threads);
  });
  return cache.value;
}

SpectralInterval SectorOperator::residual_spectral_bounds_of_rows(
    std::uint64_t begin, std::uint64_t end, std::int32_t num_threads,
    const std::function<void(double* values, std::size_t count)>& join) const {
  std::function<void(double&, double&)> join_ends;
  if (join)
    join_ends = [&](double& lo, double& hi) {
      double ends[2] = {-lo, hi};  // -min(lo) = max(-lo), exactly
      join(ends, 2);
      lo = -ends[0];
      hi = ends[1];
    };
  return gershgorin_interval(SectorRows{*this, begin, end}, residual_count_, residual_lcu_norm_,
                             0.0, num_threads, join_ends);
}

}  // namespace spinflux
