#include "core/spectral_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/bits.hpp"
#include "core/parallel.hpp"
#include "core/roundoff.hpp"
#include "core/word_groups.hpp"

namespace spinflux {

namespace {

// Rows per block: the per-row sums of a block stay in L1 while every word
// adds to them.
constexpr std::uint64_t kBlock = 256;
// Blocks per chunk that a thread claims: 4096 rows.
constexpr std::uint64_t kBlocksPerChunk = 16;
// Below this many rows one thread is faster than a team.
constexpr std::uint64_t kParallelMinRows = std::uint64_t{1} << 14;

// Adds sign_j * row_coeff to sum_re/sum_im for the rows [base, base + len).
inline void add_signed(const GroupTerm& t, std::uint64_t base, std::uint64_t len, double* sum_re,
                       double* sum_im) {
  const double re = t.row_coeff.real(), im = t.row_coeff.imag();
  for (std::uint64_t k = 0; k < len; ++k) {
    const double s = parity64((base + k) & t.z_mask) ? -1.0 : 1.0;
    sum_re[k] += s * re;
    sum_im[k] += s * im;
  }
}

}  // namespace

SpectralInterval residual_spectral_bounds(const std::vector<PauliWord>& words, std::int32_t num_threads) {
  return residual_spectral_bounds(words, num_threads, 0, words.front().dimension(),
                                  [](double&, double&) {});
}

SpectralInterval residual_spectral_bounds(const std::vector<PauliWord>& words,
                                          std::int32_t num_threads, std::uint64_t first_row,
                                          std::uint64_t rows,
                                          const std::function<void(double&, double&)>& join) {
  // Words with one x mask share the column of every row, so their elements
  // merge before the modulus is taken; those without one are the diagonal.
  std::vector<std::uint64_t> residual;
  double lcu = 0.0;
  for (std::uint64_t p = 0; p < words.size(); ++p) {
    const PauliWord& w = words[p];
    if (w.x_mask() == 0 && w.z_mask() == 0) continue;
    residual.push_back(p);
    lcu += std::abs(w.coeff());
  }
  const std::uint64_t count = residual.size();
  std::vector<WordGroup> groups = group_by_x_mask(words, residual);
  std::vector<GroupTerm> diagonal;
  const auto at_zero = std::find_if(groups.begin(), groups.end(),
                                    [](const WordGroup& g) { return g.x_mask == 0; });
  if (at_zero != groups.end()) {
    diagonal = std::move(at_zero->terms);
    groups.erase(at_zero);
  }
  if (count == 0) return {0.0, 0.0};
  // Every row sum is a sum of at most count terms of moduli summing to at
  // most lcu, and so is lcu itself: each is off by at most
  // gamma = (count + 2) u / (1 - (count + 2) u) times lcu (the +2 covers the
  // modulus and the sign products). Twice that covers both.
  const double cu = static_cast<double>(count + 2) * kUnitRoundoff;
  const double slack = 2.0 * cu / (1.0 - cu) * lcu * (1.0 + 4.0 * kUnitRoundoff);
  const double norm = lcu + slack;
  if (!std::isfinite(norm)) return {-norm, norm};

  const std::uint64_t N = rows;
  const std::uint64_t blocks = (N + kBlock - 1) / kBlock;
  // One interval per chunk of kBlocksPerChunk blocks; min and max give the
  // same values for any split of the rows.
  const std::uint64_t chunks = chunk_count(blocks, kBlocksPerChunk);
  std::vector<SpectralInterval> partial(chunks);
  const int team = N >= kParallelMinRows ? team_size(num_threads) : 1;
  for_each_chunk(chunks, team, [&](std::uint64_t chunk) {
    alignas(64) double d[kBlock], r[kBlock], e_re[kBlock], e_im[kBlock], unused[kBlock];
    double my_lo = std::numeric_limits<double>::infinity();
    double my_hi = -std::numeric_limits<double>::infinity();
    const std::uint64_t last = std::min(blocks, (chunk + 1) * kBlocksPerChunk);
    for (std::uint64_t blk = chunk * kBlocksPerChunk; blk < last; ++blk) {
      const std::uint64_t len = std::min(kBlock, N - blk * kBlock);
      const std::uint64_t base = first_row + blk * kBlock;
      std::fill(d, d + len, 0.0);
      std::fill(r, r + len, 0.0);
      std::fill(unused, unused + len, 0.0);
      for (const GroupTerm& t : diagonal) add_signed(t, base, len, d, unused);
      for (const WordGroup& g : groups) {
        if (g.terms.size() == 1) {
          // A lone word's element has the modulus of its coefficient.
          const double m = std::hypot(g.terms[0].row_coeff.real(), g.terms[0].row_coeff.imag());
          for (std::uint64_t k = 0; k < len; ++k) r[k] += m;
          continue;
        }
        std::fill(e_re, e_re + len, 0.0);
        std::fill(e_im, e_im + len, 0.0);
        for (const GroupTerm& t : g.terms) add_signed(t, base, len, e_re, e_im);
        for (std::uint64_t k = 0; k < len; ++k) r[k] += std::hypot(e_re[k], e_im[k]);
      }
      for (std::uint64_t k = 0; k < len; ++k) {
        my_lo = std::min(my_lo, d[k] - r[k]);
        my_hi = std::max(my_hi, d[k] + r[k]);
      }
    }
    partial[chunk] = {my_lo, my_hi};
  });
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (const SpectralInterval& p : partial) {
    lo = std::min(lo, p.lo);
    hi = std::max(hi, p.hi);
  }
  join(lo, hi);
  // min and max of exactly the same row values for every split of the rows.
  return {std::max(-norm, lo - slack), std::min(norm, hi + slack)};
}

}  // namespace spinflux
