// What the propagators need from an operator H = c_id * I + R on a space of
// dimension() amplitudes: the residual product, the identity part, bounds of
// R and its Hermiticity. The full-space Hamiltonian and its restriction to a
// conserved sector implement it; the propagators, their plans and checks are
// written once against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "core/pauli_word.hpp"
#include "core/sink.hpp"
#include "core/spectral_bounds.hpp"
#include "core/state_vector.hpp"

namespace spinflux {

// How values formed over the elements of one part of a state combine over
// the whole state (see Operator::combine_parts).
enum class PartCombine { sum, max };

class Operator {
 public:
  virtual ~Operator() = default;

  // Amplitudes of a state.
  virtual std::uint64_t dimension() const = 0;
  // c_id: the multiple of the identity, which the propagators apply as a phase.
  virtual cplx identity_coeff() const = 0;
  // A bound of the 2-norm of R.
  virtual double residual_lcu_norm() const = 0;
  // Whether R is Hermitian.
  virtual bool residual_is_hermitian() const = 0;
  // An interval enclosing the real parts of R's eigenvalues, the same for
  // every num_threads.
  virtual SpectralInterval residual_spectral_bounds(std::int32_t num_threads) const = 0;
  // How long a state must be, for messages: "the Hamiltonian acts on 3
  // qubits and needs length 8".
  virtual std::string length_requirement() const = 0;
  // The terms of R: a residual product costs about dimension() times this
  // many multiply-adds (for choosing between a series and the dense path).
  virtual std::uint64_t residual_terms() const = 0;
  // Whether this operator holds the whole state, not one part of it: only
  // then can the propagators form its matrix for the dense path.
  virtual bool holds_whole_state() const { return true; }

  // For an operator whose states are split into parts held by other
  // processes (the chunks of MPI ranks), dimension() counting this part's
  // amplitudes: turns values[0, count), sums or maxima (started at 0) over
  // this part's elements, into those over the whole state, the same bits on
  // every part. Every part calls it at the same point of the same
  // computation. The propagators call it after every reduction they branch
  // or scale on, so that all parts take the same path. An operator that holds
  // the whole state leaves the values as they are.
  virtual void combine_parts(double* values, std::size_t count, PartCombine how) const {
    (void)values, (void)count, (void)how;
  }
  // The lowest part whose flag is set, or -1, the same on every part; called
  // by every part at the same point, as combine_parts. An operator that holds
  // the whole state answers from its own flag.
  virtual int first_part_with(bool flag) const { return flag ? 0 : -1; }

  // For the parts' calls to stay in step: every part calls begin_call() as a
  // call that reaches the other parts starts (it throws when such a call
  // failed before), and call_failed(error) when that call fails on this part
  // for a reason of its own (not a stop, which the parts agree on), so that
  // the others raise instead of waiting for this one. Nothing by default.
  virtual void begin_call() const {}
  virtual void call_failed(const std::exception_ptr& error) const { (void)error; }

  // A vector of dimension() amplitudes for the propagators' own work, not
  // initialised: storage this operator's product reads best as its input. By
  // default new_vector's; the distributed operator on one machine hands out
  // memory its partners read in place. Release it through its own deleter
  // only (a result handed on as plain storage, e.g. to NumPy, comes from
  // new_vector instead). Throws std::bad_alloc when it cannot be had.
  virtual StateVector new_working_vector() const { return new_vector(dimension()); }

  // R * in (+ options.beta * out), into out or tile by tile into
  // options.sink (see ProductOptions), in and out holding dimension()
  // elements and not overlapping. The same bits for every num_threads; a
  // stop signal may cut it short, leaving the output incomplete.
  virtual void residual_product(const cplx* in, cplx* out, std::int32_t num_threads,
                                const ProductOptions& options) const = 0;

  // The tiles residual_product hands a sink are fixed by the operator, not by
  // the thread count: sink_tiles() of them in element order, the one that
  // starts at element begin numbered sink_tile(begin). Sums kept per tile and
  // added in tile order are then the same bits for every num_threads. By
  // default the full product's: kTile elements from each multiple of kTile,
  // or one tile when dimension() is shorter.
  virtual std::uint64_t sink_tiles() const;
  virtual std::uint64_t sink_tile(std::uint64_t begin) const;

  // out = R * in (identity terms left out); whatever out held is discarded.
  void residual_matvec_into(const cplx* in, cplx* out, std::int32_t num_threads,
                            StopSignal* stop = nullptr) const;
  // The same product handed to sink tile by tile (see TileSink), with out as
  // scratch: afterwards it holds nothing defined but what the sink wrote.
  void residual_matvec_into(const cplx* in, cplx* out, std::int32_t num_threads, TileSink& sink,
                            StopSignal* stop = nullptr) const;
  // R * in + beta * out (out's contents on entry) handed to sink tile by
  // tile, out as scratch as above. beta * out[j] is each element's starting
  // value; with beta == 0 out is not read.
  void residual_matvec_add_into(const cplx* in, cplx* out, double beta, std::int32_t num_threads,
                                TileSink& sink, StopSignal* stop = nullptr) const;
  // out = H * in, the identity part included: R * in + identity_coeff() * in.
  void matvec_into(const cplx* in, cplx* out, std::int32_t num_threads) const;
};

}  // namespace spinflux
