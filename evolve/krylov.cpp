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
#include "evolve/lanczos_step.hpp"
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

// The passes at the start of a substep work on whole vectors of n elements on
// num_threads threads. Their sums are chunked (chunked_sum), so norms are the
// same for every thread count; they differ from one running sum over the
// vector by roundoff only. The Lanczos steps themselves run in the product's
// tiles (evolve/lanczos_step.hpp).
struct Passes {
  // Its sums run over the parts of a state split over processes.
  const Operator& H;
  std::uint64_t n;
  std::int32_t num_threads;

  // Euclidean norm of x.
  double norm2(const cplx* x) const {
    return std::sqrt(whole(inner_product(x, x, n, num_threads).real()));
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
  const Passes pass{H, N, num_threads};
  LanczosStep lanczos(H);
  LanczosRebuild rebuild;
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
      for_chunks(N, num_threads, [&](std::uint64_t b, std::uint64_t e) {
        std::fill(next + b, next + e, cplx(0.0, 0.0));
      });
      std::swap(state_buf, next_buf);
      continue;
    }
    std::fill(T.begin(), T.end(), 0.0);
    pass.real_scale(1.0 / beta0, state, q);

    // Each step is one product; its tail forms alpha, beta and the next
    // basis vector in the product's region (in regions of their own, with
    // the sums combined over the parts in between, when H does not run it).
    std::uint64_t k = 0;
    for (std::uint64_t j = 1;; ++j) {
      lanczos.start(q, j > 1 ? q_prev : nullptr, j > 1 ? beta(j - 1) : 0.0, w, q_prev, breakdown,
                    j == m);
      ProductOptions options;
      options.sink = &lanczos;
      options.tail = &lanczos;
      options.stop = observer;
      H.residual_product(q, w, num_threads, options);
      report_done(observer, step * per_step + j);
      double a = 0.0, b = 0.0;
      if (lanczos.ran()) {
        // Only an operator that holds the whole state runs the tail.
        a = lanczos.alpha();
        b = std::sqrt(lanczos.norm2());
      } else {
        a = pass.whole(lanczos.alpha());
        lanczos.subtract(a, num_threads);
        b = std::sqrt(pass.whole(lanczos.norm2()));
        if (lanczos.normalizes(b)) lanczos.normalize(b, num_threads);
      }
      T[(j - 1) * m + (j - 1)] = a;
      if (j < m) T[j * m + (j - 1)] = T[(j - 1) * m + j] = b;
      if (!lanczos.normalizes(b)) {
        k = j;
        break;
      }
      std::swap(q, q_prev);
    }

    DenseMatrix A(k * k);
    for (std::uint64_t r = 0; r < k; ++r)
      for (std::uint64_t u = 0; u < k; ++u)
        A[r * k + u] = cplx(0.0 * T[r * m + u], -tau * T[r * m + u]);
    const DenseMatrix E = dense_expm(std::move(A), k);

    scale_vector(E[0], state, next, N, num_threads);
    pass.real_scale(1.0 / beta0, state, q);
    for (std::uint64_t j = 1; j < k; ++j) {
      const cplx e = E[j * k];
      rebuild.start(q, alpha(j), j > 1 ? q_prev : nullptr, j > 1 ? beta(j - 1) : 0.0, 1.0 / beta(j),
                    q_prev, cplx(beta0 * e.real(), beta0 * e.imag()), next);
      H.residual_matvec_into(q, w, num_threads, rebuild, observer);
      report_done(observer, step * per_step + m + j);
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
