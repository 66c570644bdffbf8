#include "core/hamiltonian.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace spinflux {

namespace {

// Merges equal Pauli operators (same masks) and checks that each merged
// coefficient is real; c * P is Hermitian exactly when c is real.
bool merged_coefficients_are_real(const std::vector<PauliWord>& terms,
                                  const std::vector<std::uint64_t>& residual, double norm) {
  struct Entry {
    std::uint64_t x, z;
    double imag;
  };
  std::vector<Entry> entries;
  entries.reserve(residual.size());
  for (std::uint64_t p : residual) {
    const PauliWord& w = terms[p];
    entries.push_back({w.x_mask(), w.z_mask(), w.coeff().imag()});
  }
  // Stable sort keeps term order inside a group, so the sums are reproducible.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.x != b.x ? a.x < b.x : a.z < b.z;
  });
  // NaN coefficients are not flagged here: they propagate into the result.
  const double tol = 1e-12 * norm;
  for (std::size_t i = 0; i < entries.size();) {
    double imag = 0.0;
    std::size_t j = i;
    for (; j < entries.size() && entries[j].x == entries[i].x && entries[j].z == entries[i].z; ++j)
      imag += entries[j].imag;
    if (std::abs(imag) > tol) return false;
    i = j;
  }
  return true;
}

}  // namespace

Hamiltonian::Hamiltonian(std::vector<PauliWord> pwords)
    : terms_(std::move(pwords)), dim_(0), residual_lcu_norm_(0.0), identity_coeff_(0.0, 0.0) {
  if (terms_.empty()) throw std::invalid_argument("a Hamiltonian needs at least one term");
  const std::uint64_t n = terms_.front().num_qubits();
  for (std::size_t p = 1; p < terms_.size(); ++p) {
    if (terms_[p].num_qubits() != n) {
      throw std::invalid_argument("all terms of a Hamiltonian need the same number of qubits: term " +
                                  std::to_string(p) + " ('" + terms_[p].string() + "') has " +
                                  std::to_string(terms_[p].num_qubits()) + ", term 0 has " +
                                  std::to_string(n));
    }
  }
  dim_ = terms_.front().dimension();
  residual_indices_.reserve(terms_.size());
  for (std::uint64_t p = 0; p < terms_.size(); ++p) {
    const PauliWord& w = terms_[p];
    if (w.x_mask() != 0 || w.z_mask() != 0) {
      residual_indices_.push_back(p);
      residual_lcu_norm_ += std::abs(w.coeff());
    } else {
      identity_coeff_ = cplx(identity_coeff_.real() + w.coeff().real(),
                             identity_coeff_.imag() + w.coeff().imag());
    }
  }
  product_ = ProductPlan(terms_, residual_indices_);
  residual_hermitian_ = merged_coefficients_are_real(terms_, residual_indices_, residual_lcu_norm_);
}

SpectralInterval Hamiltonian::residual_spectral_bounds(std::int32_t num_threads) const {
  SpectralCache& cache = *spectral_;
  std::call_once(cache.once, [&] {
    cache.value = spinflux::residual_spectral_bounds(product_, residual_indices_.size(), residual_lcu_norm_,
                                                     dim_, num_threads);
  });
  return cache.value;
}

void Hamiltonian::assume_residual_spectral_bounds(SpectralInterval bounds) const {
  if (!(bounds.lo <= bounds.hi) || std::isinf(bounds.lo) || std::isinf(bounds.hi)) {
    std::ostringstream msg;
    msg << "spectral bounds must be finite with lo <= hi, got [" << bounds.lo << ", " << bounds.hi << "]";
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
