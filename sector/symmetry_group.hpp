// A group of lattice symmetries with a one-dimensional character: site
// permutations (translations, reflections, any user-given ones), each
// possibly times the spin flip prod_i X_i, and the eigenvalue chi(g) that the
// states of the block take under each element g. The generators may fail to
// commute (a ring's translation and reflection) as long as the characters
// agree on every element, which then asks chi(T) = +-1 there: a block of
// momentum 0 or pi and a parity.
//
// Site i is letter i of a word, bit n - 1 - i of a state. A permutation p
// moves the value at site i to site p[i]; the flip complements every bit. The
// block's states |psi> satisfy g |psi> = chi(g) |psi> for every g, and its
// basis state of representative r is
//   |r~> = sum_g conj(chi(g)) g |r> / sqrt(S_r |G|),
// S_r the number of elements that leave r as it is (its stabiliser). |r~>
// vanishes unless chi is 1 on the whole stabiliser, so the basis keeps only
// those r (see SymmetricBasis).
//
// For the representative search the group splits into its rotations (the
// elements that rotate all n bits by a multiple of one step: translations of
// a ring, or the row translations of a lattice numbered row by row) and a set
// of coset representatives, each applied by byte tables; a state's
// representative is the smallest of its images, and the element that reaches
// it the first in (coset, rotation) order that does.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "core/pauli_word.hpp"

namespace spinflux {

// Most elements of a group: the representative search visits them all.
// Groups act on at most 63 sites (a rotation then needs no case for 0).
inline constexpr std::uint64_t kMaxGroupOrder = std::uint64_t{1} << 14;

// One generator: a site permutation (empty: the identity), times the flip
// when flip is set, with the character chi wanted for it. name is what
// messages call it ("the translation", "generator 2").
struct SymmetryGenerator {
  std::vector<std::uint32_t> sites;
  bool flip = false;
  cplx character{1.0, 0.0};
  std::string name;
};

// The translation of a ring of n sites by one (site i to i + 1 mod n), its
// character exp(2 pi i m / n): momentum 2 pi m / n.
SymmetryGenerator ring_translation(std::uint64_t n, std::int64_t m);
// The reflection of a chain or ring (site i to n - 1 - i), character parity.
SymmetryGenerator reflection(std::uint64_t n, int parity);
// The spin flip prod_i X_i, character flip.
SymmetryGenerator spin_flip(int flip);

// Where the search has found a state's representative: the representative
// and the element g (an index below order()) with g s = representative.
struct Representative {
  std::uint64_t state;
  std::uint32_t element;
};

class SymmetryGroup {
 public:
  // Throws std::invalid_argument naming the offending value when n is outside
  // 1..kMaxQubits, a permutation is not one of n sites, a character is not a
  // root of unity of its generator's order, the characters disagree on an
  // element reached two ways (a product of generators that is the identity
  // with a character other than 1; the message names two generators that do
  // not commute, if any), or the group has more than kMaxGroupOrder elements.
  SymmetryGroup(std::uint64_t num_qubits, std::vector<SymmetryGenerator> generators);

  std::uint64_t num_qubits() const { return n_; }
  std::uint64_t order() const { return elements_.size(); }
  const std::vector<SymmetryGenerator>& generators() const { return generators_; }
  // Whether some element flips the spins.
  bool has_flip() const { return has_flip_; }

  // Element e applied to a state (bits above n clear).
  std::uint64_t apply(std::uint32_t e, std::uint64_t state) const;
  // chi(e): roots of unity of the group's exponent, exact where they are
  // +-1 or +-i.
  cplx character(std::uint32_t e) const { return roots_[elements_[e].phase]; }
  // chi(e) = exp(2 pi i phase(e) / exponent()).
  std::uint32_t phase(std::uint32_t e) const { return elements_[e].phase; }
  std::uint32_t exponent() const { return static_cast<std::uint32_t>(roots_.size()); }
  // Whether every character is +-1: the block's basis states are then real
  // combinations, and a real operator's matrix in them is real.
  bool real_characters() const {
    for (const Element& e : elements_)
      if (roots_[e.phase].imag() != 0.0) return false;
    return true;
  }

  // The smallest image of s and the first element that maps s onto it.
  Representative representative(std::uint64_t s) const;
  // Whether s is its orbit's smallest state.
  bool is_representative(std::uint64_t s) const;
  // f(g s, g) for every element g, in a fixed order.
  template <class F>
  void for_each_image(std::uint64_t s, F&& f) const {
    const unsigned step = rotation_amounts_.size() > 1 ? rotation_amounts_[1] : 0;
    for (std::size_t c = 0; c < cosets_.size(); ++c) {
      std::uint64_t v = apply_coset(cosets_[c], s);
      for (const std::uint32_t e : coset_element_[c]) {
        f(v, e);
        v = rotate(v, step);
      }
    }
  }
  // S_s when chi is 1 on s's stabiliser, otherwise 0 (|s~> vanishes).
  std::uint32_t norm_count(std::uint64_t s) const;

  // The generators' permutations as moves of bits (bit b to bits[b]).
  std::vector<std::uint32_t> bit_permutation(std::uint32_t e) const;
  // Which generator's words to name: generator g mapped onto bits.
  struct BitGenerator {
    std::vector<std::uint32_t> bits;
    bool flip;
  };
  const std::vector<BitGenerator>& bit_generators() const { return bit_generators_; }

  // "momentum 2 pi 1/6 (character (0.5,0.866) of the translation), ..." for
  // messages: the generators and their characters.
  std::string description() const;

 private:
  struct Element {
    std::vector<std::uint32_t> bits;  // bit b goes to bits[b]
    bool flip;
    std::uint32_t phase;
  };
  // A coset representative's permutation by bytes: table[8 bits * 256].
  struct Coset {
    std::uint32_t element;  // the coset representative
    bool identity;          // no permutation to apply
    bool flip;
    std::vector<std::uint64_t> table;  // bytes() * 256 entries
  };

  std::uint64_t apply_coset(const Coset& c, std::uint64_t s) const {
    std::uint64_t t = s;
    if (!c.identity) {
      t = 0;
      const std::uint64_t* table = c.table.data();
      for (std::uint64_t v = s; v != 0; table += 256, v >>= 8) t |= table[v & 0xFF];
    }
    return c.flip ? t ^ mask_ : t;
  }
  std::string noncommuting_note() const;
  std::uint64_t rotate(std::uint64_t s, unsigned r) const {
    return r == 0 ? s : (((s << r) | (s >> (n_ - r))) & mask_);
  }

  std::uint64_t n_;
  std::uint64_t mask_;
  std::vector<SymmetryGenerator> generators_;
  std::vector<BitGenerator> bit_generators_;
  bool has_flip_ = false;
  std::vector<Element> elements_;
  std::vector<cplx> roots_;
  // Elements = cosets x rotations: element coset_element[c][j] is coset c's
  // representative rotated by rotation_amounts_[j].
  std::vector<unsigned> rotation_amounts_;
  std::vector<Coset> cosets_;
  std::vector<std::vector<std::uint32_t>> coset_element_;
  // The same, coset after coset.
  std::vector<std::uint32_t> flat_element_;
};

// c as Python writes numbers, for messages: 0.5, 1j, (0.5+0.866j), each part
// in its shortest round-trip form.
std::string number_text(cplx c);

}  // namespace spinflux
