// exp(-i theta H) = exp(-i theta (c_id + c)) exp(-i theta a X), X = (R - c) / a
// with spectrum in [-1, 1], and
//   exp(-i z X) = sum_k (2 - delta_k0) (-i)^k J_k(z) T_k(X).
// The T_k(X) psi come from the three-term recurrence
//   v_{k+1} = 2 X v_k - v_{k-1},
// one residual product per term and no inner products; each update runs in
// the product's tiles (ChebyshevTerm), with v_{k+1} written over v_{k-1}, so
// the result and two vectors are all that is held.
#include "evolve/chebyshev.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "evolve/allocation.hpp"
#include "evolve/selection.hpp"
#include "evolve/unit_scale.hpp"
#include "evolve/vector_ops.hpp"

namespace spinflux {

namespace {

constexpr double kUnitRoundoff = 1.1102230246251565e-16;  // 2^-53
constexpr double kTwoTo64 = 18446744073709551616.0;

// Largest |theta| a per substep. The recurrence is stable in one long step:
// |T_k| <= 1 on the spectrum and no sum cancels, so the rounding error of a
// whole step grows about linearly with R = |theta| a (measured on a random
// 10-qubit sum at R = 10 to 10^5 in one step: about 0.4 u R from R = 10^3 on,
// the norm kept to 1.3e-12 at 10^5), just as it would over substeps of the
// same total, which would also cost R^(1/3) more products each. Substeps
// only bound the list of Bessel values (here 8 MiB) and its recurrence.
constexpr double kMaxStepArgument = 1048576.0;

// Bessel orders to compute for argument x: up to where J_k(x) is below
// 1e-40 with a wide margin. Past k = x, J_k(x) ~ (2/x)^(1/3) Ai(2^(1/3) t)
// at k = x + t x^(1/3), and Ai(y) < exp(-2/3 y^(3/2)): t = 25 gives < 1e-50;
// for small x the 60 extra orders give (x/2)^60 / 60!.
std::uint64_t orders_needed(double x) {
  return static_cast<std::uint64_t>(std::ceil(x + 25.0 * std::cbrt(x))) + 60;
}

[[noreturn]] void throw_too_large(double L) {
  std::ostringstream msg;
  msg << "the norm bound |theta| * sum|coeff| = " << L
      << " is too large to evolve: theta and the coefficients must be finite and their product "
         "small enough for fewer than 2^64 residual products";
  throw std::invalid_argument(msg.str());
}

// Takes R v_k + beta v_{k-1} from the product tile by tile and forms
// v_{k+1} = g ((R v_k + beta v_{k-1}) - c v_k) into next (the product's
// output array, whose tile the product has already read), then adds
// coeff * v_{k+1} to the result. Element-wise, so the bits do not depend on
// how the elements are split among threads.
class ChebyshevTerm final : public TileSink {
 public:
  explicit ChebyshevTerm(cplx* result) : result_(result) {}

  void start(const cplx* v, cplx* next, double g, double c, cplx coeff) {
    v_ = v;
    next_ = next;
    g_ = g;
    c_ = c;
    coeff_ = coeff;
  }

  void take(int, std::uint64_t begin, std::uint64_t len, const double* re, const double* im) override {
    const cplx* v = v_ + begin;
    cplx* next = next_ + begin;
    cplx* x = result_ + begin;
    for (std::uint64_t j = 0; j < len; ++j) {
      const cplx vn(g_ * (re[j] - c_ * v[j].real()), g_ * (im[j] - c_ * v[j].imag()));
      next[j] = vn;
      x[j] += coeff_ * vn;
    }
  }

