#include "sector/u1_basis.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/bits.hpp"

namespace spinflux {

namespace {

// Pascal's triangle up to 64: C(64, 32) < 2^64, so every entry fits.
const std::array<std::array<std::uint64_t, 65>, 65>& pascal() {
  static const auto table = [] {
    std::array<std::array<std::uint64_t, 65>, 65> c{};
    for (std::size_t n = 0; n <= 64; ++n) {
      c[n][0] = 1;
      for (std::size_t k = 1; k <= n; ++k) c[n][k] = c[n - 1][k - 1] + (k < n ? c[n - 1][k] : 0);
    }
    return c;
  }();
  return table;
}

}  // namespace

std::uint64_t binomial(std::uint64_t n, std::uint64_t k) { return k > n ? 0 : pascal()[n][k]; }

U1Basis::U1Basis(std::uint64_t num_qubits, std::uint64_t ones) : n_(num_qubits), k_(ones) {
  if (n_ == 0 || n_ > kMaxSectorQubits)
    throw std::invalid_argument("a sector needs 1 to " + std::to_string(kMaxSectorQubits) +
                                " qubits, got " + std::to_string(n_));
  if (k_ > n_)
    throw std::invalid_argument("a sector of " + std::to_string(n_) +
                                " qubits cannot have " + std::to_string(k_) + " ones");
  dim_ = binomial(n_, k_);
  low_bits_ = static_cast<unsigned>(n_ / 2);
  low_mask_ = (std::uint64_t{1} << low_bits_) - 1;
  const unsigned high_bits = static_cast<unsigned>(n_) - low_bits_;

  low_rank_.resize(std::size_t{1} << low_bits_);
  std::vector<std::uint32_t> seen(low_bits_ + 1, 0);
  for (std::uint64_t l = 0; l <= low_mask_; ++l) low_rank_[l] = seen[popcount64(l)]++;

  offset_.resize(std::size_t{1} << high_bits);
  std::uint64_t running = 0;
  for (std::uint64_t h = 0; h < offset_.size(); ++h) {
    offset_[h] = running;
    const std::uint64_t p = static_cast<std::uint64_t>(popcount64(h));
    if (p <= k_) running += binomial(low_bits_, k_ - p);
  }
}

bool U1Basis::contains(std::uint64_t state) const {
  return (n_ == 64 || (state >> n_) == 0) && static_cast<std::uint64_t>(popcount64(state)) == k_;
}

std::uint64_t U1Basis::checked_index(std::uint64_t state) const {
  if (!contains(state))
    throw std::invalid_argument("the state " + std::to_string(state) + " is not in " + description());
  return index(state);
}

std::uint64_t U1Basis::state(std::uint64_t i) const {
  // The last high part whose first index is at most i; empty blocks share
  // their successor's offset, so this one holds i.
  const auto at = std::upper_bound(offset_.begin(), offset_.end(), i) - 1;
  const std::uint64_t h = static_cast<std::uint64_t>(at - offset_.begin());
  std::uint64_t r = i - *at;
  std::uint64_t q = k_ - static_cast<std::uint64_t>(popcount64(h));
  // The r-th low part with q ones: from the top bit down, the values with a
  // clear bit b come first, C(b, q) of them.
  std::uint64_t l = 0;
  for (unsigned b = low_bits_; b-- > 0 && q > 0;) {
    const std::uint64_t below = binomial(b, q);
    if (r >= below) {
      r -= below;
      l |= std::uint64_t{1} << b;
      --q;
    }
  }
  return (h << low_bits_) | l;
}

std::string U1Basis::description() const {
  return "the sector of " + std::to_string(n_) + " qubits with " + std::to_string(k_) +
         " ones (dimension " + std::to_string(dim_) + ")";
}

}  // namespace spinflux
