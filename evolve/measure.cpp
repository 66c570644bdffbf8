/*
 * Reduces state vectors to a few scalars. The two plain passes have chunk_partials fill one
 * partial result per chunk, then fold the partials serially in index order. The expectation hangs
 * a sink on the residual product instead: the sink sums while the product runs, so its total is
 * read only after the product returns, and the identity part is added last.
 */
#include "evolve/measure.hpp"

#include <cmath>
#include <vector>

#include "core/parallel.hpp"
#include "core/state_vector.hpp"
#include "evolve/tile_sums.hpp"
#include "evolve/vector_ops.hpp"

namespace spinflux {

namespace {

// Largest of a and m; a NaN in either stays.
inline double max_keeping_nan(double m, double a) { return (a > m || a != a) ? a : m; }

// Sums conj(psi_j) * (R psi)_j over each tile the product hands over.
class ExpectationTerm final : public TileSink {
 public:
  ExpectationTerm(const Operator& H, const cplx* psi) : psi_(psi), re_(H), im_(H) {}

  void take(int, std::uint64_t begin, std::uint64_t len, const double* re,
            const double* im) override {
    const cplx* psi = psi_ + begin;
    double sr = 0.0, si = 0.0;
    for (std::uint64_t j = 0; j < len; ++j) {
      sr += psi[j].real() * re[j] + psi[j].imag() * im[j];
      // For psi_j = 1+2i and (R psi)_j = 3+4i, sr gains 1*3 + 2*4 = 11 and si gains 1*4 - 2*3 =
      // -2.
      si += psi[j].real() * im[j] - psi[j].imag() * re[j];
    }
    re_.slot(begin) = sr;
    im_.slot(begin) = si;
  }

  cplx total() const { return {re_.total(), im_.total()}; }

 private:
  const cplx* psi_;
  TileSums re_, im_;
};

}  // namespace

double largest_part(const cplx* x, std::uint64_t n, std::int32_t num_threads) {
  std::vector<double> partial(sum_chunks(n));
  chunk_partials(n, num_threads, partial, [&](std::uint64_t b, std::uint64_t e) {
    double m = 0.0;
    for (std::uint64_t j = b; j < e; ++j)
      m = max_keeping_nan(max_keeping_nan(m, std::abs(x[j].real())), std::abs(x[j].imag()));
    return m;
  });
  double m = 0.0;
  // Once m is NaN, p > m is false for every number p, so the NaN reaches the result.
  for (double p : partial) m = max_keeping_nan(m, p);
  return m;
}

InnerPair inner_pair(const cplx* a, const cplx* b, std::uint64_t n, std::int32_t num_threads) {
  std::vector<InnerPair> partial(sum_chunks(n));
  chunk_partials(n, num_threads, partial, [&](std::uint64_t begin, std::uint64_t end) {
    double ar = 0.0, ai = 0.0, br = 0.0, bi = 0.0;
    for (std::uint64_t j = begin; j < end; ++j) {
      ar += a[j].real() * b[j].real() + a[j].imag() * b[j].imag();
      ai += a[j].real() * b[j].imag() - a[j].imag() * b[j].real();
      br += b[j].real() * b[j].real() + b[j].imag() * b[j].imag();
      // For finite entries the two products match and cancel; the term is formed anyway so that bb
      // follows the same formula as ab.
      bi += b[j].real() * b[j].imag() - b[j].imag() * b[j].real();
    }
    return InnerPair{cplx(ar, ai), cplx(br, bi)};
  });
  InnerPair sum{};
  for (const InnerPair& p : partial) {
    sum.ab += p.ab;
    sum.bb += p.bb;
  }
  return sum;
}

cplx expectation(const Operator& H, const cplx* psi, std::int32_t num_threads) {
  const std::uint64_t n = H.dimension();
  ExpectationTerm term(H, psi);
  // Untouched, and so never given pages, when the product has one sweep.
  StateVector scratch = new_vector(n);
  H.residual_matvec_into(psi, scratch.get(), num_threads, term);
  const cplx c = H.identity_coeff();
  cplx sum = term.total();
  // The product covers R alone. Skipping a zero c saves a second pass over psi.
  if (c != cplx(0.0, 0.0)) sum += c * inner_product(psi, psi, n, num_threads);
  return sum;
}

}  // namespace spinflux