 private:
  cplx* result_;
  const cplx* v_ = nullptr;
  cplx* next_ = nullptr;
  double g_ = 0.0, c_ = 0.0;
  cplx coeff_{0.0, 0.0};
};

}  // namespace

std::vector<double> bessel_j_sequence(double x, std::uint64_t count) {
  if (!(x >= 0.0) || std::isinf(x)) {
    std::ostringstream msg;
    msg << "the Bessel argument must be finite and not negative, got " << x;
    throw std::invalid_argument(msg.str());
  }
  std::vector<double> out(count, 0.0);
  if (count == 0) return out;
  if (x == 0.0) {
    out[0] = 1.0;
    return out;
  }
  if (x < 1e-8) {
    // The recurrence's 2k/x overflows for the tiniest x; here the power
    // series' second term is below u relative to its first, the rest far below.
    const double q = 0.25 * x * x;
    double t = 1.0;  // (x/2)^k / k!
    for (std::uint64_t k = 0; k < count; ++k) {
      if (k > 0) t *= 0.5 * x / static_cast<double>(k);
      out[k] = t * (1.0 - q / static_cast<double>(k + 1));
    }
    return out;
  }
  // Downward from top with f_{top+1} = 0, f_top = 1: J dominates the
  // recurrence downwards, so the start's error dies out. Past k = x the values
  // grow fast; they are scaled down by 2^-600 (exactly) before they could
  // overflow, which sends the far-off ones, negligible, to zero.
  const std::uint64_t top = std::max(count, orders_needed(x)) + 20;
  std::vector<double> f(top + 1, 0.0);
  f[top] = 1.0;
  double above = 0.0;  // f_{k+1}
  for (std::uint64_t k = top; k > 0; --k) {
    double below = (2.0 * static_cast<double>(k) / x) * f[k] - above;
    above = f[k];
    if (std::abs(below) > 0x1p+300) {
      for (std::uint64_t i = k; i <= top; ++i) f[i] = std::ldexp(f[i], -600);
      above = f[k];
      below = std::ldexp(below, -600);
    }
    f[k - 1] = below;
  }
  double squares = f[0] * f[0], even = f[0];
  for (std::uint64_t k = 1; k <= top; ++k) {
    squares += 2.0 * f[k] * f[k];
    if (k % 2 == 0) even += 2.0 * f[k];
  }
  const double scale = (even < 0.0 ? -1.0 : 1.0) / std::sqrt(squares);
  for (std::uint64_t k = 0; k < count; ++k) out[k] = scale * f[k];
  return out;
}

ChebyshevPlan plan_chebyshev(const Operator& H, double theta, double rtol, std::int32_t num_threads) {
  check_rtol(rtol);
  if (!H.residual_is_hermitian())
    throw std::invalid_argument(
        "the Chebyshev propagator needs a Hermitian residual part (real coefficients on the "
        "non-identity terms, after merging equal Pauli strings); use the Taylor propagator for a "
        "non-Hermitian Hamiltonian");
  const double L = std::abs(theta) * H.residual_lcu_norm();
  if (std::isinf(L)) throw_too_large(L);
  if (std::isnan(L)) return {1, 1, 0, 0.0, 0.0};
  if (L == 0.0) return {0, 0, 0, 0.0, 0.0};

  const SpectralInterval bounds = H.residual_spectral_bounds(num_threads);
  // [c - a, c + a] must contain [lo, hi] despite rounding: a is widened by
  // more than its rounding error and the midpoint's.
  double c = 0.5 * bounds.lo + 0.5 * bounds.hi;
  double a = std::max(bounds.hi - c, c - bounds.lo) * (1.0 + 4.0 * kUnitRoundoff);
  if (!(a > 0.0)) {
    // The slack of the bounds underflowed: the norm bound still holds.
    c = 0.0;
    a = H.residual_lcu_norm();
  }
  const double R = std::abs(theta) * a;
  if (std::isinf(R)) throw_too_large(L);
  const double sd = std::ceil(R / kMaxStepArgument);
  if (!(sd < kTwoTo64)) throw_too_large(L);
  const std::uint64_t s = sd < 1.0 ? 1 : static_cast<std::uint64_t>(sd);
  const double x = R / static_cast<double>(s);

  // Smallest K with 2 sum_{k >= K} |J_k(x)| <= rtol / 2: the truncation error
  // relative to |psi|, as |T_k(X)| <= 1 on the spectrum. The other half of
  // rtol, and the 1e-3 on the computed tail, cover rounding in the Bessel
  // values and the tail sum.
  const std::vector<double> J = bessel_j_sequence(x, orders_needed(x));
  std::uint64_t K = J.size();
  double tail = 0.0;
  while (K > 1 && 2.0 * (tail + std::abs(J[K - 1])) * (1.0 + 1e-3) <= 0.5 * rtol) {
    tail += std::abs(J[K - 1]);
    --K;
  }
  const double products = static_cast<double>(s) * static_cast<double>(K - 1);
  if (!(products < kTwoTo64)) throw_too_large(L);
  return {K, s, s * (K - 1), c, a};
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

namespace {

StateVector evolve_chebyshev_unscaled(const Operator& H, const ChebyshevPlan& plan,
                                      const cplx* psi, double theta, std::int32_t num_threads,
                                      Observer* observer) {
  const std::uint64_t N = H.dimension();
  const cplx c_id = H.identity_coeff();
  if (plan.substeps == 0) {
    auto [result] = new_vectors<1>(N);
    scale_vector(std::exp(c_id * cplx(0.0, -theta)), psi, result.get(), N, num_threads);
    return std::move(result);
  }

  const std::uint64_t K = plan.terms, s = plan.substeps;
  const double c = plan.center, a = plan.half_width;
  const std::vector<cplx> coeff = chebyshev_coefficients(plan, theta, c_id);

  auto [result, v_buf, w_buf] = new_vectors<3>(N);
  report_planned(observer, plan.products);
  cplx* out = result.get();
  ChebyshevTerm term(out);
  for (std::uint64_t step = 0; step < s; ++step) {
    cplx* v = v_buf.get();  // v_k
    cplx* w = w_buf.get();  // v_{k-1}, then v_{k+1}
    const cplx* from = step == 0 ? psi : out;
    for_blocks(N, num_threads, [&](std::uint64_t b, std::uint64_t e) {
      for (std::uint64_t j = b; j < e; ++j) {
        v[j] = from[j];
        out[j] = coeff[0] * from[j];
      }
    });
    if (K == 1) continue;
    // v_1 = (R v_0 - c v_0) / a.
    term.start(v, w, 1.0 / a, c, coeff[1]);
    H.residual_matvec_into(v, w, num_threads, term, observer);
    report_done(observer, step * (K - 1) + 1);
    std::swap(v, w);
    // v_{k+1} = (2 / a) ((R v_k - (a / 2) v_{k-1}) - c v_k).
    for (std::uint64_t k = 2; k < K; ++k) {
      term.start(v, w, 2.0 / a, c, coeff[k]);
      H.residual_matvec_add_into(v, w, -0.5 * a, num_threads, term, observer);
      report_done(observer, step * (K - 1) + k);
      std::swap(v, w);
    }
  }
  report_done(observer, plan.products);
  return std::move(result);
}

}  // namespace

StateVector evolve_chebyshev(const Operator& H, const cplx* psi, double theta, double rtol,
                             std::int32_t num_threads, Observer* observer) {
  const ChebyshevPlan plan = plan_chebyshev(H, theta, rtol, num_threads);
  const std::uint64_t N = H.dimension();
  if (dimension_too_large(N)) throw std::bad_array_new_length();
  return with_unit_scale(psi, N, num_threads, [&](const cplx* in) {
    return evolve_chebyshev_unscaled(H, plan, in, theta, num_threads, observer);
  });
}

}  // namespace spinflux
