/*
 * Builds a finite group of bit permutations and spin flips from a few generators, gives each
 * element a phase, and finds the smallest image of a state under the group. The constructor does
 * all the checking and precomputation: generators become bit moves with a known order, a
 * breadth-first walk collects the elements, and these are split into rotations and cosets. The
 * image searches apply a coset representative to the state and then rotate the result, so they
 * rely on the rotation order the constructor laid down. Phases are integers modulo the exponent,
 * which makes comparing characters exact.
 */
#include "sector/symmetry_group.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace spinflux {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
// How far a given character may lie from the root of unity it stands for.
constexpr double kCharacterTolerance = 1e-9;

// The moves of bits of a site permutation (site i is bit n - 1 - i).
std::vector<std::uint32_t> bits_of(const std::vector<std::uint32_t>& sites, std::uint64_t n) {
  // Bit b holds site n - 1 - b, so its target is read from the site list and turned back into a
  // bit. For the ring translation with n = 4, bit 3 is site 0, which moves to site 1, so bits[3] =
  // 2. An empty list gives the identity.
  std::vector<std::uint32_t> bits(n);
  for (std::uint64_t b = 0; b < n; ++b)
    bits[b] = sites.empty() ? static_cast<std::uint32_t>(b)
                            : static_cast<std::uint32_t>(n - 1 - sites[n - 1 - b]);
  return bits;
}

std::vector<std::uint32_t> compose(const std::vector<std::uint32_t>& a,
                                   const std::vector<std::uint32_t>& b) {
  // b first, then a.
  std::vector<std::uint32_t> c(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) c[i] = a[b[i]];
  return c;
}

bool is_identity(const std::vector<std::uint32_t>& p) {
  for (std::size_t i = 0; i < p.size(); ++i)
    if (p[i] != i) return false;
  return true;
}

}  // namespace

std::string number_text(cplx c) {
  const auto text = [](double v) {
    char buf[32];
    // to_chars writes no terminating null, so the string is built up to the end pointer it
    // returns.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  };
  if (c.imag() == 0.0) return text(c.real());
  if (c.real() == 0.0) return text(c.imag()) + "j";
  // A negative imaginary part brings its own minus sign, so a plus is added only when the sign bit
  // is clear.
  return "(" + text(c.real()) + (std::signbit(c.imag()) ? "" : "+") + text(c.imag()) + "j)";
}

SymmetryGenerator ring_translation(std::uint64_t n, std::int64_t m) {
  SymmetryGenerator g;
  g.sites.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) g.sites[i] = static_cast<std::uint32_t>((i + 1) % n);
  const std::int64_t N = static_cast<std::int64_t>(n);
  // In C++ the remainder of a negative m is zero or negative, hence the added N: m = -1 on 6 sites
  // gives -1, then 5.
  const std::int64_t q = ((m % N) + N) % N;
  // Exact where the momentum is 0, pi/2, pi or 3 pi/2.
  if (4 * q % N == 0) {
    // Computing these through cos and sin would leave a tiny nonzero part. With n = 6 and m = 3, 4
    // * 3 / 6 = 2 picks exactly -1.
    const cplx exact[4] = {{1.0, 0.0}, {0.0, 1.0}, {-1.0, 0.0}, {0.0, -1.0}};
    g.character = exact[4 * q / N];
  } else {
    const double a = kTwoPi * static_cast<double>(q) / static_cast<double>(N);
    g.character = cplx(std::cos(a), std::sin(a));
  }
  g.name = "the translation";
  return g;
}

SymmetryGenerator reflection(std::uint64_t n, int parity) {
  SymmetryGenerator g;
  g.sites.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) g.sites[i] = static_cast<std::uint32_t>(n - 1 - i);
  // Any parity is accepted here; the group's constructor refuses one that is not a root of unity
  // of the generator's order.
  g.character = cplx(parity, 0.0);
  g.name = "the reflection";
  return g;
}

SymmetryGenerator spin_flip(int flip) {
  SymmetryGenerator g;
  // sites stays empty, which the group reads as the identity permutation.
  g.flip = true;
  g.character = cplx(flip, 0.0);
  g.name = "the spin flip";
  return g;
}

