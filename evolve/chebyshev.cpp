// exp(-i theta H) = exp(-i theta (c_id + c)) exp(-i theta a X), X = (R - c) / a
// with spectrum in [-1, 1], and
//   exp(-i z X) = sum_k (2 - delta_k0) (-i)^k J_k(z) T_k(X).
// The T_k(X) psi come from the three-term recurrence
//   v_{k+1} = 2 X v_k - v_{k-1},
// one residual product per term and no inner products (evolve/
// chebyshev_recurrence.hpp), each term added to the result as it is formed,
// so the result and two vectors are all that is held.
#include "evolve/chebyshev.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "core/parallel.hpp"
#include "core/roundoff.hpp"
#include "evolve/bessel.hpp"
#include "evolve/chebyshev_recurrence.hpp"
#include "evolve/selection.hpp"
#include "evolve/unit_scale.hpp"
#include "evolve/vector_ops.hpp"
#include "evolve/workspace.hpp"

namespace spinflux {

namespace {

constexpr double kTwoTo64 = 18446744073709551616.0;

// Largest |theta| a per substep. The recurrence is stable in one long step:
// |T_k| <= 1 on the spectrum and no sum cancels, so the rounding error of a
// whole step grows about linearly with R = |theta| a (measured on a random
// 10-qubit sum at R = 10 to 10^5 in one step: about 0.4 u R from R = 10^3 on,
// the norm kept to 1.3e-12 at 10^5), just as it would over substeps of the
// same total, which would also cost R^(1/3) more products each. Substeps
// only bound the list of Bessel values (here 8 MiB) and its recurrence.
constexpr double kMaxStepArgument = 1048576.0;

[[noreturn]] void throw_too_large(double L) {
  std::ostringstream msg;
  msg << "the norm bound |theta| * sum|coeff| = " << L
      << " is too large to evolve: theta and the coefficients must be finite and their product "
         "small enough for fewer than 2^64 residual products";
  throw std::invalid_argument(msg.str());
}

}  // namespace

ChebyshevInterval chebyshev_interval(const Operator& H, std::int32_t num_threads) {
  const SpectralInterval bounds = H.residual_spectral_bounds(num_threads);
  // [c - a, c + a] must contain [lo, hi] despite rounding: a is widened by
  // more than its rounding error and the midpoint's.
  const double c = 0.5 * bounds.lo + 0.5 * bounds.hi;
  const double a = std::max(bounds.hi - c, c - bounds.lo) * (1.0 + 4.0 * kUnitRoundoff);
  // The slack of the bounds underflowed: the norm bound still holds.
  if (!(a > 0.0)) return {0.0, H.residual_lcu_norm()};
  return {c, a};
}

namespace {

// The plan but for its number of terms, left 0 where the series is still to
// be cut: the checks, the interval and the substeps. The limit on the
// products is that of the longest series the Bessel list allows, the same for
// every rtol and for the dense path.
ChebyshevPlan chebyshev_frame(const Operator& H, double theta, double rtol,
                              std::int32_t num_threads) {
  check_rtol(rtol);
  require_hermitian_residual(H, "the Chebyshev propagator", kUseTaylor);
  const double L = std::abs(theta) * H.residual_lcu_norm();
  if (std::isinf(L)) throw_too_large(L);
  // A NaN centre makes the one coefficient, and with it every amplitude, NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (std::isnan(L)) return {1, 1, 0, nan, nan, rtol};
  rtol = planned_rtol(rtol, L);
  if (L == 0.0) return {0, 0, 0, 0.0, 0.0, rtol};

  const auto [c, a] = chebyshev_interval(H, num_threads);
  const double R = std::abs(theta) * a;
  if (std::isinf(R)) throw_too_large(L);
  const double sd = std::ceil(R / kMaxStepArgument);
  if (!(sd < kTwoTo64)) throw_too_large(L);
  const std::uint64_t s = sd < 1.0 ? 1 : static_cast<std::uint64_t>(sd);
  const double most = static_cast<double>(s) * static_cast<double>(bessel_j_orders(R / s) - 1);
  if (!(most < kTwoTo64)) throw_too_large(L);
  return {0, s, 0, c, a, rtol};
}

}  // namespace

ChebyshevPlan plan_chebyshev(const Operator& H, double theta, double rtol,
                             std::int32_t num_threads) {
  ChebyshevPlan plan = chebyshev_frame(H, theta, rtol, num_threads);
  if (plan.terms != 0 || plan.substeps == 0) return plan;
  const std::uint64_t s = plan.substeps;
  const double x = std::abs(theta) * plan.half_width / static_cast<double>(s);

  // Smallest K with 2 sum_{k >= K} |J_k(x)| <= rtol / (2 s): the truncation
  // error of one substep relative to |psi|, as |T_k(X)| <= 1 on the spectrum;
  // the s substeps' errors add up to at most rtol / 2. The other half of
  // rtol, and the 1e-3 on the computed tail, cover rounding in the Bessel
  // values and the tail sum.
  const std::vector<double> J = bessel_j_sequence(x, bessel_j_orders(x));
  const double tail_limit = 0.5 * plan.rtol / static_cast<double>(s);
  std::uint64_t K = J.size();
  double tail = 0.0;
  while (K > 1 && 2.0 * (tail + std::abs(J[K - 1])) * (1.0 + 1e-3) <= tail_limit) {
    tail += std::abs(J[K - 1]);
    --K;
  }
  plan.terms = K;
  plan.products = s * (K - 1);
  return plan;
}

StepPlan chebyshev_step_plan(const Operator& H, double theta, double rtol,
                             std::int32_t num_threads) {
  const ChebyshevPlan frame = chebyshev_frame(H, theta, rtol, num_threads);
  if (frame.substeps == 0) return {0, 0, 0, StepMethod::identity, frame.rtol};
  // The series makes about |theta| a products (J_k(x) falls off only past
  // k = x): enough to choose the path without cutting the series, whose
  // Bessel values cost about as much as the dense path on a small space.
  const double about = std::abs(theta) * frame.half_width;
  const std::uint64_t N = H.dimension();
  if (N <= kDenseMaxDimension && about >= static_cast<double>(kSeriesDenseProductsPerDimension * N))
    return dense_plan(H, frame.rtol);
  if (eigen_is_cheaper(H, about)) return dense_plan(H, frame.rtol);
  const ChebyshevPlan plan = plan_chebyshev(H, theta, rtol, num_threads);
  return {plan.terms, plan.substeps, plan.products, StepMethod::series, plan.rtol};
}

std::vector<cplx> chebyshev_coefficients(const ChebyshevPlan& plan, double theta, cplx c_id) {
  const std::uint64_t K = plan.terms;
  const double tau = theta / static_cast<double>(plan.substeps);
  // exp(-i tau (c_id + c)) (2 - delta_k0) (-i sign(tau))^k J_k(|tau| a).
  const cplx q = std::exp(cplx(0.0, -tau) * (c_id + plan.center));
  std::vector<cplx> coeff(K, q);
  if (K > 1) {
    const std::vector<double> J = bessel_j_sequence(std::abs(tau) * plan.half_width, K);
    const cplx step(0.0, tau < 0.0 ? 1.0 : -1.0);
    cplx power(1.0, 0.0);
    for (std::uint64_t k = 0; k < K; ++k) {
      coeff[k] = q * power * (k == 0 ? J[0] : 2.0 * J[k]);
      power *= step;  // exact: multiples of i
    }
  }
  return coeff;
}

int chebyshev_series_into(Workspace& ws, const StepRecipe& recipe, const cplx* psi, cplx* out,
                          std::int32_t num_threads, Observer* observer, bool check_scale) {
  const Operator& H = ws.op();
  const ChebyshevPlan& plan = recipe.series;
  const std::uint64_t N = H.dimension();
  const std::uint64_t K = plan.terms, s = plan.substeps;
  const double c = plan.center, a = plan.half_width;
  const std::vector<cplx>& coeff = recipe.coefficients;

  // v_0 and the series' first term, from psi in the first substep.
  auto first_term = [&](const cplx* from, std::uint64_t b, std::uint64_t e) {
    cplx* v = ws.vector(0);
    for (std::uint64_t j = b; j < e; ++j) {
      v[j] = from[j];
      out[j] = coeff[0] * from[j];
    }
  };
  if (check_scale) {
    const int e = unit_scale_exponent_with(
        H, psi, num_threads, [&](std::uint64_t b, std::uint64_t end) { first_term(psi, b, end); });
    if (e != 0) return e;
  }
  report_planned(observer, plan.products);
  ChebyshevRecurrence<> recurrence(H, c, a);
  for (std::uint64_t step = 0; step < s; ++step) {
    const cplx* from = step == 0 ? psi : out;
    if (step > 0 || !check_scale)
      for_chunks(N, num_threads, [&](std::uint64_t b, std::uint64_t e) { first_term(from, b, e); });
    if (K == 1) continue;
    cplx coeff_k(0.0, 0.0);
    recurrence.run(
        ws.vector(0), ws.vector(1), K, num_threads, observer,
        [&](std::uint64_t k) { coeff_k = coeff[k]; },
        [&](std::uint64_t j, cplx vk, cplx, auto&) { out[j] += coeff_k * vk; },
        [&](std::uint64_t k) {
          ws.count_products(1);
          report_done(observer, step * (K - 1) + k);
        });
  }
  report_done(observer, plan.products);
  return 0;
}

}  // namespace spinflux
