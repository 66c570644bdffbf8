// A Hamiltonian H = c_id * I + R as a list of Pauli words.
#pragma once

#include <cstdint>
#include <vector>

#include "core/fused_product.hpp"
#include "core/pauli_word.hpp"

namespace spinflux {

class Hamiltonian {
 public:
  // Throws std::invalid_argument for an empty list or for words of unequal
  // length (the first differing word is named).
  explicit Hamiltonian(std::vector<PauliWord> pwords);

  std::uint64_t num_qubits() const { return terms_.front().num_qubits(); }
  std::uint64_t num_terms() const { return terms_.size(); }
  const std::vector<PauliWord>& terms() const { return terms_; }

  // 2^n.
  std::uint64_t dimension() const { return dim_; }
  // Sum of |coeff| over the residual terms: a bound of the 2-norm of R.
  double residual_lcu_norm() const { return residual_lcu_norm_; }
  // Sum of the coefficients of the words without X, Y or Z: trace(H) / 2^n.
  cplx identity_coeff() const { return identity_coeff_; }
  // Whether R is Hermitian: every distinct Pauli operator in R has a real
  // total coefficient, up to 1e-12 relative to residual_lcu_norm().
  bool residual_is_hermitian() const { return residual_hermitian_; }

  // out = R * in (identity terms left out); whatever out held is discarded.
  // Assumes in and out hold dimension() elements and do not overlap. Each
  // element is the sum of its contributions in ascending term order, so the
  // result does not depend on num_threads.
  void residual_matvec_into(const cplx* in, cplx* out, std::int32_t num_threads) const;
  // The same product handed to sink tile by tile (see TileSink), with out as
  // scratch: afterwards it holds nothing defined but what the sink wrote.
  void residual_matvec_into(const cplx* in, cplx* out, std::int32_t num_threads, TileSink& sink) const;

 private:
  std::vector<PauliWord> terms_;
  std::vector<std::uint64_t> residual_indices_;
  // The residual terms in ascending order, prepared for the fused product.
  FusedPlan fused_;
  std::uint64_t dim_;
  double residual_lcu_norm_;
  cplx identity_coeff_;
  bool residual_hermitian_;
};

}  // namespace spinflux
