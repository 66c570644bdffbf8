// The private Python module of the distributed layer: one rank's share of a
// Hamiltonian and the vector passes of the distributed propagators. The
// exchanges between ranks are made by the caller (spinflux.mpi, over mpi4py);
// everything here works on this rank's chunk and on exchange buffers.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/complex.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/hamiltonian.hpp"
#include "core/pauli_word.hpp"
#include "distributed/rank_operator.hpp"
#include "distributed/vector_passes.hpp"
#include "evolve/plan.hpp"
#include "evolve/term_sinks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace spinflux {
namespace {

using Vec = nb::ndarray<cplx, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using ConstVec = nb::ndarray<const cplx, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

void check_length(const char* name, std::size_t got, std::uint64_t want) {
  if (got != want)
    throw std::invalid_argument(std::string(name) + " has length " + std::to_string(got) +
                                ", but this rank's chunk has length " + std::to_string(want));
}

// R' in (+ beta out with beta given, beta 1 keeping out exactly), into out
// or tile by tile into sink.
void local_product(const RankOperator& op, const cplx* in, cplx* out, std::optional<double> beta,
                   std::int32_t num_threads, TileSink* sink) {
  ProductOptions options;
  options.beta = beta.value_or(0.0);
  options.sink = sink;
  op.local().residual_product(in, out, num_threads, options);
}

RankOperator make_operator(const std::vector<std::pair<cplx, std::string>>& words,
                           std::uint64_t num_ranks, std::uint64_t rank) {
  std::vector<PauliWord> pw;
  pw.reserve(words.size());
  for (const auto& [c, s] : words) pw.emplace_back(c, s);
  return RankOperator(pw, num_ranks, rank);
}

}  // namespace
}  // namespace spinflux

NB_MODULE(_spinflux_dist, m) {
  using namespace spinflux;
  m.doc() = "Spinflux: one rank's share of a Hamiltonian split over MPI ranks";

  nb::class_<RankOperator>(m, "_RankOperator")
      .def(nb::new_(&make_operator), "words"_a, "num_ranks"_a, "rank"_a)
      .def_prop_ro("chunk_length", &RankOperator::chunk_length)
      .def_prop_ro("global_qubits", &RankOperator::global_qubits)
      .def_prop_ro("num_qubits", &RankOperator::num_qubits)
      .def_prop_ro("local_identity", [](const RankOperator& op) { return op.local().identity_coeff(); })
      .def_prop_ro("partners", [](const RankOperator& op) {
        std::vector<std::uint64_t> p;
        for (const PartnerPart& part : op.partner_parts()) p.push_back(part.partner);
        return p;
      });

  m.def("_global_qubit_count", &global_qubit_count, "num_qubits"_a, "num_ranks"_a);

  // w = R_local v, or R_local v + beta w with beta given.
  m.def(
      "_local_product",
      [](const RankOperator& op, ConstVec v, Vec w, std::optional<double> beta,
         std::int32_t num_threads) {
        check_length("v", v.shape(0), op.chunk_length());
        check_length("w", w.shape(0), op.chunk_length());
        nb::gil_scoped_release release;
        local_product(op, v.data(), w.data(), beta, num_threads, nullptr);
      },
      "op"_a, "v"_a, "w"_a, "beta"_a.none(), "num_threads"_a);

  // out = rows [begin, begin + len(out)) of the part for partner number part.
  m.def(
      "_partner_rows",
      [](const RankOperator& op, std::size_t part, ConstVec v, Vec out, std::uint64_t begin,
         std::int32_t num_threads) {
        check_length("v", v.shape(0), op.chunk_length());
        if (part >= op.partner_parts().size())
          throw std::invalid_argument("no partner part " + std::to_string(part));
        if (begin > op.chunk_length() || out.shape(0) > op.chunk_length() - begin)
          throw std::invalid_argument("rows beyond the chunk");
        nb::gil_scoped_release release;
        partner_rows(op.partner_parts()[part], v.data(), out.data(), begin, out.shape(0),
                     num_threads);
      },
      "op"_a, "part"_a, "v"_a, "out"_a, "begin"_a, "num_threads"_a);

  // w[offset + j] = piece[j] + scale * w[offset + j], or + w[...] without scale
  // (scale 0 stores the piece: the old values may be uninitialised).
  m.def(
      "_add_piece",
      [](Vec w, std::uint64_t offset, ConstVec piece, std::optional<double> scale,
         std::int32_t num_threads) {
        if (offset > w.shape(0) || piece.shape(0) > w.shape(0) - offset)
          throw std::invalid_argument("piece beyond the vector");
        nb::gil_scoped_release release;
        cplx* dst = w.data() + offset;
        if (!scale)
          add_piece(dst, piece.data(), piece.shape(0), num_threads);
        else
          store_piece(dst, piece.data(), *scale, piece.shape(0), num_threads);
      },
      "w"_a, "offset"_a, "piece"_a, "scale"_a.none(), "num_threads"_a);

  // One Chebyshev term: w = g (R' v + beta w + shift v), result += coeff w.
  // With beta None, w's old values are ignored.
  m.def(
      "_chebyshev_term",
      [](const RankOperator& op, ConstVec v, Vec w, std::optional<double> beta, double g,
         cplx shift, Vec result, cplx coeff, std::int32_t num_threads) {
        check_length("v", v.shape(0), op.chunk_length());
        check_length("w", w.shape(0), op.chunk_length());
        check_length("result", result.shape(0), op.chunk_length());
        nb::gil_scoped_release release;
        ChebyshevTerm<cplx> sink(result.data());
        sink.start(v.data(), w.data(), g, shift, coeff);
        local_product(op, v.data(), w.data(), beta, num_threads, &sink);
      },
      "op"_a, "v"_a, "w"_a, "beta"_a.none(), "g"_a, "shift"_a, "result"_a, "coeff"_a,
      "num_threads"_a);

  // One Taylor term: w = z (R' t + beta w + shift t), sum += w; returns the
  // largest re^2 + im^2 of the term and of the sum on this rank.
  m.def(
      "_taylor_term",
      [](const RankOperator& op, ConstVec t, Vec w, std::optional<double> beta, cplx shift, cplx z,
         Vec sum, std::int32_t num_threads) {
        check_length("t", t.shape(0), op.chunk_length());
        check_length("w", w.shape(0), op.chunk_length());
        check_length("sum", sum.shape(0), op.chunk_length());
        nb::gil_scoped_release release;
        TaylorTerm sink(sum.data(), num_threads);
        sink.start(z, w.data(), t.data(), shift);
        local_product(op, t.data(), w.data(), beta, num_threads, &sink);
        return std::make_pair(sink.term_max(), sink.sum_max());
      },
      "op"_a, "t"_a, "w"_a, "beta"_a.none(), "shift"_a, "z"_a, "sum"_a, "num_threads"_a);

  m.def(
      "_add_scaled",
      [](Vec w, ConstVec v, cplx c, std::int32_t num_threads) {
        check_length("v", v.shape(0), w.shape(0));
        nb::gil_scoped_release release;
        add_scaled(w.data(), v.data(), c, w.shape(0), num_threads);
      },
      "w"_a, "v"_a, "c"_a, "num_threads"_a);

  m.def(
      "_max_abs2",
      [](ConstVec v, std::int32_t num_threads) {
        nb::gil_scoped_release release;
        return max_abs2(v.data(), v.shape(0), num_threads);
      },
      "v"_a, "num_threads"_a);
}
