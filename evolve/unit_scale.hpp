// Runs a propagator on psi scaled by an exact power of two, so that no norm,
// square or series term of the call overflows or underflows, and scales the
// result back.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/operator.hpp"
#include "core/state_vector.hpp"
#include "evolve/vector_ops.hpp"

namespace spinflux {

// Largest |re| or |im| of psi that needs no scaling, and its reciprocal as the
// smallest: squares and sums of squares over 2^62 entries stay normal and
// finite, with room for the growth of series terms.
inline constexpr double kUnscaledMax = 0x1p256;
inline constexpr double kUnscaledMin = 0x1p-256;

// e with the largest |re|, |im| of the state x (H.dimension() values here,
// the whole state over all of H's parts) in [2^(e-1), 2^e), or 0 when that
// largest value lies in [kUnscaledMin, kUnscaledMax], is 0 or is not finite
// (NaN entries do not count). The same for every thread count.
inline int unit_scale_exponent(const Operator& H, const cplx* x, std::int32_t num_threads);

// write(b, e) for the chunks [b, e) of the x's elements, with the largest |re|
// or |im| of x formed in the same pass: the exponent of unit_scale_exponent(H,
// x, num_threads), the same for every thread count, from one pass that also
// does what write does (a propagator's first copy of psi). write must only
// read x and write other arrays, element by element.
template <class Write>
int unit_scale_exponent_with(const Operator& H, const cplx* x, std::int32_t num_threads,
                             Write&& write) {
  const std::uint64_t n = H.dimension();
  double top = chunked_max(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    write(b, e);
    double m = 0.0;
    for (std::uint64_t j = b; j < e; ++j) {
      const double a = std::abs(x[j].real()) > std::abs(x[j].imag()) ? std::abs(x[j].real())
                                                                     : std::abs(x[j].imag());
      m = a > m ? a : m;
    }
    return m;
  });
  H.combine_parts(&top, 1, PartCombine::max);
  if (top == 0.0 || !std::isfinite(top) || (top >= kUnscaledMin && top <= kUnscaledMax)) return 0;
  int e = 0;
  std::frexp(top, &e);
  return e;
}

inline int unit_scale_exponent(const Operator& H, const cplx* x, std::int32_t num_threads) {
  return unit_scale_exponent_with(H, x, num_threads, [](std::uint64_t, std::uint64_t) {});
}

// out = in; with check, the exponent of unit_scale_exponent(H, in) found in
// the same pass, else 0.
inline int copy_finding_scale(const Operator& H, const cplx* in, cplx* out,
                              std::int32_t num_threads, bool check) {
  if (!check) {
    copy_vector(in, out, H.dimension(), num_threads);
    return 0;
  }
  return unit_scale_exponent_with(H, in, num_threads, [&](std::uint64_t b, std::uint64_t e) {
    std::copy(in + b, in + e, out + b);
  });
}

// out[j] = in[j] * 2^e for both parts, exact unless a part over- or
// underflows; in and out may be the same array.
inline void scale_by_power_of_two(const cplx* in, cplx* out, std::uint64_t n, int e,
                                  std::int32_t num_threads) {
  for_chunks(n, num_threads, [&](std::uint64_t b, std::uint64_t end) {
    for (std::uint64_t j = b; j < end; ++j)
      out[j] = cplx(std::ldexp(in[j].real(), e), std::ldexp(in[j].imag(), e));
  });
}

// propagate(p, check), which writes out from p, for p = psi, or for a copy of
// psi scaled so that its largest part lies in [1/2, 1) when psi's lies outside
// [kUnscaledMin, kUnscaledMax]; out is then scaled back. The propagators are
// linear in psi, so the answer is the same up to the rounding of entries far
// below the largest. The copy costs one more vector, only for such extreme
// amplitudes. With check, propagate finds the exponent itself in its first
// pass over p (unit_scale_exponent_with) and returns it, stopping there when
// it is not 0; without, it returns 0.
template <class Propagate>
void with_unit_scale_into(const Operator& H, const cplx* psi, cplx* out, std::int32_t num_threads,
                          Propagate&& propagate) {
  const std::uint64_t n = H.dimension();
  const int e = propagate(psi, true);
  if (e == 0) return;
  {
    StateVector scaled = new_vector(n);
    scale_by_power_of_two(psi, scaled.get(), n, -e, num_threads);
    propagate(static_cast<const cplx*>(scaled.get()), false);
  }
  scale_by_power_of_two(out, out, n, e, num_threads);
}

}  // namespace spinflux
