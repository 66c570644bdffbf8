#include "sector/conservation.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>

#include "core/bits.hpp"
#include "core/word_groups.hpp"

namespace spinflux {

namespace {

// Patterns enumerated per part at most.
constexpr int kMaxPatternBits = 22;
// A part's sum counts as zero below this fraction of the sum of its words' |c|.
constexpr double kRoundingTolerance = 1e-12;

struct Part {
  // Merged coefficient per z bits inside x, in order of first appearance.
  std::vector<std::pair<std::uint64_t, cplx>> inside;
  // Sum of |c| of the part's words: the scale of the rounding in its sums.
  double scale = 0.0;
};

// 1 when the part's function of the pattern p = s & x vanishes (to rounding
// of its own words) at every p that changes the number of ones, 0 when it
// does not, -1 when there are too many patterns to tell.
int part_vanishes(const Part& part, std::uint64_t x) {
  // Only the part's own words can cancel in its sums: terms elsewhere (the
  // identity, the diagonal, other flips) must not widen what counts as zero.
  const double tol = kRoundingTolerance * part.scale;
  std::uint64_t touched = 0;
  bool all_zero = true;
  for (const auto& [zi, c] : part.inside) {
    touched |= zi;
    if (std::abs(c) > tol) all_zero = false;
  }
  if (all_zero) return 1;
  const int m = popcount64(x);
  // Some bit untouched, or an odd number of flips: every pattern leaves, and
  // distinct characters are independent, so every merged coefficient must
  // vanish (they do not).
  if (touched != x || m % 2 == 1) return 0;
  if (m > kMaxPatternBits) return -1;
  const int half = m / 2;
  for (std::uint64_t v = 0; v < (std::uint64_t{1} << m); ++v) {
    if (popcount64(v) == half) continue;
    const std::uint64_t p = deposit(v, x);
    cplx f(0.0, 0.0);
    for (const auto& [zi, c] : part.inside) f += parity64(p & zi) ? -c : c;
    if (std::abs(f) > tol) return 0;
  }
  return 1;
}

}  // namespace

void check_conserves_ones(const std::vector<PauliWord>& words, const std::string& what) {
  for (const WordGroup& group : group_by_x_mask(words)) {
    const std::uint64_t x = group.x_mask;
    if (x == 0) continue;
    // The group's words by their z bits outside x, those with equal z bits
    // inside x merged.
    std::map<std::uint64_t, Part> parts;
    for (const GroupTerm& t : group.terms) {
      Part& part = parts[t.z_mask & ~x];
      const std::uint64_t zi = t.z_mask & x;
      const cplx c = words[t.word].phase_coeff();
      part.scale += std::abs(c);
      bool merged = false;
      for (auto& [z, sum] : part.inside) {
        if (z == zi) {
          sum += c;
          merged = true;
          break;
        }
      }
      if (!merged) part.inside.emplace_back(zi, c);
    }
    const std::uint64_t first = group.terms.front().word;
    for (const auto& [outside, part] : parts) {
      const int verdict = part_vanishes(part, x);
      if (verdict == 1) continue;
      const std::string word = "'" + words[first].string() + "'";
      if (verdict == 0)
        throw std::invalid_argument(
            what +
            " does not conserve the number of ones (it does not commute with the sum of "
            "the Z_i), so it cannot act in a sector: the terms that flip the same qubits "
            "as " +
            word + " change it");
      throw std::invalid_argument(what + " flips " + std::to_string(popcount64(x)) +
                                  " qubits at once in the terms that flip the same qubits as " +
                                  word +
                                  ": too many to check that they conserve the number of "
                                  "ones (at most " +
                                  std::to_string(kMaxPatternBits) + ")");
    }
  }
}

}  // namespace spinflux
