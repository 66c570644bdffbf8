// The U(1) sector basis: the states of n bits with exactly k ones, in
// increasing order, and the map between a state and its index.
//
// Index and state convert in O(1) by two tables over the high and the low
// halves of the bits (Lin's ranking): the states with a smaller high part come
// first, and among those with the same high part the low parts run in
// increasing order, so
//   index(s) = offset[s >> low_bits] + low_rank[s & low_mask],
// offset[h] counting the states whose high part is below h and low_rank[l]
// the values below l with as many ones as l. Consecutive states follow from
// one another by the next-combination bit trick (next_state).
//
// Other kinds of sector (spin flip at k = n / 2, translations) get bases of
// their own beside this one; the sector operator is written per kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace spinflux {

// Largest n of a sector: its two tables have at most 2^24 entries.
inline constexpr std::uint64_t kMaxSectorQubits = 48;

class U1Basis {
 public:
  // Throws std::invalid_argument for n = 0, n > kMaxSectorQubits or k > n.
  U1Basis(std::uint64_t num_qubits, std::uint64_t ones);

  std::uint64_t num_qubits() const { return n_; }
  std::uint64_t ones() const { return k_; }
  // C(n, k).
  std::uint64_t dimension() const { return dim_; }

  // The index of a state with k ones below 2^n (not checked).
  std::uint64_t index(std::uint64_t state) const {
    return offset_[state >> low_bits_] + low_rank_[state & low_mask_];
  }
  // Whether state lies in the sector: below 2^n with k ones.
  bool contains(std::uint64_t state) const;
  // The index of state, or std::invalid_argument naming it when it is not in
  // the sector.
  std::uint64_t checked_index(std::uint64_t state) const;
  // The state at index i < dimension() (not checked), in O(n).
  std::uint64_t state(std::uint64_t i) const;
  // The first state: the k lowest bits set.
  std::uint64_t first_state() const { return k_ == 0 ? 0 : (~std::uint64_t{0} >> (64 - k_)); }

  // Bits in the low half, and the tables (for the product's kernels).
  unsigned low_bits() const { return low_bits_; }
  const std::vector<std::uint64_t>& offsets() const { return offset_; }
  const std::vector<std::uint32_t>& low_ranks() const { return low_rank_; }

  // "the sector of 6 qubits with 3 ones (dimension 20)".
  std::string description() const;

 private:
  std::uint64_t n_;
  std::uint64_t k_;
  std::uint64_t dim_;
  unsigned low_bits_;
  std::uint64_t low_mask_;
  std::vector<std::uint64_t> offset_;
  std::vector<std::uint32_t> low_rank_;
};

// The next larger value with as many ones as v (v not 0, and not the largest
// such value of 64 bits).
inline std::uint64_t next_state(std::uint64_t v) {
  const std::uint64_t t = v | (v - 1);
  return (t + 1) | (((~t & (t + 1)) - 1) >> (__builtin_ctzll(v) + 1));
}

// C(n, k) for n <= 64, 0 when k > n.
std::uint64_t binomial(std::uint64_t n, std::uint64_t k);

}  // namespace spinflux
