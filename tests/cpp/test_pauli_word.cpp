/*
 * Checks PauliWord from its construction to its action on a state vector. The first tests read
 * back the masks, phase and length limit derived from the letters, and one checks parity64 against
 * the compiler's popcount. The later ones run apply against dense matrices and hand-worked
 * vectors. Since apply adds into its output, a test that wants the bare product must start from a
 * zeroed vector.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bits.hpp"
#include "core/pauli_word.hpp"
#include "dense_reference.hpp"

using spinflux::cplx;
using spinflux::PauliWord;
using namespace spinflux_test;

namespace {

struct MaskCase {
  std::string s;
  std::uint64_t x, z;
  cplx factor;  // phase_coeff / coeff
};

TEST(PauliWord, MasksAndPhase) {
  const cplx i(0.0, 1.0);
  // The leftmost letter owns the highest bit, X and Y set x, Z and Y set z, and each Y multiplies
  // the phase by i. So "XY" gives x = 3, z = 1 and factor i, while "YYY" gives i^3 = -i. Any other
  // character, lowercase letters included, acts as the identity but still counts as a qubit.
  const std::vector<MaskCase> cases = {
      {"", 0, 0, 1.0},       {"IIII", 0, 0, 1.0}, {"xyz", 0, 0, 1.0}, {"XI", 2, 0, 1.0},
      {"IX", 1, 0, 1.0},     {"Y", 1, 1, i},      {"YY", 3, 3, -1.0}, {"YYY", 7, 7, -i},
      {"YYYY", 15, 15, 1.0}, {"XY", 3, 1, i},     {"ZIZ", 0, 5, 1.0}, {"Z1X", 1, 4, 1.0},
  };
  for (const auto& c : cases) {
    const PauliWord w(cplx(2.0, -3.0), c.s);
    EXPECT_EQ(w.num_qubits(), c.s.size()) << c.s;
    EXPECT_EQ(w.dimension(), std::uint64_t{1} << c.s.size()) << c.s;
    EXPECT_EQ(w.x_mask(), c.x) << c.s;
    EXPECT_EQ(w.z_mask(), c.z) << c.s;
    EXPECT_EQ(w.phase_coeff(), cplx(2.0, -3.0) * c.factor) << c.s;
    EXPECT_EQ(w.coeff(), cplx(2.0, -3.0)) << c.s;
    EXPECT_EQ(w.string(), c.s);
  }
}

TEST(PauliWord, CountsBytesNotCharacters) {
  const PauliWord w(1.0, "\xc3\xa9");  // one two-byte UTF-8 character
  EXPECT_EQ(w.num_qubits(), 2u);
  EXPECT_EQ(w.x_mask() | w.z_mask(), 0u);
}

TEST(PauliWord, LengthLimit) {
  for (std::uint64_t n : {1, 31, 32, 33, 61, 62}) {
    const PauliWord w(1.0, std::string(n, 'Y'));
    const std::uint64_t all = (std::uint64_t{1} << n) - 1;
    EXPECT_EQ(w.x_mask(), all) << n;
    EXPECT_EQ(w.z_mask(), all) << n;
    EXPECT_LT(w.x_mask(), w.dimension());
  }
  // The error must be std::invalid_argument and must quote both the limit and the length given.
  for (std::uint64_t n : {63, 64, 100}) {
    try {
      PauliWord w(1.0, std::string(n, 'X'));
      FAIL() << "accepted " << n << " letters";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("62"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::to_string(n)), std::string::npos) << e.what();
    }
  }
}

TEST(PauliWord, Parity) {
  for (std::uint64_t v :
       {0ull, 1ull, 3ull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 0x123456789ABCDEFull}) {
    EXPECT_EQ(spinflux::parity64(v), static_cast<std::uint64_t>(__builtin_popcountll(v) & 1)) << v;
  }
}

TEST(PauliWord, ApplyMatchesDenseKronecker) {
  const std::vector<std::string> words = {"X",  "Y",   "Z",    "I",     "XY",
                                          "ZZ", "YIZ", "XYZI", "ZYXYZ", "IYIYI"};
  for (const auto& s : words) {
    const cplx coeff(0.7, -0.4);
    const PauliWord w(coeff, s);
    const auto in = random_state(w.dimension(), 3);
    std::vector<cplx> out(w.dimension());
    w.apply(in.data(), out.data(), 1);
    EXPECT_LT(max_diff(out, dense_apply(dense_word(coeff, s), in)), 1e-15) << s;
  }
}

TEST(PauliWord, ApplyExamples) {
  const cplx i(0.0, 1.0);
  const PauliWord xy(1.0, "XY");
  std::vector<cplx> out(4);
  std::vector<cplx> e0 = {1.0, 0.0, 0.0, 0.0}, e1 = {0.0, 1.0, 0.0, 0.0};
  xy.apply(e0.data(), out.data(), 1);
  // X flips bit 1 and Y flips bit 0, so index 0 moves to 0 ^ 3 = 3, with i from Y|0> = i|1>.
  EXPECT_EQ(out, (std::vector<cplx>{0.0, 0.0, 0.0, i}));
  // Without this reset the i left at index 3 would remain in the next sum.
  out.assign(4, 0.0);
  xy.apply(e1.data(), out.data(), 1);
  EXPECT_EQ(out, (std::vector<cplx>{0.0, 0.0, -i, 0.0}));

  const PauliWord zz(1.0, "ZZ");
  const std::vector<cplx> ones(4, 1.0);
  out.assign(4, 0.0);
  zz.apply(ones.data(), out.data(), 2);
  EXPECT_EQ(out, (std::vector<cplx>{1.0, -1.0, -1.0, 1.0}));

  const PauliWord empty(cplx(2.0, 1.0), "");
  std::vector<cplx> one = {cplx(3.0, 0.0)}, acc = {cplx(1.0, 1.0)};
  // One element, four threads: (1+i) + (2+i) * 3 = 7+4i.
  empty.apply(one.data(), acc.data(), 4);
  EXPECT_EQ(acc[0], cplx(7.0, 4.0));
}

TEST(PauliWord, ApplyAccumulates) {
  const PauliWord w(cplx(0.5, 0.25), "YXZ");
  const auto in = random_state(8, 5);
  const auto start = random_state(8, 6);
  std::vector<cplx> once(8), out = start;
  w.apply(in.data(), once.data(), 1);
  w.apply(in.data(), out.data(), 1);
  w.apply(in.data(), out.data(), 1);
  for (int j = 0; j < 8; ++j)
    EXPECT_NEAR(std::abs(out[j] - (start[j] + 2.0 * once[j])), 0.0, 1e-15);
}

TEST(PauliWord, ThreadCountDoesNotChangeBits) {
  // Ten letters give 1024 elements, so 2000 threads below also exceed the length.
  const PauliWord w(cplx(0.3, -1.1),
                    "XYZYXZIY"
                    "ZX");
  const auto in = random_state(w.dimension(), 9);
  std::vector<cplx> ref(w.dimension());
  w.apply(in.data(), ref.data(), 1);
  // Zero and negative thread counts are accepted and must give the same result.
  for (int t : {0, -3, 2, 3, 7, 16, 2000}) {
    std::vector<cplx> out(w.dimension());
    w.apply(in.data(), out.data(), t);
    // memcmp is stricter than ==, which would let 0.0 pass for -0.0.
    EXPECT_EQ(0, std::memcmp(out.data(), ref.data(), out.size() * sizeof(cplx))) << t;
  }
  // More threads than elements: the surplus gets empty blocks.
  const PauliWord small(1.0, "Y");
  std::vector<cplx> a = {1.0, 2.0}, r1(2), r8(2);
  small.apply(a.data(), r1.data(), 1);
  small.apply(a.data(), r8.data(), 8);
  EXPECT_EQ(r1, r8);
}

}  // namespace
