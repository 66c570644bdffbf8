// The private Python module: Pauli words, Hamiltonians and the propagators.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/complex.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/hamiltonian.hpp"
#include "core/pauli_word.hpp"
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

// H * psi with the identity part, for expectation values.
StateOut apply_entry(const Hamiltonian& ham, StateIn psi, std::int32_t num_threads) {
  return state_entry(ham, psi, [&](const cplx* in) {
    std::unique_ptr<cplx[]> out(new cplx[ham.dimension()]);
    ham.matvec_into(in, out.get(), num_threads);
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
}