SymmetryGroup::SymmetryGroup(std::uint64_t num_qubits, std::vector<SymmetryGenerator> generators)
    : n_(num_qubits), generators_(std::move(generators)) {
  if (n_ == 0 || n_ > kMaxQubits)
    throw std::invalid_argument("a symmetry group needs n from 1 to " + std::to_string(kMaxQubits) +
                                " sites, got n = " + std::to_string(n_));
  // Shifting a 64-bit value by 64 is undefined in C++, so a full word gets its mask separately.
  mask_ = n_ == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n_) - 1;
  // The permutations, checked.
  for (const SymmetryGenerator& g : generators_) {
    if (!g.sites.empty() && g.sites.size() != n_)
      throw std::invalid_argument("the permutation of " + g.name + " has " +
                                  std::to_string(g.sites.size()) +
                                  " entries, but the lattice has " + std::to_string(n_) + " sites");
    // hit marks the sites already used as targets: n entries, all in range and none repeated, make
    // a bijection.
    std::vector<bool> hit(n_, false);
    for (std::size_t i = 0; i < g.sites.size(); ++i) {
      const std::uint32_t to = g.sites[i];
      if (to >= n_)
        throw std::invalid_argument("the permutation of " + g.name + " moves site " +
                                    std::to_string(i) + " to site " + std::to_string(to) +
                                    ", outside 0.." + std::to_string(n_ - 1));
      if (hit[to])
        throw std::invalid_argument("the permutation of " + g.name + " moves two sites to site " +
                                    std::to_string(to) + ": it is not a permutation");
      hit[to] = true;
    }
    // This must follow the checks, because bits_of subtracts each entry from n - 1 without testing
    // it.
    bit_generators_.push_back({bits_of(g.sites, n_), g.flip});
    has_flip_ = has_flip_ || g.flip;
  }
  // Each generator's order and its character as a root of unity of that order.
  std::vector<std::uint64_t> orders, q;
  std::uint64_t exponent = 1;
  for (std::size_t a = 0; a < generators_.size(); ++a) {
    const BitGenerator& g = bit_generators_[a];
    std::vector<std::uint32_t> p = g.bits;
    std::uint64_t m = 1;
    // p is the generator's m-th power. With a flip, m must also be even for the bits to return: a
    // 3-cycle times the flip has its permutation back at m = 3 but its order is 6, and the plain
    // spin flip has order 2.
    while (!(is_identity(p) && (!g.flip || m % 2 == 0))) {
      p = compose(g.bits, p);
      if (++m > kMaxGroupOrder)
        throw std::invalid_argument(generators_[a].name + " has an order above " +
                                    std::to_string(kMaxGroupOrder));
    }
    const cplx chi = generators_[a].character;
    // The angle as a count of m-ths of a turn. arg lies in -pi..pi, so r can be negative and is
    // folded into 0..m - 1: chi = -i with m = 4 gives r = -1 and qa = 3.
    const double turns = std::arg(chi) / kTwoPi * static_cast<double>(m);
    const std::int64_t r = std::llround(turns);
    const std::uint64_t qa = static_cast<std::uint64_t>(
        ((r % static_cast<std::int64_t>(m)) + static_cast<std::int64_t>(m)) %
        static_cast<std::int64_t>(m));
    const double angle = kTwoPi * static_cast<double>(qa) / static_cast<double>(m);
    // arg ignores the modulus, so the distance to the rebuilt root is what refuses a value such as
    // 2. The finiteness tests are needed because a comparison with NaN is false and would let it
    // pass.
    if (!std::isfinite(chi.real()) || !std::isfinite(chi.imag()) ||
        std::abs(chi - cplx(std::cos(angle), std::sin(angle))) > kCharacterTolerance)
      throw std::invalid_argument("the character " + number_text(chi) + " of " +
                                  generators_[a].name + " is not a root of unity of its order " +
                                  std::to_string(m) + " (" + generators_[a].name +
                                  " to the power " + std::to_string(m) + " is the identity)");
    orders.push_back(m);
    q.push_back(qa);
    // The order of each generator divides the group's order, so their least common multiple does
    // too. An exponent above the limit therefore already proves the group too large, before any
    // element is built.
    exponent = std::lcm(exponent, m);
    if (exponent > kMaxGroupOrder)
      throw std::invalid_argument("the group has more than " + std::to_string(kMaxGroupOrder) +
                                  " elements");
  }
  // One root for each phase; every character of an element is looked up here, so equal phases give
  // identical numbers.
  roots_.resize(exponent);
  for (std::uint64_t p = 0; p < exponent; ++p) {
    if (4 * p % exponent == 0) {
      const cplx exact[4] = {{1.0, 0.0}, {0.0, 1.0}, {-1.0, 0.0}, {0.0, -1.0}};
      roots_[p] = exact[4 * p / exponent];
    } else {
      const double a = kTwoPi * static_cast<double>(p) / static_cast<double>(exponent);
      roots_[p] = cplx(std::cos(a), std::sin(a));
    }
  }

  // The elements, breadth first from the identity; an element reached twice
  // must have one character.
  std::map<std::pair<std::vector<std::uint32_t>, bool>, std::uint32_t> seen;
  elements_.push_back({bits_of({}, n_), false, 0});
  seen[{elements_[0].bits, false}] = 0;
  for (std::size_t at = 0; at < elements_.size(); ++at) {
    for (std::size_t a = 0; a < generators_.size(); ++a) {
      // Fetched anew for each generator, since the push_back below may reallocate elements_ and
      // leave an older reference dangling.
      const Element& e = elements_[at];
      // The generator acts after e: flips cancel in pairs, and the generator's phase is rescaled
      // from its own order to the exponent. With orders 6 and 2 the exponent is 6, so a reflection
      // of character -1 (q = 1) adds 1 * (6 / 2) = 3, half a turn.
      Element next{
          compose(bit_generators_[a].bits, e.bits), e.flip != bit_generators_[a].flip,
          static_cast<std::uint32_t>((e.phase + q[a] * (exponent / orders[a])) % exponent)};
      const auto found = seen.find({next.bits, next.flip});
      if (found != seen.end()) {
        // Every element meets every generator once, so passing this test throughout makes the
        // phase of any product the sum of the phases. A ring of 4 sites with chi(T) = i and a
        // reflection fails, because reflecting, translating and reflecting again equals the
        // inverse translation, whose character is -i.
        if (elements_[found->second].phase != next.phase) {
          std::string chars;
          for (const SymmetryGenerator& g : generators_)
            chars += (chars.empty() ? "" : ", ") + g.name + " " + number_text(g.character);
          throw std::invalid_argument(
              "the characters (" + chars +
              ") are inconsistent: two products of the generators "
              "that are the same element have different characters (the one of " +
              generators_[a].name + ", " + number_text(generators_[a].character) +
              ", does not fit the others)" + noncommuting_note());
        }
        continue;
      }
      if (elements_.size() >= kMaxGroupOrder)
        throw std::invalid_argument("the group has more than " + std::to_string(kMaxGroupOrder) +
                                    " elements");
      // The index is the size before the push, and the key is copied before next is moved away.
      seen[{next.bits, next.flip}] = static_cast<std::uint32_t>(elements_.size());
      elements_.push_back(std::move(next));
    }
  }

  // The rotations, by increasing amount (0 first), then the cosets.
  std::vector<std::uint32_t> rotation_element;
  for (unsigned r = 0; r < n_; ++r) {
    std::vector<std::uint32_t> p(n_);
    for (std::uint64_t b = 0; b < n_; ++b) p[b] = static_cast<std::uint32_t>((b + r) % n_);
    // Only rotations without a flip count; one that occurs only together with the flip ends up in
    // another coset. r = 0 is found in every group, so the list is never empty and starts with 0.
    const auto found = seen.find({p, false});
    if (found == seen.end()) continue;
    rotation_amounts_.push_back(r);
    rotation_element.push_back(found->second);
  }
  // The rotation amounts are the multiples of the smallest one: consecutive
  // rotations follow by one rotation of that step.
  std::vector<bool> covered(elements_.size(), false);
  const std::uint64_t bytes = (n_ + 7) / 8;
  for (std::uint32_t e = 0; e < elements_.size(); ++e) {
    if (covered[e]) continue;
    Coset c;
    c.element = e;
    c.identity = is_identity(elements_[e].bits);
    c.flip = elements_[e].flip;
    if (!c.identity) {
      // Entry j * 256 + v holds the images of the bits set in v when v is byte j of the state, so
      // apply_coset only has to OR one entry per byte. For n = 10 there are 2 bytes and 512
      // entries.
      c.table.assign(bytes * 256, 0);
      for (std::uint64_t j = 0; j < bytes; ++j)
        for (std::uint64_t v = 0; v < 256; ++v)
          for (unsigned b = 0; b < 8 && 8 * j + b < n_; ++b)
            if ((v >> b) & 1)
              c.table[j * 256 + v] |= std::uint64_t{1} << elements_[e].bits[8 * j + b];
    }
    std::vector<std::uint32_t> members;
    for (const std::uint32_t r : rotation_element) {
      // The rotation acts after the representative, as in the searches. The product is in seen
      // because the walk closed the group, and rotations carry no flip, so the flip is the
      // representative's.
      const auto found = seen.find({compose(elements_[r].bits, elements_[e].bits), c.flip});
      members.push_back(found->second);
      covered[found->second] = true;
    }
    cosets_.push_back(std::move(c));
    // Each coset adds as many entries as there are rotations, so member j of coset c sits at c * R
    // + j, the index representative() computes. The copy must come before members is moved.
    flat_element_.insert(flat_element_.end(), members.begin(), members.end());
    coset_element_.push_back(std::move(members));
  }
}

