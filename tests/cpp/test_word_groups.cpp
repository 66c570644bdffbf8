/*
 * Checks how Pauli words are grouped by the bits they flip and numbered by operator, on small
 * hand-made lists. One shared list, turned into words by a helper, feeds the grouping test and the
 * coefficient test, so a term's word index leads back to its letters and coefficient. The
 * coefficient test compares each term with a dense matrix, and the numbering test uses lists of
 * its own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/bits.hpp"
#include "core/word_groups.hpp"
#include "dense_reference.hpp"

using spinflux::cplx;
using spinflux::GroupTerm;
using spinflux::PauliWord;
using spinflux::WordGroup;
using namespace spinflux_test;

namespace {

std::vector<PauliWord> words_of(const std::vector<std::pair<cplx, std::string>>& terms) {
  std::vector<PauliWord> words;
  for (const auto& [c, s] : terms) words.emplace_back(c, s);
  return words;
}

const cplx kI(0.0, 1.0);

// Mixed letters, repeated words and an identity among them.
const std::vector<std::pair<cplx, std::string>> kTerms = {
    {0.5, "XZI"},  {kI, "ZZY"},  {-2.0, "YZI"}, {cplx(1.0, -1.0), "XZI"},
    {0.25, "III"}, {3.0, "ZIY"}, {0.75, "XIZ"}, {-1.5, "IZI"}};

TEST(WordGroups, GroupsByXMaskInOrderOfFirstAppearance) {
  const std::vector<PauliWord> words = words_of(kTerms);
  const std::vector<WordGroup> groups = spinflux::group_by_x_mask(words);
  // x masks: XZI, YZI, XIZ flip bit 2; ZZY, ZIY bit 0; III, IZI none.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].x_mask, 4u);
  EXPECT_EQ(groups[1].x_mask, 1u);
  EXPECT_EQ(groups[2].x_mask, 0u);
  // Words 0 and 3 are both XZI, yet each keeps its own entry: grouping does not merge repeats.
  const std::vector<std::vector<std::uint64_t>> members = {{0, 2, 3, 6}, {1, 5}, {4, 7}};
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<std::uint64_t> got;
    for (const GroupTerm& t : groups[g].terms) got.push_back(t.word);
    EXPECT_EQ(got, members[g]) << "group " << g;
  }
  // A subset, in the order given.
  const std::vector<WordGroup> some = spinflux::group_by_x_mask(words, {5, 7, 2});
  ASSERT_EQ(some.size(), 3u);
  EXPECT_EQ(some[0].x_mask, 1u);
  // The index refers to the full list: IZI is 7 here, though it stands second in the subset.
  EXPECT_EQ(some[1].terms[0].word, 7u);
  EXPECT_EQ(some[2].terms[0].word, 2u);
}

TEST(WordGroups, RowCoefficientsAreTheDenseMatrixEntries) {
  const std::vector<PauliWord> words = words_of(kTerms);
  const std::uint64_t dim = 8;
  for (const WordGroup& g : spinflux::group_by_x_mask(words)) {
    for (const GroupTerm& t : g.terms) {
      const Dense M = dense_word(kTerms[t.word].first, kTerms[t.word].second);
      EXPECT_EQ(t.z_mask, words[t.word].z_mask());
      for (std::uint64_t j = 0; j < dim; ++j) {
        const double sign = spinflux::parity64(j & t.z_mask) ? -1.0 : 1.0;
        // A word has one nonzero per row j, at column j ^ x_mask. For -2 YZI (x mask 4, z mask 6),
        // row 0 holds 2i at column 4; row 4 has odd parity with 6, so it holds -2i at column 0.
        const cplx entry = M[j * dim + (j ^ g.x_mask)];
        EXPECT_EQ(entry, sign * t.row_coeff) << kTerms[t.word].second << " row " << j;
      }
    }
  }
}

// Coefficients play no part: XZ with 1 and with i share number 0, and II with coefficient zero
// still takes a number.
TEST(WordGroups, OperatorNumbersMergeEqualMasksOnly) {
  const std::vector<PauliWord> words =
      words_of({{1.0, "XZ"}, {2.0, "ZZ"}, {kI, "XZ"}, {1.0, "YZ"}, {0.0, "II"}, {5.0, "ZZ"}});
  // XZ and YZ share the x mask but not the z mask: different operators.
  EXPECT_EQ(spinflux::operator_numbers(words), (std::vector<std::uint64_t>{0, 1, 0, 2, 3, 1}));
  EXPECT_EQ(spinflux::operator_numbers(words_of({{1.0, "I"}})), (std::vector<std::uint64_t>{0}));
}

}  // namespace
