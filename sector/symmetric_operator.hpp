// A Hamiltonian restricted to one symmetry block: the Operator the
// propagators evolve a block state with.
//
// Its product pulls every output element from the elements its x-mask groups
// connect it to. For representative r_i and the group flipping x, the state
// s = r_i ^ x has the representative r_j = g s; the block's matrix holds
//   <r_i~| H |r_j~> += c_x(r_i) chi(g) sqrt(S_j / S_i)
// (c_x the group's row coefficient, as in the full product), and nothing
// when r_j's basis state vanishes. Output elements are cut into fixed chunks
// of kTile that the threads claim as they become free; each element's sum
// runs in the same order whatever thread computes it (its start, the
// diagonal, then the groups in order), so the bits do not depend on the
// thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/hamiltonian.hpp"
#include "core/operator.hpp"
#include "sector/symmetric_basis.hpp"

namespace spinflux {

// Throws std::invalid_argument unless the sum of the words commutes with
// every generator of the group, exactly: each distinct Pauli operator (its
// words' coefficients merged) is mapped by each generator's permutation onto
// an operator with the same merged coefficient, to a rounding of 1e-12 of the
// moduli merged into the two; under the flip an operator with an odd number
// of Y and Z letters changes sign, so it must vanish or meet its negative.
// what names the operator ("the Hamiltonian", "the observable 'Sz'"); the
// message names a word that breaks it and the generator.
void check_commutes_with(const std::vector<PauliWord>& words, const SymmetryGroup& group,
                         const std::string& what);

class SymmetricOperator final : public Operator {
 public:
  // Throws std::invalid_argument when H acts on another number of qubits
  // than the block, does not conserve the number of ones of a block with
  // ones, or does not commute with the group (what names H in the message),
  // before any work.
  //
  // When the block's entries fit in keep_bytes, they are formed once (on
  // team_size(num_threads) threads) and kept, so that each product only reads
  // them; the values are those the product forms otherwise, so the bits do
  // not depend on it. Forming stops, and nothing is kept, as soon as the
  // entries formed so far take more than keep_bytes: their memory never
  // exceeds it (0 keeps nothing and forms nothing).
  SymmetricOperator(const Hamiltonian& H, std::shared_ptr<const SymmetricBasis> basis,
                    const std::string& what = "the Hamiltonian",
                    std::uint64_t keep_bytes = kDefaultKeepBytes, std::int32_t num_threads = 1);

  // 1 GiB.
  static constexpr std::uint64_t kDefaultKeepBytes = std::uint64_t{1} << 30;
  // Whether the entries are kept (see the constructor).
  bool keeps_entries() const { return !kept_.empty(); }
  // The bytes the kept entries take (0 when none are): a real block (real
  // coefficients and characters) keeps 12 bytes per entry, any other 20, and
  // each row 20 more.
  std::uint64_t kept_bytes() const { return kept_bytes_; }
  // Whether the kept entries are real (see kept_bytes), for real_matvec_into.
  bool keeps_real_entries() const { return !kept_.empty() && kept_real_; }
  // out = H in for a real in (dimension() doubles each, not overlapping),
  // identity part included, from the kept real entries: half the memory
  // traffic of the complex product. Each row's sum runs in a fixed order, the
  // same for every thread count. Throws std::logic_error unless
  // keeps_real_entries().
  void real_matvec_into(const double* in, double* out, std::int32_t num_threads) const;

  const SymmetricBasis& basis() const { return *basis_; }
  const std::shared_ptr<const SymmetricBasis>& shared_basis() const { return basis_; }
  std::uint64_t num_qubits() const { return basis_->num_qubits(); }