// Compares permutations only, since the flip commutes with each of them. Returns an empty string
// when all pairs commute, as when one generator repeats a power of another with a different
// character.
std::string SymmetryGroup::noncommuting_note() const {
  for (std::size_t a = 0; a < generators_.size(); ++a) {
    for (std::size_t b = a + 1; b < generators_.size(); ++b) {
      const auto ab = compose(bit_generators_[a].bits, bit_generators_[b].bits);
      const auto ba = compose(bit_generators_[b].bits, bit_generators_[a].bits);
      if (ab == ba) continue;
      // ab and ba differ somewhere, so the search for the first differing bit ends within the
      // list.
      std::size_t bit = 0;
      while (ab[bit] == ba[bit]) ++bit;
      return "; " + generators_[a].name + " and " + generators_[b].name +
             " do not commute (one after the other they move site " + std::to_string(n_ - 1 - bit) +
             " to site " + std::to_string(n_ - 1 - ba[bit]) + " or to site " +
             std::to_string(n_ - 1 - ab[bit]) +
             " depending on the order), so a block of both needs characters that agree on "
             "both orders: the reflection fits only momentum 0 or pi";
    }
  }
  return "";
}

// Works bit by bit for any element, while the byte tables exist only for coset representatives.
std::uint64_t SymmetryGroup::apply(std::uint32_t e, std::uint64_t state) const {
  const Element& el = elements_[e];
  std::uint64_t t = 0;
  for (std::uint64_t b = 0; b < n_; ++b)
    if ((state >> b) & 1) t |= std::uint64_t{1} << el.bits[b];
  return el.flip ? t ^ mask_ : t;
}

