// Lanczos in equal substeps. Each substep runs the process twice: once to get
// the tridiagonal coefficients, once to rebuild the basis and accumulate the
// new state, so only three Lanczos-sized vectors are ever held.
#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>

#include "evolve/dense_expm.hpp"
#include "evolve/evolve.hpp"
#include "evolve/selection.hpp"
#include "evolve/vector_ops.hpp"

namespace spinflux {

namespace {

// Absolute breakdown threshold: 100 machine epsilons.
constexpr double kBreakdown = 2.220446049250313e-14;

double norm2(const cplx* x, std::uint64_t n) {
  double sum = 0.0;
  for (std::uint64_t j = 0; j < n; ++j) sum += x[j].real() * x[j].real() + x[j].imag() * x[j].imag();
  return std::sqrt(sum);
}

// Re(sum conj(a) b).
double real_dot(const cplx* a, const cplx* b, std::uint64_t n) {
  double sum = 0.0;
  for (std::uint64_t j = 0; j < n; ++j) sum += a[j].real() * b[j].real() + a[j].imag() * b[j].imag();
  return sum;
}

// y -= c * x for real c.
void sub_scaled(double c, const cplx* x, cplx* y, std::uint64_t n) {
  for (std::uint64_t j = 0; j < n; ++j) y[j] = cplx(y[j].real() - c * x[j].real(), y[j].imag() - c * x[j].imag());
}

// out = c * x for real c.
void real_scale(double c, const cplx* x, cplx* out, std::uint64_t n) {
  for (std::uint64_t j = 0; j < n; ++j) out[j] = cplx(c * x[j].real(), c * x[j].imag());
}

// y += c * x.
void add_scaled(cplx c, const cplx* x, cplx* y, std::uint64_t n) {
  for (std::uint64_t j = 0; j < n; ++j) y[j] += c * x[j];
}

}  // namespace

std::unique_ptr<cplx[]> evolve_krylov(const Hamiltonian& H, const cplx* psi, double theta,
                                      double rtol, std::int32_t num_threads) {
  check_rtol(rtol);
  if (!H.residual_is_hermitian())
    throw std::invalid_argument(
        "the Krylov propagator needs a Hermitian residual part (real coefficients on the non-identity "
        "terms, after merging equal Pauli strings); use _evolve_higham for a non-Hermitian Hamiltonian");
  const std::uint64_t N = H.dimension();
  const double L = std::abs(theta) * H.residual_lcu_norm();
  if (dimension_too_large(N)) throw std::bad_array_new_length();

  if (L == 0.0) {
    auto result = new_vector(N);
    scale_vector(std::exp(cplx(0.0, -theta) * H.identity_coeff()), psi, result.get(), N);
    return result;
  }
  const StepPlan plan = select_krylov(N, L, rtol);
  const std::uint64_t m = plan.degree, s = plan.substeps;
  const double tau = theta / static_cast<double>(s);
  const cplx phi = std::exp(cplx(0.0, -tau) * H.identity_coeff());

  auto state_buf = new_vector(N);
  copy_vector(psi, state_buf.get(), N);
  auto next_buf = new_vector(N);
  auto q_cur_buf = new_vector(N);
  auto q_prev_buf = new_vector(N);
  auto w_buf = new_vector(N);
  std::vector<double> T(m * m);
  // alpha_j = T(j-1, j-1), beta_j = T(j, j-1), j from 1.
  auto alpha = [&](std::uint64_t j) { return T[(j - 1) * m + (j - 1)]; };
  auto beta = [&](std::uint64_t j) { return T[j * m + (j - 1)]; };

  cplx* w = w_buf.get();
  for (std::uint64_t step = 0; step < s; ++step) {
    cplx* state = state_buf.get();
    cplx* next = next_buf.get();
    cplx* q = q_cur_buf.get();
    cplx* q_prev = q_prev_buf.get();

    const double beta0 = norm2(state, N);
    if (beta0 == 0.0) {
      // exp(-i tau H) 0 = 0: the Lanczos basis does not exist.
      std::fill(next, next + N, cplx(0.0, 0.0));
      std::swap(state_buf, next_buf);
      continue;
    }
    std::fill(T.begin(), T.end(), 0.0);
    real_scale(1.0 / beta0, state, q, N);

    std::uint64_t k = 0;
    for (std::uint64_t j = 1;; ++j) {
      H.residual_matvec_into(q, w, num_threads);
      if (j > 1) sub_scaled(beta(j - 1), q_prev, w, N);
      const double a = real_dot(q, w, N);
      T[(j - 1) * m + (j - 1)] = a;
      sub_scaled(a, q, w, N);
      const double b = norm2(w, N);
      if (j < m) T[j * m + (j - 1)] = T[(j - 1) * m + j] = b;
      if (b < kBreakdown || j == m) {
        k = j;
        break;
      }
      std::swap(q, q_prev);
      real_scale(1.0 / b, w, q, N);
    }

    DenseMatrix A(k * k);
    for (std::uint64_t r = 0; r < k; ++r)
      for (std::uint64_t u = 0; u < k; ++u) A[r * k + u] = cplx(0.0 * T[r * m + u], -tau * T[r * m + u]);
    const DenseMatrix E = dense_expm(std::move(A), k);

    scale_vector(E[0], state, next, N);
    real_scale(1.0 / beta0, state, q, N);
    for (std::uint64_t j = 1; j < k; ++j) {
      H.residual_matvec_into(q, w, num_threads);
      sub_scaled(alpha(j), q, w, N);
      if (j > 1) sub_scaled(beta(j - 1), q_prev, w, N);
      std::swap(q, q_prev);
      real_scale(1.0 / beta(j), w, q, N);
      const cplx e = E[j * k];
      add_scaled(cplx(beta0 * e.real(), beta0 * e.imag()), q, next, N);
    }
    scale_vector(phi, next, next, N);
    std::swap(state_buf, next_buf);
  }
  return state_buf;
}

}  // namespace spinflux
