// What the C++ tests share: states, words, bit comparisons, the instruction
// sets to run, and Hamiltonians from (coefficient, letters) pairs.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/hamiltonian.hpp"
#include "core/isa.hpp"
#include "core/pauli_word.hpp"

namespace spinflux_test {

using cplx = std::complex<double>;

// Hides a value from the optimiser, so that a library call in a test is not
// folded at compile time with different rounding than the code under test.
inline cplx opaque(cplx v) {
  volatile double re = v.real(), im = v.imag();
  return cplx(re, im);
}

inline std::vector<cplx> random_state(std::uint64_t dim, unsigned seed) {
  std::vector<cplx> v(dim);
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<double>(x >> 11) / 9007199254740992.0 - 0.5;
  };
  for (auto& e : v) e = cplx(next(), next());
  return v;
}

// n letters, I but at the given positions.
inline std::string letters_at(std::size_t n,
                              std::initializer_list<std::pair<std::size_t, char>> at) {
  std::string s(n, 'I');
  for (const auto& [k, c] : at) s[k] = c;
  return s;
}

inline bool same_bits(const cplx* a, const cplx* b, std::uint64_t n) {
  return std::memcmp(a, b, n * sizeof(cplx)) == 0;
}

inline double max_diff(const std::vector<cplx>& a, const std::vector<cplx>& b) {
  double m = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) m = std::max(m, std::abs(a[j] - b[j]));
  return m;
}

inline bool same_bits(const std::vector<cplx>& a, const std::vector<cplx>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(cplx)) == 0;
}

// The instruction sets this processor runs, each of which the kernels have code for.
inline std::vector<spinflux::VectorIsa> supported_isas() {
  std::vector<spinflux::VectorIsa> isas;
  for (spinflux::VectorIsa isa :
       {spinflux::VectorIsa::baseline, spinflux::VectorIsa::avx2, spinflux::VectorIsa::avx512})
    if (spinflux::isa_supported(isa)) isas.push_back(isa);
  return isas;
}

// The Hamiltonian of the words coeff * letters.
inline spinflux::Hamiltonian make(const std::vector<std::pair<cplx, std::string>>& terms) {
  std::vector<spinflux::PauliWord> words;
  for (const auto& [c, s] : terms) words.emplace_back(c, s);
  return spinflux::Hamiltonian(std::move(words));
}

}  // namespace spinflux_test
