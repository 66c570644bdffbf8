// The private Python module: Pauli words, Hamiltonians and the propagators.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/complex.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/hamiltonian.hpp"
#include "core/pauli_word.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/evolve.hpp"
#include "evolve/plan.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace spinflux {
namespace {

using StateIn = nb::ndarray<const cplx, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using StateOut = nb::ndarray<nb::numpy, cplx, nb::ndim<1>, nb::c_contig>;
using Propagator = StateVector (*)(const Operator&, const cplx*, double, double, std::int32_t,
                                   Observer*);

// Checks psi's length and the thread count, runs compute(psi_data) without the
// interpreter lock and hands the buffer it returns to NumPy through an owning
// capsule, without a copy. compute must not touch Python objects (a
// PythonPoll takes the lock before it does).
template <typename Compute>
StateOut state_entry(const Hamiltonian& ham, const StateIn& psi, std::int32_t num_threads,
                     Compute&& compute) {
  const std::size_t n = psi.shape(0);
  check_call(ham, n, num_threads);
  StateVector out;
  {
    nb::gil_scoped_release release;
    out = compute(psi.data());
  }
  nb::capsule owner(out.get(), [](void* p) noexcept { FreeVector()(static_cast<cplx*>(p)); });
  cplx* data = out.release();
  return StateOut(data, {n}, owner);
}

// Looks at Python while a propagation runs without the interpreter lock: at
// most once per kInterval, it takes the lock briefly, runs the pending signal
// handlers (SIGINT's raises KeyboardInterrupt) and calls progress(done,
// total), if given. An exception from either is kept and the propagation
// stopped; raise_if_stopped() raises it in Python once the propagator has
// unwound. Lives, and dies, with the lock held.
class PythonPoll final : public Observer {
 public:
  static constexpr std::chrono::milliseconds kInterval{20};

  explicit PythonPoll(nb::handle progress) : progress_(progress) {}

  void planned(std::uint64_t total) override {
    total_ = total;
    poll();
    if (stopped_) throw Stopped();
  }

  void products_done(std::uint64_t done) override {
    done_ = done;
    if (!stopped_ && Clock::now() >= next_) poll();
    if (stopped_) throw Stopped();
  }

  bool stop_requested() override {
    if (!stopped_ && Clock::now() >= next_) poll();
    return stopped_;
  }

  // The call's end, with the lock held: the bar (if any) sees every product done.
  void finish() {
    done_ = total_;
    if (!progress_.is_none()) progress_(done_, total_);
  }

  void raise_if_stopped() {
    if (!stopped_) return;
    PyErr_Restore(type_.release().ptr(), value_.release().ptr(), trace_.release().ptr());
    throw nb::python_error();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void poll() {
    nb::gil_scoped_acquire acquire;
    next_ = Clock::now() + kInterval;
    if (PyErr_CheckSignals() == 0 && !progress_.is_none()) {
      PyObject* r = PyObject_CallFunction(progress_.ptr(), "KK",
                                          static_cast<unsigned long long>(done_),
                                          static_cast<unsigned long long>(total_));
      Py_XDECREF(r);
    }
    if (PyErr_Occurred()) {
      PyObject *type, *value, *trace;
      PyErr_Fetch(&type, &value, &trace);
      type_ = nb::steal(type);
      value_ = nb::steal(value);
      trace_ = nb::steal(trace);
      stopped_ = true;
    }
  }

  nb::handle progress_;
  std::uint64_t total_ = 0, done_ = 0;
  Clock::time_point next_ = Clock::now() + kInterval;
  bool stopped_ = false;
  nb::object type_, value_, trace_;
};

// progress(done, total), rendered with its argument types in the stub.
using ProgressCallback = nb::typed<nb::callable, void(std::uint64_t, std::uint64_t)>;

template <Propagator propagate>
StateOut evolve_entry(const Hamiltonian& ham, StateIn psi, double theta, double rtol,
                      std::int32_t num_threads, const std::optional<ProgressCallback>& progress) {
  PythonPoll poll(progress ? nb::handle(*progress) : nb::none());
  StateOut out;
  try {
    out = state_entry(ham, psi, num_threads, [&](const cplx* in) {
      return propagate(ham, in, theta, rtol, num_threads, &poll);
    });
  } catch (const Stopped&) {
    poll.raise_if_stopped();
    throw;
  }
  poll.finish();
  return out;
}

// H * psi with the identity part, for expectation values.
StateOut apply_entry(const Hamiltonian& ham, StateIn psi, std::int32_t num_threads) {
  return state_entry(ham, psi, num_threads, [&](const cplx* in) {
    StateVector out = new_vector(ham.dimension());
    ham.matvec_into(in, out.get(), num_threads);
    return out;
  });
}

// The plan of one step of the named propagator, as Python sees it; raises for
// every argument the propagator would refuse.
// {"degree", "substeps", "products": int, "method": "identity" | "series" | "dense"}.
// num_threads: for the spectral bounds that a Chebyshev plan computes on first
// use (they are cached in the Hamiltonian).
nb::typed<nb::dict, nb::str, nb::object> step_plan_entry(const Hamiltonian& ham, double theta,
                                                         double rtol, const std::string& method,
                                                         std::int32_t num_threads) {
  StepPlan plan;
  if (method == "taylor") {
    plan = plan_taylor(ham, theta, rtol);
  } else if (method == "krylov") {
    plan = plan_krylov(ham, theta, rtol);
  } else if (method == "chebyshev") {
    nb::gil_scoped_release release;
    const ChebyshevPlan p = plan_chebyshev(ham, theta, rtol, num_threads);
    plan = StepPlan{p.terms, p.substeps, p.products,
                    p.substeps == 0 ? StepMethod::identity : StepMethod::series};
  } else {
    throw std::invalid_argument("unknown method '" + method +
                                "': choose 'chebyshev', 'krylov' or 'taylor'");
  }
  const char* const names[] = {"identity", "series", "dense"};
  nb::typed<nb::dict, nb::str, nb::object> out;
  out["degree"] = plan.degree;
  out["substeps"] = plan.substeps;
  out["products"] = plan.products;
  out["method"] = names[static_cast<int>(plan.method)];
  return out;
}

}  // namespace
}  // namespace spinflux