Representative SymmetryGroup::representative(std::uint64_t s) const {
  // Index 0 is the identity, so a state that is already the smallest keeps it. The strict
  // comparisons below let the first of several equal images win.
  std::uint64_t best = s;
  std::uint32_t at = 0;
  const std::size_t R = rotation_amounts_.size();
  const unsigned n = static_cast<unsigned>(n_);
  if (R == n_ && n_ > 1) {
    // Every rotation is an element: the smallest rotation of u puts the
    // longest circular run of zeros on top, so only the rotations that do are
    // compared. t ends with a bit at each p from which the bits p, p - 1, ...
    // of u are zeros for as long as the longest run.
    for (std::size_t c = 0; c < cosets_.size(); ++c) {
      const std::uint64_t u = apply_coset(cosets_[c], s);
      const std::uint64_t z = ~u & mask_;
      std::uint64_t t = z;
      // Both uniform cases need the other branch: with z = mask_ the loop would never end, and
      // with z = 0 no bit would be left and the coset would go uncompared.
      if (z != 0 && z != mask_) {
        for (unsigned k = 1;; ++k) {
          // Keeps p only if bit p - k, counted around the ring, is zero in u as well. For n = 6
          // and u = 100101, z = 011010; k = 1 leaves bit 4 alone and k = 2 nothing, so r = 5 - 4 =
          // 1 gives 001011.
          const std::uint64_t next = t & (((z << k) | (z >> (n - k))) & mask_);
          if (next == 0) break;
          t = next;
        }
      } else {
        t = std::uint64_t{1} << (n - 1);  // every rotation is u itself
      }
      // With all n rotations present, amount r is also position r in the coset, so first + r
      // indexes flat_element_.
      const std::uint32_t first = static_cast<std::uint32_t>(c * R);
      // By increasing rotation: p from the top down, r = n - 1 - p.
      for (; t != 0;) {
        const unsigned p = 63u - static_cast<unsigned>(__builtin_clzll(t));
        t ^= std::uint64_t{1} << p;
        const unsigned r = n - 1 - p;
        const std::uint64_t v = ((u << r) | (u >> (n - r))) & mask_;
        if (v < best) {
          best = v;
          at = first + r;
        }
      }
    }
    return {best, flat_element_[at]};
  }
  // Otherwise every image, branch-free: no chain from one rotation to the
  // next, the first smallest kept.
  const unsigned* amounts = rotation_amounts_.data();
  for (std::size_t c = 0; c < cosets_.size(); ++c) {
    const std::uint64_t u = apply_coset(cosets_[c], s);
    const std::uint32_t first = static_cast<std::uint32_t>(c * R);
    for (std::size_t j = 0; j < R; ++j) {
      const unsigned r = amounts[j];
      // With n below 64, u >> n is 0: no case for r = 0.
      const std::uint64_t v = ((u << r) | (u >> (n - r))) & mask_;
      const bool less = v < best;
      best = less ? v : best;
      at = less ? first + static_cast<std::uint32_t>(j) : at;
    }
  }
  return {best, flat_element_[at]};
}

