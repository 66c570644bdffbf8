// e^{-tau H} = e^{-tau (c_id + lo)} e^{-tau (R - lo)}, lo = c - a the bottom
// of the Chebyshev interval [c - a, c + a] of R, and with X = (R - c) / a,
//   e^{-tau (R - lo)} = e^{-z (1 + X)} = sum_k (2 - delta_k0) (-1)^k e^{-z} I_k(z) T_k(X),
// z = tau a. The scaled coefficients e^{-z} I_k(z) lie in (0, 1] and sum to
// 1, so neither they nor the partial sums overflow, and their tail falls like
// exp(-k^2 / 2z): the terms needed grow like sqrt(z). T_k(X) psi comes from
// the recurrence of the real-time series (evolve/chebyshev_recurrence.hpp).
//
// The tail bounds the error relative to |psi|, but the result is smaller:
// |e^{-tau (R - lo)} psi| is as small as e^{-tau (E0 - lo)} |psi| once the
// ground state (energy E0) dominates, and when the spectral bound lo lies far
// below E0 an accuracy relative to |psi| is none at all relative to the
// result. So the call steps in tau. f(s) = ln |e^{-s (R - lo)} psi| is convex
// in s (the logarithm of a sum of exponentials), so its slope only rises: the
// mean decay rate kappa = -(f(s + d) - f(s)) / d of one substep bounds the
// rate of every later one. A substep of length d then shrinks the state by at
// most e^{-d kappa}; each is cut so that d kappa <= the largest loss (a factor
// e^8 at most, less for small rtol, whose rounding it multiplies), and its
// tail is asked for its share of rtol times e^{-d kappa}, which makes the
// share relative to that substep's result. The state is normalised after
// every substep, its log-norm summed. The first substep knows only the
// width, kappa <= 2a; where the bound is tight kappa falls towards 0 and the
// substeps lengthen geometrically, so the last one, of about the whole tau,
// costs most: sqrt(tau a) products in all. Where lo lies a gap g below E0,
// kappa stays near g and the products grow like tau sqrt(g a).
#include "evolve/imaginary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>

#include "core/parallel.hpp"
#include "core/roundoff.hpp"
#include "evolve/allocation.hpp"
#include "evolve/bessel.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/chebyshev_recurrence.hpp"
#include "evolve/plan.hpp"
#include "evolve/unit_scale.hpp"
#include "evolve/vector_ops.hpp"

namespace spinflux {

namespace {

constexpr double kTwoTo64 = 18446744073709551616.0;
// Largest z = d a per substep: it bounds the list of Bessel values (a few
// thousand at most) and their recurrence.
constexpr double kMaxStepArgument = 1048576.0;

// The largest loss ln(1 / rho) a substep may have. Rounding errors of about
// u sqrt(z) relative to the substep's input grow by e^loss relative to its
// result; 2^12 u e^loss stays below rtol, between a factor e (rtol near
// 1e-12) and e^8 (rtol >= 1e-8). Longer substeps need fewer products when lo
// lies far below E0: the products then go as sqrt(1 + ln(1/rtol) / loss).
double largest_loss(double rtol) {
  return std::min(8.0, std::max(1.0, std::log(rtol / (4096.0 * kUnitRoundoff))));
}

// The smallest K with 2 sum_{k >= K} e^{-z} I_k(z) <= eps (the 1e-3 covers the
// rounding of the values and of the tail's sum), and the values up to it.
std::vector<double> series_for(double z, double eps) {
  std::vector<double> b =
      scaled_bessel_i_sequence(z, scaled_bessel_i_orders(z, std::log(eps) - 14.0));
  std::uint64_t K = b.size();
  double tail = 0.0;
  while (K > 1 && 2.0 * (tail + b[K - 1]) * (1.0 + 1e-3) <= eps) {
    tail += b[K - 1];
    --K;
  }
  b.resize(K);
  return b;
}

[[noreturn]] void throw_too_large(double tau, double a) {
  std::ostringstream msg;
  msg << "tau = " << tau << " times the spectral half-width " << a
      << " is too large: the imaginary-time evolution could need 2^64 or more products";
  throw std::invalid_argument(msg.str());
}

// Parts of a unit-norm state below this size are set to zero. Every measurement
// rounds at about 1e-16 of the norm, so they change none; left alone, a part that
// decays in imaginary time sinks into the subnormal range, where each operation
// on it is many times slower and rounding keeps it from ever reaching zero.
constexpr double kFlushBelow = 0x1p-1000;

inline double flushed(double x) { return std::abs(x) < kFlushBelow ? 0.0 : x; }
inline cplx flushed(cplx x) { return {flushed(x.real()), flushed(x.imag())}; }

// out[j] = p * in[j], flushed; in and out may be the same array. p * in has unit norm.
void scale_flushed(cplx p, const cplx* in, cplx* out, std::uint64_t n, std::int32_t num_threads) {
  for_chunks(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t j = b; j < e; ++j) out[j] = flushed(p * in[j]);
  });
}

