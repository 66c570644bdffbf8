/*
 * Restricts a Hamiltonian to one symmetry block and applies it to vectors there. The constructor
 * checks that the Hamiltonian fits the block, sorts its words into diagonal terms and groups that
 * flip the same bits, and then tries to store the matrix entries within a byte budget. One
 * routine, for_entries, forms the entries in a fixed order, and the storing pass, the complex
 * product and the search for outside inputs all go through it. Products work tile by tile, reading
 * stored entries when there are some and forming them afresh otherwise. The spectral bounds walk
 * the same rows and groups separately, since they need only moduli and row sums.
 */
#include "sector/symmetric_operator.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include "core/bits.hpp"
#include "core/parallel.hpp"
#include "core/product.hpp"
#include "core/roundoff.hpp"
#include "core/word_groups.hpp"
#include "sector/conservation.hpp"

namespace spinflux {

namespace {

// Below this many elements a product is too short for a thread team.
constexpr std::uint64_t kSymmetricParallelMin = std::uint64_t{1} << 11;
// The number of ones of v without a library call (the core is built for the
// baseline instruction set, which has no popcount instruction).
inline int ones_in(std::uint64_t v) {
  // Counts are added up side by side: first in 2-bit fields, then in 4-bit fields, then in bytes.
  // For v = 0b1011 this line gives 0b0110, the pair counts 1 and 2, and the next one adds them to
  // 3.
  v = v - ((v >> 1) & 0x5555555555555555ull);
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  // The multiplication sums all eight byte counts into the top byte. The total is at most 64, so
  // it cannot overflow that byte.
  return static_cast<int>((v * 0x0101010101010101ull) >> 56);
}

// A merged coefficient counts as zero below this fraction of its moduli.
constexpr double kRoundingTolerance = 1e-12;

// Moves the bit at position b to position bits[b], so bits needs an entry for every set position
// of v. With bits = {1, 2, 0}, v = 0b101 becomes 0b011: bit 0 goes to 1 and bit 2 goes to 0.
std::uint64_t permute_bits(std::uint64_t v, const std::vector<std::uint32_t>& bits) {
  std::uint64_t t = 0;
  // v &= v - 1 clears the lowest set bit, so the loop runs once per one. Testing v first matters
  // because __builtin_ctzll is undefined for zero.
  for (; v != 0; v &= v - 1) t |= std::uint64_t{1} << bits[__builtin_ctzll(v)];
  return t;
}

std::string letters(std::uint64_t x, std::uint64_t z, std::uint64_t n) {
  std::string s(n, 'I');
  for (std::uint64_t i = 0; i < n; ++i) {
    // The leftmost letter belongs to the highest bit. For n = 3, x = 0b100 and z = 0b101 the
    // result is "YIZ".
    const std::uint64_t b = n - 1 - i;
    const bool xb = (x >> b) & 1, zb = (z >> b) & 1;
    s[i] = xb ? (zb ? 'Y' : 'X') : (zb ? 'Z' : 'I');
  }
  return s;
}

}  // namespace

// Works in two passes: it merges words with equal masks, then maps each merged operator by each
// generator and compares coefficients. Merging comes first because single words may break the
// symmetry while their sum keeps it.
void check_commutes_with(const std::vector<PauliWord>& words, const SymmetryGroup& group,
                         const std::string& what) {
  if (words.empty()) return;
  const std::uint64_t n = group.num_qubits();
  struct Merged {
    cplx coeff{0.0, 0.0};
    double scale = 0.0;
    std::uint64_t first;
  };
  std::map<std::pair<std::uint64_t, std::uint64_t>, Merged> merged;
  // The map sorts by mask, so the order of first appearance is kept apart; it decides which
  // offending word is reported.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> order;
  for (std::uint64_t w = 0; w < words.size(); ++w) {
    const auto key = std::make_pair(words[w].x_mask(), words[w].z_mask());
    // try_emplace leaves an existing entry alone, so first stays the index of the earliest word
    // with these masks while coeff and scale keep growing.
    auto [at, fresh] = merged.try_emplace(key, Merged{{0.0, 0.0}, 0.0, w});
    if (fresh) order.push_back(key);
    at->second.coeff += words[w].phase_coeff();
    // The sum of moduli gives the size against which a cancellation is judged. Coefficients 0.1,
    // 0.2 and -0.3 may leave a tiny remainder, which is compared with 0.6 rather than with itself.
    at->second.scale += std::abs(words[w].phase_coeff());
  }
  for (std::size_t g = 0; g < group.bit_generators().size(); ++g) {
    const SymmetryGroup::BitGenerator& gen = group.bit_generators()[g];
    const std::string& name = group.generators()[g].name;
    for (const auto& key : order) {
      const Merged& m = merged.at(key);
      // Skipping a vanished operator hides no violation. A permutation moves operators around
      // closed cycles, so if any operator of the cycle is nonzero, following it round must reach
      // the step onto the vanished one, and the mismatch shows there.
      if (std::abs(m.coeff) <= kRoundingTolerance * m.scale) continue;
      const auto image =
          std::make_pair(permute_bits(key.first, gen.bits), permute_bits(key.second, gen.bits));
      // Y and Z are exactly the letters with a z bit, so the parity of the z mask decides whether
      // the flip changes the sign.
      const bool negated = gen.flip && popcount64(key.second) % 2 == 1;
      const cplx wanted = negated ? -m.coeff : m.coeff;
      const auto found = merged.find(image);
      // An image that no word carries has coefficient zero, which differs from wanted unless that
      // is within rounding too.
      const cplx have = found == merged.end() ? cplx(0.0, 0.0) : found->second.coeff;
      const double scale = m.scale + (found == merged.end() ? 0.0 : found->second.scale);
      if (std::abs(have - wanted) <= kRoundingTolerance * scale) continue;
      const std::string word = "'" + words[m.first].string() + "'";
      // When the image is the operator itself, have equals m.coeff, so the comparison can only
      // have failed because wanted was its negative. The message therefore speaks of a sign
      // change.
      if (image == key)
        throw std::invalid_argument(
            what + " does not commute with " + name + ", so it cannot act in its block: " + name +
            " changes the sign of " + word + " (an odd number of Y and Z letters)");
      // As coefficients of the words as written: phase_coeff() over i^(Y letters).
      const cplx ipow[4] = {{1.0, 0.0}, {0.0, 1.0}, {-1.0, 0.0}, {0.0, -1.0}};
      const cplx y = ipow[popcount64(image.first & image.second) % 4];
      throw std::invalid_argument(
          what + " does not commute with " + name + ", so it cannot act in its block: " + name +
          " maps " + word + " onto '" + letters(image.first, image.second, n) + "'" +
          (negated ? " with the opposite sign" : "") + ", whose coefficient is " +
          number_text(have / y) + " instead of " + number_text(wanted / y));
    }
  }
}

// basis must not be null: the initializer of keeps_ones_ already reads basis_, which works because
// basis_ is declared first and members are initialized in declaration order.
SymmetricOperator::SymmetricOperator(const Hamiltonian& H,
                                     std::shared_ptr<const SymmetricBasis> basis,
                                     const std::string& what, std::uint64_t keep_bytes,
                                     std::int32_t num_threads)
    : basis_(std::move(basis)),
      identity_coeff_(H.identity_coeff()),
      residual_lcu_norm_(H.residual_lcu_norm()),
      residual_hermitian_(H.residual_is_hermitian()),
      keeps_ones_(basis_->ones().has_value()) {
  if (H.num_qubits() != basis_->num_qubits())
    throw std::invalid_argument(what + " acts on " + std::to_string(H.num_qubits()) +
                                " qubits, but " + basis_->description() + " has " +
                                std::to_string(basis_->num_qubits()));
  if (keeps_ones_) check_conserves_ones(H.terms(), what);
  check_commutes_with(H.terms(), basis_->group(), what);

  std::vector<std::uint64_t> residual;
  // Words with both masks zero are the identity. They are left out here because identity_coeff_
  // accounts for them separately.
  for (std::uint64_t p = 0; p < H.terms().size(); ++p)
    if (H.terms()[p].x_mask() != 0 || H.terms()[p].z_mask() != 0) residual.push_back(p);
  residual_count_ = residual.size();
  for (const WordGroup& wg : group_by_x_mask(H.terms(), residual)) {
    // A group that flips nothing maps each basis state to itself, so its terms go to the diagonal
    // and need no representative lookup.
    if (wg.x_mask == 0) {
      for (const GroupTerm& gt : wg.terms)
        diagonal_.push_back({gt.z_mask, gt.row_coeff.real(), gt.row_coeff.imag()});
      continue;
    }
    const int flips = popcount64(wg.x_mask);
    // With a number of ones, an odd number of flips always leaves it: the
    // check has made sure that such a group vanishes.
    if (keeps_ones_ && flips % 2 == 1) continue;
    // The group is recorded before its terms are appended, so terms_.size() is the index of its
    // first term. Swapping the two steps would point each group past its own terms.
    groups_.push_back({wg.x_mask, flips / 2, static_cast<std::uint32_t>(terms_.size()),
                       static_cast<std::uint32_t>(wg.terms.size())});
    for (const GroupTerm& gt : wg.terms)
      terms_.push_back({gt.z_mask, gt.row_coeff.real(), gt.row_coeff.imag()});
  }
  const std::vector<std::uint32_t>& norms = basis_->class_norms();
  // The outer loop is the row's class and the inner one the column's. Norms {1, 4} give {1, 2,
  // 0.5, 1}, so a row of class 0 and a column of class 1 find 2 at index 0 * 2 + 1.
  for (const std::uint32_t ni : norms)
    for (const std::uint32_t nj : norms)
      ratio_.push_back(std::sqrt(static_cast<double>(nj) / static_cast<double>(ni)));
  // This must come last: it forms entries from diagonal_, groups_, terms_ and ratio_, which have
  // to be complete.
  keep_entries(keep_bytes, num_threads);
}

// Tries to form all entries once within the budget. Giving up is not an error: kept_ then stays
// empty, and products form their entries as they go.
void SymmetricOperator::keep_entries(std::uint64_t keep_bytes, std::int32_t num_threads) {
  const std::uint64_t D = basis_->dimension();
  // Per row: its end in the tile (4 bytes) and the diagonal (16).
  const std::uint64_t row_bytes = 4 + (diagonal_.empty() ? 0 : 16);
  // Column indices must stay below 2^31 because the top bit of a stored column can carry a sign.
  // The budget is tested by division so that D * row_bytes cannot overflow: 1000 bytes at 20 per
  // row allow 50 rows, so D = 51 returns here.
  if (D == 0 || D >= (std::uint64_t{1} << 31) || keep_bytes / row_bytes < D) return;
  // Real values whenever no coefficient or character has an imaginary part:
  // every entry's imaginary part is then a signed zero.
  bool real = basis_->group().real_characters();
  for (const Term& t : diagonal_) real = real && t.im == 0.0;
  for (const Term& t : terms_) real = real && t.im == 0.0;
  // A column takes 4 bytes, plus one double (12 in total) or two (20).
  const std::uint64_t entry_bytes = real ? 12 : 20;
  const std::uint64_t chunks = chunk_count(D, kTile);
  std::vector<KeptTile> tiles(chunks);
  if (!diagonal_.empty()) {
    // Sized before the threads start, so that each tile can write its own rows without any
    // reallocation or lock.
    diagonal_re_.resize(D);
    diagonal_im_.resize(D);
  }
  // The bytes formed so far; past keep_bytes every tile stops.
  std::atomic<std::uint64_t> taken{D * row_bytes};
  std::atomic<bool> over{false};
  for_chunks(D, kTile, D, num_threads, [&](std::uint64_t begin, std::uint64_t end) {
    if (over.load(std::memory_order_relaxed)) return;
    std::vector<Link> links;
    std::vector<std::uint32_t> row_end(end - begin, 0), col;
    std::vector<double> amp;
    for_entries(
        begin, end, links,
        [&](std::uint64_t i, double dr, double di) {
          diagonal_re_[i] = dr;
          diagonal_im_[i] = di;
        },
        [&](std::uint64_t i, std::uint64_t j, double ar, double ai) {
          // Counts per row at first; they become end positions once the whole tile has been
          // formed.
          ++row_end[i - begin];
          if (real) {
            // In a real block ai is a zero, but its sign can still decide the sign of a zero
            // result, so it is packed into the column's spare top bit.
            col.push_back(static_cast<std::uint32_t>(j) | (std::signbit(ai) ? kSignBit : 0));
            amp.push_back(ar);
          } else {
            col.push_back(static_cast<std::uint32_t>(j));
            amp.push_back(ar);
            amp.push_back(ai);
          }
        });
    const std::uint64_t bytes = col.size() * entry_bytes;
    // fetch_add returns the total before this tile, so bytes is added again to get the total
    // including it. Whichever tile crosses the limit raises the flag for the others.
    if (taken.fetch_add(bytes, std::memory_order_relaxed) + bytes > keep_bytes) {
      over.store(true, std::memory_order_relaxed);
      return;
    }
    // Running sums turn counts into ends: {2, 0, 3} becomes {2, 2, 5}, and the empty row 1 spans
    // [2, 2).
    for (std::uint64_t k = 1; k < end - begin; ++k) row_end[k] += row_end[k - 1];
    // At their size: the scratch's spare capacity is not kept.
    KeptTile& tile = tiles[begin / kTile];
    tile.row_end = std::move(row_end);
    tile.col.assign(col.begin(), col.end());
    tile.amp.assign(amp.begin(), amp.end());
  });
  if (over.load()) {
    // Swapping with an empty vector releases the memory, which clear() would not promise to do.
    std::vector<double>().swap(diagonal_re_);
    std::vector<double>().swap(diagonal_im_);
    return;
  }
  kept_ = std::move(tiles);
  kept_real_ = real;
  kept_bytes_ = taken.load();
}

// Flipping turns the set bits among g.x into zeros and the clear ones into ones, so the number of
// ones stays the same only if exactly half are set. For g.x = 0b1111 and half = 2, r = 0b0011
// qualifies and r = 0b0111 does not. Groups with an odd number of flips must not reach this test.
inline bool SymmetricOperator::keeps(std::uint64_t r, const Group& g) {
  // Two flips keep the ones when one of the two bits is set: a comparison.
  const std::uint64_t on = r & g.x;
  return g.half == 1 ? on != 0 && on != g.x : ones_in(on) == g.half;
}

std::string SymmetricOperator::length_requirement() const {
  return basis_->description() + " needs length " + std::to_string(dimension());
}

template <class Diagonal, class Entry>
void SymmetricOperator::for_entries(std::uint64_t begin, std::uint64_t end,
                                    std::vector<Link>& links, Diagonal&& diagonal,
                                    Entry&& entry) const {
  const SymmetricBasis& B = *basis_;
  const SymmetryGroup& G = B.group();
  const std::uint64_t D = B.dimension();
  const std::size_t classes = B.class_norms().size();
  // Room for the worst case, in which every group applies to every row of a batch. Callers pass
  // the same vector again to reuse its storage.
  links.resize(kBatchRows * groups_.size());
  for (std::uint64_t b0 = begin; b0 < end; b0 += kBatchRows) {
    const std::uint64_t b1 = std::min(end, b0 + kBatchRows);
    // First every flipped state's representative (arithmetic only), then their
    // lookups (independent loads that can overlap), then each row's entries in
    // their fixed order.
    std::size_t count = 0;
    for (std::uint64_t i = b0; i < b1; ++i) {
      const std::uint64_t r = B.state(i);
      for (std::uint32_t gi = 0; gi < groups_.size(); ++gi) {
        const Group& g = groups_[gi];
        // This test must match the one in the last pass exactly: links are stored without their
        // row and are matched up purely by order.
        if (keeps_ones_ && !keeps(r, g)) continue;
        const Representative to = G.representative(r ^ g.x);
        links[count++] = {to.state, to.element, gi};
      }
    }
    // Replaces the representative state by its index in the block, or by the dimension when the
    // block does not hold it.
    for (std::size_t e = 0; e < count; ++e) links[e].to = B.find(links[e].to);
    std::size_t e = 0;
    for (std::uint64_t i = b0; i < b1; ++i) {
      const std::uint64_t r = B.state(i);
      // The slice of the ratio table for this row's norm class, so that only the column's class is
      // left to look up.
      const double* ratio = ratio_.data() + B.norm_class(i) * classes;
      if (!diagonal_.empty()) {
        double dr = 0.0, di = 0.0;
        for (std::size_t k = 0; k < diagonal_.size(); ++k) {
          const Term& t = diagonal_[k];
          const bool neg = parity64(r & t.z) != 0;
          // The first term is assigned rather than added to 0.0, because 0.0 + (-0.0) is +0.0 and
          // would lose the sign of a zero.
          dr = k == 0 ? (neg ? -t.re : t.re) : dr + (neg ? -t.re : t.re);
          di = k == 0 ? (neg ? -t.im : t.im) : di + (neg ? -t.im : t.im);
        }
        diagonal(i, dr, di);
      }
      for (std::uint32_t gi = 0; gi < groups_.size(); ++gi) {
        const Group& g = groups_[gi];
        if (keeps_ones_ && !keeps(r, g)) continue;
        // The link is consumed before the check for a missing state. Advancing e only for states
        // that are found would shift every later row onto the wrong links.
        const Link& link = links[e++];
        const std::uint64_t j = link.to;
        if (j == D) continue;
        double cr = 0.0, ci = 0.0;
        for (std::uint32_t k = 0; k < g.term_count; ++k) {
          const Term& t = terms_[g.first_term + k];
          const bool neg = parity64(r & t.z) != 0;
          cr = k == 0 ? (neg ? -t.re : t.re) : cr + (neg ? -t.re : t.re);
          ci = k == 0 ? (neg ? -t.im : t.im) : ci + (neg ? -t.im : t.im);
        }
        const cplx chi = G.character(link.element);
        const double w = ratio[B.norm_class(j)];
        // The complex product of the row coefficient and the character, scaled by the real norm
        // ratio.
        entry(i, j, (cr * chi.real() - ci * chi.imag()) * w,
              (cr * chi.imag() + ci * chi.real()) * w);
      }
    }
  }
}

void SymmetricOperator::rows(std::uint64_t begin, std::uint64_t end, const double* in, double* re,
                             double* im, std::vector<Link>& links) const {
  // acc += a * in[j], the same operations whether a is formed here or was kept.
  const auto add = [&](std::uint64_t i, std::uint64_t j, double ar, double ai) {
    const double xr = in[2 * j], xi = in[2 * j + 1];
    re[i - begin] += ar * xr - ai * xi;
    im[i - begin] += ar * xi + ai * xr;
  };
  // With stored entries, [begin, end) must start at a tile's first row and stay within that tile,
  // since only one tile is opened and its rows are indexed from begin.
  if (!kept_.empty()) {
    // Each row's sum in registers, in the order add() takes it.
    const KeptTile& tile = kept_[begin / kTile];
    const std::uint32_t* col = tile.col.data();
    const double* amp = tile.amp.data();
    // e is never reset: rows lie back to back in the tile, so each one starts where the previous
    // one stopped.
    std::uint32_t e = 0;
    for (std::uint64_t i = begin; i < end; ++i) {
      // The sum continues from the row's starting value instead of adding to it at the end;
      // another order could round differently from the path that forms the entries.
      double sr = re[i - begin], si = im[i - begin];
      if (!diagonal_.empty()) {
        const double ar = diagonal_re_[i], ai = diagonal_im_[i];
        const double xr = in[2 * i], xi = in[2 * i + 1];
        sr += ar * xr - ai * xi;
        si += ar * xi + ai * xr;
      }
      const std::uint32_t stop = tile.row_end[i - begin];
      if (kept_real_) {
        for (; e < stop; ++e) {
          const std::uint32_t c = col[e];
          const std::uint64_t j = c & ~kSignBit;
          // Rebuilds the signed zero and runs the full complex formula, so that the result agrees
          // with the formed pair down to the sign of a zero.
          const double ar = amp[e], ai = (c & kSignBit) != 0 ? -0.0 : 0.0;
          const double xr = in[2 * j], xi = in[2 * j + 1];
          sr += ar * xr - ai * xi;
          si += ar * xi + ai * xr;
        }
      } else {
        for (; e < stop; ++e) {
          const std::uint64_t j = col[e];
          const double ar = amp[2 * e], ai = amp[2 * e + 1];
          const double xr = in[2 * j], xi = in[2 * j + 1];
          sr += ar * xr - ai * xi;
          si += ar * xi + ai * xr;
        }
      }
      re[i - begin] = sr;
      im[i - begin] = si;
    }
    return;
  }
  for_entries(
      begin, end, links, [&](std::uint64_t i, double dr, double di) { add(i, i, dr, di); }, add);
}

void SymmetricOperator::real_matvec_into(const double* in, double* out,
                                         std::int32_t num_threads) const {
  if (!keeps_real_entries())
    throw std::logic_error(basis_->description() + " keeps no real entries");
  const std::uint64_t D = dimension();
  const double c = identity_coeff_.real();
  for_chunks(D, kTile, D, num_threads, [&](std::uint64_t begin, std::uint64_t end) {
    const KeptTile& tile = kept_[begin / kTile];
    const std::uint32_t* col = tile.col.data();
    const double* amp = tile.amp.data();
    std::uint32_t e = 0;
    for (std::uint64_t i = begin; i < end; ++i) {
      // Without diagonal terms diagonal_re_ is empty and must not be indexed.
      double s = diagonal_.empty() ? 0.0 : diagonal_re_[i] * in[i];
      for (const std::uint32_t stop = tile.row_end[i - begin]; e < stop; ++e)
        s += amp[e] * in[col[e] & ~kSignBit];
      // in must not overlap out, because other rows and threads may still read in[i] after out[i]
      // is written. Only the real part of the identity coefficient is applied.
      out[i] = s + c * in[i];
    }
  });
}

void SymmetricOperator::residual_product(const cplx* in, cplx* out, std::int32_t num_threads,
                                         const ProductOptions& options) const {
  rows_product(0, dimension(), in, out, num_threads, options);
}

std::uint64_t SymmetricOperator::sink_tiles() const {
  // At least one tile is reported even for an empty block.
  return std::max<std::uint64_t>(1, chunk_count(dimension(), kTile));
}

std::vector<std::uint64_t> SymmetricOperator::row_cuts() const {
  const std::uint64_t D = dimension();
  std::vector<std::uint64_t> cuts;
  // With D = 2.5 * kTile the cuts are 0, kTile, 2 * kTile and D. An empty block yields the single
  // cut 0.
  for (std::uint64_t b = 0; b < D; b += kTile) cuts.push_back(b);
  cuts.push_back(D);
  return cuts;
}

void SymmetricOperator::residual_rows(std::uint64_t begin, std::uint64_t end, const cplx* in,
                                      cplx* out, std::int32_t num_threads,
                                      const ProductOptions& options) const {
  const std::uint64_t D = dimension();
  // An end inside a tile is accepted only when it is the block's last row, because stored entries
  // are addressed by whole tiles.
  if (begin > end || end > D || begin % kTile != 0 || (end < D && end % kTile != 0))
    throw std::invalid_argument("rows [" + std::to_string(begin) + ", " + std::to_string(end) +
                                ") are not tiles of the block's " + std::to_string(D));
  // An empty range returns at once, without touching out or running the sink or the tail.
  if (begin < end) rows_product(begin, end, in, out, num_threads, options);
}

// Requires begin <= end, since the length is an unsigned difference. The entries are formed again
// even when stored ones exist, and only their columns are used.
std::vector<std::uint64_t> SymmetricOperator::inputs_outside(std::uint64_t begin, std::uint64_t end,
                                                             std::int32_t num_threads) const {
  std::vector<std::vector<std::uint64_t>> found(chunk_count(end - begin, kTile));
  for_each_chunk(found.size(), team_size(num_threads), [&](std::uint64_t c) {
    const std::uint64_t b = begin + c * kTile, e = std::min(end, b + kTile);
    std::vector<Link> links;
    for_entries(
        b, e, links, [](std::uint64_t, double, double) {},
        [&](std::uint64_t, std::uint64_t j, double, double) {
          if (j < begin || j >= end) found[c].push_back(j);
        });
    // Duplicates go chunk by chunk first, which keeps the lists short before they are joined.
    std::sort(found[c].begin(), found[c].end());
    found[c].erase(std::unique(found[c].begin(), found[c].end()), found[c].end());
  });
  std::vector<std::uint64_t> all;
  for (std::vector<std::uint64_t>& f : found) {
    all.insert(all.end(), f.begin(), f.end());
    std::vector<std::uint64_t>().swap(f);
  }
  // Different chunks can read the same element, so the joined list needs a second pass: {3, 9} and
  // {3, 7} end up as {3, 7, 9}.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

void SymmetricOperator::rows_product(std::uint64_t first, std::uint64_t last, const cplx* in,
                                     cplx* out, std::int32_t num_threads,
                                     const ProductOptions& options) const {
  // Here D is the number of rows asked for, not the block's dimension. Chunks, out and the sink
  // all count from first.
  const std::uint64_t D = last - first;
  const std::uint64_t count = chunk_count(D, kTile);
  const int team = team_size(D, num_threads, kSymmetricParallelMin);
  TileSink* const sink = options.sink;
  StopSignal* const stop = options.stop;
  std::atomic<bool> stopping{false};
  const double* x = reinterpret_cast<const double*>(in);
  double* y = reinterpret_cast<double*>(out);
  const double beta = options.beta;
  ChunkClaims claims;
#pragma omp parallel num_threads(team)
  {
    // Each thread sums into its own buffers, so a tile reaches out or the sink only once it is
    // finished.
    alignas(64) double acc_re[kTile];
    alignas(64) double acc_im[kTile];
    std::vector<Link> links;
    const int thread = omp_get_thread_num();
    claim_chunks(claims, count, [&](std::uint64_t c) {
      if (stop) {
        // Only the calling thread may run the signal's code (it can take
        // Python's lock); the others follow through the flag.
        if (thread == 0 && stop->stop_requested()) stopping.store(true, std::memory_order_relaxed);
        // A stopped chunk returns before writing anything, so its part of out keeps the old values
        // while finished tiles hold new ones.
        if (stopping.load(std::memory_order_relaxed)) return;
      }
      // Local rows [begin, end): the block's from first + begin.
      const std::uint64_t begin = c * kTile, end = std::min(D, begin + kTile);
      for (std::uint64_t i = begin; i < end; ++i) {
        // With beta zero, out is not read at all. It may then be uninitialized, and a NaN in it
        // cannot spread through 0 * NaN.
        acc_re[i - begin] = beta != 0.0 ? beta * y[2 * i] : 0.0;
        acc_im[i - begin] = beta != 0.0 ? beta * y[2 * i + 1] : 0.0;
      }
      rows(first + begin, first + end, x, acc_re, acc_im, links);
      if (sink) {
        // The sink receives the tile in place of out, which is then only read, and only for a
        // nonzero beta.
        sink->take(thread, begin, end - begin, acc_re, acc_im);
      } else {
        for (std::uint64_t i = begin; i < end; ++i) {
          y[2 * i] = acc_re[i - begin];
          y[2 * i + 1] = acc_im[i - begin];
        }
      }
    });
    if (options.tail) options.tail->run(thread, stopping);
  }
}

SpectralInterval SymmetricOperator::residual_spectral_bounds(std::int32_t num_threads) const {
  SpectralCache& cache = *spectral_;
  // The first call fixes the result, and its num_threads is the one used; later callers wait for
  // it or read it. Copies of the operator share the cache through the pointer. If the pass throws,
  // the flag stays unset and the next call tries again.
  std::call_once(cache.once, [&] {
    cache.value = residual_spectral_bounds_of_rows(0, dimension(), num_threads, {});
  });
  return cache.value;
}

SpectralInterval SymmetricOperator::residual_spectral_bounds_of_rows(
    std::uint64_t first, std::uint64_t last, std::int32_t num_threads,
    const std::function<void(double* values, std::size_t count)>& join) const {
  if (residual_count_ == 0) return {0.0, 0.0};
  const double lcu = residual_lcu_norm_;
  const std::uint64_t D = dimension();
  const SymmetricBasis& B = *basis_;
  const SymmetryGroup& G = B.group();
  // Each chunk's extremes (and largest row sum), combined in chunk order.
  struct Part {
    double lo, hi, size;
  };
  const std::uint64_t rows = last - first;
  std::vector<Part> partial(chunk_count(rows, kTile));
  for_chunks(rows, kTile, rows, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    // Infinite starting values let the first row set both extremes.
    Part p{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0.0};
    const std::uint64_t begin = first + b, end = first + e;
    for (std::uint64_t i = begin; i < end; ++i) {
      const std::uint64_t r = B.state(i);
      double d = 0.0;
      for (const Term& t : diagonal_) d += parity64(r & t.z) ? -t.re : t.re;
      double rad = 0.0;
      const double norm_i = static_cast<double>(B.norm_count(i));
      for (const Group& g : groups_) {
        if (keeps_ones_ && !keeps(r, g)) continue;
        const Representative to = G.representative(r ^ g.x);
        const std::uint64_t j = B.find(to.state);
        if (j == D) continue;
        double er = 0.0, ei = 0.0;
        for (std::uint32_t k = 0; k < g.term_count; ++k) {
          const Term& t = terms_[g.first_term + k];
          const bool neg = parity64(r & t.z) != 0;
          er += neg ? -t.re : t.re;
          ei += neg ? -t.im : t.im;
        }
        // An entry on the diagonal (r ^ x in r's own orbit) is bounded as
        // if it were off it: the disc only grows.
        rad += std::hypot(er, ei) * std::sqrt(static_cast<double>(B.norm_count(j)) / norm_i);
      }
      p.lo = std::min(p.lo, d - rad);
      p.hi = std::max(p.hi, d + rad);
      p.size = std::max(p.size, std::abs(d) + rad);
    }
    // b counts from first, so it indexes partial directly, and each chunk writes only its own
    // slot.
    partial[b / kTile] = p;
  });
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  double size = lcu;
  for (const Part& p : partial) {
    lo = std::min(lo, p.lo);
    hi = std::max(hi, p.hi);
    size = std::max(size, p.size);
  }
  if (join) {
    // lo is negated so that one maximum serves all three values. Parts with lo = -3 and lo = -5
    // pass 3 and 5, the maximum is 5, and lo comes back as -5.
    double maxima[3] = {-lo, hi, size};  // -min(lo) = max(-lo), exactly
    join(maxima, 3);
    lo = -maxima[0];
    hi = maxima[1];
    size = maxima[2];
  }
  // Every row value is a sum of at most residual_count_ terms, each a few
  // roundings more (the character, the norm ratio and its square root).
  const double cu = static_cast<double>(residual_count_ + 8) * kUnitRoundoff;
  // cu / (1 - cu) is the standard bound on the relative error built up over that many roundings.
  // It is scaled by size, the largest |d| + rad found and never less than the norm bound.
  const double slack = 2.0 * cu / (1.0 - cu) * size * (1.0 + 4.0 * kUnitRoundoff);
  const double norm = lcu + slack;
  // If no row was visited and nothing was joined, lo and hi are still infinite, and the symmetric
  // norm interval is returned instead.
  if (!std::isfinite(norm) || !std::isfinite(lo) || !std::isfinite(hi)) return {-norm, norm};
  // Widening comes before clipping. With a norm bound of 3, a row with d = 2.5 and rad = 1.5
  // reaches 4, and the upper end is cut back to just above 3.
  return {std::max(-norm, lo - slack), std::min(norm, hi + slack)};
}

}  // namespace spinflux
