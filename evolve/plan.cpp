/*
 * Turns an operator, an angle and a tolerance into a StepPlan without applying the operator. Both
 * planners go the same way: check the arguments, form the norm bound L, raise the tolerance to its
 * floor, return early for L = 0, let the selection choose a series, then weigh that series against
 * a dense path. The order matters: the selection takes ln L, and a dense plan copies its tolerance
 * from the series plan.
 */
#include "evolve/plan.hpp"

#include <cmath>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "evolve/selection.hpp"

namespace spinflux {

namespace {

constexpr double kUnitRoundoff = 1.1102230246251565e-16;  // 2^-53

StepPlan identity_plan(double rtol) { return {0, 0, 0, StepMethod::identity, rtol}; }

}  // namespace

double rtol_floor(double L) {
  // Without this test a NaN would fail L > 1.0 and get the floor of L = 1.
  if (std::isnan(L)) return L;
  return 4.0 * std::exp(1.0) * kUnitRoundoff * (L > 1.0 ? L : 1.0);
}

double planned_rtol(double rtol, double L) {
  const double floor = rtol_floor(L);
  return rtol < floor ? floor : rtol;
}

StepPlan dense_plan(const Operator& H, double rtol) {
  // One product per column builds the matrix of R.
  const std::uint64_t N = H.dimension();
  return StepPlan{N, 1, N, StepMethod::dense, rtol};
}

bool eigen_is_cheaper(const Operator& H, double products) {
  const std::uint64_t N = H.dimension();
  if (N <= kDenseMaxDimension || N > kEigenMaxDimension || !H.holds_whole_state() ||
      !H.residual_is_hermitian())
    return false;
  const double n = static_cast<double>(N);
  const double product = n * static_cast<double>(H.residual_terms()) + kProductOverhead;
  // With N = 256 and 10 terms a product costs 4560 and the left side is 101830656, so the dense
  // path wins from 22332 products on.
  return kEigenCost * n * n * n + n * product < products * product;
}

StepPlan small_space_or(const Operator& H, StepPlan series, std::uint64_t min_products) {
  // The series plan has been formed first, so the limits on the norm bound
  // are the same on every path.
  if (H.dimension() > kDenseMaxDimension)
    return eigen_is_cheaper(H, static_cast<double>(series.products)) ? dense_plan(H, series.rtol)
                                                                     : series;
  // For N = 8 and a minimum of 8 N = 64, a series of 63 products stays and one of 64 goes dense.
  if (series.products < min_products) return series;
  return dense_plan(H, series.rtol);
}

void check_rtol(double rtol) {
  // Negating the whole range test sends NaN, which fails both comparisons, into the throw.
  if (!(rtol > 0.0 && rtol < 1.0)) {
    std::ostringstream msg;
    msg << "rtol must be in (0, 1), got " << rtol;
    throw std::invalid_argument(msg.str());
  }
}

void require_hermitian_residual(const Operator& H, const char* what, const char* otherwise) {
  if (!H.residual_is_hermitian()) {
    throw std::invalid_argument(std::string(what) +
                                " needs a Hermitian residual part (real coefficients on the "
                                "non-identity terms, after merging equal Pauli strings)" +
                                otherwise);
  }
}

void check_call(const Operator& H, std::uint64_t psi_length) {
  if (psi_length != H.dimension()) {
    throw std::invalid_argument("psi has length " + std::to_string(psi_length) + ", but " +
                                H.length_requirement());
  }
}

// At 16 bytes a value, 2^59 of them take 2^63 bytes, one more than a signed 64-bit size can hold.
bool dimension_too_large(std::uint64_t N) { return N >= (std::uint64_t{1} << 59); }

StepPlan plan_taylor(const Operator& H, double theta, double rtol) {
  check_rtol(rtol);
  if (dimension_too_large(H.dimension())) throw std::bad_array_new_length();
  const double L = std::abs(theta) * H.residual_lcu_norm();
  const double target = planned_rtol(rtol, L);
  if (L == 0.0) return identity_plan(target);
  StepPlan series = select_taylor(L, target);
  // The selection leaves rtol at its default of 0, so it must be set before small_space_or reads
  // it.
  series.rtol = target;
  return small_space_or(H, series, kSeriesDenseProductsPerDimension * H.dimension());
}

StepPlan plan_krylov(const Operator& H, double theta, double rtol) {
  check_rtol(rtol);
  require_hermitian_residual(H, "the Krylov propagator", kUseTaylor);
  const std::uint64_t N = H.dimension();
  if (dimension_too_large(N)) throw std::bad_array_new_length();
  const double L = std::abs(theta) * H.residual_lcu_norm();
  const double target = planned_rtol(rtol, L);
  if (L == 0.0) return identity_plan(target);
  // A small space is planned as a large one for the limit on L: the whole
  // space m = N would need no substeps in exact arithmetic, but the dense path
  // takes its place.
  StepPlan series = select_krylov(N > kDenseMaxDimension ? N : kDenseMaxDimension + 1, L, target);
  series.rtol = target;
  // No unsigned count is below 0, so every space of N <= kDenseMaxDimension goes dense here,
  // however short the series.
  return small_space_or(H, series, 0);
}

}  // namespace spinflux
