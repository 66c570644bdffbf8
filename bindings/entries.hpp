// What the entry points share: states in and out of NumPy without copies,
// the propagators with a progress callback and Python's signals, stops and
// failures agreed by an operator's parts, and a step's plan as Python sees
// it. Written once for any Operator.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "bindings/poll.hpp"
#include "core/operator.hpp"
#include "core/state_vector.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/interrupt.hpp"
#include "evolve/plan.hpp"
#include "evolve/workspace.hpp"

namespace spinflux {

namespace nb = nanobind;

using StateIn = nb::ndarray<const cplx, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using StateOut = nb::ndarray<nb::numpy, cplx, nb::ndim<1>, nb::c_contig>;
// A caller's array that a step writes its result into.
using StateInto = nb::ndarray<cplx, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Propagator = StateVector (*)(const Operator&, const cplx*, double, double, std::int32_t,
                                   Observer*);

// Runs call, one entry's work on op; when it throws on this part for a reason
// of its own (not a stop, which the parts agree on by themselves, nor a
// Python error) op tells its other parts (see Operator::call_failed).
template <class Call>
auto guarded(const Operator& op, Call&& call) -> decltype(call()) {
  op.begin_call();
  try {
    return call();
  } catch (const Stopped&) {
    throw;
  } catch (const nb::python_error&) {
    throw;
  } catch (...) {
    op.call_failed(std::current_exception());
    throw;
  }
}

// Hands a propagation's observer on, with every decision to stop taken by all
// of the operator's parts together: after each product (and before the
// first) they agree, so they all stop after the same product and none is left
// in a collective. Inside a product a part may stop its own tiles early; the
// product still completes its messages.
class AgreedObserver final : public Observer {
 public:
  AgreedObserver(Observer& inner, const Operator& op) : inner_(inner), op_(op) {}

  void planned(std::uint64_t total) override {
    agree([&] { inner_.planned(total); });
  }
  void products_done(std::uint64_t done) override {
    agree([&] { inner_.products_done(done); });
  }
  bool stop_requested() override {
    if (!stopped_here_) stopped_here_ = inner_.stop_requested();
    return stopped_here_;
  }

  // Whether this part's own observer asked to stop.
  bool stopped_here() const { return stopped_here_; }
  // The lowest part whose observer asked to stop, once the parts stopped.
  int stopping_part() const { return stopping_part_; }

 private:
  template <class Call>
  void agree(Call&& call) {
    if (!stopped_here_) {
      try {
        call();
      } catch (const Stopped&) {
        stopped_here_ = true;
      }
    }
    stopping_part_ = op_.first_part_with(stopped_here_);
    if (stopping_part_ >= 0) throw Stopped();
  }

