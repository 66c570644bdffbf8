// Householder reduction to tridiagonal form and the implicit QL iteration
// with Wilkinson-like shifts (as in the classical tred2 / tql2 pair), for a
// complex Hermitian matrix, keeping the transformations in factored form.
#include "evolve/hermitian_eigen.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/parallel.hpp"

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

}  // namespace

HermitianEigen::HermitianEigen(DenseMatrix A, std::uint64_t N, std::int32_t num_threads)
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
  if (largest > 0.0) {
    scale_ = std::ldexp(1.0, -std::ilogb(largest));
    for (cplx& a : A) a = cplx(a.real() * scale_, a.imag() * scale_);
  }

  std::vector<double> d(N, 0.0), e(N, 0.0);
  std::vector<cplx> beta(N, cplx(0.0, 0.0));
  std::vector<cplx> u(N), p(N), q(N);
  for (std::uint64_t k = 0; k + 2 < N; ++k) {
    const std::uint64_t m = N - 1 - k;  // the trailing block: rows and columns k + 1 ..
    const std::uint64_t b = k + 1;
    // x: column k below the diagonal.
    double sigma = 0.0;
    for (std::uint64_t j = 0; j < m; ++j) {
      u[j] = A[(b + j) * N + k];
      if (j > 0) sigma += u[j].real() * u[j].real() + u[j].imag() * u[j].imag();
    }
    const cplx x0 = u[0];
    if (sigma == 0.0) {  // already tridiagonal in this column
      beta[k] = x0;
      continue;
    }
    const double a0 = std::abs(x0);
    const double norm = std::sqrt(a0 * a0 + sigma);
    const cplx ph = a0 == 0.0 ? cplx(1.0, 0.0) : x0 / a0;
    // P = I - tau u u^* maps x to alpha e_1, alpha = -ph |x|; u = x - alpha e_1.
    beta[k] = -ph * norm;
    u[0] = ph * (a0 + norm);
    const double tau = 2.0 / ((a0 + norm) * (a0 + norm) + sigma);
    tau_[k] = tau;
    for (std::uint64_t j = 0; j < m; ++j) A[k * N + b + j] = u[j];  // row k: u, kept

    // p = tau B u, K = tau / 2 u^* p, q = p - K u; B <- B - u q^* - q u^*.
    const int team = m >= kParallelRows ? team_size(num_threads) : 1;
    for_each_chunk(chunk_count(m, kRowsPerChunk), team, [&](std::uint64_t c) {
      for (std::uint64_t r = c * kRowsPerChunk; r < std::min(m, (c + 1) * kRowsPerChunk); ++r) {
        const cplx* row = &A[(b + r) * N + b];
        double re = 0.0, im = 0.0;
        for (std::uint64_t j = 0; j < m; ++j) {
          re += row[j].real() * u[j].real() - row[j].imag() * u[j].imag();
          im += row[j].real() * u[j].imag() + row[j].imag() * u[j].real();
        }
        p[r] = cplx(tau * re, tau * im);
      }
    });
    double up = 0.0;  // Re u^* p (u^* B u is real)
    for (std::uint64_t j = 0; j < m; ++j)
      up += u[j].real() * p[j].real() + u[j].imag() * p[j].imag();
    const double K = 0.5 * tau * up;
    for (std::uint64_t j = 0; j < m; ++j) q[j] = p[j] - K * u[j];
    for_each_chunk(chunk_count(m, kRowsPerChunk), team, [&](std::uint64_t c) {
      for (std::uint64_t r = c * kRowsPerChunk; r < std::min(m, (c + 1) * kRowsPerChunk); ++r) {
        cplx* row = &A[(b + r) * N + b];
        const cplx ur = u[r], qr = q[r];
        // Element (r, j) and (j, r) subtract the same two products, conjugated,
        // in the other order: the block stays Hermitian bit for bit.
        for (std::uint64_t j = 0; j < m; ++j) row[j] -= mul_conj(ur, q[j]) + mul_conj(qr, u[j]);
      }
    });
  }
  for (std::uint64_t k = 0; k < N; ++k) d[k] = A[k * N + k].real();
  if (N >= 2) beta[N - 2] = A[(N - 1) * N + N - 2];
  // The reflections' vectors stay in the rows above the diagonal.
  reflections_ = std::move(A);

  // D makes the subdiagonal real: delta_{k+1} = delta_k beta_k / |beta_k|.
  for (std::uint64_t k = 0; k + 1 < N; ++k) {
    const double a = std::abs(beta[k]);
    e[k] = a;
    phase_[k + 1] = a == 0.0 ? phase_[k] : phase_[k] * (beta[k] / a);
  }

  // QL on the real tridiagonal (d, e), e[i] joining rows i and i + 1; each
  // plane rotation is kept instead of being applied to an eigenvector matrix.
  const std::int64_t n = static_cast<std::int64_t>(N);
  for (std::int64_t l = 0; l < n; ++l) {
    int iterations = 0;
    std::int64_t m;
    do {
      for (m = l; m < n - 1; ++m) {
        const double dd = std::abs(d[m]) + std::abs(d[m + 1]);
        if (std::abs(e[m]) + dd == dd) break;
      }
      if (m == l) break;
      if (++iterations > kMaxIterations)
        throw std::runtime_error("the eigenvalue iteration of the dense path did not converge");
      double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
      double r = std::hypot(g, 1.0);
      g = d[m] - d[l] + e[l] / (g + std::copysign(r, g));
      double s = 1.0, c = 1.0, shift = 0.0;
      std::int64_t i;
      for (i = m - 1; i >= l; --i) {
        const double f = s * e[i], bb = c * e[i];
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
        r = (d[i] - g) * s + 2.0 * c * bb;
        shift = s * r;
        d[i + 1] = g + shift;
        g = c * r - bb;
        index_.push_back(static_cast<std::uint64_t>(i));
        cos_.push_back(c);
        sin_.push_back(s);
      }
      if (r == 0.0 && i >= l) continue;
      d[l] -= shift;
      e[l] = g;
      e[m] = 0.0;
    } while (m != l);
  }
  for (std::uint64_t k = 0; k < N; ++k) lambda_[k] = d[k] / scale_;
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
