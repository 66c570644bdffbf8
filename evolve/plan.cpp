#include "evolve/plan.hpp"

#include <cmath>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "evolve/selection.hpp"

namespace spinflux {

namespace {

// The dense path for a small space when the series would make at least
// min_products products; the series plan has been formed first, so the limits
// on the norm bound are the same on every path.
StepPlan finish(const Operator& H, StepPlan series, std::uint64_t min_products) {
  const std::uint64_t N = H.dimension();
  if (N > kDenseMaxDimension || series.products < min_products) return series;
  // One product per column builds the matrix of R.
  return StepPlan{N, 1, N, StepMethod::dense};
}

constexpr StepPlan kIdentityPlan{0, 0, 0, StepMethod::identity};

}  // namespace

void check_rtol(double rtol) {
  if (!(rtol > 0.0 && rtol < 1.0)) {
    std::ostringstream msg;
    msg << "rtol must be in (0, 1), got " << rtol;
    throw std::invalid_argument(msg.str());
  }
}

void check_call(const Operator& H, std::uint64_t psi_length, std::int32_t num_threads) {
  if (psi_length != H.dimension()) {
    throw std::invalid_argument("psi has length " + std::to_string(psi_length) + ", but " +
                                H.length_requirement());
  }
  if (num_threads < 1)
    throw std::invalid_argument("num_threads must be at least 1, got " +
                                std::to_string(num_threads));
}

bool dimension_too_large(std::uint64_t N) { return N >= (std::uint64_t{1} << 59); }

StepPlan plan_taylor(const Operator& H, double theta, double rtol) {
  check_rtol(rtol);
  if (dimension_too_large(H.dimension())) throw std::bad_array_new_length();
  const double L = std::abs(theta) * H.residual_lcu_norm();
  if (L == 0.0) return kIdentityPlan;
  return finish(H, select_taylor(L, rtol), kTaylorDenseProductsPerDimension * H.dimension());
}

StepPlan plan_krylov(const Operator& H, double theta, double rtol) {
  check_rtol(rtol);
  if (!H.residual_is_hermitian())
    throw std::invalid_argument(
        "the Krylov propagator needs a Hermitian residual part (real coefficients on the "
        "non-identity terms, after merging equal Pauli strings); use the Taylor propagator for a "
        "non-Hermitian Hamiltonian");
  const std::uint64_t N = H.dimension();
  if (dimension_too_large(N)) throw std::bad_array_new_length();
  const double L = std::abs(theta) * H.residual_lcu_norm();
  if (L == 0.0) return kIdentityPlan;
  // A small space is planned as a large one for the limit on L: the whole
  // space m = N would need no substeps in exact arithmetic, but the dense path
  // takes its place.
  return finish(H, select_krylov(N > kDenseMaxDimension ? N : kDenseMaxDimension + 1, L, rtol), 0);
}

}  // namespace spinflux
