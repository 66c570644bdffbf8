// The private Python module: Pauli words, Hamiltonians and the propagators.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/complex.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "bindings/entries.hpp"
#include "bindings/poll.hpp"
#include "core/hamiltonian.hpp"
#include "core/pauli_word.hpp"
#include "core/roundoff.hpp"
#include "core/word_groups.hpp"
#include "evolve/bessel.hpp"
#include "evolve/chebyshev.hpp"
#include "evolve/evolve.hpp"
#include "evolve/imaginary.hpp"
#include "evolve/kpm.hpp"
#include "evolve/measure.hpp"
#include "evolve/plan.hpp"
#include "evolve/vector_ops.hpp"
#include "sector/sector_operator.hpp"
#include "sector/sector_vectors.hpp"
#include "sector/symmetric_basis.hpp"
#include "sector/symmetric_operator.hpp"
#include "sector/symmetry_group.hpp"
#include "sector/u1_basis.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace spinflux {
namespace {

// (e^{-tau H} psi normalised, ln(|e^{-tau H} psi| / |psi|), the decay rate
// for a call that continues from the state, the products made).
std::tuple<StateOut, double, double, std::uint64_t> imaginary_entry(
    const Operator& ham, StateIn psi, double tau, double rtol, double rate,
    std::int32_t num_threads, const std::optional<ProgressCallback>& progress) {
  double log_norm = 0.0, next_rate = rate;
  std::uint64_t products = 0;
  StateOut out = observed(ham, progress, [&](Observer& observer) {
    return state_entry(ham, psi, [&](const cplx* in) {
      ImaginaryResult r = evolve_imaginary(ham, in, tau, rtol, rate, num_threads, &observer);
      log_norm = r.log_norm;
      next_rate = r.rate;
      products = r.products;
      return std::move(r.state);
    });
  });
  return {out, log_norm, next_rate, products};
}

// (mu_0 .. mu_{count-1}, center, half_width) of v0 (see kpm_moments); bounds
// (lo, hi), enclosing the operator's, for an interval shared with others.
std::tuple<std::vector<double>, double, double> kpm_entry(
    const Operator& ham, StateIn v0, std::uint64_t count, std::int32_t num_threads,
    const std::optional<ProgressCallback>& progress,
    const std::optional<std::pair<double, double>>& bounds) {
  std::optional<SpectralInterval> given;
  if (bounds) given = SpectralInterval{bounds->first, bounds->second};
  KpmMoments m = observed(ham, progress, [&](Observer& observer) {
    check_call(ham, v0.shape(0));
    nb::gil_scoped_release release;
    return kpm_moments(ham, v0.data(), count, num_threads, &observer, given ? &*given : nullptr);
  });
  return {std::move(m.moments), m.center, m.half_width};
}

// {"products", "center", "half_width", "rtol"} of plan_imaginary, which raises
// for every argument evolve_imaginary would refuse, and "rtol_floor": the least
// tolerance a step of this length can be held to, as in step_plan_entry.
nb::typed<nb::dict, nb::str, nb::object> imaginary_plan_entry(const Operator& ham, double tau,
                                                              double rtol,
                                                              std::int32_t num_threads) {
  const ImaginaryPlan p = guarded(ham, [&] {
    nb::gil_scoped_release release;
    return plan_imaginary(ham, tau, rtol, num_threads);
  });
  nb::typed<nb::dict, nb::str, nb::object> out;
  out["products"] = p.products;
  out["center"] = p.center;
  out["half_width"] = p.half_width;
  out["rtol"] = p.rtol;
  out["rtol_floor"] = rtol_floor(tau * ham.residual_lcu_norm());
  return out;
}

// The core's check of a state's length (see check_call).
void check_call_entry(const Operator& op, std::uint64_t psi_length) { check_call(op, psi_length); }

// (lo, hi) enclosing the spectrum of the residual part.
std::pair<double, double> spectral_bounds_entry(const Operator& op, std::int32_t num_threads) {
  return guarded(op, [&] {
    nb::gil_scoped_release release;
    const SpectralInterval b = op.residual_spectral_bounds(num_threads);
    return std::make_pair(b.lo, b.hi);
  });
}

// A sum over one part of a state as the whole state's (see combine_parts);
// without an operator, the state is whole.
cplx combined(const Operator* op, cplx local) {
  if (op == nullptr) return local;
  double parts[2] = {local.real(), local.imag()};
  op->combine_parts(parts, 2, PartCombine::sum);
  return cplx(parts[0], parts[1]);
}

// A propagator's signature with ham shown as the _Hamiltonian it was bound
// for; it takes any operator.
std::string hamiltonian_signature(const char* name) {
  return std::string("def ") + name +
         "(ham: _spinflux._Hamiltonian, psi: ndarray[dtype=complex128, shape=(*), order='C', "
         "device='cpu', writable=False], theta: float, rtol: float, num_threads: int, "
         "progress: collections.abc.Callable[[int, int], None] | None = None) "
         "-> numpy.ndarray[dtype=complex128, shape=(*), order='C']";
}

void check_same_length(const StateIn& a, const StateIn& b) {
  if (a.shape(0) != b.shape(0))
    throw std::invalid_argument("the vectors have lengths " + std::to_string(a.shape(0)) + " and " +
                                std::to_string(b.shape(0)));
}

using StatesOut = nb::ndarray<nb::numpy, std::uint64_t, nb::ndim<1>, nb::c_contig>;
using StatesIn = nb::ndarray<const std::uint64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using RealIn = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using RealInto = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// A new NumPy array of count values of T (trivially destructible), filled by
// fill(data) without the interpreter lock; the storage is not initialised
// first, so the parallel fill touches its pages.
template <typename T, typename Fill>
nb::ndarray<nb::numpy, T, nb::ndim<1>, nb::c_contig> new_array(std::uint64_t count, Fill&& fill) {
  struct Free {
    void operator()(T* p) const noexcept { ::operator delete[](p); }
  };
  std::unique_ptr<T[], Free> data;
  {
    nb::gil_scoped_release release;
    data.reset(static_cast<T*>(::operator new[](count * sizeof(T))));
    fill(data.get());
  }
  T* raw = data.release();
  nb::capsule owner(raw, [](void* p) noexcept { ::operator delete[](p); });
  return nb::ndarray<nb::numpy, T, nb::ndim<1>, nb::c_contig>(raw, {count}, owner);
}

void check_length(std::uint64_t got, std::uint64_t want, const char* what) {
  if (got != want)
    throw std::invalid_argument(std::string(what) + " has length " + std::to_string(got) +
                                ", but needs length " + std::to_string(want));
}

void bind_sector(nb::module_& m) {
  nb::class_<U1Basis>(m, "_U1Basis")
      // Any int: one beyond 64 bits is refused as out of range by name, as
      // the basis refuses the others, not as a type nanobind cannot convert.
      .def(
          "__init__",
          [](U1Basis* self, const nb::int_& num_qubits, const nb::int_& ones) {
            std::uint64_t n = 0, k = 0;
            if (!nb::try_cast(num_qubits, n, false))
              throw std::invalid_argument(sector_qubits_refusal(nb::str(num_qubits).c_str()));
            if (!nb::try_cast(ones, k, false)) {
              const U1Basis checked(n, 0);  // refuses a bad n first, as the basis does
              throw std::invalid_argument(sector_ones_refusal(n, nb::str(ones).c_str()));
            }
            new (self) U1Basis(n, k);
          },
          "num_qubits"_a, "ones"_a)
      .def("_num_qubits", &U1Basis::num_qubits)
      .def("_ones", &U1Basis::ones)
      .def("_dimension", &U1Basis::dimension)
      .def("_description", &U1Basis::description)
      .def(
          "_states",
          [](const U1Basis& b, std::int32_t num_threads) {
            return new_array<std::uint64_t>(b.dimension(), [&](std::uint64_t* out) {
              sector_states_into(b, out, num_threads);
            });
          },
          "num_threads"_a = 1)
      // The indices of the given states; std::invalid_argument names the
      // first one outside the sector.
      .def(
          "_index_of",
          [](const U1Basis& b, StatesIn states) {
            const std::uint64_t* s = states.data();
            const std::uint64_t count = states.shape(0);
            for (std::uint64_t j = 0; j < count; ++j) b.checked_index(s[j]);
            return new_array<std::uint64_t>(count, [&](std::uint64_t* out) {
              for (std::uint64_t j = 0; j < count; ++j) out[j] = b.index(s[j]);
            });
          },
          "states"_a)
      .def(
          "_embed",
          [](const U1Basis& b, StateIn psi, std::int32_t num_threads) {
            check_length(psi.shape(0), b.dimension(), "the sector state");
            const std::uint64_t N = std::uint64_t{1} << b.num_qubits();
            return new_array<cplx>(
                N, [&](cplx* out) { sector_embed_into(b, psi.data(), out, num_threads); });
          },
          "psi"_a, "num_threads"_a = 1)
      .def(
          "_project",
          [](const U1Basis& b, StateIn psi, std::int32_t num_threads) {
            check_length(psi.shape(0), std::uint64_t{1} << b.num_qubits(), "the full state");
            return new_array<cplx>(b.dimension(), [&](cplx* out) {
              sector_project_into(b, psi.data(), out, num_threads);
            });
          },
          "psi"_a, "num_threads"_a = 1)
      // [(rows, cols, block)] per number of ones in the subsystem, for the
      // Schmidt values (see sector_schmidt_blocks); empty blocks left out.
      .def(
          "_schmidt_blocks",
          [](const U1Basis& b, StateIn psi, std::uint64_t subsystem_mask,
             std::int32_t num_threads) {
            check_length(psi.shape(0), b.dimension(), "the sector state");
            SchmidtBlocks blocks;
            {
              nb::gil_scoped_release release;
              blocks = sector_schmidt_blocks(b, psi.data(), subsystem_mask, num_threads);
            }
            nb::list out;
            for (std::size_t q = 0; q < blocks.blocks.size(); ++q) {
              if (blocks.blocks[q].empty()) continue;
              auto* data = new std::vector<cplx>(std::move(blocks.blocks[q]));
              nb::capsule owner(
                  data, [](void* p) noexcept { delete static_cast<std::vector<cplx>*>(p); });
              out.append(nb::ndarray<nb::numpy, cplx, nb::ndim<2>, nb::c_contig>(
                  data->data(), {blocks.rows[q], blocks.cols[q]}, owner));
            }
            return out;
          },
          "psi"_a, "subsystem_mask"_a, "num_threads"_a = 1);

  // H restricted to a sector; what names H in the refusal of an operator that
  // does not conserve the number of ones.
  nb::class_<SectorOperator, Operator>(m, "_SectorOperator")
      .def(nb::init<const Hamiltonian&, U1Basis, const std::string&>(), "ham"_a, "basis"_a,
           "what"_a = "the Hamiltonian")
      .def("_dimension", &SectorOperator::dimension);
}

// A symmetry block: its generators as (sites, flip, character, name), the
// number of ones or None.
using GeneratorIn = std::tuple<std::vector<std::uint32_t>, bool, cplx, std::string>;

void bind_symmetry(nb::module_& m) {
  nb::class_<SymmetricBasis>(m, "_SymmetricBasis")
      .def(
          "__init__",
          [](SymmetricBasis* self, std::uint64_t num_qubits, std::optional<std::uint64_t> ones,
             const std::vector<GeneratorIn>& generators, std::int32_t num_threads,
             bool sorted_search) {
            std::vector<SymmetryGenerator> gens;
            for (const auto& [sites, flip, character, name] : generators)
              gens.push_back({sites, flip, character, name});
            nb::gil_scoped_release release;
            SymmetryGroup group(num_qubits, std::move(gens));
            new (self) SymmetricBasis(
                std::move(group), ones, num_threads,
                sorted_search ? SymmetricLookup::sorted_search : SymmetricLookup::high_table);
          },
          "num_qubits"_a, "ones"_a, "generators"_a, "num_threads"_a = 1, "sorted_search"_a = false)
      .def("_num_qubits", &SymmetricBasis::num_qubits)
      .def("_dimension", &SymmetricBasis::dimension)
      .def("_order", [](const SymmetricBasis& b) { return b.group().order(); })
      .def("_description", &SymmetricBasis::description)
      .def("_real_characters", [](const SymmetricBasis& b) { return b.group().real_characters(); })
      .def("_states",
           [](const SymmetricBasis& b) {
             return new_array<std::uint64_t>(b.dimension(), [&](std::uint64_t* out) {
               std::copy(b.states().begin(), b.states().end(), out);
             });
           })
      .def("_norm_counts",
           [](const SymmetricBasis& b) {
             return new_array<std::uint64_t>(b.dimension(), [&](std::uint64_t* out) {
               for (std::uint64_t i = 0; i < b.dimension(); ++i) out[i] = b.norm_count(i);
             });
           })
      // Each state's representative, the index of that in the block
      // (dimension() where its orbit has no basis state) and the character
      // of the element that maps the state onto it.
      .def(
          "_representatives",
          [](const SymmetricBasis& b, StatesIn states) {
            const std::uint64_t* s = states.data();
            const std::uint64_t count = states.shape(0);
            const std::uint64_t limit = std::uint64_t{1} << b.num_qubits();
            for (std::uint64_t j = 0; j < count; ++j)
              if (s[j] >= limit)
                throw std::invalid_argument("the state " + std::to_string(s[j]) +
                                            " is not one of " + std::to_string(b.num_qubits()) +
                                            " qubits");
            auto reps = new_array<std::uint64_t>(count, [&](std::uint64_t* out) {
              for (std::uint64_t j = 0; j < count; ++j)
                out[j] = b.group().representative(s[j]).state;
            });
            auto index = new_array<std::uint64_t>(count, [&](std::uint64_t* out) {
              for (std::uint64_t j = 0; j < count; ++j)
                out[j] = b.find(b.group().representative(s[j]).state);
            });
            auto chi = new_array<cplx>(count, [&](cplx* out) {
              for (std::uint64_t j = 0; j < count; ++j)
                out[j] = b.group().character(b.group().representative(s[j]).element);
            });
            return nb::make_tuple(reps, index, chi);
          },
          "states"_a)
      .def(
          "_embed",
          [](const SymmetricBasis& b, StateIn psi, bool into_ones, std::int32_t num_threads) {
            check_length(psi.shape(0), b.dimension(), "the block state");
            const std::uint64_t N = symmetric_embedded_length(b, into_ones);
            return new_array<cplx>(N, [&](cplx* out) {
              symmetric_embed_into(b, psi.data(), out, into_ones, num_threads);
            });
          },
          "psi"_a, "into_ones"_a, "num_threads"_a = 1)
      .def(
          "_project",
          [](const SymmetricBasis& b, StateIn psi, bool from_ones, std::int32_t num_threads) {
            check_length(psi.shape(0), symmetric_embedded_length(b, from_ones),
                         from_ones ? "the sector state" : "the full state");
            return new_array<cplx>(b.dimension(), [&](cplx* out) {
              symmetric_project_into(b, psi.data(), out, from_ones, num_threads);
            });
          },
          "psi"_a, "from_ones"_a, "num_threads"_a = 1);

  // H restricted to a block; what names H in the refusal of an operator that
  // does not conserve the ones or does not commute with the group.
  nb::class_<SymmetricOperator, Operator>(m, "_SymmetricOperator")
      .def(
          "__init__",
          [](SymmetricOperator* self, const Hamiltonian& ham, std::shared_ptr<SymmetricBasis> basis,
             const std::string& what, std::uint64_t keep_bytes, std::int32_t num_threads) {
            nb::gil_scoped_release release;
            new (self) SymmetricOperator(ham, basis, what, keep_bytes, num_threads);
          },
          "ham"_a, "basis"_a, "what"_a = "the Hamiltonian",
          "keep_bytes"_a = SymmetricOperator::kDefaultKeepBytes, "num_threads"_a = 1)
      .def("_keeps_entries", &SymmetricOperator::keeps_entries)
      .def("_kept_bytes", &SymmetricOperator::kept_bytes)
      .def("_keeps_real_entries", &SymmetricOperator::keeps_real_entries)
      // out = H x for a real x, from the kept real entries (see _keeps_real_entries).
      .def(
          "_real_matvec_into",
          [](const SymmetricOperator& op, RealIn x, RealInto out, std::int32_t num_threads) {
            check_call(op, x.shape(0));
            check_call(op, out.shape(0));
            const double* in = x.data();
            double* into = out.data();
            if (into < in + x.shape(0) && in < into + out.shape(0))
              throw std::invalid_argument("out shares memory with x");
            nb::gil_scoped_release release;
            op.real_matvec_into(in, into, num_threads);
          },
          "x"_a, "out"_a, "num_threads"_a)
      .def("_dimension", &SymmetricOperator::dimension);

  // Refuses words that do not commute with the block's group (naming what).
  m.def(
      "_check_commutes",
      [](const std::vector<PauliWord>& pwords, const SymmetricBasis& basis,
         const std::string& what) { check_commutes_with(pwords, basis.group(), what); },
      "pwords"_a, "basis"_a, "what"_a);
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

  // What every entry below takes: the full-space Hamiltonian, its restriction
  // to a sector and (in _spinflux_mpi) one rank's share of it. Its attribute
  // is set last, after the module's documented names.
  nb::class_<Operator> op_class(m, "_Operator");

  nb::class_<Hamiltonian, Operator>(m, "_Hamiltonian")
      .def(nb::init<std::vector<PauliWord>>(), "pwords"_a)
      .def("_num_qubits", &Hamiltonian::num_qubits)
      .def("_num_terms", &Hamiltonian::num_terms)
      .def("_get_pwords", &Hamiltonian::terms)
      .def("_is_hermitian", &Hamiltonian::is_hermitian)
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
  // exception it raises (as a pending signal's does) stops the evolution. On
  // an operator split over processes every call is collective, and stops and
  // failures are agreed by all of them.
  // The propagators keep the signature they were documented with, on a
  // _Hamiltonian.
  m.def("_evolve_higham", &evolve_entry<evolve_higham>,
        nb::sig(hamiltonian_signature("_evolve_higham").c_str()), "ham"_a, "psi"_a, "theta"_a,
        "rtol"_a, "num_threads"_a, "progress"_a = nb::none());
  m.def("_evolve_krylov", &evolve_entry<evolve_krylov>,
        nb::sig(hamiltonian_signature("_evolve_krylov").c_str()), "ham"_a, "psi"_a, "theta"_a,
        "rtol"_a, "num_threads"_a, "progress"_a = nb::none());
  m.def("_apply", &apply_entry, "ham"_a, "psi"_a, "num_threads"_a);
  m.def("_step_plan", &step_plan_entry, "ham"_a, "theta"_a, "rtol"_a, "method"_a,
        "num_threads"_a = 1);
  m.def("_check_call", &check_call_entry, "ham"_a, "psi_length"_a);
  m.attr("_MAX_QUBITS") = kMaxQubits;
  m.def("_evolve_chebyshev", &evolve_entry<evolve_chebyshev>,
        nb::sig(hamiltonian_signature("_evolve_chebyshev").c_str()), "ham"_a, "psi"_a, "theta"_a,
        "rtol"_a, "num_threads"_a, "progress"_a = nb::none());
  // (lo, hi) enclosing the spectrum of the residual part.
  m.def("_spectral_bounds", &spectral_bounds_entry, "ham"_a, "num_threads"_a = 1);
  m.def("_bessel_j", &bessel_j_sequence, "x"_a, "count"_a);
  // Imaginary time and the kernel polynomial method; progress as above.
  m.def("_evolve_imaginary", &imaginary_entry, "ham"_a, "psi"_a, "tau"_a, "rtol"_a, "rate"_a,
        "num_threads"_a, "progress"_a = nb::none());
  m.def("_imaginary_plan", &imaginary_plan_entry, "ham"_a, "tau"_a, "rtol"_a, "num_threads"_a = 1);
  m.def("_bessel_i_scaled", &scaled_bessel_i_sequence, "z"_a, "count"_a);
  m.def("_kpm_moments", &kpm_entry, "ham"_a, "v0"_a, "count"_a, "num_threads"_a,
        "progress"_a = nb::none(), "bounds"_a = nb::none());
  // <a|b>, summed over fixed chunks: the same bits for every num_threads.
  // With op, a and b are its parts of two states and the sum is over the
  // whole states, combined by op (collective).
  m.def(
      "_inner",
      [](StateIn a, StateIn b, std::int32_t num_threads, const Operator* op) {
        const auto inner = [&] {
          if (op) {
            check_call(*op, a.shape(0));
            check_call(*op, b.shape(0));
          } else {
            check_same_length(a, b);
          }
          cplx local;
          {
            nb::gil_scoped_release release;
            local = inner_product(a.data(), b.data(), a.shape(0), num_threads);
          }
          return combined(op, local);
        };
        return op ? guarded(*op, inner) : inner();
      },
      "a"_a, "b"_a, "num_threads"_a = 1, "op"_a.none() = nb::none());
  // The passes of measurements (evolve/measure.hpp), with the same bits for
  // every num_threads.
  // With op, over the whole state of which a is op's part (collective).
  m.def(
      "_largest_part",
      [](StateIn a, std::int32_t num_threads, const Operator* op) {
        const auto largest = [&] {
          if (op) check_call(*op, a.shape(0));
          double top;
          {
            nb::gil_scoped_release release;
            top = largest_part(a.data(), a.shape(0), num_threads);
          }
          if (!op) return top;
          // A NaN on any part makes the whole NaN.
          double parts[2] = {std::isnan(top) ? 0.0 : top, std::isnan(top) ? 1.0 : 0.0};
          op->combine_parts(parts, 2, PartCombine::max);
          return parts[1] > 0.0 ? std::numeric_limits<double>::quiet_NaN() : parts[0];
        };
        return op ? guarded(*op, largest) : largest();
      },
      "a"_a, "num_threads"_a = 1, "op"_a.none() = nb::none());
  m.def(
      "_inner_pair",
      [](StateIn a, StateIn b, std::int32_t num_threads) {
        check_same_length(a, b);
        nb::gil_scoped_release release;
        const InnerPair p = inner_pair(a.data(), b.data(), a.shape(0), num_threads);
        return std::make_pair(p.ab, p.bb);
      },
      "a"_a, "b"_a, "num_threads"_a = 1);
  // Over the whole state for an operator split over processes (collective).
  m.def(
      "_expectation",
      [](const Operator& ham, StateIn psi, std::int32_t num_threads) {
        return guarded(ham, [&] {
          check_call(ham, psi.shape(0));
          cplx local;
          {
            nb::gil_scoped_release release;
            local = expectation(ham, psi.data(), num_threads);
          }
          return combined(&ham, local);
        });
      },
      "ham"_a, "psi"_a, "num_threads"_a = 1);
  // For each word, its Pauli operator's number among the distinct ones, in
  // order of first appearance (equal numbers: the same operator).
  m.def("_operator_numbers", &operator_numbers, "pwords"_a);
  bind_sector(m);
  bind_symmetry(m);

  // What one evolve call keeps across its steps: the propagator's vectors and
  // the plan of each distinct step, for one operator (kept alive by it) and
  // one method. progress as above.
  nb::class_<Workspace>(m, "_Workspace")
      .def(
          "__init__",
          [](Workspace* ws, const Operator& op, const std::string& method) {
            new (ws) Workspace(op, propagation_named(method));
          },
          "op"_a, "method"_a, nb::keep_alive<1, 2>())
      .def("_step", &workspace_step_entry, "psi"_a, "theta"_a, "rtol"_a, "num_threads"_a,
           "progress"_a = nb::none())
      .def("_step_into", &workspace_step_into_entry, "psi"_a, "out"_a, "theta"_a, "rtol"_a,
           "num_threads"_a, "progress"_a = nb::none())
      .def("_products", &Workspace::products);

  nb::delattr(m, "_Operator");
  m.attr("_Operator") = op_class;
}
