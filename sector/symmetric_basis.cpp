#include "sector/symmetric_basis.hpp"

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
  low_bits_ = static_cast<unsigned>(n / 2);

  const std::uint64_t candidates = ones_ ? binomial(n, *ones_) : std::uint64_t{1} << n;
  const std::uint64_t chunks = chunk_count(candidates, kBuildChunk);
  std::vector<std::vector<std::uint64_t>> part_reps(chunks);
  std::vector<std::vector<std::uint32_t>> part_norms(chunks);
  for_chunks(candidates, kBuildChunk, candidates, num_threads,
             [&](std::uint64_t begin, std::uint64_t end) {
               std::vector<std::uint64_t>& reps = part_reps[begin / kBuildChunk];
               std::vector<std::uint32_t>& norms = part_norms[begin / kBuildChunk];
               std::uint64_t s = ones_ ? unrank(begin, n, *ones_) : begin;
               for (std::uint64_t i = begin; i < end; ++i) {
                 if (group_.is_representative(s)) {
                   const std::uint32_t norm = group_.norm_count(s);
                   if (norm != 0) {
                     reps.push_back(s);
                     norms.push_back(norm);
                   }
                 }
                 if (i + 1 < end) s = ones_ ? (s == 0 ? 0 : next_state(s)) : s + 1;
               }
             });
  std::uint64_t total = 0;
  for (const auto& r : part_reps) total += r.size();
  reps_.reserve(total);
  norms_.reserve(total);
  for (std::uint64_t c = 0; c < chunks; ++c) {
    reps_.insert(reps_.end(), part_reps[c].begin(), part_reps[c].end());
    norms_.insert(norms_.end(), part_norms[c].begin(), part_norms[c].end());
    std::vector<std::uint64_t>().swap(part_reps[c]);
    std::vector<std::uint32_t>().swap(part_norms[c]);
  }
  if (lookup_ == SymmetricLookup::high_table) {
    const std::uint64_t highs = std::uint64_t{1} << (n - low_bits_);
    high_begin_.assign(highs + 1, 0);
    for (const std::uint64_t r : reps_) ++high_begin_[(r >> low_bits_) + 1];
    for (std::uint64_t h = 0; h < highs; ++h) high_begin_[h + 1] += high_begin_[h];
  }
}

std::string SymmetricBasis::description() const {
  std::string s = "the block of " + std::to_string(num_qubits()) + " qubits";
  if (ones_) s += " with " + std::to_string(*ones_) + " ones";
  return s + " at " + group_.description() + " (dimension " + std::to_string(dimension()) + ")";
}

}  // namespace spinflux