  Observer& inner_;
  const Operator& op_;
  bool stopped_here_ = false;
  int stopping_part_ = -1;
};

// progress(done, total), rendered with its argument types in the stub.
using ProgressCallback = nb::typed<nb::callable, void(std::uint64_t, std::uint64_t)>;

// Runs run(observer) guarded, with the progress callback and Python's signals
// watched and the stop agreed by op's parts: the part whose signal or
// callback stopped the call raises that exception, every other part
// KeyboardInterrupt naming it.
template <class Run>
auto observed(const Operator& op, const std::optional<ProgressCallback>& progress, Run&& run)
    -> decltype(run(std::declval<Observer&>())) {
  PythonPoll poll(progress ? nb::handle(*progress) : nb::none());
  AgreedObserver agreed(poll, op);
  try {
    if constexpr (std::is_void_v<decltype(run(std::declval<Observer&>()))>) {
      guarded(op, [&] { run(agreed); });
      poll.finish();
    } else {
      auto out = guarded(op, [&] { return run(agreed); });
      poll.finish();
      return out;
    }
  } catch (const Stopped&) {
    if (agreed.stopped_here()) {
      poll.raise_if_stopped();
      throw;
    }
    const std::string text =
        "the evolution was stopped on rank " + std::to_string(agreed.stopping_part());
    PyErr_SetString(PyExc_KeyboardInterrupt, text.c_str());
    throw nb::python_error();
  }
}

// Checks psi's length, runs compute(psi_data) without the interpreter lock and
// hands the buffer it returns to NumPy through an owning capsule, without a
// copy. compute must not touch Python objects (a PythonPoll takes the lock
// before it does). A thread count is never refused here or anywhere in the
// module: 0 or less means one thread.
template <typename Compute>
StateOut state_entry(const Operator& ham, const StateIn& psi, Compute&& compute) {
  const std::size_t n = psi.shape(0);
  check_call(ham, n);
  StateVector out;
  {
    nb::gil_scoped_release release;
    out = compute(psi.data());
  }
  nb::capsule owner(out.get(), [](void* p) noexcept { FreeVector()(static_cast<cplx*>(p)); });
  cplx* data = out.release();
  return StateOut(data, {n}, owner);
}

template <Propagator propagate>
StateOut evolve_entry(const Operator& ham, StateIn psi, double theta, double rtol,
                      std::int32_t num_threads, const std::optional<ProgressCallback>& progress) {
  return observed(ham, progress, [&](Observer& observer) {
    return state_entry(ham, psi, [&](const cplx* in) {
      return propagate(ham, in, theta, rtol, num_threads, &observer);
    });
  });
}

// The propagator named as Python names it.
inline Propagation propagation_named(const std::string& method) {
  if (method == "taylor") return Propagation::taylor;
  if (method == "krylov") return Propagation::krylov;
  if (method == "chebyshev") return Propagation::chebyshev;
  throw std::invalid_argument("unknown method '" + method +
                              "': choose 'chebyshev', 'krylov' or 'taylor'");
}

// One step with the call's workspace into a new array (evolve_step).
inline StateOut workspace_step_entry(Workspace& ws, StateIn psi, double theta, double rtol,
                                     std::int32_t num_threads,
                                     const std::optional<ProgressCallback>& progress) {
  return observed(ws.op(), progress, [&](Observer& observer) {
    return state_entry(ws.op(), psi, [&](const cplx* in) {
      return evolve_step(ws, in, theta, rtol, num_threads, &observer);
    });
  });
}

// One step with the call's workspace into the caller's array out, which must
// not share memory with psi (evolve_step_into); out is undefined after an error.
inline void workspace_step_into_entry(Workspace& ws, StateIn psi, StateInto out, double theta,
                                      double rtol, std::int32_t num_threads,
                                      const std::optional<ProgressCallback>& progress) {
  observed(ws.op(), progress, [&](Observer& observer) {
    const std::size_t n = psi.shape(0);
    check_call(ws.op(), n);
    if (out.shape(0) != n)
      throw std::invalid_argument("out has length " + std::to_string(out.shape(0)) +
                                  ", but psi has length " + std::to_string(n));
    const cplx* in = psi.data();
    cplx* into = out.data();
    if (into < in + n && in < into + n)
      throw std::invalid_argument("out shares memory with psi: a step needs psi intact");
    nb::gil_scoped_release release;
    evolve_step_into(ws, in, into, theta, rtol, num_threads, &observer);
  });
}

// H * psi with the identity part, for expectation values.
inline StateOut apply_entry(const Operator& ham, StateIn psi, std::int32_t num_threads) {
  return guarded(ham, [&] {
    return state_entry(ham, psi, [&](const cplx* in) {
      StateVector out = new_vector(ham.dimension());
      ham.matvec_into(in, out.get(), num_threads);
      return out;
    });
  });
}

// The plan of one step of the named propagator, as Python sees it; raises for
// every argument the propagator would refuse:
// {"method": "identity" | "series" | "dense", "substeps", "products": int}
// and the size of what each substep forms, under its own name: "degree" of
// the Taylor polynomial, "dimension" of the Krylov space (or of the whole
// space, N, on the dense path) or "terms" of the Chebyshev series; 0 for the
// identity plan; "rtol": the tolerance planned for, "rtol_floor": the least
// one a step of this length can be held to. num_threads: for the spectral
// bounds that a Chebyshev plan computes on first use (cached in the Hamiltonian).
inline nb::typed<nb::dict, nb::str, nb::object> step_plan_entry(const Operator& ham, double theta,
                                                                double rtol,
                                                                const std::string& method,
                                                                std::int32_t num_threads) {
  return guarded(ham, [&] {
    StepPlan plan;
    const char* size = "degree";
    if (method == "taylor") {
      plan = plan_taylor(ham, theta, rtol);
    } else if (method == "krylov") {
      plan = plan_krylov(ham, theta, rtol);
      size = "dimension";
    } else if (method == "chebyshev") {
      nb::gil_scoped_release release;
      plan = chebyshev_step_plan(ham, theta, rtol, num_threads);
      size = "terms";
    } else {
      throw std::invalid_argument("unknown method '" + method +
                                  "': choose 'chebyshev', 'krylov' or 'taylor'");
    }
    if (plan.method == StepMethod::dense) size = "dimension";
    const char* const names[] = {"identity", "series", "dense"};
    nb::typed<nb::dict, nb::str, nb::object> out;
    out["method"] = names[static_cast<int>(plan.method)];
    out[size] = plan.degree;
    out["substeps"] = plan.substeps;
    out["products"] = plan.products;
    out["rtol"] = plan.rtol;
    out["rtol_floor"] = rtol_floor(std::abs(theta) * ham.residual_lcu_norm());
    return out;
  });
}

}  // namespace spinflux
