// Pauli words grouped by x mask. The words of a group flip the same bits, so
// they read the same input element for every output element: the product
// plan, the spectral bounds, the rank operator and the merge of equal words
// all work group by group, through this one grouping.
#pragma once

#include <cstdint>
#include <vector>

#include "core/pauli_word.hpp"

namespace spinflux {

// One word of a group, seen from the output side: row j of the word holds
// row_coeff * (-1)^parity(j & z_mask) in column j ^ x_mask. row_coeff is
// phase_coeff() with the input-side sign parity(x_mask & z_mask) folded in
// (parity(i & z) = parity(j & z) ^ parity(x & z) for i = j ^ x).
struct GroupTerm {
  std::uint64_t word;  // its position in the word list
  std::uint64_t z_mask;
  cplx row_coeff;
};

struct WordGroup {
  std::uint64_t x_mask;
  std::vector<GroupTerm> terms;
};

// The words at the positions order, grouped by x mask: groups in order of
// first appearance of their x mask, the terms of a group in the order given.
std::vector<WordGroup> group_by_x_mask(const std::vector<PauliWord>& words,
                                       const std::vector<std::uint64_t>& order);
// All the words, in their order.
std::vector<WordGroup> group_by_x_mask(const std::vector<PauliWord>& words);

// For each word, the number of its Pauli operator (x and z masks) among the
// distinct ones, numbered in order of first appearance: words with equal
// numbers are one operator, whose coefficients add up.
std::vector<std::uint64_t> operator_numbers(const std::vector<PauliWord>& words);

}  // namespace spinflux
