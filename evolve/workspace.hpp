// What one evolve call keeps from step to step: the propagator's working
// vectors, allocated once and reused by every step, and the plan of each
// distinct step, made once. Owned by the call (single owner, no sharing
// between threads), for one operator and one propagator.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/operator.hpp"
#include "core/state_vector.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/hermitian_eigen.hpp"
#include "evolve/interrupt.hpp"
#include "evolve/plan.hpp"

namespace spinflux {

enum class Propagation { taylor, krylov, chebyshev };

// A step as the propagator runs it: its plan, and for the Chebyshev series
// the series plan and its coefficients.
struct StepRecipe {
  StepPlan plan;
  ChebyshevPlan series{};
  std::vector<cplx> coefficients;
};

// Full-length working vectors a series step of the method uses besides its
// result: the Taylor term and product, the Chebyshev recurrence's two
// vectors, Krylov's next state and three Lanczos vectors.
std::size_t working_vectors(Propagation method);

class Workspace {
 public:
  // H must outlive the workspace.
  Workspace(const Operator& H, Propagation method) : H_(&H), method_(method) {}
  // One owner: moved, never copied.
  Workspace(Workspace&&) = default;
  Workspace& operator=(Workspace&&) = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const Operator& op() const { return *H_; }
  Propagation method() const { return method_; }

  // The recipe of a step of theta at rtol, planned on the first request for
  // these two values (with the plan's checks and errors, see evolve/plan.hpp)
  // and kept. The operator's spectral bounds are computed once, by its first
  // plan, with num_threads.
  const StepRecipe& recipe(double theta, double rtol, std::int32_t num_threads);

  // Makes sure the first `count` working vectors exist, allocating the missing
  // ones through the operator (Operator::new_working_vector); with new_result,
  // also a new result vector from the free store (its caller may hand it on as
  // plain storage), allocated together with them, so that a shortfall throws
  // VectorsNotAllocated naming every vector the step needs before any work.
  // Their values are not initialised: the first step's parallel passes write
  // them first.
  StateVector reserve(std::size_t count, bool new_result);
  // Working vector i of dimension() values (i below the count reserved).
  cplx* vector(std::size_t i) const { return vectors_[i].get(); }

  // Residual products made by the steps run with this workspace, for
  // benchmarks: a Taylor series cut short counts the products it made.
  std::uint64_t products() const { return products_; }
  void count_products(std::uint64_t made) { products_ += made; }

  // The eigendecomposition of the operator's R for the dense path of a space
  // above kDenseMaxDimension: made on the first request, with num_threads,
  // and kept, as it serves a step of any theta. A stop signal that asks for
  // a stop while it is made throws Stopped and keeps nothing.
  const HermitianEigen& eigen(std::int32_t num_threads, StopSignal* stop = nullptr);

 private:
  const Operator* H_;
  Propagation method_;
  std::vector<StateVector> vectors_;
  // Keyed by the bits of theta and rtol: one entry per distinct step.
  std::map<std::pair<std::uint64_t, std::uint64_t>, StepRecipe> recipes_;
  std::uint64_t products_ = 0;
  std::unique_ptr<const HermitianEigen> eigen_;
};

// out = exp(-i theta H) psi for H = ws.op(), with ws.method(): the same bits
// as evolve_higham, evolve_krylov or evolve_chebyshev for the same arguments,
// and the same errors. psi and out hold ws.op().dimension() values and must
// not overlap; psi is only read. An observer's exception leaves out
// undefined and the workspace fit for the next step.
void evolve_step_into(Workspace& ws, const cplx* psi, cplx* out, double theta, double rtol,
                      std::int32_t num_threads, Observer* observer = nullptr);
// The same into a new vector, allocated with the working vectors.
StateVector evolve_step(Workspace& ws, const cplx* psi, double theta, double rtol,
                        std::int32_t num_threads, Observer* observer = nullptr);

// The series of one step of each propagator, psi to out, on the workspace's
// working vectors (evolve_step_into runs them where the plan says series).
// With check_scale each first finds, in its first pass over psi, the exponent
// of unit_scale_exponent; when it is not 0 the series returns it before any
// product (and the step is run again on a scaled copy), else it returns 0.
int taylor_series_into(Workspace& ws, const StepPlan& plan, const cplx* psi, cplx* out,
                       double theta, std::int32_t num_threads, Observer* observer,
                       bool check_scale);
int krylov_series_into(Workspace& ws, const StepPlan& plan, const cplx* psi, cplx* out,
                       double theta, std::int32_t num_threads, Observer* observer,
                       bool check_scale);
int chebyshev_series_into(Workspace& ws, const StepRecipe& recipe, const cplx* psi, cplx* out,
                          std::int32_t num_threads, Observer* observer, bool check_scale);

}  // namespace spinflux
