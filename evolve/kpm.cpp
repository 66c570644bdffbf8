// The moments come from the Chebyshev recurrence (evolve/chebyshev_recurrence.hpp)
//   v_{k+1} = 2 X v_k - v_{k-1},  v_k = T_k(X) v0,
// and from T_k T_k = (T_2k + T_0) / 2 and T_{k+1} T_k = (T_{2k+1} + T_1) / 2:
// each product's tiles give <v_{k+1}|v_{k+1}> and <v_{k+1}|v_k> as they are
// formed, so two moments per product and no pass of its own.
#include "evolve/kpm.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/parallel.hpp"
#include "core/roundoff.hpp"
#include "evolve/allocation.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/chebyshev_recurrence.hpp"
#include "evolve/plan.hpp"
#include "evolve/unit_scale.hpp"

namespace spinflux {

std::uint64_t kpm_products(std::uint64_t count) { return count / 2; }

namespace {

// The interval of given bounds, made as chebyshev_interval makes it of R's own.
ChebyshevInterval given_interval(const Operator& H, const SpectralInterval& given,
                                 std::int32_t num_threads) {
  const SpectralInterval own = H.residual_spectral_bounds(num_threads);
  if (!(given.lo <= own.lo && own.hi <= given.hi)) {
    std::ostringstream msg;
    msg.precision(17);
    msg << "the bounds [" << given.lo << ", " << given.hi << "] do not enclose the operator's ["
        << own.lo << ", " << own.hi << "]";
    throw std::invalid_argument(msg.str());
  }
  const double c = 0.5 * given.lo + 0.5 * given.hi;
  const double a = std::max(given.hi - c, c - given.lo) * (1.0 + 4.0 * kUnitRoundoff);
  return {c, a};
}

}  // namespace

KpmMoments kpm_moments(const Operator& H, const cplx* v0, std::uint64_t count,
                       std::int32_t num_threads, Observer* observer,
                       const SpectralInterval* bounds) {
  if (count == 0) throw std::invalid_argument("the number of moments must be at least 1, got 0");
  require_hermitian_residual(H, "the kernel polynomial method");
  const std::uint64_t N = H.dimension();
  if (dimension_too_large(N)) throw std::bad_array_new_length();
  auto [c, a] = bounds == nullptr ? chebyshev_interval(H, num_threads)
                                  : given_interval(H, *bounds, num_threads);
  if (!(a > 0.0)) {
    c = 0.0;
    a = 1.0;
  }
  a /= 1.0 - 0.5 * kKpmMargin;

  KpmMoments out{std::vector<double>(count, 0.0), c, a};
  std::vector<double>& mu = out.moments;
  // The recurrence's vectors from the operator: where it keeps them, a product on
  // one needs no copy (the ranks' shared memory).
  auto [v_buf, w_buf] = new_working_vectors<2>(H);
  cplx* v = v_buf.get();  // v_k
  cplx* w = w_buf.get();  // v_{k-1}, then v_{k+1}
  const int e = unit_scale_exponent(H, v0, num_threads);
  scale_by_power_of_two(v0, v, N, -e, num_threads);
  std::vector<double> partial(sum_chunks(N));
  double mu0 = chunked_sum(N, num_threads, partial, [&](std::uint64_t b, std::uint64_t end) {
    double sum = 0.0;
    for (std::uint64_t j = b; j < end; ++j)
      sum += v[j].real() * v[j].real() + v[j].imag() * v[j].imag();
    return sum;
  });
  H.combine_parts(&mu0, 1, PartCombine::sum);
  mu[0] = mu0;

  const std::uint64_t products = kpm_products(count);
  report_planned(observer, products);
  // Per element of v_{k+1}: Re <v_{k+1}|v_k> and |v_{k+1}|^2.
  ChebyshevRecurrence<2> recurrence(H, c, a);
  double mu1 = 0.0;
  recurrence.run(
      v, w, products + 1, num_threads, observer, [](std::uint64_t) {},
      [](std::uint64_t, cplx next, cplx vk, auto& sums) {
        sums[0] += next.real() * vk.real() + next.imag() * vk.imag();
        sums[1] += next.real() * next.real() + next.imag() * next.imag();
      },
      [&](std::uint64_t term) {
        const std::uint64_t k = term - 1;
        report_done(observer, k + 1);
        // The sums over this part's tiles, made ones over the whole state.
        double sums[2] = {recurrence.total(0), recurrence.total(1)};
        H.combine_parts(sums, 2, PartCombine::sum);
        if (k == 0) mu1 = sums[0];
        mu[2 * k + 1] = 2.0 * sums[0] - mu1;
        if (2 * k + 2 < count) mu[2 * k + 2] = 2.0 * sums[1] - mu0;
      });
  for (double& m : mu) m = std::ldexp(m, 2 * e);
  return out;
}

}  // namespace spinflux
