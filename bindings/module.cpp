// The private Python module: Pauli words, Hamiltonians and the propagators.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/complex.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/hamiltonian.hpp"
#include "core/pauli_word.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/evolve.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace spinflux {
namespace {

using StateIn = nb::ndarray<const cplx, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using StateOut = nb::ndarray<nb::numpy, cplx, nb::ndim<1>, nb::c_contig>;
using Propagator = std::unique_ptr<cplx[]> (*)(const Hamiltonian&, const cplx*, double, double,
                                               std::int32_t);

// Checks psi's length, runs compute(psi_data) without the interpreter lock and
// hands the buffer it returns to NumPy through an owning capsule, without a
// copy. compute must not touch Python objects.
template <typename Compute>
StateOut state_entry(const Hamiltonian& ham, const StateIn& psi, Compute&& compute) {
  const std::size_t n = psi.shape(0);
  if (n != ham.dimension()) {
    throw std::invalid_argument("psi has length " + std::to_string(n) +
                                ", but the Hamiltonian acts on " + std::to_string(ham.num_qubits()) +
                                " qubits and needs length " + std::to_string(ham.dimension()));
  }
  std::unique_ptr<cplx[]> out;
  {
    nb::gil_scoped_release release;
    out = compute(psi.data());
  }
  nb::capsule owner(out.get(), [](void* p) noexcept { delete[] static_cast<cplx*>(p); });
  cplx* data = out.release();
  return StateOut(data, {n}, owner);
}

template <Propagator propagate>
StateOut evolve_entry(const Hamiltonian& ham, StateIn psi, double theta, double rtol,
                      std::int32_t num_threads) {
  return state_entry(ham, psi, [&](const cplx* in) {
    return propagate(ham, in, theta, rtol, num_threads);
  });
}

// out[j] += c * in[j]: the identity part that residual_matvec_into leaves out.
void add_scaled_into(cplx c, const cplx* in, cplx* out, std::uint64_t n) {
  for (std::uint64_t j = 0; j < n; ++j) out[j] += c * in[j];
}

// H * psi with the identity part, for expectation values.
StateOut apply_entry(const Hamiltonian& ham, StateIn psi, std::int32_t num_threads) {
  return state_entry(ham, psi, [&](const cplx* in) {
    const std::uint64_t n = ham.dimension();
    std::unique_ptr<cplx[]> out(new cplx[n]);
    ham.residual_matvec_into(in, out.get(), num_threads);
    add_scaled_into(ham.identity_coeff(), in, out.get(), n);
    return out;
  });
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
      .def("_get_pwords", &Hamiltonian::terms);

  m.def("_evolve_higham", &evolve_entry<evolve_higham>, "ham"_a, "psi"_a, "theta"_a, "rtol"_a,
        "num_threads"_a);
  m.def("_evolve_krylov", &evolve_entry<evolve_krylov>, "ham"_a, "psi"_a, "theta"_a, "rtol"_a,
        "num_threads"_a);
  m.def("_apply", &apply_entry, "ham"_a, "psi"_a, "num_threads"_a);
  m.def("_evolve_chebyshev", &evolve_entry<evolve_chebyshev>, "ham"_a, "psi"_a, "theta"_a, "rtol"_a,
        "num_threads"_a);
  // (terms, substeps, products) of _evolve_chebyshev; computes the spectral
  // bounds on first use, on num_threads threads.
  m.def(
      "_chebyshev_plan",
      [](const Hamiltonian& ham, double theta, double rtol, std::int32_t num_threads) {
        nb::gil_scoped_release release;
        const ChebyshevPlan p = plan_chebyshev(ham, theta, rtol, num_threads);
        return std::make_tuple(p.terms, p.substeps, p.products);
      },
      "ham"_a, "theta"_a, "rtol"_a, "num_threads"_a = 1);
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
}
