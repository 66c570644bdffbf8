// A Hamiltonian restricted to a U(1) sector: the Operator the propagators
// evolve a sector state with.
//
// Its product pulls every output element from the elements its x-mask groups
// connect it to: out[i] = sum_g c_g(s_i) in[index(s_i ^ x_g)], with the same
// groups and input-side sign folding as the full product, and a group adds
// nothing at the states it would take out of the sector. Output indices are
// cut into fixed chunks that the threads claim as they become free; each
// element's sum runs in the same order whatever thread computes it, so the
// bits do not depend on the thread count, the load or the instruction set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/hamiltonian.hpp"
#include "core/operator.hpp"
#include "sector/sector_kernel.hpp"
#include "sector/u1_basis.hpp"

namespace spinflux {

namespace detail {

// Of a low group's rows over every low part of low_bits bits, whatever the
// sector (see sector_kernel.hpp): whether its entries come in runs of at
// least min_run_length on average, and whether one of them is not real.
// Counted from the upper parts above the group's lowest bit, below which the
// rows of one upper part make one run.
struct LowGroupShape {
  bool as_runs;
  bool complex_entries;
};
LowGroupShape low_group_shape(std::uint64_t x, std::uint32_t half, const SectorTerm* terms,
                              std::uint32_t term_count, unsigned low_bits,
                              std::uint64_t min_run_length);

}  // namespace detail

class SectorOperator final : public Operator {
 public:
  // Throws std::invalid_argument when H acts on another number of qubits
  // than the basis, or does not conserve the number of ones (see
  // check_conserves_ones; what names H in that message).
  SectorOperator(const Hamiltonian& H, U1Basis basis, const std::string& what = "the Hamiltonian");

  const U1Basis& basis() const { return basis_; }
  std::uint64_t num_qubits() const { return basis_.num_qubits(); }

  // C(n, k).
  std::uint64_t dimension() const override { return basis_.dimension(); }
  // Those of H: the restriction keeps the identity part, its norm bound and
  // its Hermiticity.
  cplx identity_coeff() const override { return identity_coeff_; }
  double residual_lcu_norm() const override { return residual_lcu_norm_; }
  bool residual_is_hermitian() const override { return residual_hermitian_; }
  // The Gershgorin interval over the sector's rows, intersected with the
  // norm bound and widened by a bound of its rounding, computed on the first
  // call and kept (copies share it).
  SpectralInterval residual_spectral_bounds(std::int32_t num_threads) const override;
  // The same pass over the rows [begin, end) only, join (when given) turning
  // the maxima of its values[0, count) over those rows into those over all
  // rows (min and max are exact: the interval of the whole pass, bit for bit,
  // when the rows of every part are joined). Not kept.
  SpectralInterval residual_spectral_bounds_of_rows(
      std::uint64_t begin, std::uint64_t end, std::int32_t num_threads,
      const std::function<void(double* values, std::size_t count)>& join) const;
  // For that pass: lo = min(lo, D_j - r_j) and hi = max(hi, D_j + r_j) over
  // the rows j in [begin, end), D_j the real part of row j's diagonal element
  // and r_j the summed moduli of its off-diagonal elements.
  void row_extremes(std::uint64_t begin, std::uint64_t end, double& lo, double& hi) const;
  std::string length_requirement() const override;
  std::uint64_t residual_terms() const override { return residual_count_; }

  // With the best instruction set's code of the chunk loop.
  void residual_product(const cplx* in, cplx* out, std::int32_t num_threads,
                        const ProductOptions& options) const override;
  // With isa's code (it must be supported); every one gives the same bits.
  void residual_product(const cplx* in, cplx* out, std::int32_t num_threads,
                        const ProductOptions& options, VectorIsa isa) const;
  // One tile per chunk.
  std::uint64_t sink_tiles() const override { return chunks_.size(); }
  std::uint64_t sink_tile(std::uint64_t begin) const override;

  // Where a range of rows may start or end: each chunk's first row, then
  // dimension().
  std::vector<std::uint64_t> row_cuts() const;
  // The product's output rows [begin, end) only, both in row_cuts(): in holds
  // all dimension() elements, out (and beta's out) the end - begin rows from
  // begin, and the sink gets begins counted from begin. Each row the bits of
  // the whole product.
  void residual_rows(std::uint64_t begin, std::uint64_t end, const cplx* in, cplx* out,
                     std::int32_t num_threads, const ProductOptions& options) const;
  // The input elements outside [begin, end) that its rows' products read, in
  // increasing order.
  std::vector<std::uint64_t> inputs_outside(std::uint64_t begin, std::uint64_t end,
                                            std::int32_t num_threads) const;

 private:
  struct Chunk {
    std::uint64_t high;
    std::uint64_t slot;
    std::uint32_t first;
    std::uint32_t len;
  };

  detail::SectorPlanView view() const;
  // Chunks [first, last) into out, whose element 0 is row `offset`.
  void chunks_product(std::uint64_t first, std::uint64_t last, std::uint64_t offset, const cplx* in,
                      cplx* out, std::int32_t num_threads, const ProductOptions& options,
                      VectorIsa isa) const;

  U1Basis basis_;
  cplx identity_coeff_;
  double residual_lcu_norm_;
  bool residual_hermitian_;
  std::uint64_t residual_count_ = 0;
  // Every off-diagonal group with its full masks, for the bounds.
  std::vector<detail::SectorGroup> groups_;
  std::vector<detail::SectorTerm> group_terms_;
  // The product's plan (see sector_kernel.hpp).
  std::vector<std::uint64_t> low_states_, low_start_, low_entry_;
  std::vector<std::uint32_t> low_width_, col_;
  std::vector<double> coef_re_, coef_im_;
  bool low_real_ = true;
  std::vector<detail::SectorRun> runs_;
  std::vector<std::uint64_t> run_start_;
  std::vector<GroupKind> run_kind_;
  std::vector<detail::SectorGroup> block_, other_;
  std::vector<detail::SectorTerm> terms_;
  std::vector<std::uint64_t> segments_, segment_offset_;
  bool diagonal_present_ = false;
  bool diagonal_real_ = true;
  std::vector<double> diagonal_high_, diagonal_rows_re_, diagonal_rows_im_;
  std::vector<std::uint64_t> diagonal_folded_high_;
  std::vector<detail::SectorTerm> diagonal_cross_;
  std::vector<Chunk> chunks_;
  // C(a, j) at [a * (low_bits + 1) + j], for the ranks without full tables.
  std::vector<std::uint64_t> choose_;
  struct SpectralCache {
    std::once_flag once;
    SpectralInterval value{0.0, 0.0};
  };
  std::shared_ptr<SpectralCache> spectral_ = std::make_shared<SpectralCache>();
};

}  // namespace spinflux
