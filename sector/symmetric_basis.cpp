/*
 * Enumerates the states of one symmetry block and converts amplitude vectors between the block and
 * the plain states it is made of. The constructor walks the candidate states in fixed chunks,
 * keeps the representatives with a nonzero norm count, joins the chunks in order and builds the
 * table that find narrows its search with. Embedding maps each target state to its representative
 * and looks that up, while projection goes the other way and sums over a representative's images.
 * Both weigh by the norm counts stored at construction, so they need a finished basis, which they
 * only read.
 */
#include "sector/symmetric_basis.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/bits.hpp"
#include "core/parallel.hpp"
#include "sector/u1_basis.hpp"

namespace spinflux {

namespace {

// Candidate states per chunk of the parallel build.
constexpr std::uint64_t kBuildChunk = std::uint64_t{1} << 16;

// The i-th value of n bits with k ones, in increasing order.
std::uint64_t unrank(std::uint64_t i, std::uint64_t n, std::uint64_t k) {
  std::uint64_t v = 0;
  for (std::uint64_t b = n; b-- > 0 && k > 0;) {
    // C(b, k) values fit all k remaining ones below bit b, and they come before those with bit b
    // set. For n = 4, k = 2, i = 3: C(3, 2) = 3 sets bit 3 and leaves i = 0, k = 1; bits 2 and 1
    // are passed over, and C(0, 1) = 0 sets bit 0, giving 1001. The index must be below C(n, k).
    const std::uint64_t below = binomial(b, k);
    if (i >= below) {
      v |= std::uint64_t{1} << b;
      i -= below;
      --k;
    }
  }
  return v;
}

}  // namespace

SymmetricBasis::SymmetricBasis(SymmetryGroup group, std::optional<std::uint64_t> ones,
                               std::int32_t num_threads, SymmetricLookup lookup)
    : group_(std::move(group)), ones_(ones), lookup_(lookup) {
  // Read from group_, since the parameter has been moved from.
  const std::uint64_t n = group_.num_qubits();
  if (n > kMaxSectorQubits) throw std::invalid_argument(sector_qubits_refusal(std::to_string(n)));
  if (ones_ && *ones_ > n)
    throw std::invalid_argument(sector_ones_refusal(n, std::to_string(*ones_)));
  if (ones_ && group_.has_flip() && 2 * *ones_ != n)
    throw std::invalid_argument(
        "the spin flip maps states with " + std::to_string(*ones_) + " ones onto states with " +
        std::to_string(n - *ones_) + ": it keeps the number of ones only at ones = n / 2 = " +
        (n % 2 == 0 ? std::to_string(n / 2) : std::to_string(n) + " / 2, not a whole number") +
        ", got ones = " + std::to_string(*ones_));

  // The divisors of the order, by which the norm counts are kept.
  std::vector<std::uint8_t> class_of(group_.order() + 1, 0);
  // For order 6 the classes are 1, 2, 3, 6, so class_of[3] is 2; each state then stores one byte
  // instead of its count.
  for (std::uint32_t d = 1; d <= group_.order(); ++d) {
    if (group_.order() % d != 0) continue;
    class_of[d] = static_cast<std::uint8_t>(class_norms_.size());
    class_norms_.push_back(d);
  }
  const std::uint64_t candidates = ones_ ? binomial(n, *ones_) : std::uint64_t{1} << n;
  const std::uint64_t chunks = chunk_count(candidates, kBuildChunk);
  std::vector<std::vector<std::uint64_t>> part_reps(chunks);
  std::vector<std::vector<std::uint8_t>> part_norms(chunks);
  for_chunks(candidates, kBuildChunk, candidates, num_threads,
             [&](std::uint64_t begin, std::uint64_t end) {
               // Each chunk fills its own pair of vectors, so the threads need no lock.
               std::vector<std::uint64_t>& reps = part_reps[begin / kBuildChunk];
               std::vector<std::uint8_t>& norms = part_norms[begin / kBuildChunk];
               std::uint64_t s = ones_ ? unrank(begin, n, *ones_) : begin;
               for (std::uint64_t i = begin; i < end; ++i) {
                 if (group_.is_representative(s)) {
                   const std::uint32_t norm = group_.norm_count(s);
                   if (norm != 0) {
                     reps.push_back(s);
                     norms.push_back(class_of[norm]);
                   }
                 }
                 // No step is taken after the chunk's last candidate, as the next chunk finds its
                 // own start.
                 if (i + 1 < end) s = ones_ ? (s == 0 ? 0 : next_state(s)) : s + 1;
               }
             });
  std::uint64_t total = 0;
  for (const auto& r : part_reps) total += r.size();
  reps_.reserve(total);
  classes_.reserve(total);
  for (std::uint64_t c = 0; c < chunks; ++c) {
    // Joining by chunk number, not by finishing order, keeps reps_ increasing, which the binary
    // search relies on.
    reps_.insert(reps_.end(), part_reps[c].begin(), part_reps[c].end());
    classes_.insert(classes_.end(), part_norms[c].begin(), part_norms[c].end());
    // Swapping with an empty vector releases the part's memory at once, where clear() would keep
    // its capacity.
    std::vector<std::uint64_t>().swap(part_reps[c]);
    std::vector<std::uint8_t>().swap(part_norms[c]);
  }
  // The table over the top bits: about twice as many entries as states.
  unsigned bits = 1;
  while (bits < n && (std::uint64_t{1} << bits) < 2 * reps_.size()) ++bits;
  // With 1000 representatives and n = 20, bits stops at 11 (2048 entries) and the shift is 9.
  table_shift_ = static_cast<unsigned>(n) - bits;
  if (lookup_ == SymmetricLookup::high_table) {
    // The table holds positions up to reps_.size() in 32 bits; the sorted search has no such
    // limit.
    if (reps_.size() >= (std::uint64_t{1} << 32))
      throw std::invalid_argument(description() + " is too large for its lookup table");
    const std::uint64_t highs = std::uint64_t{1} << bits;
    high_begin_.assign(highs + 1, 0);
    // Counting one slot ahead makes the running sum leave the first position of top bits h at
    // high_begin_[h] and its end at h + 1. Counts 2, 0, 3 become 0, 2, 2, 5, where the middle
    // range is empty and find returns dimension().
    for (const std::uint64_t r : reps_) ++high_begin_[(r >> table_shift_) + 1];
    for (std::uint64_t h = 0; h < highs; ++h) high_begin_[h + 1] += high_begin_[h];
  }
}

std::string SymmetricBasis::description() const {
  std::string s = "the block of " + std::to_string(num_qubits()) + " qubits";
  if (ones_) s += " with " + std::to_string(*ones_) + " ones";
  return s + " at " + group_.description() + " (dimension " + std::to_string(dimension()) + ")";
}

std::uint64_t symmetric_embedded_length(const SymmetricBasis& basis, bool into_ones) {
  const std::uint64_t n = basis.num_qubits();
  if (into_ones && !basis.ones())
    throw std::invalid_argument(basis.description() + " has no number of ones to embed into");
  return into_ones ? binomial(n, *basis.ones()) : std::uint64_t{1} << n;
}

// in and out must not overlap, because one block element is read for several targets.
void symmetric_embed_into(const SymmetricBasis& basis, const cplx* in, cplx* out, bool into_ones,
                          std::int32_t num_threads) {
  const SymmetryGroup& G = basis.group();
  const std::uint64_t n = basis.num_qubits(), D = basis.dimension();
  const std::uint64_t N = symmetric_embedded_length(basis, into_ones);
  const double order = static_cast<double>(G.order());
  for_chunks(N, kPassChunk, N, num_threads, [&](std::uint64_t begin, std::uint64_t end) {
    std::uint64_t s = into_ones ? unrank(begin, n, *basis.ones()) : begin;
    for (std::uint64_t i = begin; i < end; ++i) {
      // s = g^-1 r: its amplitude in |r~> is sqrt(S_r / |G|) chi(g).
      const Representative to = G.representative(s);
      const std::uint64_t j = basis.find(to.state);
      // The orbit has no state in the block, so its amplitude is zero.
      if (j == D) {
        out[i] = cplx(0.0, 0.0);
      } else {
        // With |G| = 4, S_r = 1 gives a weight of 1/2 and S_r = 4 gives 1.
        const double w = std::sqrt(static_cast<double>(basis.norm_count(j)) / order);
        const cplx chi = G.character(to.element);
        const cplx a(chi.real() * w, chi.imag() * w);
        out[i] = cplx(a.real() * in[j].real() - a.imag() * in[j].imag(),
                      a.real() * in[j].imag() + a.imag() * in[j].real());
      }
      if (i + 1 < end) s = into_ones ? (s == 0 ? 0 : next_state(s)) : s + 1;
    }
  });
}

void symmetric_project_into(const SymmetricBasis& basis, const cplx* in, cplx* out, bool from_ones,
                            std::int32_t num_threads) {
  const SymmetryGroup& G = basis.group();
  const std::uint64_t n = basis.num_qubits(), D = basis.dimension();
  // Called only for its exception when from_ones is set on a basis without a number of ones.
  symmetric_embedded_length(basis, from_ones);
  const double order = static_cast<double>(G.order());
  for_chunks(D, kPassChunk, D, num_threads, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t j = begin; j < end; ++j) {
      // <r~|psi> = sum_h chi(h) psi[h r] / sqrt(S_r |G|).
      double re = 0.0, im = 0.0;
      G.for_each_image(basis.state(j), [&](std::uint64_t s, std::uint32_t e) {
        // The rank is the state's position in the increasing order that symmetric_embed_into
        // writes with into_ones.
        const cplx p = in[from_ones ? rank_among_equal_ones(s, static_cast<unsigned>(n)) : s];
        const cplx chi = G.character(e);
        re += chi.real() * p.real() - chi.imag() * p.imag();
        im += chi.real() * p.imag() + chi.imag() * p.real();
      });
      // The constructor dropped every state with a zero norm count, so this never divides by zero.
      const double w = 1.0 / std::sqrt(static_cast<double>(basis.norm_count(j)) * order);
      out[j] = cplx(re * w, im * w);
    }
  });
}

}  // namespace spinflux