// |x|^2 over the whole state, x this part of it.
double squared_norm(const Operator& H, const cplx* x, std::int32_t num_threads) {
  const std::uint64_t n = H.dimension();
  std::vector<double> partial(sum_chunks(n));
  double sum = chunked_sum(n, num_threads, partial, [&](std::uint64_t b, std::uint64_t e) {
    double part = 0.0;
    for (std::uint64_t j = b; j < e; ++j)
      part += x[j].real() * x[j].real() + x[j].imag() * x[j].imag();
    return part;
  });
  H.combine_parts(&sum, 1, PartCombine::sum);
  return sum;
}

}  // namespace

ImaginaryPlan plan_imaginary(const Operator& H, double tau, double rtol, std::int32_t num_threads) {
  check_rtol(rtol);
  if (!(tau >= 0.0) || std::isinf(tau)) {
    std::ostringstream msg;
    msg << "tau must be finite and not negative, got " << tau;
    throw std::invalid_argument(msg.str());
  }
  require_hermitian_residual(
      H, "imaginary-time evolution",
      "; for another H, exp(-tau H) psi is exp(-i theta H') psi with H' = -i H and theta = tau, "
      "which the Taylor propagator takes, its accuracy relative to |psi| rather than to the "
      "result");
  if (dimension_too_large(H.dimension())) throw std::bad_array_new_length();
  rtol = planned_rtol(rtol, tau * H.residual_lcu_norm());
  if (tau == 0.0 || H.residual_lcu_norm() == 0.0) return {0, 0.0, 0.0, rtol};
  const auto [c, a] = chebyshev_interval(H, num_threads);
  if (std::isinf(tau * a)) throw_too_large(tau, a);
  // Every substep as short as the first may be: kappa = 2a throughout.
  const double loss = largest_loss(rtol);
  const double d = std::min(tau, std::min(loss / (2.0 * a), kMaxStepArgument / a));
  const double steps = std::ceil(tau / d);
  // Below 2^52 substeps each one moves tau on by more than its rounding.
  if (!(steps < 0x1p52)) throw_too_large(tau, a);
  const double terms =
      static_cast<double>(series_for(d * a, 0.5 * rtol * (d / tau) * std::exp(-loss)).size());
  const double products = steps * (terms - 1.0);
  if (!(products < kTwoTo64)) throw_too_large(tau, a);
  return {static_cast<std::uint64_t>(products), c, a, rtol};
}

