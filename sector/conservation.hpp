// Whether a sum of Pauli words conserves the number of ones (commutes with
// the sum of Z_i), checked exactly per group of words that flip the same bits.
#pragma once

#include <string>
#include <vector>

#include "core/pauli_word.hpp"

namespace spinflux {

// Throws std::invalid_argument unless the words' sum maps every state with k
// ones into states with k ones, for every k. what names the operator in the
// message ("the Hamiltonian", "the observable 'Sz'"), which also names a word
// of a group that changes the number of ones.
//
// The words that flip the bits x (x != 0) act on a state s as
// c_x(s) |s ^ x>, c_x(s) = sum_k c_k (-1)^parity(s & z_k). s ^ x keeps the
// number of ones exactly when s has ones at half of x's bits, so the sum
// conserves it exactly when c_x vanishes at every other s. Split by the z bits
// outside x, c_x is a sum of independent characters of those bits, so each
// part must vanish on its own, as a function of the pattern p = s & x over
// the bits of x its z bits touch (if some bit of x is untouched, p can be
// completed either way and the part must vanish at every p). The patterns are
// enumerated; "vanish" allows rounding: 1e-12 of the sum of |c_k| over the
// part's own words, so no constant or diagonal term, however large, lets a
// part that changes the number of ones pass as rounding. Up to 2^22
// patterns per part are enumerated; beyond that a part whose merged
// coefficients are not all zero is refused as unverifiable.
void check_conserves_ones(const std::vector<PauliWord>& words, const std::string& what);

}  // namespace spinflux