  std::uint64_t dimension() const override { return basis_->dimension(); }
  cplx identity_coeff() const override { return identity_coeff_; }
  // H's: the block's matrix is H compressed by an isometry.
  double residual_lcu_norm() const override { return residual_lcu_norm_; }
  bool residual_is_hermitian() const override { return residual_hermitian_; }
  // The Gershgorin interval over the block's rows, intersected with the norm
  // bound and widened by a bound of its rounding; computed once and kept.
  SpectralInterval residual_spectral_bounds(std::int32_t num_threads) const override;
  // The same pass over the rows [begin, end) only, join (when given) turning
  // the maxima of its values[0, count) over those rows into those over all
  // rows (min and max are exact: the interval of the whole pass, bit for bit,
  // when the rows of every part are joined). Not kept.
  SpectralInterval residual_spectral_bounds_of_rows(
      std::uint64_t begin, std::uint64_t end, std::int32_t num_threads,
      const std::function<void(double* values, std::size_t count)>& join) const;
  std::string length_requirement() const override;
  std::uint64_t residual_terms() const override { return residual_count_; }

  void residual_product(const cplx* in, cplx* out, std::int32_t num_threads,
                        const ProductOptions& options) const override;
  // One tile per kTile rows, the last one shorter.
  std::uint64_t sink_tiles() const override;

  // Where a range of rows may start or end: each tile's first row, then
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
  struct Term {
    std::uint64_t z;
    double re;
    double im;
  };
  struct Group {
    std::uint64_t x;
    int half;  // popcount(x) / 2, for blocks with a number of ones
    std::uint32_t first_term;
    std::uint32_t term_count;
  };

  // Whether flipping g's bits at r keeps the number of ones: one of its two
  // bits set (the common case, by parity), or half of them.
  static bool keeps(std::uint64_t r, const Group& g);
  // Rows visited in batches of this many.
  static constexpr std::uint64_t kBatchRows = 16;
  // One flipped state of a batch: its representative, then that's index.
  struct Link {
    std::uint64_t to;
    std::uint32_t element;
    std::uint32_t group;
  };
  // Rows [begin, end): re[i - begin] and im[i - begin], holding each row's
  // start, get the sum of its entries times in (see above); links is scratch.
  void rows(std::uint64_t begin, std::uint64_t end, const double* in, double* re, double* im,
            std::vector<Link>& links) const;
  // The rows' entries in each row's fixed order: diagonal(i, re, im), then
  // entry(i, j, re, im) for each group that reaches a block state j.
  template <class Diagonal, class Entry>
  void for_entries(std::uint64_t begin, std::uint64_t end, std::vector<Link>& links,
                   Diagonal&& diagonal, Entry&& entry) const;
  void keep_entries(std::uint64_t keep_bytes, std::int32_t num_threads);
  // Rows [begin, end) (begin a multiple of kTile) into out, whose element 0
  // is row begin.
  void rows_product(std::uint64_t begin, std::uint64_t end, const cplx* in, cplx* out,
                    std::int32_t num_threads, const ProductOptions& options) const;

  std::shared_ptr<const SymmetricBasis> basis_;
  cplx identity_coeff_;
  double residual_lcu_norm_;
  bool residual_hermitian_;
  std::uint64_t residual_count_ = 0;
  bool keeps_ones_;
  std::vector<Term> diagonal_;
  std::vector<Group> groups_;
  std::vector<Term> terms_;
  // sqrt(S_j / S_i) at [class(i) * classes + class(j)].
  std::vector<double> ratio_;
  // The kept entries, tile by tile as the product visits them: row i of
  // tile t (i = t * kTile + k) holds entries [row_end[k - 1], row_end[k]) of
  // its columns and values. In a real block each value is one double, its
  // imaginary part a zero whose sign is the column's top bit (the product
  // then rounds exactly as with the formed pair); otherwise re, im
  // interleaved. The diagonal is kept per row.
  struct KeptTile {
    std::vector<std::uint32_t> row_end;
    std::vector<std::uint32_t> col;
    std::vector<double> amp;
  };
  static constexpr std::uint32_t kSignBit = std::uint32_t{1} << 31;
  std::vector<KeptTile> kept_;
  bool kept_real_ = false;
  std::uint64_t kept_bytes_ = 0;
  std::vector<double> diagonal_re_, diagonal_im_;
  struct SpectralCache {
    std::once_flag once;
    SpectralInterval value{0.0, 0.0};
  };
  std::shared_ptr<SpectralCache> spectral_ = std::make_shared<SpectralCache>();
};

}  // namespace spinflux
