// Dense Kronecker-product reference operators for small n.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "helpers.hpp"

namespace spinflux_test {

using Dense = std::vector<cplx>;  // row-major, dim x dim

inline Dense letter_matrix(char c) {
  const cplx i(0.0, 1.0);
  switch (c) {
    case 'X':
      return {0.0, 1.0, 1.0, 0.0};
    case 'Y':
      return {0.0, -i, i, 0.0};
    case 'Z':
      return {1.0, 0.0, 0.0, -1.0};
    default:
      return {1.0, 0.0, 0.0, 1.0};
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
          for (int b = 0; b < 2; ++b)
            K[(2 * r + a) * (2 * d) + (2 * col + b)] = M[r * d + col] * L[a * 2 + b];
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

}  // namespace spinflux_test
