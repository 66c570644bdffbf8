#include "evolve/selection.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "core/roundoff.hpp"

namespace spinflux {

namespace {

// 2^64 as a double: the first value an unsigned 64-bit count cannot hold.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Smallest s >= ceil(e^x), x = max((g - lambda) / d, 0), with
// g - d ln s <= lambda. The closed form is exact up to rounding; the search
// absorbs it. Empty when the count does not fit an unsigned 64-bit integer.
std::optional<std::uint64_t> smallest_count(double g, double lambda, double d) {
  double x = (g - lambda) / d;
  if (!(x > 0.0)) x = 0.0;
  const double start = std::ceil(std::exp(x));
  if (!(start < kTwoTo64)) return std::nullopt;
  std::uint64_t s = static_cast<std::uint64_t>(start);
  if (s == 0) s = 1;
  while (g - d * std::log(static_cast<double>(s)) > lambda) {
    if (s == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    ++s;
  }
  return s;
}

// Smallest s >= s_min with ln s + L/s <= limit (the rounding bound in log
// form), or empty. ln s + L/s falls until s = L and rises after it, so the
// count is found by bisection below L and does not exist above it.
std::optional<std::uint64_t> rounding_count(double L, double limit, std::uint64_t s_min) {
  auto excess = [&](std::uint64_t s) {
    const double sd = static_cast<double>(s);
    return std::log(sd) + L / sd > limit;
  };
  if (!excess(s_min)) return s_min;
  if (!(static_cast<double>(s_min) < L)) return std::nullopt;
  const double top = std::ceil(L);
  if (!(top < kTwoTo64)) return std::nullopt;
  std::uint64_t lo = s_min, hi = static_cast<std::uint64_t>(top);
  if (excess(hi)) return std::nullopt;
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    (excess(mid) ? lo : hi) = mid;
  }
  return hi;
}

[[noreturn]] void throw_too_large(double L) {
  std::ostringstream msg;
  msg << "the norm bound |theta| * sum|coeff| = " << L
      << " is too large to evolve: theta and the coefficients must be finite and their product "
         "small enough for fewer than 2^64 products with the Hamiltonian";
  throw std::invalid_argument(msg.str());
}

}  // namespace

StepPlan select_taylor(double L, double rtol) {
  if (std::isinf(L)) throw_too_large(L);
  const double ell = std::log(L);
  const double lambda = std::log(std::log1p(rtol * 0.5));
  // Rounding budget: half of rtol, but never below twice the least rounding
  // any count reaches (s u e^(L/s) is smallest, about e u L, near s = L):
  // half of rtol_floor(L).
  const double u = kUnitRoundoff;
  const double budget = 0.5 * planned_rtol(rtol, L);
  const double rounding_limit = std::log(budget / u);
  StepPlan best{1, 1, 1};
  double best_cost = std::numeric_limits<double>::infinity();
  for (std::uint64_t m = 1; m <= 55; ++m) {
    const double md = static_cast<double>(m);
    // g = ln(L^(m+1) / (m+1)!)
    const double g = (md + 1.0) * ell - std::lgamma(md + 2.0);
    auto s = smallest_count(g, lambda, md);
    if (s && !std::isnan(L)) s = rounding_count(L, rounding_limit, *s);
    if (!s) continue;
    const double cost = md * static_cast<double>(*s);
    if (!(cost < kTwoTo64)) continue;
    if (best_cost > cost) {  // on equal cost the smaller degree stays
      best = {m, *s, m * *s};
      best_cost = cost;
    }
  }
  if (std::isinf(best_cost)) throw_too_large(L);
  return best;
}

StepPlan select_krylov(std::uint64_t N, double L, double rtol) {
  if (std::isinf(L)) throw_too_large(L);
  if (N == 1) return {1, 1, 1};
  const double ell = std::log(L);
  const double lambda = std::log(rtol * 0.5);
  StepPlan best{2, 1, 3};
  double best_cost = std::numeric_limits<double>::infinity();
  const std::uint64_t m_max = N < 64 ? N : 64;
  for (std::uint64_t m = 2; m <= m_max; ++m) {
    const double md = static_cast<double>(m);
    std::uint64_t s = 1;
    // A projection onto the whole space is exact only in exact arithmetic:
    // without reorthogonalisation the Lanczos vectors lose orthogonality once
    // Ritz values converge, so m = N gets the a-priori count like any other
    // dimension. Two vectors are orthogonal to roundoff by construction.
    if (N != 2) {
      // g = ln(2 L^m / m!)
      const double g = md * ell + std::log(2.0) - std::lgamma(md + 1.0);
      const auto count = smallest_count(g, lambda, md - 1.0);
      if (!count) continue;
      s = *count;
    }
    const double cost = (2.0 * md - 1.0) * static_cast<double>(s);
    if (!(cost < kTwoTo64)) continue;
    if (best_cost > cost) {  // on equal cost the smaller dimension stays
      best = {m, s, (2 * m - 1) * s};
      best_cost = cost;
    }
  }
  if (std::isinf(best_cost)) throw_too_large(L);
  return best;
}

}  // namespace spinflux
