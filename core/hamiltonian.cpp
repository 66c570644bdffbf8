/*
 * Sorts a list of Pauli words into an identity part, summed into one coefficient, and a residual
 * part kept as ascending term indices, from which the constructor derives the product plan, the
 * norm and the Hermiticity flags. After construction only the spectral interval is still open: the
 * first successful call that computes or assumes it fills a cache shared by copies, and later
 * calls leave it unchanged.
 */
#include "core/hamiltonian.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/word_groups.hpp"

namespace spinflux {

namespace {

// A merged coefficient whose imaginary part is at most this, relative to the
// summed moduli, counts as real.
constexpr double kHermitianTolerance = 1e-12;

// Merges equal Pauli operators (same masks) and checks that each merged
// coefficient is real; c * P is Hermitian exactly when c is real. Each sum
// runs in term order, so it is reproducible.
bool merged_coefficients_are_real(const std::vector<PauliWord>& terms,
                                  const std::vector<std::uint64_t>& residual, double norm) {
  // Equal operators share a number, which indexes imag: residual coefficients 1+0.5i and 1-0.5i on
  // the same word cancel to an imaginary part of 0, so the pair counts as real though neither term
  // does.
  const std::vector<std::uint64_t> numbers = operator_numbers(terms);
  std::vector<double> imag(terms.size(), 0.0);
  // Sums coeff() rather than phase_coeff(), whose factor i per Y would make a real Y word look
  // imaginary.
  for (std::uint64_t p : residual) imag[numbers[p]] += terms[p].coeff().imag();
  // NaN coefficients are not flagged here: they propagate into the result.
  const double tol = kHermitianTolerance * norm;
  return std::none_of(imag.begin(), imag.end(), [&](double v) { return std::abs(v) > tol; });
}

}  // namespace

Hamiltonian::Hamiltonian(std::vector<PauliWord> pwords)
    : terms_(std::move(pwords)), dim_(0), residual_lcu_norm_(0.0), identity_coeff_(0.0, 0.0) {
  if (terms_.empty()) throw std::invalid_argument("a Hamiltonian needs at least one term");
  const std::uint64_t n = terms_.front().num_qubits();
  for (std::size_t p = 1; p < terms_.size(); ++p) {
    if (terms_[p].num_qubits() != n) {
      throw std::invalid_argument(
          "all terms of a Hamiltonian need the same number of qubits: term " + std::to_string(p) +
          " ('" + terms_[p].string() + "') has " + std::to_string(terms_[p].num_qubits()) +
          ", term 0 has " + std::to_string(n));
    }
  }
  dim_ = terms_.front().dimension();
  residual_indices_.reserve(terms_.size());
  double identity_moduli = 0.0;
  for (std::uint64_t p = 0; p < terms_.size(); ++p) {
    const PauliWord& w = terms_[p];
    if (w.x_mask() != 0 || w.z_mask() != 0) {
      residual_indices_.push_back(p);
      residual_lcu_norm_ += std::abs(w.coeff());
    } else {
      identity_coeff_ = cplx(identity_coeff_.real() + w.coeff().real(),
                             identity_coeff_.imag() + w.coeff().imag());
      // Moduli are added before any cancellation, so identity words with coefficients 1 and -1
      // still contribute 2 to the scale of the tolerance below.
      identity_moduli += std::abs(w.coeff());
    }
  }
  product_ = ProductPlan(terms_, residual_indices_);
  residual_hermitian_ = merged_coefficients_are_real(terms_, residual_indices_, residual_lcu_norm_);
  // The comparison is negated so that a NaN identity coefficient, like a NaN residual one, does
  // not clear the flag.
  hermitian_ =
      residual_hermitian_ && !(std::abs(identity_coeff_.imag()) >
                               kHermitianTolerance * (residual_lcu_norm_ + identity_moduli));
}

SpectralInterval Hamiltonian::residual_spectral_bounds(std::int32_t num_threads) const {
  SpectralCache& cache = *spectral_;
  // If the computation throws, the flag stays unset and the next call tries again; once the value
  // is there, num_threads has no effect.
  std::call_once(cache.once, [&] {
    cache.value = spinflux::residual_spectral_bounds(product_, residual_indices_.size(),
                                                     residual_lcu_norm_, dim_, num_threads);
  });
  return cache.value;
}

void Hamiltonian::assume_residual_spectral_bounds(SpectralInterval bounds) const {
  // The negated comparison also rejects a NaN in either bound; lo == hi passes.
  if (!(bounds.lo <= bounds.hi) || std::isinf(bounds.lo) || std::isinf(bounds.hi)) {
    std::ostringstream msg;
    msg << "spectral bounds must be finite with lo <= hi, got [" << bounds.lo << ", " << bounds.hi
        << "]";
    throw std::invalid_argument(msg.str());
  }
  SpectralCache& cache = *spectral_;
  std::call_once(cache.once, [&] { cache.value = bounds; });
}

std::string Hamiltonian::length_requirement() const {
  return "the Hamiltonian acts on " + std::to_string(num_qubits()) + " qubits and needs length " +
         std::to_string(dimension());
}

void Hamiltonian::residual_product(const cplx* in, cplx* out, std::int32_t num_threads,
                                   const ProductOptions& options) const {
  grouped_product(product_, in, out, dim_, num_threads, options);
}

}  // namespace spinflux
