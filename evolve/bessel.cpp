#include "evolve/bessel.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace spinflux {

namespace {

constexpr double kTwoPi = 6.283185307179586;

void check_argument(double x) {
  if (!(x >= 0.0) || std::isinf(x)) {
    std::ostringstream msg;
    msg << "the Bessel argument must be finite and not negative, got " << x;
    throw std::invalid_argument(msg.str());
  }
}

// J (sign = -1) or I (sign = +1) of the tiniest x, where the recurrence's 2k/x
// overflows: the power series' second term is below u relative to its first,
// the rest far below. lead multiplies every value.
void small_argument(double x, double sign, double lead, std::vector<double>& out) {
  const double q = 0.25 * x * x;
  double t = 1.0;  // (x/2)^k / k!
  for (std::uint64_t k = 0; k < out.size(); ++k) {
    if (k > 0) t *= 0.5 * x / static_cast<double>(k);
    out[k] = lead * t * (1.0 + sign * q / static_cast<double>(k + 1));
  }
}

// f_0, ..., f_top of f_{k-1} = (2k/x) f_k + sign f_{k+1} downward from
// f_{top+1} = 0, f_top = 1: J (sign = -1) and I (sign = +1) dominate the
// recurrence downwards, so the start's error dies out. Values that grow past
// 2^300 are scaled by 2^-600 (exactly) with all above them, which sends the
// far-off ones, negligible, to zero.
std::vector<double> downward(double x, double sign, std::uint64_t top) {
  std::vector<double> f(top + 1, 0.0);
  f[top] = 1.0;
  double above = 0.0;  // f_{k+1}
  for (std::uint64_t k = top; k > 0; --k) {
    double below = (2.0 * static_cast<double>(k) / x) * f[k] + sign * above;
    above = f[k];
    if (std::abs(below) > 0x1p+300) {
      for (std::uint64_t i = k; i <= top; ++i) f[i] = std::ldexp(f[i], -600);
      above = f[k];
      below = std::ldexp(below, -600);
    }
    f[k - 1] = below;
  }
  return f;
}

}  // namespace

// Past k = x, J_k(x) ~ (2/x)^(1/3) Ai(2^(1/3) t) at k = x + t x^(1/3), and
// Ai(y) < exp(-2/3 y^(3/2)): t = 25 gives < 1e-50; for small x the 60 extra
// orders give (x/2)^60 / 60!.
std::uint64_t bessel_j_orders(double x) {
  return static_cast<std::uint64_t>(std::ceil(x + 25.0 * std::cbrt(x))) + 60;
}

std::vector<double> bessel_j_sequence(double x, std::uint64_t count) {
  check_argument(x);
  std::vector<double> out(count, 0.0);
  if (count == 0) return out;
  if (x == 0.0) {
    out[0] = 1.0;
    return out;
  }
  if (x < 1e-8) {
    small_argument(x, -1.0, 1.0, out);
    return out;
  }
  const std::uint64_t top = std::max(count, bessel_j_orders(x)) + 20;
  const std::vector<double> f = downward(x, -1.0, top);
  double squares = f[0] * f[0], even = f[0];
  for (std::uint64_t k = 1; k <= top; ++k) {
    squares += 2.0 * f[k] * f[k];
    if (k % 2 == 0) even += 2.0 * f[k];
  }
  const double scale = (even < 0.0 ? -1.0 : 1.0) / std::sqrt(squares);
  for (std::uint64_t k = 0; k < count; ++k) out[k] = scale * f[k];
  return out;
}

// From the uniform asymptotic form e^{-z} I_k(z) ~ exp(eta) / sqrt(2 pi r),
// r = sqrt(z^2 + k^2), eta = r - k asinh(k / z) - z, which falls steadily in k.
std::uint64_t scaled_bessel_i_orders(double z, double log_floor) {
  std::uint64_t k = 0;
  for (;; ++k) {
    const double kd = static_cast<double>(k);
    const double r = std::hypot(z, kd);
    const double eta = (r - z) - kd * std::asinh(kd / z) - 0.5 * std::log(kTwoPi * r);
    if (eta < log_floor) break;
  }
  return k + 20;
}

std::vector<double> scaled_bessel_i_sequence(double z, std::uint64_t count) {
  check_argument(z);
  std::vector<double> out(count, 0.0);
  if (count == 0) return out;
  if (z == 0.0) {
    out[0] = 1.0;
    return out;
  }
  if (z < 1e-8) {
    small_argument(z, 1.0, std::exp(-z), out);
    return out;
  }
  const std::uint64_t top = std::max(count, scaled_bessel_i_orders(z, -230.0));
  const std::vector<double> f = downward(z, 1.0, top);
  // e^z = I_0 + 2 sum_k I_k; all terms positive, added smallest first.
  double sum = 0.0;
  for (std::uint64_t k = top; k > 0; --k) sum += 2.0 * f[k];
  sum += f[0];
  for (std::uint64_t k = 0; k < count; ++k) out[k] = f[k] / sum;
  return out;
}

}  // namespace spinflux