ImaginaryResult evolve_imaginary(const Operator& H, const cplx* psi, double tau, double rtol,
                                 double rate, std::int32_t num_threads, Observer* observer) {
  const ImaginaryPlan plan = plan_imaginary(H, tau, rtol, num_threads);
  if (!(rate >= 0.0)) {
    std::ostringstream msg;
    msg << "the decay rate must not be negative or NaN, got " << rate;
    throw std::invalid_argument(msg.str());
  }
  const std::uint64_t N = H.dimension();
  // The start, scaled to unit norm; extreme amplitudes are first scaled by a
  // power of two (into the result's array) so that the squared norm neither
  // overflows nor underflows.
  // The recurrence's two vectors from the operator (a product on one needs no
  // copy where the operator keeps them), the result from the free store: it goes
  // to the caller as plain memory.
  std::vector<StateVector> made = make_vector_list(3, N, [&H](std::size_t i) {
    return i == 0 ? new_vector(H.dimension()) : H.new_working_vector();
  });
  StateVector result = std::move(made[0]), v_buf = std::move(made[1]), w_buf = std::move(made[2]);
  cplx* out = result.get();
  const int e = unit_scale_exponent(H, psi, num_threads);
  if (e != 0) scale_by_power_of_two(psi, out, N, -e, num_threads);
  const cplx* first = e != 0 ? static_cast<const cplx*>(out) : psi;
  const double norm = std::sqrt(squared_norm(H, first, num_threads));
  if (!(norm > 0.0) || std::isinf(norm)) {
    std::ostringstream msg;
    msg << "psi must have a finite, nonzero norm, got " << norm;
    throw std::invalid_argument(msg.str());
  }
  const double start_scale = 1.0 / norm;
  const cplx c_id = H.identity_coeff();
  ImaginaryResult r{nullptr, 0.0, rate, 0};
  if (plan.half_width == 0.0) {
    // tau = 0 or no residual words: a decay and a phase of the identity part.
    r.log_norm = -tau * c_id.real();
    scale_flushed(start_scale * std::exp(cplx(0.0, -tau * c_id.imag())), first, out, N,
                  num_threads);
    r.state = std::move(result);
    return r;
  }

  const double c = plan.center, a = plan.half_width, lo = c - a;
  rtol = plan.rtol;
  const double loss = largest_loss(rtol);
  double kappa = std::min(rate, 2.0 * a);
  // Each term is added to the result as it is formed, and |result|^2 summed
  // in the same pass (used after the last term).
  ChebyshevRecurrence<1> recurrence(H, c, a);
  report_planned(observer, plan.products);
  double done_tau = 0.0, scale = start_scale;
  const cplx* from = first;
  std::uint64_t done = 0;
  while (done_tau < tau) {
    const double remaining = tau - done_tau;
    double d = std::min(remaining, kMaxStepArgument / a);
    if (d * kappa > loss) d = loss / kappa;
    const bool last_step = d == remaining;
    const double z = d * a;
    const std::vector<double> b = series_for(z, 0.5 * rtol * (d / tau) * std::exp(-d * kappa));
    const std::uint64_t K = b.size();
    // (2 - delta_k0) (-1)^k e^{-z} I_k(z), with the identity part's phase.
    const cplx phase = std::exp(cplx(0.0, -d * c_id.imag()));
    auto coeff = [&](std::uint64_t k) {
      return phase * ((k == 0 ? 1.0 : 2.0) * (k % 2 == 1 ? -b[k] : b[k]));
    };

    cplx* v = v_buf.get();  // v_k
    cplx* w = w_buf.get();  // v_{k-1}, then v_{k+1}
    const cplx c0 = coeff(0);
    for_chunks(N, num_threads, [&](std::uint64_t lb, std::uint64_t le) {
      for (std::uint64_t j = lb; j < le; ++j) {
        v[j] = flushed(scale * from[j]);
        out[j] = c0 * v[j];
      }
    });
    double rho2;
    if (K == 1) {
      rho2 = squared_norm(H, out, num_threads);
    } else {
      cplx coeff_k(0.0, 0.0);
      recurrence.run(
          v, w, K, num_threads, observer, [&](std::uint64_t k) { coeff_k = coeff(k); },
          [&](std::uint64_t j, cplx vk, cplx, auto& sums) {
            out[j] += coeff_k * vk;
            sums[0] += out[j].real() * out[j].real() + out[j].imag() * out[j].imag();
          },
          [&](std::uint64_t) { report_done(observer, std::min(++done, plan.products)); });
      rho2 = recurrence.total(0);
      H.combine_parts(&rho2, 1, PartCombine::sum);
    }
    const double log_rho = 0.5 * std::log(rho2);
    r.log_norm += log_rho - d * (c_id.real() + lo);
    // The mean rate of this substep bounds every later one (convexity). A NaN
    // (from NaN coefficients) falls back on the width.
    const double measured = -log_rho / d;
    kappa = measured >= 0.0 ? std::min(kappa, measured) : (measured < 0.0 ? 0.0 : 2.0 * a);
    scale = 1.0 / std::sqrt(rho2);
    from = out;
    done_tau = last_step ? tau : done_tau + d;
  }
  scale_flushed(scale, out, out, N, num_threads);
  report_done(observer, plan.products);
  r.state = std::move(result);
  r.rate = kappa;
  r.products = done;
  return r;
}

}  // namespace spinflux
