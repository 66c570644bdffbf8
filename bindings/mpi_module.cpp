// The private Python module of the distributed evolution, linked to MPI: the
// operator of one rank and the propagators of one process run on it. Every
// call taking an operator is collective over its communicator.
//
// The communicator comes from mpi4py as its Fortran handle (comm.py2f()),
// turned back by MPI_Comm_f2c: an integer crosses the boundary, so the module
// builds without mpi4py's headers (mpi4py's C API would make mpi4py a build
// dependency of the package) and needs only that mpi4py and this module load
// the same MPI library, which spinflux.mpi checks by the library's version
// string before it makes the first operator.
#include <mpi.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/complex.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/entries.hpp"
#include "bindings/poll.hpp"
#include "core/pauli_word.hpp"
#include "distributed/distributed_operator.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/evolve.hpp"
#include "evolve/interrupt.hpp"
#include "evolve/plan.hpp"
#include "evolve/vector_ops.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace spinflux {
namespace {

// Hands a propagation's observer on, with every decision to stop taken by all
// ranks together: after each product (and before the first) the ranks agree,
// so they all stop after the same product and none is left in a collective.
// Inside a product a rank may stop its own tiles early; the product still
// completes its messages.
class AgreedObserver final : public Observer {
 public:
  AgreedObserver(Observer& inner, const DistributedOperator& op) : inner_(inner), op_(op) {}

  void planned(std::uint64_t total) override;
  void products_done(std::uint64_t done) override;
  bool stop_requested() override;

  // Whether this rank's own observer asked to stop.
  bool stopped_here() const { return stopped_here_; }
  // The lowest rank whose observer asked to stop, once the ranks stopped.
  int stopping_rank() const { return stopping_rank_; }

 private:
  template <class Call>
  void agree(Call&& call);

