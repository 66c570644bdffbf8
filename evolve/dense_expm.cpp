// Higham (2005), "The scaling and squaring method for the matrix exponential
// revisited", degree-13 branch only, without balancing.
#include "evolve/dense_expm.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace spinflux {

namespace {

// Pade [13/13] coefficients b_j = (26-j)! / (j! (13-j)!), scaled so b13 = 1.
constexpr double kB[13] = {64764752532480000.0,
                           32382376266240000.0,
                           7771770303897600.0,
                           1187353796428800.0,
                           129060195264000.0,
                           10559470521600.0,
                           670442572800.0,
                           33522128640.0,
                           1323241920.0,
                           40840800.0,
                           960960.0,
                           16380.0,
                           182.0};
// Largest 1-norm for which the unscaled approximant is accurate to roundoff.
constexpr double kTheta13 = 5.371920351148152;

bool is_zero(cplx a) { return a.real() == 0.0 && a.imag() == 0.0; }

// sum_i c_i * M_i, element-wise, for matrices of n*n elements.
DenseMatrix combine(std::initializer_list<std::pair<double, const DenseMatrix*>> terms) {
  DenseMatrix out(terms.begin()->second->size(), cplx(0.0, 0.0));
  for (const auto& [c, M] : terms)
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += c * (*M)[i];
  return out;
}

void add_to_diagonal(DenseMatrix& M, double b, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) M[i * n + i] += b;
}

}  // namespace

// NaN moduli are never taken as pivots.
void gauss_jordan_solve(DenseMatrix& M, DenseMatrix& Y, std::uint64_t k) {
  for (std::uint64_t c = 0; c < k; ++c) {
    std::uint64_t pivot = c;
    double best = std::abs(M[c * k + c]);
    for (std::uint64_t r = c + 1; r < k; ++r) {
      const double v = std::abs(M[r * k + c]);
      if (v > best) {
        best = v;
        pivot = r;
      }
    }
    if (pivot != c) {
      for (std::uint64_t j = 0; j < k; ++j) {
        std::swap(M[c * k + j], M[pivot * k + j]);
        std::swap(Y[c * k + j], Y[pivot * k + j]);
      }
    }
    const cplx d = M[c * k + c];
    for (std::uint64_t j = 0; j < k; ++j) {
      M[c * k + j] /= d;
      Y[c * k + j] /= d;
    }
    for (std::uint64_t i = 0; i < k; ++i) {
      if (i == c) continue;
      const cplx f = M[i * k + c];
      if (is_zero(f)) continue;
      for (std::uint64_t j = 0; j < k; ++j) {
        M[i * k + j] -= f * M[c * k + j];
        Y[i * k + j] -= f * Y[c * k + j];
      }
    }
  }
}

DenseMatrix dense_matmul(const DenseMatrix& P, const DenseMatrix& Q, std::uint64_t n) {
  DenseMatrix C(n * n, cplx(0.0, 0.0));
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t t = 0; t < n; ++t) {
      const cplx a = P[i * n + t];
      if (is_zero(a)) continue;
      for (std::uint64_t j = 0; j < n; ++j) C[i * n + j] += a * Q[t * n + j];
    }
  }
  return C;
}

DenseMatrix dense_expm(DenseMatrix A, std::uint64_t k) {
  if (k == 1) return DenseMatrix{std::exp(A[0])};

  double norm = 0.0;
  for (std::uint64_t c = 0; c < k; ++c) {
    double sum = 0.0;
    for (std::uint64_t r = 0; r < k; ++r) sum += std::abs(A[r * k + c]);
    norm = sum > norm ? sum : norm;
  }
  // No power of two brings an infinite norm below theta13.
  if (std::isinf(norm))
    return DenseMatrix(k * k, cplx(std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::quiet_NaN()));
  const int p = norm > kTheta13 ? static_cast<int>(std::ceil(std::log2(norm / kTheta13))) : 0;
  const double scale = std::ldexp(1.0, -p);
  for (cplx& a : A) a = cplx(a.real() * scale, a.imag() * scale);

  const DenseMatrix A2 = dense_matmul(A, A, k);
  const DenseMatrix A4 = dense_matmul(A2, A2, k);
  const DenseMatrix A6 = dense_matmul(A4, A2, k);

  // Odd part U = A (A6 (b13 A6 + b11 A4 + b9 A2) + b7 A6 + b5 A4 + b3 A2 + b1 I).
  DenseMatrix W = combine({{kB[11], &A4}, {1.0, &A6}, {kB[9], &A2}});
  DenseMatrix A6W = dense_matmul(A6, W, k);
  DenseMatrix Wp = combine({{kB[7], &A6}, {1.0, &A6W}, {kB[5], &A4}, {kB[3], &A2}});
  add_to_diagonal(Wp, kB[1], k);
  const DenseMatrix U = dense_matmul(A, Wp, k);

  // Even part V = A6 (b12 A6 + b10 A4 + b8 A2) + b6 A6 + b4 A4 + b2 A2 + b0 I.
  W = combine({{kB[12], &A6}, {kB[10], &A4}, {kB[8], &A2}});
  A6W = dense_matmul(A6, W, k);
  DenseMatrix V = combine({{kB[6], &A6}, {1.0, &A6W}, {kB[4], &A4}, {kB[2], &A2}});
  add_to_diagonal(V, kB[0], k);

  DenseMatrix M = combine({{1.0, &V}, {-1.0, &U}});
  DenseMatrix X = combine({{1.0, &V}, {1.0, &U}});
  gauss_jordan_solve(M, X, k);

  // Undo the scaling by repeated squaring.
  for (int i = 0; i < p; ++i) X = dense_matmul(X, X, k);
  return X;
}

}  // namespace spinflux
