// A Hamiltonian H = c_id * I + R as a list of Pauli words.
#pragma once

#include <cstdint>
#include <vector>

#include "core/pauli_word.hpp"
#include "core/stop.hpp"

namespace spinflux {

// The residual product with all terms fused per tile of output elements.

// One residual term seen from the output side: out[j] gets
// in[j ^ x_mask] * (+/-coeff), minus when parity(j & z_mask) is odd. The
// input-side sign parity(x_mask & z_mask) is already folded into coeff.
struct FusedTerm {
  std::uint64_t x_mask;
  std::uint64_t z_mask;
  double re;
  double im;
  // Fetch ahead the input this term reads for the next tile.
  bool prefetch;
};

// A run of consecutive terms [first, last) applied in one sweep over the
// output. far_mask: the bits above the tile bits that their x masks flip; the
// sweep visits the tiles that differ only in those bits one after the other,
// so the inputs these terms read come from a small, cache-resident set.
struct FusedPass {
  std::size_t first;
  std::size_t last;
  std::uint64_t far_mask;
};

// The residual terms in their order, cut into passes.
struct FusedPlan {
  std::vector<FusedTerm> terms;
  std::vector<FusedPass> passes;
};

// The plan for the words at the given positions, in that order.
FusedPlan make_fused_plan(const std::vector<PauliWord>& words, const std::vector<std::uint64_t>& order);

// Takes the finished product tile by tile instead of an output array.
class TileSink {
 public:
  // The product's values for elements [begin, begin + len), real parts in re,
  // imaginary parts in im. Called once for every element, by thread number
  // thread of the product's team (below its num_threads, 0 when it runs on one
  // thread), concurrently for disjoint ranges.
  virtual void take(int thread, std::uint64_t begin, std::uint64_t len, const double* re,
                    const double* im) = 0;

 protected:
  ~TileSink() = default;
};

// out = sum over the plan's terms of term * in, for N = 2^n elements. Every
// element is +0 plus its contributions added in term order, each the
// std::complex product of the input element and the signed phase coefficient,
// so the result equals clearing out and applying the words one after the
// other, bit for bit, for every num_threads (<= 0 means one thread). in and out
// must not overlap.
void fused_product(const FusedPlan& plan, const cplx* in, cplx* out, std::uint64_t N,
                   std::int32_t num_threads);

// The instruction sets the product has code for: x86-64-v4 (AVX-512),
// x86-64-v3 (AVX2) and plain x86-64. The product above uses the best one the
// processor supports; the same bits come out of each. With a stop signal, the
// product asks it between tiles and, once it says stop, returns early with
// its output (and what the sink got) incomplete.
enum class VectorIsa { baseline, avx2, avx512 };
bool isa_supported(VectorIsa isa);
VectorIsa best_isa();
// The product with the given instruction set, which must be supported. With a
// sink, the values go to the sink and out only holds partial sums (its
// contents are unspecified afterwards, except what the sink writes there).
void fused_product(const FusedPlan& plan, const cplx* in, cplx* out, std::uint64_t N,
                   std::int32_t num_threads, TileSink* sink, VectorIsa isa,
                   StopSignal* stop = nullptr);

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
  // result does not depend on num_threads. A stop signal may cut it short
  // (see fused_product), leaving out incomplete.
  void residual_matvec_into(const cplx* in, cplx* out, std::int32_t num_threads,
                            StopSignal* stop = nullptr) const;
  // The same product handed to sink tile by tile (see TileSink), with out as
  // scratch: afterwards it holds nothing defined but what the sink wrote.
  void residual_matvec_into(const cplx* in, cplx* out, std::int32_t num_threads, TileSink& sink,
                            StopSignal* stop = nullptr) const;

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
