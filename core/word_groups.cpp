/*
 * Hash maps from mask to position put each word in its x-mask group in one pass, and the operator
 * numbering builds on that grouping, separating words by z mask inside each group before it hands
 * out numbers.
 */
#include "core/word_groups.hpp"

#include <limits>
#include <numeric>
#include <unordered_map>

#include "core/bits.hpp"

namespace spinflux {

std::vector<WordGroup> group_by_x_mask(const std::vector<PauliWord>& words,
                                       const std::vector<std::uint64_t>& order) {
  std::vector<WordGroup> groups;
  std::unordered_map<std::uint64_t, std::size_t> index;
  for (std::uint64_t p : order) {
    const PauliWord& w = words[p];
    // For x = z = 1, row 0 reads column 1, where the input-side parity is 1 but parity(0 & z) is
    // 0, so the missing minus sign goes into the coefficient.
    const cplx c = parity64(w.x_mask() & w.z_mask()) ? -w.phase_coeff() : w.phase_coeff();
    // The size is taken before the push below, so it is the new group's index; for a known mask
    // emplace keeps the old entry.
    const auto [it, fresh] = index.emplace(w.x_mask(), groups.size());
    if (fresh) groups.push_back({w.x_mask(), {}});
    groups[it->second].terms.push_back({p, w.z_mask(), c});
  }
  return groups;
}

std::vector<WordGroup> group_by_x_mask(const std::vector<PauliWord>& words) {
  std::vector<std::uint64_t> order(words.size());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  return group_by_x_mask(words, order);
}

std::vector<std::uint64_t> operator_numbers(const std::vector<PauliWord>& words) {
  constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();
  // Inside each group, the words by z mask: (group, z number) names an operator.
  std::vector<std::uint64_t> group_of(words.size()), z_number(words.size());
  std::vector<std::vector<std::uint64_t>> global;  // per group: z number -> operator number
  const std::vector<WordGroup> groups = group_by_x_mask(words);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::unordered_map<std::uint64_t, std::uint64_t> zs;
    for (const GroupTerm& t : groups[g].terms) {
      group_of[t.word] = g;
      // Equal z masks share a number: 5, 3, 5 give 0, 1, 0.
      z_number[t.word] = zs.emplace(t.z_mask, zs.size()).first->second;
    }
    global.emplace_back(zs.size(), kUnset);
  }
  // Numbered in word order.
  std::vector<std::uint64_t> numbers(words.size());
  std::uint64_t count = 0;
  // A second pass is needed because the first runs group by group: distinct operators with x masks
  // A, B, A would get 0, 2, 1 there, but get 0, 1, 2 here.
  for (std::size_t p = 0; p < words.size(); ++p) {
    std::uint64_t& number = global[group_of[p]][z_number[p]];
    if (number == kUnset) number = count++;
    numbers[p] = number;
  }
  return numbers;
}

}  // namespace spinflux
