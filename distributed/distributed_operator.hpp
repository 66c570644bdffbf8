// The Operator of one MPI rank: this rank's chunk of every state (see
// rank_operator.hpp), the product made of the local grouped product and the
// partners' parts applied to their chunks as they arrive, the reductions and
// the spectral bounds joined over the communicator. The propagators run on it
// unchanged, every rank calling them with the same arguments.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/operator.hpp"
#include "core/state_vector.hpp"
#include "distributed/alarm.hpp"
#include "distributed/rank_operator.hpp"
#include "distributed/shared_chunks.hpp"

namespace spinflux {

class DistributedOperator final : public Operator {
 public:
  // Collective over comm (the operator works on duplicates of its own).
  // Throws as RankOperator for a rank count that does not fit the words.
  // With shared_memory (the same on every rank) and all ranks on one
  // machine, the chunks go through memory the ranks share (SharedChunks),
  // else as messages.
  DistributedOperator(const std::vector<PauliWord>& words, MPI_Comm comm,
                      bool shared_memory = true);
  ~DistributedOperator() override;
  DistributedOperator(const DistributedOperator&) = delete;
  DistributedOperator& operator=(const DistributedOperator&) = delete;

  const RankOperator& rank_operator() const { return rank_; }
  int num_ranks() const { return size_; }
  // Raised by a collective call that failed on this rank, so that the others
  // leave their waits (RankFailed) instead of waiting for it.
  const Alarm& alarm() const { return alarm_; }
  // Whether the chunks go through shared memory.
  bool shares_memory() const { return shared_ != nullptr; }
  // Products whose input was copied into this rank's outbox, for tests and
  // benchmarks: those on an input not from new_working_vector.
  std::uint64_t outbox_copies() const { return shared_ ? shared_->outbox_copies() : 0; }

  std::uint64_t dimension() const override { return rank_.chunk_length(); }
  cplx identity_coeff() const override { return rank_.whole().identity_coeff(); }
  double residual_lcu_norm() const override { return rank_.whole().residual_lcu_norm(); }
  bool residual_is_hermitian() const override { return rank_.whole().residual_is_hermitian(); }
  // The Gershgorin pass over this rank's rows, the extremes joined over the
  // ranks: the interval of one process, bit for bit. Computed on the first
  // call (collective) and kept.
  SpectralInterval residual_spectral_bounds(std::int32_t num_threads) const override;
  std::string length_requirement() const override;
  std::uint64_t residual_terms() const override { return rank_.whole().residual_terms(); }
  // This rank's chunk only: no dense path.
  bool holds_whole_state() const override { return false; }
  // With the chunks in shared memory, a vector there while room is left, so
  // that a product on it needs no copy into the outbox; else new_vector's.
  StateVector new_working_vector() const override;

  // Collective. Sends this rank's chunk of in to every partner and posts the
  // receives of theirs before the local tiles run; the MPI progress they need
  // is made between tiles by the calling thread; each partner's part then
  // adds its products to out (beta 1, exact) as its chunk is there, the last
  // one handing the tiles to options.sink. After a stop signal the remaining
  // products are skipped but every message is still completed, so that no
  // rank is left waiting.
  void residual_product(const cplx* in, cplx* out, std::int32_t num_threads,
                        const ProductOptions& options) const override;

  // Every rank's values gathered and combined in rank order: the same bits on
  // every rank and every run.
  void combine_parts(double* values, std::size_t count, PartCombine how) const override;

  // The lowest rank with flag set, or -1; collective.
  int first_part_with(bool flag) const override;
  // The alarm's: RankFailed after a failed call; the other ranks told of this
  // one's failure unless it is another rank's (RankFailed).
  void begin_call() const override { alarm_.begin_call(); }
  void call_failed(const std::exception_ptr& error) const override;

 private:
  // The product when every partner's chunk fits a receive buffer and its part
  // sweeps once: the parts are added to each tile of the local product inside
  // its sink once the chunks are there, to the tiles done before in one pass
  // after it; out is written once.
  void fused_product(const cplx* in, cplx* out, std::int32_t num_threads,
                     const ProductOptions& options) const;
  // The product with the chunks in the ranks' shared memory: this rank's
  // chunk read by the partners where it is when it is one of this rank's
  // shared vectors (the product then returns once they have read it), else
  // copied into its outbox by the whole team first; then the local product
  // with the partners' parts joining its tiles as in fused_product (or, for
  // parts of several sweeps, in products of their own after it).
  void shared_product(const cplx* in, cplx* out, std::int32_t num_threads,
                      const ProductOptions& options) const;
  // shared_product's work once this rank's chunk is published.
  void shared_parts(const cplx* in, cplx* out, std::int32_t num_threads,
                    const ProductOptions& options, std::uint64_t epoch) const;

  RankOperator rank_;
  MPI_Comm comm_ = MPI_COMM_NULL;
  int size_ = 1;
  Alarm alarm_;
  // One tile of the product (2 * kTile doubles): the message counts stay
  // small for every chunk length.
  MPI_Datatype tile_type_ = MPI_DATATYPE_NULL;
  // Where the partners' chunks arrive as messages: at most three, reused in
  // turn.
  mutable std::vector<StateVector> received_;
  // The ranks' shared memory on one machine, or null; products numbered
  // from 1.
  std::unique_ptr<SharedChunks> shared_;
  mutable std::uint64_t epoch_ = 0;
  struct SpectralCache {
    std::once_flag once;
    SpectralInterval value{0.0, 0.0};
  };
  mutable SpectralCache spectral_;
};

}  // namespace spinflux
