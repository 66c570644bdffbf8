// A Hamiltonian H = c_id * I + R as a list of Pauli words.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/operator.hpp"
#include "core/pauli_word.hpp"
#include "core/product.hpp"
#include "core/spectral_bounds.hpp"

namespace spinflux {

class Hamiltonian final : public Operator {
 public:
  // Throws std::invalid_argument for an empty list or for words of unequal
  // length (the first differing word is named).
  explicit Hamiltonian(std::vector<PauliWord> pwords);

  std::uint64_t num_qubits() const { return terms_.front().num_qubits(); }
  std::uint64_t num_terms() const { return terms_.size(); }
  const std::vector<PauliWord>& terms() const { return terms_; }

  // 2^n.
  std::uint64_t dimension() const override { return dim_; }
  // Sum of |coeff| over the residual terms: a bound of the 2-norm of R.
  double residual_lcu_norm() const override { return residual_lcu_norm_; }
  // Sum of the coefficients of the words without X, Y or Z: trace(H) / 2^n.
  cplx identity_coeff() const override { return identity_coeff_; }
  // Whether R is Hermitian: every distinct Pauli operator in R has a real
  // total coefficient, up to 1e-12 relative to residual_lcu_norm().
  bool residual_is_hermitian() const override { return residual_hermitian_; }
  // Whether H is Hermitian: R is, and the identity coefficient is real up to
  // 1e-12 relative to the sum of |coeff| over all terms. The one rule for
  // every caller that asks.
  bool is_hermitian() const { return hermitian_; }
  // An interval enclosing the spectrum of R (see residual_spectral_bounds in
  // core/spectral_bounds.hpp), computed on the first call, with num_threads
  // threads, and kept: copies share it, and concurrent first calls compute it
  // once.
  SpectralInterval residual_spectral_bounds(std::int32_t num_threads) const override;
  // Takes bounds that the caller knows to enclose the spectrum of R (as a sum
  // of weighted parts does from the parts' bounds) in place of computing
  // them, unless they are computed or taken already. Throws
  // std::invalid_argument unless they are finite with lo <= hi.
  void assume_residual_spectral_bounds(SpectralInterval bounds) const;
  std::string length_requirement() const override;
  std::uint64_t residual_terms() const override { return residual_indices_.size(); }

  // The grouped product (see grouped_product) on all 2^n elements: the same
  // bits for every num_threads, equal to adding the terms one by one to
  // rounding. The other products come from Operator.
  void residual_product(const cplx* in, cplx* out, std::int32_t num_threads,
                        const ProductOptions& options) const override;

  // The residual terms in ascending order, grouped for the product.
  const ProductPlan& product_plan() const { return product_; }

 private:
  std::vector<PauliWord> terms_;
  std::vector<std::uint64_t> residual_indices_;
  ProductPlan product_;
  std::uint64_t dim_;
  double residual_lcu_norm_;
  cplx identity_coeff_;
  bool residual_hermitian_;
  bool hermitian_;
  struct SpectralCache {
    std::once_flag once;
    SpectralInterval value{0.0, 0.0};
  };
  std::shared_ptr<SpectralCache> spectral_ = std::make_shared<SpectralCache>();
};

}  // namespace spinflux
