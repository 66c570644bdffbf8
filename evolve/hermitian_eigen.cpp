// Householder reduction to tridiagonal form and the implicit QL iteration
// with Wilkinson-like shifts (as in the classical tred2 / tql2 pair), for a
// complex Hermitian matrix, keeping the transformations in factored form.
#include "evolve/hermitian_eigen.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/parallel.hpp"
#include "evolve/interrupt.hpp"

namespace spinflux {

namespace {

// Rows of the trailing block per chunk of a reduction pass; blocks with
// fewer rows than kParallelRows run on one thread.
constexpr std::uint64_t kRowsPerChunk = 16;
constexpr std::uint64_t kParallelRows = 192;
// QL iterations per eigenvalue before giving up (two or three are usual).
constexpr int kMaxIterations = 60;

// a * b and a * conj(b) with plain real arithmetic: these are finite here, and
// the library's product checks every result for NaN.
inline cplx mul(cplx a, cplx b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline cplx mul_conj(cplx a, cplx b) {
  return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}

// The reduction's arithmetic: the platform's extended format.
using Real = long double;
struct Ext {
  Real re, im;
};

}  // namespace

HermitianEigen::HermitianEigen(DenseMatrix A, std::uint64_t N, std::int32_t num_threads,
                               StopSignal* stop)
    : N_(N), tau_(N, 0.0), phase_(N, cplx(1.0, 0.0)), lambda_(N, 0.0) {
  // Entries near 1: the norms below neither overflow nor underflow. A power
  // of two, so the scaling is exact.
  double largest = 0.0;
  bool finite = true;
  for (const cplx& a : A) {
    finite = finite && std::isfinite(a.real()) && std::isfinite(a.imag());
    largest = std::max(largest, std::max(std::abs(a.real()), std::abs(a.imag())));
  }
  if (!finite) {
    lambda_.assign(N, std::numeric_limits<double>::quiet_NaN());
    return;
  }
  if (largest > 0.0) scale_ = std::ldexp(1.0, -std::ilogb(largest));

  // The reduction and the iteration run in extended precision: each entry of
  // the trailing block takes a rounding at every one of the N updates, and
  // theta multiplies the eigenvalues' errors (a step of norm bound L would
  // come out some sqrt(N) u L off). In the wider format the eigenvalues are
  // those of A to well below u |A|; the factors are kept in double, whose
  // rounding does not grow with theta.
  std::vector<Ext> W(N * N);
  for (std::size_t j = 0; j < A.size(); ++j)
    W[j] = {static_cast<Real>(A[j].real() * scale_), static_cast<Real>(A[j].imag() * scale_)};
  A = DenseMatrix();

  std::vector<Real> d(N, 0.0), e(N, 0.0);
  std::vector<Ext> beta(N, Ext{0.0, 0.0});
  std::vector<Ext> u(N), p(N), q(N);
  reflections_.assign(N * N, cplx(0.0, 0.0));
  for (std::uint64_t k = 0; k + 2 < N; ++k) {
    // Some seconds in all on the largest spaces: Ctrl-C is heard within a column.
    if (stop != nullptr && stop->stop_requested()) throw Stopped();
    const std::uint64_t m = N - 1 - k;  // the trailing block: rows and columns k + 1 ..
    const std::uint64_t b = k + 1;
    // x: column k below the diagonal.
    Real sigma = 0.0;
    for (std::uint64_t j = 0; j < m; ++j) {
      u[j] = W[(b + j) * N + k];
      if (j > 0) sigma += u[j].re * u[j].re + u[j].im * u[j].im;
    }
    const Ext x0 = u[0];
    if (sigma == 0.0) {  // already tridiagonal in this column
      beta[k] = x0;
      continue;
    }
    const Real a0 = std::hypot(x0.re, x0.im);
    const Real norm = std::sqrt(a0 * a0 + sigma);
    const Ext ph = a0 == 0.0 ? Ext{1.0, 0.0} : Ext{x0.re / a0, x0.im / a0};
    // P = I - tau u u^* maps x to alpha e_1, alpha = -ph |x|; u = x - alpha e_1.
    beta[k] = {-ph.re * norm, -ph.im * norm};
    u[0] = {ph.re * (a0 + norm), ph.im * (a0 + norm)};
    const Real tau = 2.0L / ((a0 + norm) * (a0 + norm) + sigma);
    tau_[k] = static_cast<double>(tau);
    for (std::uint64_t j = 0; j < m; ++j)
      reflections_[k * N + b + j] = {static_cast<double>(u[j].re), static_cast<double>(u[j].im)};

    // p = tau B u, K = tau / 2 u^* p, q = p - K u; B <- B - u q^* - q u^*.
    const int team = m >= kParallelRows ? team_size(num_threads) : 1;
    for_each_chunk(chunk_count(m, kRowsPerChunk), team, [&](std::uint64_t c) {
      for (std::uint64_t r = c * kRowsPerChunk; r < std::min(m, (c + 1) * kRowsPerChunk); ++r) {
        const Ext* row = &W[(b + r) * N + b];
        Real re = 0.0, im = 0.0;
        for (std::uint64_t j = 0; j < m; ++j) {
          re += row[j].re * u[j].re - row[j].im * u[j].im;
          im += row[j].re * u[j].im + row[j].im * u[j].re;
        }
        p[r] = {tau * re, tau * im};
      }
    });
    Real up = 0.0;  // Re u^* p (u^* B u is real)
    for (std::uint64_t j = 0; j < m; ++j) up += u[j].re * p[j].re + u[j].im * p[j].im;
    const Real K = 0.5L * tau * up;
    for (std::uint64_t j = 0; j < m; ++j) q[j] = {p[j].re - K * u[j].re, p[j].im - K * u[j].im};
    for_each_chunk(chunk_count(m, kRowsPerChunk), team, [&](std::uint64_t c) {
      for (std::uint64_t r = c * kRowsPerChunk; r < std::min(m, (c + 1) * kRowsPerChunk); ++r) {
        Ext* row = &W[(b + r) * N + b];
        const Ext ur = u[r], qr = q[r];
        // Element (r, j) and (j, r) subtract the same two products, conjugated,
        // in the other order: the block stays Hermitian bit for bit.
        for (std::uint64_t j = 0; j < m; ++j) {
          // u_r conj(q_j) + q_r conj(u_j)
          const Real re1 = ur.re * q[j].re + ur.im * q[j].im;
          const Real im1 = ur.im * q[j].re - ur.re * q[j].im;
          const Real re2 = qr.re * u[j].re + qr.im * u[j].im;
          const Real im2 = qr.im * u[j].re - qr.re * u[j].im;
          row[j].re -= re1 + re2;
          row[j].im -= im1 + im2;
        }
      }
    });
  }
  for (std::uint64_t k = 0; k < N; ++k) d[k] = W[k * N + k].re;
  if (N >= 2) beta[N - 2] = W[(N - 1) * N + N - 2];
  W = std::vector<Ext>();

  // D makes the subdiagonal real: delta_{k+1} = delta_k beta_k / |beta_k|.
  Ext delta{1.0, 0.0};
  for (std::uint64_t k = 0; k + 1 < N; ++k) {
    const Real a = std::hypot(beta[k].re, beta[k].im);
    e[k] = a;
    if (a != 0.0) {
      const Real br = beta[k].re / a, bi = beta[k].im / a;
      delta = {delta.re * br - delta.im * bi, delta.re * bi + delta.im * br};
    }
    phase_[k + 1] = cplx(static_cast<double>(delta.re), static_cast<double>(delta.im));
  }

  // QL on the real tridiagonal (d, e), e[i] joining rows i and i + 1; each
  // plane rotation is kept instead of being applied to an eigenvector matrix.
  const std::int64_t n = static_cast<std::int64_t>(N);
  for (std::int64_t l = 0; l < n; ++l) {
    int iterations = 0;
    std::int64_t m;
    do {
      for (m = l; m < n - 1; ++m) {
        const Real dd = std::abs(d[m]) + std::abs(d[m + 1]);
        if (std::abs(e[m]) + dd == dd) break;
      }
      if (m == l) break;
      if (++iterations > kMaxIterations)
        throw std::runtime_error("the eigenvalue iteration of the dense path did not converge");
      Real g = (d[l + 1] - d[l]) / (2.0L * e[l]);
      Real r = std::hypot(g, 1.0L);
      g = d[m] - d[l] + e[l] / (g + std::copysign(r, g));
      Real s = 1.0, c = 1.0, shift = 0.0;
      std::int64_t i;
      for (i = m - 1; i >= l; --i) {
        const Real f = s * e[i], bb = c * e[i];
        r = std::hypot(f, g);
        e[i + 1] = r;
        if (r == 0.0) {
          d[i + 1] -= shift;
          e[m] = 0.0;
          break;
        }
        s = f / r;
        c = g / r;
        g = d[i + 1] - shift;
        r = (d[i] - g) * s + 2.0L * c * bb;
        shift = s * r;
        d[i + 1] = g + shift;
        g = c * r - bb;
        index_.push_back(static_cast<std::uint64_t>(i));
        cos_.push_back(static_cast<double>(c));
        sin_.push_back(static_cast<double>(s));
      }
      if (r == 0.0 && i >= l) continue;
      d[l] -= shift;
      e[l] = g;
      e[m] = 0.0;
    } while (m != l);
  }
  for (std::uint64_t k = 0; k < N; ++k) lambda_[k] = static_cast<double>(d[k] / scale_);
}

void HermitianEigen::reflect_forward(std::vector<cplx>& x) const {
  // Q^* = P_{N-3} ... P_0: P_0 first.
  for (std::uint64_t k = 0; k + 2 < N_; ++k) {
    if (tau_[k] == 0.0) continue;
    const cplx* u = &reflections_[k * N_ + k + 1];
    cplx* y = &x[k + 1];
    const std::uint64_t m = N_ - 1 - k;
    cplx dot(0.0, 0.0);  // u^* y
    for (std::uint64_t j = 0; j < m; ++j) dot += mul_conj(y[j], u[j]);
    const cplx f = tau_[k] * dot;
    for (std::uint64_t j = 0; j < m; ++j) y[j] -= mul(f, u[j]);
  }
}

void HermitianEigen::reflect_back(std::vector<cplx>& x) const {
  // Q = P_0 ... P_{N-3}: P_{N-3} first.
  for (std::uint64_t k = N_ >= 2 ? N_ - 2 : 0; k-- > 0;) {
    if (tau_[k] == 0.0) continue;
    const cplx* u = &reflections_[k * N_ + k + 1];
    cplx* y = &x[k + 1];
    const std::uint64_t m = N_ - 1 - k;
    cplx dot(0.0, 0.0);
    for (std::uint64_t j = 0; j < m; ++j) dot += mul_conj(y[j], u[j]);
    const cplx f = tau_[k] * dot;
    for (std::uint64_t j = 0; j < m; ++j) y[j] -= mul(f, u[j]);
  }
}

void HermitianEigen::apply_exp(double theta, const cplx* in, cplx* out) const {
  std::vector<cplx> y(in, in + N_);
  reflect_forward(y);
  for (std::uint64_t j = 0; j < N_; ++j) y[j] = mul_conj(y[j], phase_[j]);
  // Z^T: the rotations in the order they were made.
  const std::size_t count = index_.size();
  for (std::size_t r = 0; r < count; ++r) {
    const std::uint64_t i = index_[r];
    const double c = cos_[r], s = sin_[r];
    const cplx a = y[i], b = y[i + 1];
    y[i] = c * a - s * b;
    y[i + 1] = s * a + c * b;
  }
  for (std::uint64_t j = 0; j < N_; ++j) {
    // theta lambda is reduced by the library's sine and cosine exactly.
    const double angle = -theta * lambda_[j];
    y[j] = mul(y[j], cplx(std::cos(angle), std::sin(angle)));
  }
  // Z: in reverse order, each transposed.
  for (std::size_t r = count; r-- > 0;) {
    const std::uint64_t i = index_[r];
    const double c = cos_[r], s = sin_[r];
    const cplx a = y[i], b = y[i + 1];
    y[i] = c * a + s * b;
    y[i + 1] = c * b - s * a;
  }
  for (std::uint64_t j = 0; j < N_; ++j) y[j] = mul(y[j], phase_[j]);
  reflect_back(y);
  for (std::uint64_t j = 0; j < N_; ++j) out[j] = y[j];
}

}  // namespace spinflux