// Walks each coset by repeated rotation and stops at the first smaller image. With the identity as
// the only rotation, step is 0 and rotate returns its input.
bool SymmetryGroup::is_representative(std::uint64_t s) const {
  const unsigned step = rotation_amounts_.size() > 1 ? rotation_amounts_[1] : 0;
  for (std::size_t c = 0; c < cosets_.size(); ++c) {
    std::uint64_t v = apply_coset(cosets_[c], s);
    for (std::size_t j = 0; j < coset_element_[c].size(); ++j) {
      if (v < s) return false;
      v = rotate(v, step);
    }
  }
  return true;
}

// Relies on coset_element_[c] listing elements in the order in which v is rotated. For the
// translations of 4 sites and s = 0101, T^0 and T^2 fix s: momentum pi gives both phase 0 and the
// count 2, while momentum pi/2 gives T^2 phase 2 and the result 0.
std::uint32_t SymmetryGroup::norm_count(std::uint64_t s) const {
  const unsigned step = rotation_amounts_.size() > 1 ? rotation_amounts_[1] : 0;
  std::uint32_t count = 0;
  for (std::size_t c = 0; c < cosets_.size(); ++c) {
    std::uint64_t v = apply_coset(cosets_[c], s);
    for (const std::uint32_t e : coset_element_[c]) {
      if (v == s) {
        if (elements_[e].phase != 0) return 0;
        ++count;
      }
      v = rotate(v, step);
    }
  }
  return count;
}

// The flip is not part of the result, so two elements differing only in it return the same list.
std::vector<std::uint32_t> SymmetryGroup::bit_permutation(std::uint32_t e) const {
  return elements_[e].bits;
}

std::string SymmetryGroup::description() const {
  if (generators_.empty()) return "no symmetry";
  std::string s;
  for (const SymmetryGenerator& g : generators_)
    s += (s.empty() ? "" : ", ") + g.name + " " + number_text(g.character);
  return s;
}

}  // namespace spinflux
