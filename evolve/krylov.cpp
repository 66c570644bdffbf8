// Lanczos in equal substeps. Each substep runs the process twice: once to get
// the tridiagonal coefficients, once to rebuild the basis and accumulate the
// new state, so only three Lanczos-sized vectors are ever held.
#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/roundoff.hpp"
#include "evolve/dense_expm.hpp"
#include "evolve/evolve.hpp"
#include "evolve/plan.hpp"
#include "evolve/unit_scale.hpp"
#include "evolve/vector_ops.hpp"
#include "evolve/workspace.hpp"

namespace spinflux {

namespace {

// Breakdown threshold relative to the norm bound of R (beta_j is the norm of
// R q_j less its projections, q_j a unit vector, so it scales with R): 100
// machine epsilons. Scaling H by c and theta by 1/c leaves the process as it is.
constexpr double kBreakdownRelative = 200.0 * kUnitRoundoff;

// The passes below work on whole vectors of n elements on num_threads
// threads. Their sums are chunked (chunked_sum), so norms and inner products
// are the same for every thread count; they differ from one running sum over
// the vector by roundoff only.
struct Passes {
  // Its sums run over the parts of a state split over processes.
  const Operator& H;
  std::uint64_t n;
  std::int32_t num_threads;
  std::vector<double>& partial;  // one slot per sum chunk

  // Euclidean norm of x.
  double norm2(const cplx* x) const { return std::sqrt(whole(inner_product(x, x, n, num_threads).real())); }

  // y -= c * x for real c, then the Euclidean norm of y, in one pass.
  double sub_scaled_norm2(double c, const cplx* x, cplx* y) const {
    return std::sqrt(whole(chunked_sum(n, num_threads, partial, [&](std::uint64_t b, std::uint64_t e) {
      double sum = 0.0;
      for (std::uint64_t j = b; j < e; ++j) {
        y[j] = cplx(y[j].real() - c * x[j].real(), y[j].imag() - c * x[j].imag());
        sum += y[j].real() * y[j].real() + y[j].imag() * y[j].imag();
      }
      return sum;
    })));
  }

  // Optionally y -= c * x for real c (when x is not null), then Re <a|y>, in
  // one pass.
  double sub_scaled_real_dot(double c, const cplx* x, cplx* y, const cplx* a) const {
    if (!x) return whole(inner_product(a, y, n, num_threads).real());
    return whole(chunked_sum(n, num_threads, partial, [&](std::uint64_t b, std::uint64_t e) {
      double sum = 0.0;
      for (std::uint64_t j = b; j < e; ++j) {
        y[j] = cplx(y[j].real() - c * x[j].real(), y[j].imag() - c * x[j].imag());
        sum += a[j].real() * y[j].real() + a[j].imag() * y[j].imag();
      }
      return sum;
    }));
  }

  // A sum over this part's elements, made one over the whole state.
  double whole(double sum) const {
    H.combine_parts(&sum, 1, PartCombine::sum);
    return sum;
  }

  // out = c * x for real c.
  void real_scale(double c, const cplx* x, cplx* out) const {
    for_chunks(n, num_threads, [&](std::uint64_t b, std::uint64_t e) {
      for (std::uint64_t j = b; j < e; ++j) out[j] = cplx(c * x[j].real(), c * x[j].imag());
    });
  }

