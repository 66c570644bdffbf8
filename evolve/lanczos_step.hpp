// One Lanczos step inside the product's parallel region. The product hands
// its tiles of R q to the step, which forms w = R q - beta_prev q_prev in them
// while they are in L1, with the tile's part of alpha = Re <q|w>. Once every
// tile is in, the same team forms w -= alpha q with the parts of |w|^2 over
// fixed chunks, and once those are in, q_next = w / beta. Each sum is kept per
// tile or chunk (in four running sums, see sum_of_four) and added in their
// order by every thread alike: the same bits for every thread count and load. A thread waits only
// for the sums it needs (the one that adds the last part wakes the others), never for the other
// threads: one that is off its core holds up the chunk it holds, not the team.
//
// An operator that does not run tails (its sums are combined over processes
// first, see ProductOptions::tail) leaves the phases after the tiles to the
// caller, one region each, with combine_parts between them.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/operator.hpp"
#include "core/parallel.hpp"
#include "core/pauli_word.hpp"
#include "core/product.hpp"
#include "core/wait_count.hpp"
#include "evolve/tile_sums.hpp"

namespace spinflux {

// The sum of term(j) over j in [0, len), the terms called in that order, kept
// in four running sums (j mod 4) added as (s0 + s1) + (s2 + s3): an addition
// does not wait for the previous element's, and the order is fixed by j.
template <class Term>
double sum_of_four(std::uint64_t len, Term&& term) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::uint64_t j = 0;
  for (; j + 4 <= len; j += 4) {
    s0 += term(j);
    s1 += term(j + 1);
    s2 += term(j + 2);
    s3 += term(j + 3);
  }
  if (j < len) s0 += term(j++);
  if (j < len) s1 += term(j++);
  if (j < len) s2 += term(j);
  return (s0 + s1) + (s2 + s3);
}

class LanczosStep final : public TileSink, public TeamTail {
 public:
  explicit LanczosStep(const Operator& H)
      : n_(H.dimension()), tiles_(H.sink_tiles()), alpha_parts_(H), norm_parts_(sum_chunks(n_)) {}

  // The step whose product reads q and writes w: w = R q - beta_prev q_prev
  // (q_prev null on the first step), w -= alpha q, then q_next = w / beta
  // unless beta < breakdown or last (the basis then ends with this step).
  // q_next may be the q_prev array.
  void start(const cplx* q, const cplx* q_prev, double beta_prev, cplx* w, cplx* q_next,
             double breakdown, bool last) {
    q_ = q;
    q_prev_ = q_prev;
    beta_prev_ = beta_prev;
    w_ = w;
    q_next_ = q_next;
    breakdown_ = breakdown;
    last_ = last;
    ran_.store(false, std::memory_order_relaxed);
    team_ = std::make_unique<Team>();
  }

  void take(int, std::uint64_t begin, std::uint64_t len, const double* re,
            const double* im) override {
    const cplx* q = q_ + begin;
    cplx* w = w_ + begin;
    double sum = 0.0;
    if (q_prev_) {
      const cplx* p = q_prev_ + begin;
      sum = sum_of_four(len, [&](std::uint64_t j) {
        w[j] = cplx(re[j] - beta_prev_ * p[j].real(), im[j] - beta_prev_ * p[j].imag());
        return q[j].real() * w[j].real() + q[j].imag() * w[j].imag();
      });
    } else {
      sum = sum_of_four(len, [&](std::uint64_t j) {
        w[j] = cplx(re[j], im[j]);
        return q[j].real() * w[j].real() + q[j].imag() * w[j].imag();
      });
    }
    alpha_parts_.slot(begin) = sum;
    // The thread that adds the last tile has seen every slot (the adds form
    // one release sequence) and hands them on with its publish.
    if (team_->tiles.fetch_add(1, std::memory_order_acq_rel) + 1 == tiles_)
      team_->tiles_in.publish(1);
  }

  void run(int, const std::atomic<bool>& stopped) override {
    ran_.store(true, std::memory_order_relaxed);
    const auto cancelled = [&] { return stopped.load(std::memory_order_relaxed); };
    if (!team_->tiles_in.wait_for(1, cancelled)) return;
    const double a = alpha();
    claim_chunks(team_->subtract, subtract_claims(),
                 [&](std::uint64_t c) { subtract_claim(c, a); });
    if (!team_->sums_in.wait_for(1, cancelled)) return;
    const double b = std::sqrt(norm2());
    if (!normalizes(b)) return;
    const double inv = 1.0 / b;
    claim_chunks(team_->scale, scale_claims(), [&](std::uint64_t c) { scale_claim(c, inv); });
  }

  // Whether the product ran the tail: alpha(), norm2() and q_next are then
  // done. Otherwise only the tiles are, and the caller goes on with
  // subtract() and normalize().
  bool ran() const { return ran_.load(std::memory_order_relaxed); }

  // Re <q|w> over this part's elements, w as the tiles left it.
  double alpha() const { return alpha_parts_.total(); }
  // |w|^2 over this part's elements after w -= alpha q.
  double norm2() const {
    double sum = 0.0;
    for (double s : norm_parts_) sum += s;
    return sum;
  }
  // Whether the step goes on to q_next for the norm beta of w.
  bool normalizes(double beta) const { return !(beta < breakdown_ || last_); }

