// The private Python module of the distributed evolution, linked to MPI: the
// operator of one rank, an _Operator of _spinflux, whose entries run on it
// unchanged. Every call taking it is collective over its communicator.
//
// The communicator comes from mpi4py as its Fortran handle (comm.py2f()),
// turned back by MPI_Comm_f2c: an integer crosses the boundary, so the module
// builds without mpi4py's headers (mpi4py's C API would make mpi4py a build
// dependency of the package) and needs only that mpi4py and this module load
// the same MPI library, which spinflux.mpi checks by the library's version
// string before it makes the first operator.
#include <mpi.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/complex.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/hamiltonian.hpp"
#include "core/pauli_word.hpp"
#include "distributed/distributed_operator.hpp"
#include "distributed/distributed_sector_operator.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace spinflux {
namespace {

std::unique_ptr<DistributedOperator> make_operator(
    const std::vector<std::pair<cplx, std::string>>& words, std::int64_t fortran_comm,
    bool shared_memory) {
  std::vector<PauliWord> pw;
  pw.reserve(words.size());
  for (const auto& [c, s] : words) pw.emplace_back(c, s);
  const MPI_Comm comm = MPI_Comm_f2c(static_cast<MPI_Fint>(fortran_comm));
  return std::make_unique<DistributedOperator>(pw, comm, shared_memory);
}

// This rank's share of a Hamiltonian of _spinflux, from its words as they are.
std::unique_ptr<DistributedOperator> share_of(const Hamiltonian& ham, std::int64_t fortran_comm,
                                              bool shared_memory) {
  const MPI_Comm comm = MPI_Comm_f2c(static_cast<MPI_Fint>(fortran_comm));
  return std::make_unique<DistributedOperator>(ham.terms(), comm, shared_memory);
}

// This rank's rows of a sector's operator (a _SectorOperator or a
// _SymmetricOperator of _spinflux, which it keeps alive).
std::unique_ptr<DistributedSectorOperator> rows_of(std::shared_ptr<Operator> op,
                                                   std::int64_t fortran_comm, bool shared_memory) {
  const MPI_Comm comm = MPI_Comm_f2c(static_cast<MPI_Fint>(fortran_comm));
  return std::make_unique<DistributedSectorOperator>(std::move(op), comm, shared_memory);
}

std::string library_version() {
  char text[MPI_MAX_LIBRARY_VERSION_STRING];
  int len = 0;
  MPI_Get_library_version(text, &len);
  return std::string(text, len);
}

}  // namespace
}  // namespace spinflux

NB_MODULE(_spinflux_mpi, m) {
  using namespace spinflux;
  m.doc() = "Spinflux: a Hamiltonian split over MPI ranks";

  // The base type and the entries that take any operator come from _spinflux.
  nb::module_::import_("_spinflux");

  nb::class_<DistributedOperator, Operator>(m, "_DistributedOperator")
      .def(nb::new_(&make_operator), "words"_a, "comm"_a, "shared_memory"_a = true)
      .def(nb::new_(&share_of), "ham"_a, "comm"_a, "shared_memory"_a = true)
      .def_prop_ro("shares_memory", &DistributedOperator::shares_memory)
      .def_prop_ro("chunk_length", &DistributedOperator::dimension)
      .def_prop_ro("first_index",
                   [](const DistributedOperator& op) { return op.rank_operator().first_index(); })
      .def_prop_ro("global_qubits",
                   [](const DistributedOperator& op) { return op.rank_operator().global_qubits(); })
      .def_prop_ro("num_qubits",
                   [](const DistributedOperator& op) { return op.rank_operator().num_qubits(); })
      // (local words, words per partner part): what a product exchanges.
      .def_prop_ro("word_counts", [](const DistributedOperator& op) {
        std::vector<std::uint64_t> parts;
        for (const PartnerPart& p : op.rank_operator().partner_parts())
          parts.push_back(p.num_words);
        return std::make_pair(op.rank_operator().local_words(), parts);
      });

  nb::class_<DistributedSectorOperator, Operator>(m, "_DistributedSectorOperator")
      .def(nb::new_(&rows_of), "op"_a, "comm"_a, "shared_memory"_a = true)
      .def_prop_ro("begin", &DistributedSectorOperator::begin)
      .def_prop_ro("end", &DistributedSectorOperator::end)
      .def_prop_ro("ranges", &DistributedSectorOperator::ranges)
      .def_prop_ro("global_dimension", &DistributedSectorOperator::global_dimension)
      .def_prop_ro("num_ranks", &DistributedSectorOperator::num_ranks)
      .def_prop_ro("shares_memory", &DistributedSectorOperator::shares_memory);

  m.def("_global_qubit_count", &global_qubit_count, "num_qubits"_a, "num_ranks"_a);
  m.def("_library_version", &library_version);
}
