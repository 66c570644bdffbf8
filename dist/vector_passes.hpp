// Element-wise passes over one rank's chunk for the distributed propagators,
// on num_threads threads. Element-wise results and maxima do not depend on the
// thread count; inner products are summed over fixed chunks in chunk order, so
// neither do they.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/pauli_word.hpp"
#include "evolve/vector_ops.hpp"

namespace spinflux {

// w[j] += piece[j] for j < n.
inline void add_piece(cplx* w, const cplx* piece, std::uint64_t n, std::int32_t num_threads) {
  for_blocks(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t j = b; j < e; ++j) w[j] += piece[j];
  });
}

// w[j] += c * v[j].
inline void add_scaled(cplx* w, const cplx* v, cplx c, std::uint64_t n, std::int32_t num_threads) {
  for_blocks(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t j = b; j < e; ++j) w[j] += c * v[j];
  });
}

// One Chebyshev term from w = R' v + beta v_{k-1} (R' without this rank's
// diagonal shift): w = g (w + shift v), then result += coeff w.
inline void chebyshev_update(cplx* w, const cplx* v, double g, cplx shift, cplx* result, cplx coeff,
                             std::uint64_t n, std::int32_t num_threads) {
  for_blocks(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t j = b; j < e; ++j) {
      const cplx s = w[j] + shift * v[j];
      const cplx vn(g * s.real(), g * s.imag());
      w[j] = vn;
      result[j] += coeff * vn;
    }
  });
}

// One Taylor term from w = R' t: w = z (w + shift t), sum += w; returns the
// largest re^2 + im^2 of the new term and of the new sum.
inline std::pair<double, double> taylor_update(cplx* w, const cplx* t, cplx shift, cplx z, cplx* sum,
                                               std::uint64_t n, std::int32_t num_threads) {
  double tm = 0.0, sm = 0.0;
  for_blocks(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    double lt = 0.0, ls = 0.0;
    for (std::uint64_t j = b; j < e; ++j) {
      const cplx tj = z * (w[j] + shift * t[j]);
      w[j] = tj;
      sum[j] += tj;
      const double at = tj.real() * tj.real() + tj.imag() * tj.imag();
      const double as = sum[j].real() * sum[j].real() + sum[j].imag() * sum[j].imag();
      lt = at > lt ? at : lt;
      ls = as > ls ? as : ls;
    }
#pragma omp critical(spinflux_dist_max)
    {
      tm = lt > tm ? lt : tm;
      sm = ls > sm ? ls : sm;
    }
  });
  return {tm, sm};
}

inline double max_abs2(const cplx* v, std::uint64_t n, std::int32_t num_threads) {
  return max_over_blocks(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    return block_max_abs2(v, b, e);
  });
}

// sum_j conj(a[j]) b[j], over chunks of kSumChunk elements in chunk order.
inline cplx inner_fixed_order(const cplx* a, const cplx* b, std::uint64_t n, std::int32_t num_threads) {
  const std::uint64_t chunks = sum_chunks(n);
  std::vector<cplx> partial(chunks);
  for_blocks(chunks, n, num_threads, [&](std::uint64_t cb, std::uint64_t ce) {
    for (std::uint64_t c = cb; c < ce; ++c) {
      double re = 0.0, im = 0.0;
      const std::uint64_t end = std::min(n, (c + 1) * kSumChunk);
      for (std::uint64_t j = c * kSumChunk; j < end; ++j) {
        re += a[j].real() * b[j].real() + a[j].imag() * b[j].imag();
        im += a[j].real() * b[j].imag() - a[j].imag() * b[j].real();
      }
      partial[c] = cplx(re, im);
    }
  });
  double re = 0.0, im = 0.0;
  for (const cplx& p : partial) {
    re += p.real();
    im += p.imag();
  }
  return cplx(re, im);
}

}  // namespace spinflux
