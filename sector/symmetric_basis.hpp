// The basis of one symmetry block: the representatives (the smallest state
// of each orbit) of the states with k ones, or of all states, whose basis
// state does not vanish for the group's characters, in increasing order, with
// their norm counts S_r (see SymmetryGroup).
//
// Index <-> representative: the representatives are sorted, so a state's
// index is its position; the search either runs over all of them or, with
// the high-part table, only over those sharing the state's top bits, as
// many bits as the dimension has (a table of 2 to 4 entries of 4 bytes per
// block state, where the representatives' leading zeros leave a few states
// per entry). Both give the same indices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sector/symmetry_group.hpp"

namespace spinflux {

enum class SymmetricLookup { high_table, sorted_search };

class SymmetricBasis {
 public:
  // The block of group's characters within the states with ones ones (or
  // all states without). Built on team_size(num_threads) threads, the same
  // for every thread count. Throws std::invalid_argument for n above
  // kMaxSectorQubits, ones above n, or a flip in the group with ones other
  // than n / 2 (the flip does not keep the number of ones then).
  SymmetricBasis(SymmetryGroup group, std::optional<std::uint64_t> ones,
                 std::int32_t num_threads = 1,
                 SymmetricLookup lookup = SymmetricLookup::high_table);

  const SymmetryGroup& group() const { return group_; }
  std::uint64_t num_qubits() const { return group_.num_qubits(); }
  const std::optional<std::uint64_t>& ones() const { return ones_; }
  std::uint64_t dimension() const { return reps_.size(); }

  std::uint64_t state(std::uint64_t i) const { return reps_[i]; }
  std::uint32_t norm_count(std::uint64_t i) const { return class_norms_[classes_[i]]; }
  // The norm counts as classes: norm_count(i) = class_norms()[norm_class(i)], the classes
  // the divisors of the group's order, increasing (a norm count divides it).
  std::uint8_t norm_class(std::uint64_t i) const { return classes_[i]; }
  const std::vector<std::uint32_t>& class_norms() const { return class_norms_; }
  const std::vector<std::uint64_t>& states() const { return reps_; }
  const std::vector<std::uint8_t>& norm_classes() const { return classes_; }

  // The index of representative r, or dimension() when r is not one of the
  // block (a state of an orbit whose basis state vanishes).
  std::uint64_t find(std::uint64_t r) const {
    if (lookup_ == SymmetricLookup::sorted_search) return search(0, reps_.size(), r);
    const std::uint64_t h = r >> table_shift_;
    return search(high_begin_[h], high_begin_[h + 1], r);
  }
  SymmetricLookup lookup() const { return lookup_; }

  // "the block of 6 qubits with 3 ones at the translation -1 (dimension 4)".
  std::string description() const;

 private:
  // Branch-free: the last position in [lo, hi) holding at most r.
  std::uint64_t search(std::uint64_t lo, std::uint64_t hi, std::uint64_t r) const {
    std::uint64_t count = hi - lo;
    if (count == 0) return reps_.size();
    const std::uint64_t* base = reps_.data() + lo;
    while (count > 1) {
      const std::uint64_t half = count / 2;
      base = base[half] <= r ? base + half : base;
      count -= half;
    }
    return *base == r ? static_cast<std::uint64_t>(base - reps_.data()) : reps_.size();
  }

  SymmetryGroup group_;
  std::optional<std::uint64_t> ones_;
  SymmetricLookup lookup_;
  unsigned table_shift_;
  std::vector<std::uint64_t> reps_;
  std::vector<std::uint8_t> classes_;
  std::vector<std::uint32_t> class_norms_;
  std::vector<std::uint32_t> high_begin_;
};

// The block state in (dimension() amplitudes) in the states it is made of:
// all 2^n states, or with into_ones the states with the block's ones in
// increasing order (its U(1) sector). Each target element is pulled from the
// one block element of its orbit, so the bits do not depend on num_threads.
void symmetric_embed_into(const SymmetricBasis& basis, const cplx* in, cplx* out, bool into_ones,
                          std::int32_t num_threads);
// The reverse, <r~|psi> for each representative r, psi over the same states
// as symmetric_embed_into takes them; the part of psi outside the block is
// dropped.
void symmetric_project_into(const SymmetricBasis& basis, const cplx* in, cplx* out, bool from_ones,
                            std::int32_t num_threads);
// How many amplitudes symmetric_embed_into writes.
std::uint64_t symmetric_embedded_length(const SymmetricBasis& basis, bool into_ones);

}  // namespace spinflux