  // The tail's phases, each in a region of its own (after a product that did
  // not run the tail).
  void subtract(double alpha, std::int32_t num_threads) {
    for_each_chunk(subtract_claims(), team_size(n_, num_threads),
                   [&](std::uint64_t c) { subtract_claim(c, alpha); });
  }
  void normalize(double beta, std::int32_t num_threads) {
    const double inv = 1.0 / beta;
    for_each_chunk(scale_claims(), team_size(n_, num_threads),
                   [&](std::uint64_t c) { scale_claim(c, inv); });
  }

 private:
  // What the team shares during one step, each on a cache line of its own.
  struct Team {
    alignas(64) std::atomic<std::uint64_t> tiles{0};
    alignas(64) WaitCount tiles_in;
    ChunkClaims subtract;
    alignas(64) std::atomic<std::uint64_t> sums{0};
    alignas(64) WaitCount sums_in;
    ChunkClaims scale;
  };

  std::uint64_t subtract_claims() const {
    return chunk_count(norm_parts_.size(), kSumChunksPerClaim);
  }
  std::uint64_t scale_claims() const { return chunk_count(n_, kPassChunk); }

  // w -= alpha q and |w|^2 over the sum chunks of claim c.
  void subtract_claim(std::uint64_t c, double a) {
    const std::uint64_t chunks = norm_parts_.size();
    const std::uint64_t first = c * kSumChunksPerClaim;
    const std::uint64_t end = std::min(chunks, first + kSumChunksPerClaim);
    for (std::uint64_t k = first; k < end; ++k) {
      const std::uint64_t b = k * kSumChunk;
      cplx* w = w_ + b;
      const cplx* q = q_ + b;
      norm_parts_[k] = sum_of_four(std::min(n_, b + kSumChunk) - b, [&](std::uint64_t j) {
        w[j] = cplx(w[j].real() - a * q[j].real(), w[j].imag() - a * q[j].imag());
        return w[j].real() * w[j].real() + w[j].imag() * w[j].imag();
      });
    }
    const std::uint64_t done = end - first;
    if (team_->sums.fetch_add(done, std::memory_order_acq_rel) + done == chunks)
      team_->sums_in.publish(1);
  }

  // q_next = inv * w over the elements of claim c.
  void scale_claim(std::uint64_t c, double inv) {
    const std::uint64_t e = std::min(n_, (c + 1) * kPassChunk);
    for (std::uint64_t j = c * kPassChunk; j < e; ++j)
      q_next_[j] = cplx(inv * w_[j].real(), inv * w_[j].imag());
  }

  std::uint64_t n_;
  std::uint64_t tiles_;
  TileSums alpha_parts_;
  std::vector<double> norm_parts_;  // one per sum chunk
  const cplx* q_ = nullptr;
  const cplx* q_prev_ = nullptr;
  double beta_prev_ = 0.0;
  cplx* w_ = nullptr;
  cplx* q_next_ = nullptr;
  double breakdown_ = 0.0;
  bool last_ = false;
  std::atomic<bool> ran_{false};
  std::unique_ptr<Team> team_;
};

// One step of the second Lanczos pass in the product's tiles: the first
// pass's operations on each element in its order, so that the rebuilt vectors
// are the ones T came from, bit for bit: v = R q - beta_prev q_prev (when
// q_prev is not null), v -= alpha q, q_new = inv_beta v, next += e q_new.
// q_new may be the q_prev array (each element is read before it is written).
class LanczosRebuild final : public TileSink {
 public:
  void start(const cplx* q, double alpha, const cplx* q_prev, double beta_prev, double inv_beta,
             cplx* q_new, cplx e, cplx* next) {
    next_ = next;
    q_ = q;
    alpha_ = alpha;
    q_prev_ = q_prev;
    beta_prev_ = beta_prev;
    inv_beta_ = inv_beta;
    q_new_ = q_new;
    e_ = e;
  }

  void take(int, std::uint64_t begin, std::uint64_t len, const double* re,
            const double* im) override {
    const cplx* q = q_ + begin;
    cplx* q_new = q_new_ + begin;
    cplx* next = next_ + begin;
    const cplx* p = q_prev_ ? q_prev_ + begin : nullptr;
    for (std::uint64_t j = 0; j < len; ++j) {
      cplx v(re[j], im[j]);
      if (p) v = cplx(v.real() - beta_prev_ * p[j].real(), v.imag() - beta_prev_ * p[j].imag());
      v = cplx(v.real() - alpha_ * q[j].real(), v.imag() - alpha_ * q[j].imag());
      const cplx qn(inv_beta_ * v.real(), inv_beta_ * v.imag());
      q_new[j] = qn;
      next[j] += e_ * qn;
    }
  }

 private:
  cplx* next_ = nullptr;
  const cplx* q_ = nullptr;
  double alpha_ = 0.0;
  const cplx* q_prev_ = nullptr;
  double beta_prev_ = 0.0;
  double inv_beta_ = 0.0;
  cplx* q_new_ = nullptr;
  cplx e_{0.0, 0.0};
};

}  // namespace spinflux
