// The U(1) sector basis: the states of n bits with exactly k ones, in
// increasing order, and the map between a state and its index.
//
// A state splits into its high part (the top n - n/2 bits) and its low part
// (the n/2 bottom bits). The states with a smaller high part come first, and
// among those with the same high part the low parts run in increasing order,
// so
//   index(s) = offset[slot(s >> low_bits)] + low_rank(s & low_mask),
// offset counting the states whose high part is below and low_rank(l) the
// values below l with as many ones as l (Lin's ranking). The high parts that
// hold states each have a slot. Where the sector is large beside 2^(n/2)
// (full tables), every high part has one, slot(h) = h, and low_rank is a
// table over every low part: O(1). Where it is small (few ones, or few
// zeros), only the high parts that hold states have slots, found by a search
// of their sorted list, and low_rank(l) is a sum of binomial numbers over the
// ones (or the zeros) of l: the memory is then in proportion to the
// dimension, not to 2^(n/2). Both give the same indices. Consecutive states
// follow from one another by the next-combination bit trick (next_state).
//
// Other kinds of sector (spin flip at k = n / 2, translations) get bases of
// their own beside this one; the sector operator is written per kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace spinflux {

// Largest n of a sector: full tables have at most 2^24 entries.
inline constexpr std::uint64_t kMaxSectorQubits = 48;

// How a basis ranks its states (see above); automatic takes full tables
// exactly when they have no more entries than the sector has states.
enum class SectorTables { automatic, full, sparse };

class U1Basis {
 public:
  // Throws std::invalid_argument for n = 0, n > kMaxSectorQubits or k > n.
  U1Basis(std::uint64_t num_qubits, std::uint64_t ones,
          SectorTables tables = SectorTables::automatic);

  std::uint64_t num_qubits() const { return n_; }
  std::uint64_t ones() const { return k_; }
  // C(n, k).
  std::uint64_t dimension() const { return dim_; }

  // The index of a state with k ones below 2^n (not checked).
  std::uint64_t index(std::uint64_t state) const {
    if (!full_) return sparse_index(state);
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
  // Whether every high part has a slot and low_ranks() covers every low part.
  bool full_tables() const { return full_; }
  // The index of the first state of each slot's high part.
  const std::vector<std::uint64_t>& offsets() const { return offset_; }
  // The high part of each slot, in increasing order (empty with full tables,
  // where slot h is high part h).
  const std::vector<std::uint64_t>& highs() const { return high_; }
  // low_rank(l) for every low part l (empty without full tables).
  const std::vector<std::uint32_t>& low_ranks() const { return low_rank_; }
  std::uint64_t slot_count() const { return offset_.size(); }
  std::uint64_t high_of_slot(std::uint64_t slot) const { return full_ ? slot : high_[slot]; }
  // The slot of a high part that holds states (another high part gets some
  // slot below slot_count()).
  std::uint64_t high_slot(std::uint64_t high) const;
  // The rank of a low part among those with as many ones, in increasing order.
  std::uint64_t low_rank(std::uint64_t low) const;
  // Whether some state has q ones in its low part.
  bool low_ones_occur(std::uint64_t q) const {
    return q <= k_ && q <= low_bits_ && k_ - q <= n_ - low_bits_;
  }

  // "the sector of 6 qubits with 3 ones (dimension 20)".
  std::string description() const;

 private:
  std::uint64_t sparse_index(std::uint64_t state) const;

  std::uint64_t n_;
  std::uint64_t k_;
  std::uint64_t dim_;
  unsigned low_bits_;
  std::uint64_t low_mask_;
  bool full_;
  std::vector<std::uint64_t> offset_;
  std::vector<std::uint64_t> high_;
  std::vector<std::uint32_t> low_rank_;
};

// The next larger value with as many ones as v (v not 0, and not the largest
// such value of 64 bits).
inline std::uint64_t next_state(std::uint64_t v) {
  const std::uint64_t t = v | (v - 1);
  return (t + 1) | (((~t & (t + 1)) - 1) >> (__builtin_ctzll(v) + 1));
}

// The refusal of a sector of n qubits (n outside 1..kMaxSectorQubits), and
// of one of n qubits with that many ones (outside 0..n), naming the value as
// given: its decimal digits, so that the bindings can name values beyond 64
// bits too.
std::string sector_qubits_refusal(const std::string& n);
std::string sector_ones_refusal(std::uint64_t n, const std::string& ones);

// C(n, k) for n <= 64, 0 when k > n.
std::uint64_t binomial(std::uint64_t n, std::uint64_t k);

// The rank of v (below 2^bits) among the values below 2^bits with as many
// ones, in increasing order: the sum over its ones, the j-th lowest at bit p,
// of C(p, j), or from the zeros where they are fewer (the complement reverses
// the order).
std::uint64_t rank_among_equal_ones(std::uint64_t v, unsigned bits);

}  // namespace spinflux