  // One step of the second Lanczos pass in one sweep over the elements, with
  // the subtractions in the order of the first pass, so that the rebuilt
  // vectors are the ones T came from, bit for bit:
  // w -= beta_prev q_prev (when q_prev is not null); w -= alpha q;
  // q_new = w / beta (scaled by inv_beta); next += e * q_new. q_new may be
  // the q_prev array (each element is read before it is overwritten); w is
  // left stale, the next product overwrites it.
  void rebuild_step(const cplx* w, double alpha, const cplx* q, double beta_prev,
                    const cplx* q_prev, double inv_beta, cplx* q_new, cplx e, cplx* next) const {
    for_chunks(n, num_threads, [&](std::uint64_t b, std::uint64_t end) {
      for (std::uint64_t j = b; j < end; ++j) {
        cplx v = w[j];
        if (q_prev) v = cplx(v.real() - beta_prev * q_prev[j].real(), v.imag() - beta_prev * q_prev[j].imag());
        v = cplx(v.real() - alpha * q[j].real(), v.imag() - alpha * q[j].imag());
        const cplx qn = cplx(inv_beta * v.real(), inv_beta * v.imag());
        q_new[j] = qn;
        next[j] += e * qn;
      }
    });
  }
};

}  // namespace

// s Lanczos substeps of dimension up to m, each followed by the step phase.
int krylov_series_into(Workspace& ws, const StepPlan& plan, const cplx* psi, cplx* out,
                       double theta, std::int32_t num_threads, Observer* observer,
                       bool check_scale) {
  const Operator& H = ws.op();
  const std::uint64_t N = H.dimension();
  const std::uint64_t m = plan.degree, s = plan.substeps;
  const double tau = theta / static_cast<double>(s);
  const cplx phi = std::exp(cplx(0.0, -tau) * H.identity_coeff());
  const double breakdown = kBreakdownRelative * H.residual_lcu_norm();

  // Each substep ends in a swap of state and next: starting in the working
  // vector for an odd count leaves the result in out.
  cplx* state_buf = plan.substeps % 2 == 0 ? out : ws.vector(0);
  cplx* next_buf = plan.substeps % 2 == 0 ? ws.vector(0) : out;
  cplx* q_cur_buf = ws.vector(1);
  cplx* q_prev_buf = ws.vector(2);
  cplx* w_buf = ws.vector(3);
  // Each substep plans m products to build the basis and m - 1 to rebuild it.
  const std::uint64_t per_step = 2 * m - 1;
  if (const int e = copy_finding_scale(H, psi, state_buf, num_threads, check_scale)) return e;
  report_planned(observer, per_step * s);
  std::vector<double> T(m * m);
  std::vector<double> partial(sum_chunks(N));
  const Passes pass{H, N, num_threads, partial};
  // alpha_j = T(j-1, j-1), beta_j = T(j, j-1), j from 1.
  auto alpha = [&](std::uint64_t j) { return T[(j - 1) * m + (j - 1)]; };
  auto beta = [&](std::uint64_t j) { return T[j * m + (j - 1)]; };

  cplx* w = w_buf;
  for (std::uint64_t step = 0; step < s; ++step) {
    cplx* state = state_buf;
    cplx* next = next_buf;
    cplx* q = q_cur_buf;
    cplx* q_prev = q_prev_buf;

    const double beta0 = pass.norm2(state);
    if (beta0 == 0.0) {
      // exp(-i tau H) 0 = 0: the Lanczos basis does not exist.
      for_chunks(N, num_threads,
                 [&](std::uint64_t b, std::uint64_t e) { std::fill(next + b, next + e, cplx(0.0, 0.0)); });
      std::swap(state_buf, next_buf);
      continue;
    }
    std::fill(T.begin(), T.end(), 0.0);
    pass.real_scale(1.0 / beta0, state, q);

    std::uint64_t k = 0;
    for (std::uint64_t j = 1;; ++j) {
      H.residual_matvec_into(q, w, num_threads, observer);
      report_done(observer, step * per_step + j);
      const double a = pass.sub_scaled_real_dot(j > 1 ? beta(j - 1) : 0.0, j > 1 ? q_prev : nullptr, w, q);
      T[(j - 1) * m + (j - 1)] = a;
      const double b = pass.sub_scaled_norm2(a, q, w);
      if (j < m) T[j * m + (j - 1)] = T[(j - 1) * m + j] = b;
      if (b < breakdown || j == m) {
        k = j;
        break;
      }
      std::swap(q, q_prev);
      pass.real_scale(1.0 / b, w, q);
    }

    DenseMatrix A(k * k);
    for (std::uint64_t r = 0; r < k; ++r)
      for (std::uint64_t u = 0; u < k; ++u) A[r * k + u] = cplx(0.0 * T[r * m + u], -tau * T[r * m + u]);
    const DenseMatrix E = dense_expm(std::move(A), k);

    scale_vector(E[0], state, next, N, num_threads);
    pass.real_scale(1.0 / beta0, state, q);
    for (std::uint64_t j = 1; j < k; ++j) {
      H.residual_matvec_into(q, w, num_threads, observer);
      report_done(observer, step * per_step + m + j);
      const cplx e = E[j * k];
      pass.rebuild_step(w, alpha(j), q, j > 1 ? beta(j - 1) : 0.0, j > 1 ? q_prev : nullptr,
                        1.0 / beta(j), q_prev, cplx(beta0 * e.real(), beta0 * e.imag()), next);
      std::swap(q, q_prev);
    }
    scale_vector(phi, next, next, N, num_threads);
    std::swap(state_buf, next_buf);
    ws.count_products(2 * k - 1);
  }
  report_done(observer, per_step * s);
  return 0;
}

}  // namespace spinflux
