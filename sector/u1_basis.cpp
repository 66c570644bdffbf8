/*
 * Numbers the n-bit states with k ones in increasing order and converts between state and index.
 * The constructor picks full or sparse tables and fills the offsets of the high parts; index adds
 * the rank of the low part to such an offset, and state undoes this. Both directions count with
 * binomial numbers from one shared Pascal triangle.
 */
#include "sector/u1_basis.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/bits.hpp"

namespace spinflux {

namespace {

// Pascal's triangle up to 64: C(64, 32) < 2^64, so every entry fits.
const std::array<std::array<std::uint64_t, 65>, 65>& pascal() {
  // Built on the first call and shared afterwards; C++ makes the initialisation of a local static
  // thread-safe.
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

// The test on k comes first, so callers may ask for impossible counts and get 0; n itself is not
// checked.
std::uint64_t binomial(std::uint64_t n, std::uint64_t k) { return k > n ? 0 : pascal()[n][k]; }

std::string sector_qubits_refusal(const std::string& n) {
  return "a sector needs n from 1 to " + std::to_string(kMaxSectorQubits) + " qubits, got n = " + n;
}

std::string sector_ones_refusal(std::uint64_t n, const std::string& ones) {
  return "a sector of n = " + std::to_string(n) + " qubits needs ones from 0 to " +
         std::to_string(n) + ", got ones = " + ones;
}

std::uint64_t rank_among_equal_ones(std::uint64_t v, unsigned bits) {
  const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  const std::uint64_t ones = static_cast<std::uint64_t>(popcount64(v));
  const bool by_zeros = 2 * ones > bits;
  std::uint64_t r = 0;
  std::uint64_t w = by_zeros ? ~v & mask : v;
  // Each step clears the lowest set bit, so j counts the ones from below. For v = 0110 in 4 bits
  // the sum is C(1,1) + C(2,2) = 2, after 0011 and 0101.
  for (std::uint64_t j = 1; w != 0; w &= w - 1, ++j)
    r += binomial(static_cast<std::uint64_t>(__builtin_ctzll(w)), j);
  // Complementing reverses the order, so the rank is counted from the end: 1011 has its zero at
  // bit 2, r = C(2,1) = 2, and the rank is 4 - 1 - 2 = 1.
  return by_zeros ? binomial(bits, ones) - 1 - r : r;
}

U1Basis::U1Basis(std::uint64_t num_qubits, std::uint64_t ones, SectorTables tables)
    : n_(num_qubits), k_(ones) {
  if (n_ == 0 || n_ > kMaxSectorQubits)
    throw std::invalid_argument(sector_qubits_refusal(std::to_string(n_)));
  if (k_ > n_) throw std::invalid_argument(sector_ones_refusal(n_, std::to_string(k_)));
  dim_ = binomial(n_, k_);
  low_bits_ = static_cast<unsigned>(n_ / 2);
  low_mask_ = (std::uint64_t{1} << low_bits_) - 1;
  const unsigned high_bits = static_cast<unsigned>(n_) - low_bits_;
  const std::uint64_t high_count = std::uint64_t{1} << high_bits;
  // With n = 6 there are 8 high parts: k = 3 has 20 states and takes full tables, k = 1 has only 6
  // and goes sparse.
  full_ = tables == SectorTables::full || (tables == SectorTables::automatic && high_count <= dim_);

  if (full_) {
    low_rank_.resize(std::size_t{1} << low_bits_);
    std::vector<std::uint32_t> seen(low_bits_ + 1, 0);
    // Low parts are visited in increasing order, so the number already seen with as many ones is
    // the rank.
    for (std::uint64_t l = 0; l <= low_mask_; ++l) low_rank_[l] = seen[popcount64(l)]++;
    offset_.resize(high_count);
  } else {
    // The high parts that hold states: those with p ones, k - low_bits <= p
    // <= k, each run of them in increasing order, then all of them sorted.
    const std::uint64_t low_p = k_ > low_bits_ ? k_ - low_bits_ : 0;
    const std::uint64_t high_p = std::min<std::uint64_t>(k_, high_bits);
    for (std::uint64_t p = low_p; p <= high_p; ++p) {
      // p = 0 is set apart because a shift by 64 is undefined.
      std::uint64_t h = p == 0 ? 0 : (~std::uint64_t{0} >> (64 - p));
      for (std::uint64_t c = binomial(high_bits, p); c-- > 0;) {
        high_.push_back(h);
        // Skipped after the last value of the run, which also keeps next_state from being called
        // with 0.
        if (c > 0) h = next_state(h);
      }
    }
    // The runs overlap in value (3 has two ones, 4 has one), while the binary search and the
    // running offsets need increasing order.
    std::sort(high_.begin(), high_.end());
    offset_.resize(high_.size());
  }
  std::uint64_t running = 0;
  for (std::uint64_t slot = 0; slot < offset_.size(); ++slot) {
    offset_[slot] = running;
    const std::uint64_t p = static_cast<std::uint64_t>(popcount64(high_of_slot(slot)));
    // With full tables a high part may have more than k ones; the test keeps k - p from wrapping
    // around. For n = 6 and k = 3 the offsets begin 0, 1, 4, 7.
    if (p <= k_) running += binomial(low_bits_, k_ - p);
  }
}

std::uint64_t U1Basis::high_slot(std::uint64_t high) const {
  if (full_) return high;
  const auto at = std::lower_bound(high_.begin(), high_.end(), high);
  // A value above all listed high parts falls back to slot 0, so the result can still index
  // offset_.
  return at == high_.end() ? 0 : static_cast<std::uint64_t>(at - high_.begin());
}

std::uint64_t U1Basis::low_rank(std::uint64_t low) const {
  return full_ ? low_rank_[low] : rank_among_equal_ones(low, low_bits_);
}

std::uint64_t U1Basis::sparse_index(std::uint64_t state) const {
  return offset_[high_slot(state >> low_bits_)] +
         rank_among_equal_ones(state & low_mask_, low_bits_);
}

bool U1Basis::contains(std::uint64_t state) const {
  return (n_ == 64 || (state >> n_) == 0) && static_cast<std::uint64_t>(popcount64(state)) == k_;
}

std::uint64_t U1Basis::checked_index(std::uint64_t state) const {
  // index does not check its argument, so membership has to be settled first.
  if (!contains(state))
    throw std::invalid_argument("the state " + std::to_string(state) + " is not in " +
                                description());
  return index(state);
}

std::uint64_t U1Basis::state(std::uint64_t i) const {
  // The last high part whose first index is at most i; empty blocks share
  // their successor's offset, so this one holds i.
  const auto at = std::upper_bound(offset_.begin(), offset_.end(), i) - 1;
  const std::uint64_t h = high_of_slot(static_cast<std::uint64_t>(at - offset_.begin()));
  std::uint64_t r = i - *at;
  std::uint64_t q = k_ - static_cast<std::uint64_t>(popcount64(h));
  // The r-th low part with q ones: from the top bit down, the values with a
  // clear bit b come first, C(b, q) of them.
  std::uint64_t l = 0;
  for (unsigned b = low_bits_; b-- > 0 && q > 0;) {
    // Once only q bits remain, C(b, q) is 0 and each of them gets set. Continuing with r = 1 and q
    // = 2: bit 2 is set as C(2,2) = 1, bit 1 stays clear, bit 0 is set, giving the state 010101.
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
