// Truncated Taylor series with equal substeps; the identity part of H enters
// as one scalar phase per substep.
#include <cmath>
#include <new>

#include "evolve/evolve.hpp"
#include "evolve/selection.hpp"
#include "evolve/vector_ops.hpp"

namespace spinflux {

namespace {
// Unit roundoff of doubles: the series stops once its last two terms are
// below it relative to the running sum.
constexpr double kUnitRoundoff = 1.1102230246251565e-16;  // 2^-53
}  // namespace

std::unique_ptr<cplx[]> evolve_higham(const Hamiltonian& H, const cplx* psi, double theta,
                                      double rtol, std::int32_t num_threads) {
  check_rtol(rtol);
  const std::uint64_t N = H.dimension();
  const cplx c_id = H.identity_coeff();
  const double L = std::abs(theta) * H.residual_lcu_norm();
  const cplx a = c_id * cplx(0.0, -theta);
  if (dimension_too_large(N)) throw std::bad_array_new_length();

  if (L == 0.0) {
    auto result = new_vector(N);
    scale_vector(std::exp(a), psi, result.get(), N, num_threads);
    return result;
  }
  const StepPlan plan = select_taylor(L, rtol);
  const std::uint64_t m = plan.degree, s = plan.substeps;
  const double sd = static_cast<double>(s);
  const cplx q = std::exp(cplx(a.real() / sd, a.imag() / sd));
  const double h = 1.0 / sd;

  auto result = new_vector(N);
  copy_vector(psi, result.get(), N, num_threads);
  auto term = new_vector(N);
  auto product = new_vector(N);
  cplx* x = result.get();
  cplx* t = term.get();
  cplx* w = product.get();

  for (std::uint64_t step = 0; step < s; ++step) {
    double prev = std::sqrt(copy_max_abs2(x, t, N, num_threads));
    for (std::uint64_t k = 1; k <= m; ++k) {
      H.residual_matvec_into(t, w, num_threads);
      const cplx z = cplx(0.0, -theta) * (h / static_cast<double>(k));
      // One pass: new term, running sum, and both maxima (per block, then
      // the largest of the blocks: the same value as one serial pass).
      double term_max = 0.0, sum_max = 0.0;
      for_blocks(N, num_threads, [&](std::uint64_t b, std::uint64_t e) {
        double tm = 0.0, sm = 0.0;
        for (std::uint64_t j = b; j < e; ++j) {
          const cplx tj = z * w[j];
          t[j] = tj;
          x[j] += tj;
          const double at = tj.real() * tj.real() + tj.imag() * tj.imag();
          const double ax = x[j].real() * x[j].real() + x[j].imag() * x[j].imag();
          tm = at > tm ? at : tm;
          sm = ax > sm ? ax : sm;
        }
#pragma omp critical(spinflux_taylor_max)
        {
          term_max = tm > term_max ? tm : term_max;
          sum_max = sm > sum_max ? sm : sum_max;
        }
      });
      const double cur = std::sqrt(term_max);
      if (prev + cur <= kUnitRoundoff * std::sqrt(sum_max)) break;
      prev = cur;
    }
    scale_vector(q, x, x, N, num_threads);
  }
  return result;
}

}  // namespace spinflux