NB_MODULE(_spinflux, m) {
  using namespace spinflux;
  m.doc() = "Spinflux C++ core bindings";

  nb::class_<PauliWord>(m, "_PauliWord")
      .def(nb::init<cplx, std::string>(), "coeff"_a, "string"_a)
      .def("_num_qubits", &PauliWord::num_qubits)
      .def("_get_coeff", &PauliWord::coeff)
      .def("_get_string", &PauliWord::string);

  nb::class_<Hamiltonian>(m, "_Hamiltonian")
      .def(nb::init<std::vector<PauliWord>>(), "pwords"_a)
      .def("_num_qubits", &Hamiltonian::num_qubits)
      .def("_num_terms", &Hamiltonian::num_terms)
      .def("_get_pwords", &Hamiltonian::terms)
      // [lo, hi] encloses the spectrum of the residual part: the propagators
      // take it instead of computing their own bounds (once computed, kept).
      .def(
          "_assume_spectral_bounds",
          [](const Hamiltonian& ham, double lo, double hi) {
            ham.assume_residual_spectral_bounds({lo, hi});
          },
          "lo"_a, "hi"_a);

  // progress(done, total), if given, hears the residual products done out of
  // those planned, every few tens of milliseconds with the lock held; an
  // exception it raises (as a pending signal's does) stops the evolution.
  m.def("_evolve_higham", &evolve_entry<evolve_higham>, "ham"_a, "psi"_a, "theta"_a, "rtol"_a,
        "num_threads"_a, "progress"_a = nb::none());
  m.def("_evolve_krylov", &evolve_entry<evolve_krylov>, "ham"_a, "psi"_a, "theta"_a, "rtol"_a,
        "num_threads"_a, "progress"_a = nb::none());
  m.def("_apply", &apply_entry, "ham"_a, "psi"_a, "num_threads"_a);
  m.def("_step_plan", &step_plan_entry, "ham"_a, "theta"_a, "rtol"_a, "method"_a,
        "num_threads"_a = 1);
  m.def(
      "_check_call",
      [](const Hamiltonian& ham, std::uint64_t psi_length, std::int32_t num_threads) {
        check_call(ham, psi_length, num_threads);
      },
      "ham"_a, "psi_length"_a, "num_threads"_a);
  m.attr("_MAX_QUBITS") = kMaxQubits;
  m.def("_evolve_chebyshev", &evolve_entry<evolve_chebyshev>, "ham"_a, "psi"_a, "theta"_a, "rtol"_a,
        "num_threads"_a, "progress"_a = nb::none());
  // (lo, hi) enclosing the spectrum of the residual part.
  m.def(
      "_spectral_bounds",
      [](const Hamiltonian& ham, std::int32_t num_threads) {
        nb::gil_scoped_release release;
        const SpectralInterval b = ham.residual_spectral_bounds(num_threads);
        return std::make_pair(b.lo, b.hi);
      },
      "ham"_a, "num_threads"_a = 1);
  m.def("_bessel_j", &bessel_j_sequence, "x"_a, "count"_a);
  // The Chebyshev plan's interval [c - a, c + a] and its per-substep
  // coefficients, for callers that run the recurrence themselves (the
  // distributed propagator).
  m.def(
      "_chebyshev_series",
      [](const Hamiltonian& ham, double theta, double rtol, std::int32_t num_threads) {
        ChebyshevPlan p;
        std::vector<cplx> coeff;
        {
          nb::gil_scoped_release release;
          p = plan_chebyshev(ham, theta, rtol, num_threads);
          if (p.substeps > 0) coeff = chebyshev_coefficients(p, theta, ham.identity_coeff());
        }
        nb::typed<nb::dict, nb::str, nb::object> out;
        out["center"] = p.center;
        out["half_width"] = p.half_width;
        out["coefficients"] = coeff;
        return out;
      },
      "ham"_a, "theta"_a, "rtol"_a, "num_threads"_a = 1);
}
