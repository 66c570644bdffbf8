// Dense Kronecker-product reference operators for small n.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/operator.hpp"
#include "core/pauli_word.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/dense_expm.hpp"
#include "evolve/evolve.hpp"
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

// The sum of the words' matrices.
inline Dense dense_sum(std::uint64_t n, const std::vector<spinflux::PauliWord>& words) {
  Dense M((std::uint64_t{1} << n) << n, cplx(0.0, 0.0));
  for (const spinflux::PauliWord& w : words) {
    const Dense W = dense_word(w.coeff(), w.string());
    for (std::size_t k = 0; k < M.size(); ++k) M[k] += W[k];
  }
  return M;
}

// The matrix of op in its own basis, column c its product with the c-th unit vector.
inline Dense operator_matrix(const spinflux::Operator& op, std::int32_t threads = 1) {
  const std::uint64_t D = op.dimension();
  Dense M(D * D);
  std::vector<cplx> unit(D, cplx(0.0, 0.0)), col(D);
  for (std::uint64_t c = 0; c < D; ++c) {
    unit[c] = 1.0;
    op.matvec_into(unit.data(), col.data(), threads);
    unit[c] = 0.0;
    for (std::uint64_t r = 0; r < D; ++r) M[r * D + c] = col[r];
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

// How far each propagator's exp(-i theta op) psi (rtol 1e-10, 3 threads) lies from the
// dense exponential of op's matrix applied to psi: the largest amplitude difference.
inline std::vector<std::pair<const char*, double>> propagator_errors(const spinflux::Operator& op,
                                                                     const std::vector<cplx>& psi,
                                                                     double theta) {
  const std::uint64_t D = op.dimension();
  Dense A = operator_matrix(op);
  for (cplx& a : A) a *= cplx(0.0, -theta);
  const std::vector<cplx> want = dense_apply(spinflux::dense_expm(A, D), psi);
  std::vector<std::pair<const char*, double>> errors;
  for (const auto& [name, propagate] : {std::pair{"taylor", &spinflux::evolve_higham},
                                        std::pair{"krylov", &spinflux::evolve_krylov},
                                        std::pair{"chebyshev", &spinflux::evolve_chebyshev}}) {
    const spinflux::StateVector got = propagate(op, psi.data(), theta, 1e-10, 3, nullptr);
    errors.emplace_back(name, max_diff(std::vector<cplx>(got.get(), got.get() + D), want));
  }
  return errors;
}

}  // namespace spinflux_test
