/*
 * Runs one evolution step of a chosen propagator and keeps what later steps can reuse. A step
 * first looks up its recipe, planned once per distinct pair of theta and rtol, then makes sure the
 * working vectors exist, and then hands the plan to run_plan_into with two callbacks, one for the
 * dense path and one for the series. The one-shot functions at the end do the same on a workspace
 * that lives for a single call.
 */
#include "evolve/workspace.hpp"

#include <cstring>
#include <new>
#include <utility>

#include "evolve/allocation.hpp"
#include "evolve/evolve.hpp"
#include "evolve/run_plan.hpp"

namespace spinflux {

namespace {

// Keying by bits rather than by value gives the map a strict order even for NaN, which would break
// operator< on doubles. It also keeps 0.0 and -0.0 as separate entries.
std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

StepRecipe make_recipe(const Operator& H, Propagation method, double theta, double rtol,
                       std::int32_t num_threads) {
  StepRecipe r;
  switch (method) {
    case Propagation::taylor:
      r.plan = plan_taylor(H, theta, rtol);
      break;
    case Propagation::krylov:
      r.plan = plan_krylov(H, theta, rtol);
      break;
    case Propagation::chebyshev:
      r.plan = chebyshev_step_plan(H, theta, rtol, num_threads);
      // When the plan picks another method, series and coefficients keep their defaults, so they
      // may be read only for a series step.
      if (r.plan.method == StepMethod::series) {
        r.series = plan_chebyshev(H, theta, rtol, num_threads);
        r.coefficients = chebyshev_coefficients(r.series, theta, H.identity_coeff());
      }
      break;
  }
  return r;
}

}  // namespace

std::size_t working_vectors(Propagation method) { return method == Propagation::krylov ? 4 : 2; }

const StepRecipe& Workspace::recipe(double theta, double rtol, std::int32_t num_threads) {
  const auto key = std::make_pair(bits_of(theta), bits_of(rtol));
  auto found = recipes_.find(key);
  // The recipe is made before anything is inserted, so a planning error leaves the map as it was.
  // Map nodes do not move, so references returned earlier survive later insertions.
  if (found == recipes_.end())
    found = recipes_.emplace(key, make_recipe(*H_, method_, theta, rtol, num_threads)).first;
  return found->second;
}

const HermitianEigen& Workspace::eigen(std::int32_t num_threads, StopSignal* stop) {
  // If residual_eigen throws, eigen_ stays null and the next request starts again.
  if (!eigen_)
    eigen_ = std::make_unique<const HermitianEigen>(residual_eigen(*H_, num_threads, stop));
  return *eigen_;
}

StateVector Workspace::reserve(std::size_t count, bool new_result) {
  // The comparison guards the unsigned subtraction, which would wrap when more vectors are held
  // than asked for. With count 4, two held and new_result set, missing is 2 and three vectors are
  // made: 0 and 1 from the operator, 2 as the result.
  const std::size_t missing = count > vectors_.size() ? count - vectors_.size() : 0;
  const std::uint64_t n = H_->dimension();
  std::vector<StateVector> made = make_vector_list(
      missing + (new_result ? 1 : 0), n,
      [&](std::size_t i) { return i < missing ? H_->new_working_vector() : new_vector(n); });
  StateVector result;
  if (new_result) {
    result = std::move(made.back());
    made.pop_back();
  }
  for (auto& v : made) vectors_.push_back(std::move(v));
  return result;
}

void evolve_step_into(Workspace& ws, const cplx* psi, cplx* out, double theta, double rtol,
                      std::int32_t num_threads, Observer* observer) {
  const Operator& H = ws.op();
  const StepRecipe& r = ws.recipe(theta, rtol, num_threads);
  if (dimension_too_large(H.dimension())) throw std::bad_array_new_length();
  // After evolve_step this finds nothing missing; a direct caller gets its working vectors here.
  if (r.plan.method == StepMethod::series) ws.reserve(working_vectors(ws.method()), false);
  if (r.plan.method == StepMethod::dense) ws.count_products(r.plan.products);
  auto dense = [&](const cplx* in) {
    if (H.dimension() > kDenseMaxDimension) {
      evolve_by_eigen_into(H, ws.eigen(num_threads, observer), in, out, theta);
    } else {
      const StateVector small = evolve_small_space(H, in, theta, num_threads);
      copy_vector(small.get(), out, H.dimension(), num_threads);
    }
  };
  run_plan_into(H, r.plan, psi, out, theta, num_threads, dense, [&](const cplx* in, bool check) {
    switch (ws.method()) {
      case Propagation::taylor:
        return taylor_series_into(ws, r.plan, in, out, theta, num_threads, observer, check);
      case Propagation::krylov:
        return krylov_series_into(ws, r.plan, in, out, theta, num_threads, observer, check);
      case Propagation::chebyshev:
        break;
    }
    // Chebyshev takes the whole recipe, since it needs the coefficients as well as the plan.
    return chebyshev_series_into(ws, r, in, out, num_threads, observer, check);
  });
}

StateVector evolve_step(Workspace& ws, const cplx* psi, double theta, double rtol,
                        std::int32_t num_threads, Observer* observer) {
  const StepRecipe& r = ws.recipe(theta, rtol, num_threads);
  if (dimension_too_large(ws.op().dimension())) throw std::bad_array_new_length();
  // A step that is not a series reserves no working vectors, only its result.
  const std::size_t working =
      r.plan.method == StepMethod::series ? working_vectors(ws.method()) : 0;
  StateVector result = ws.reserve(working, true);
  evolve_step_into(ws, psi, result.get(), theta, rtol, num_threads, observer);
  return result;
}

StateVector evolve_higham(const Operator& H, const cplx* psi, double theta, double rtol,
                          std::int32_t num_threads, Observer* observer) {
  Workspace ws(H, Propagation::taylor);
  return evolve_step(ws, psi, theta, rtol, num_threads, observer);
}

StateVector evolve_krylov(const Operator& H, const cplx* psi, double theta, double rtol,
                          std::int32_t num_threads, Observer* observer) {
  Workspace ws(H, Propagation::krylov);
  return evolve_step(ws, psi, theta, rtol, num_threads, observer);
}

StateVector evolve_chebyshev(const Operator& H, const cplx* psi, double theta, double rtol,
                             std::int32_t num_threads, Observer* observer) {
  Workspace ws(H, Propagation::chebyshev);
  return evolve_step(ws, psi, theta, rtol, num_threads, observer);
}

}  // namespace spinflux
