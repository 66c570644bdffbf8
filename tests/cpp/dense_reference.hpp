// Dense Kronecker-product reference operators for small n.
#pragma once

#include <complex>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <string>
#include <vector>

namespace spinflux_test {

using cplx = std::complex<double>;
using Dense = std::vector<cplx>;  // row-major, dim x dim

// Hides a value from the optimiser, so that a library call in a test is not
// folded at compile time with different rounding than the code under test.
inline cplx opaque(cplx v) {
  volatile double re = v.real(), im = v.imag();
  return cplx(re, im);
}

inline Dense letter_matrix(char c) {
  const cplx i(0.0, 1.0);
  switch (c) {
    case 'X': return {0.0, 1.0, 1.0, 0.0};
    case 'Y': return {0.0, -i, i, 0.0};
    case 'Z': return {1.0, 0.0, 0.0, -1.0};
    default: return {1.0, 0.0, 0.0, 1.0};
  }
}

// coeff * (sigma_0 kron sigma_1 kron ...), left factor on the high bits.
inline Dense dense_word(cplx coeff, const std::string& s) {
  Dense M{coeff};
  std::uint64_t d = 1;
  for (char c : s) {
    const Dense L = letter_matrix(c);
    Dense K(4 * d * d);
    for (std::uint64_t r = 0; r < d; ++r)
      for (std::uint64_t col = 0; col < d; ++col)
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 2; ++b) K[(2 * r + a) * (2 * d) + (2 * col + b)] = M[r * d + col] * L[a * 2 + b];
    M.swap(K);
    d *= 2;
  }
  return M;
}

inline std::vector<cplx> dense_apply(const Dense& M, const std::vector<cplx>& v) {
  const std::size_t d = v.size();
  std::vector<cplx> out(d);
  for (std::size_t r = 0; r < d; ++r)
    for (std::size_t c = 0; c < d; ++c) out[r] += M[r * d + c] * v[c];
  return out;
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
inline std::string letters_at(std::size_t n, std::initializer_list<std::pair<std::size_t, char>> at) {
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

}  // namespace spinflux_test