  Observer& inner_;
  const DistributedOperator& op_;
  bool stopped_here_ = false;
  int stopping_rank_ = -1;
};

template <class Call>
void AgreedObserver::agree(Call&& call) {
  if (!stopped_here_) {
    try {
      call();
    } catch (const Stopped&) {
      stopped_here_ = true;
    }
  }
  stopping_rank_ = op_.first_rank_with(stopped_here_);
  if (stopping_rank_ >= 0) throw Stopped();
}

void AgreedObserver::planned(std::uint64_t total) {
  agree([&] { inner_.planned(total); });
}

void AgreedObserver::products_done(std::uint64_t done) {
  agree([&] { inner_.products_done(done); });
}

bool AgreedObserver::stop_requested() {
  if (!stopped_here_) stopped_here_ = inner_.stop_requested();
  return stopped_here_;
}

std::unique_ptr<DistributedOperator> make_operator(
    const std::vector<std::pair<cplx, std::string>>& words, std::int64_t fortran_comm,
    bool shared_memory) {
  std::vector<PauliWord> pw;
  pw.reserve(words.size());
  for (const auto& [c, s] : words) pw.emplace_back(c, s);
  const MPI_Comm comm = MPI_Comm_f2c(static_cast<MPI_Fint>(fortran_comm));
  return std::make_unique<DistributedOperator>(pw, comm, shared_memory);
}

// Runs call; when it throws on this rank (not a stop, which the ranks agree on
// by themselves, nor another rank's failure) the other ranks are told, so
// that they raise RankFailed naming this rank instead of waiting for it.
template <class Call>
auto guarded(const DistributedOperator& op, Call&& call) -> decltype(call()) {
  op.alarm().begin_call();
  try {
    return call();
  } catch (const Stopped&) {
    throw;
  } catch (const RankFailed&) {
    throw;
  } catch (const nb::python_error&) {
    throw;
  } catch (const std::exception& e) {
    op.alarm().raise(e.what());
    throw;
  } catch (...) {
    op.alarm().raise("unknown error");
    throw;
  }
}

// As one process's entries, the stop agreed by all ranks: the rank whose
// signal or progress callback stopped the call raises that exception, every
// other rank KeyboardInterrupt naming it.
template <Propagator propagate>
StateOut agreed_evolve_entry(const DistributedOperator& op, StateIn psi, double theta,
                             double rtol, std::int32_t num_threads,
                             const std::optional<ProgressCallback>& progress) {
  PythonPoll poll(progress ? nb::handle(*progress) : nb::none());
  AgreedObserver agreed(poll, op);
  StateOut out;
  try {
    out = guarded(op, [&] {
      return state_entry(op, psi, [&](const cplx* in) {
        return propagate(op, in, theta, rtol, num_threads, &agreed);
      });
    });
  } catch (const Stopped&) {
    if (agreed.stopped_here()) poll.raise_if_stopped();
    const std::string text =
        "the evolution was stopped on rank " + std::to_string(agreed.stopping_rank());
    PyErr_SetString(PyExc_KeyboardInterrupt, text.c_str());
    throw nb::python_error();
  }
  poll.finish();
  return out;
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
  m.doc() = "Spinflux: the propagators over a Hamiltonian split over MPI ranks";

  nb::class_<DistributedOperator>(m, "_DistributedOperator")
      .def(nb::new_(&make_operator), "words"_a, "comm"_a, "shared_memory"_a = true)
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
        for (const PartnerPart& p : op.rank_operator().partner_parts()) parts.push_back(p.num_words);
        return std::make_pair(op.rank_operator().local_words(), parts);
      });

  m.def("_global_qubit_count", &global_qubit_count, "num_qubits"_a, "num_ranks"_a);
  m.def("_library_version", &library_version);
  m.def(
      "_check_call", [](const DistributedOperator& op, std::uint64_t length) { check_call(op, length); },
      "op"_a, "psi_length"_a);

  m.def("_evolve_higham", &agreed_evolve_entry<evolve_higham>, "op"_a, "psi"_a, "theta"_a,
        "rtol"_a, "num_threads"_a, "progress"_a = nb::none());
  m.def("_evolve_krylov", &agreed_evolve_entry<evolve_krylov>, "op"_a, "psi"_a, "theta"_a,
        "rtol"_a, "num_threads"_a, "progress"_a = nb::none());
  m.def("_evolve_chebyshev", &agreed_evolve_entry<evolve_chebyshev>, "op"_a, "psi"_a, "theta"_a,
        "rtol"_a, "num_threads"_a, "progress"_a = nb::none());
  m.def(
      "_step_plan",
      [](const DistributedOperator& op, double theta, double rtol, const std::string& method,
         std::int32_t num_threads) {
        return guarded(op, [&] { return step_plan_entry(op, theta, rtol, method, num_threads); });
      },
      "op"_a, "theta"_a, "rtol"_a, "method"_a, "num_threads"_a = 1);
  // H psi, the identity part included.
  m.def(
      "_apply",
      [](const DistributedOperator& op, StateIn psi, std::int32_t num_threads) {
        return guarded(op, [&] { return apply_entry(op, psi, num_threads); });
      },
      "op"_a, "psi"_a, "num_threads"_a);
  // <a|b> over all ranks: each rank's fixed-chunk sum, added in rank order.
  m.def(
      "_inner",
      [](const DistributedOperator& op, StateIn a, StateIn b, std::int32_t num_threads) {
        return guarded(op, [&] {
          check_call(op, a.shape(0));
          check_call(op, b.shape(0));
          nb::gil_scoped_release release;
          const cplx local = inner_product(a.data(), b.data(), a.shape(0), num_threads);
          double parts[2] = {local.real(), local.imag()};
          op.combine_parts(parts, 2, PartCombine::sum);
          return cplx(parts[0], parts[1]);
        });
      },
      "op"_a, "a"_a, "b"_a, "num_threads"_a = 1);
  m.def(
      "_spectral_bounds",
      [](const DistributedOperator& op, std::int32_t num_threads) {
        return guarded(op, [&] {
          nb::gil_scoped_release release;
          const SpectralInterval b = op.residual_spectral_bounds(num_threads);
          return std::make_pair(b.lo, b.hi);
        });
      },
      "op"_a, "num_threads"_a = 1);
}
