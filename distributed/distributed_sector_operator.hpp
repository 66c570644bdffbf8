// The Operator of one MPI rank over a sector's states (a U(1) sector or a
// symmetric block): each rank holds a contiguous range of the sector's
// ranking, cut where the wrapped operator's product cuts its chunks and
// balanced by rows, the same ranges on every rank. Both sector products pull
// each output row from the inputs it reaches, in a fixed order, so a rank
// that forms its own rows from the whole input gets one process's bits for
// them. The reductions and the bounds are joined over the communicator in
// rank order. The propagators run on it unchanged, every rank calling them
// with the same arguments.
//
// On one machine the vectors live in memory the ranks share (SharedRows):
// each rank writes its own rows and reads the others' where they are, so a
// product needs no exchange. Otherwise (shared_memory false, or ranks on
// several machines) each product receives the "ghosts", the elements of
// other ranks that this rank's rows read, from their owners (the index
// lists exchanged once, at construction). A symmetric block's basis (its
// representatives) is whole on every rank.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/operator.hpp"
#include "core/state_vector.hpp"
#include "distributed/alarm.hpp"
#include "distributed/shared_rows.hpp"

namespace spinflux {

class SectorOperator;
class SymmetricOperator;

class DistributedSectorOperator final : public Operator {
 public:
  // Collective over comm (the operator works on a duplicate of its own); op
  // built alike on every rank. Throws std::invalid_argument when op is not a
  // SectorOperator or a SymmetricOperator, or has fewer chunks of rows than
  // comm has ranks. shared_memory (the same on every rank) asks for the
  // ranks' shared memory where they are on one machine.
  DistributedSectorOperator(std::shared_ptr<const Operator> op, MPI_Comm comm,
                            bool shared_memory = true);
  ~DistributedSectorOperator() override;
  DistributedSectorOperator(const DistributedSectorOperator&) = delete;
  DistributedSectorOperator& operator=(const DistributedSectorOperator&) = delete;

  // This rank's rows of the sector's ranking, [begin(), end()).
  std::uint64_t begin() const { return ranges_[static_cast<std::size_t>(rank_)].first; }
  std::uint64_t end() const { return ranges_[static_cast<std::size_t>(rank_)].second; }
  // Every rank's, in rank order.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges() const { return ranges_; }
  std::uint64_t global_dimension() const { return whole_->dimension(); }
  int num_ranks() const { return size_; }
  int rank() const { return rank_; }
  const Operator& whole() const { return *whole_; }
  const Alarm& alarm() const { return alarm_; }
  // Whether the vectors go through shared memory.
  bool shares_memory() const { return shared_ != nullptr; }
  // Products whose input was copied into the shared outbox, for tests and
  // benchmarks: those on an input not from new_working_vector.
  std::uint64_t outbox_copies() const { return outbox_copies_; }

  std::uint64_t dimension() const override { return end() - begin(); }
  cplx identity_coeff() const override { return whole_->identity_coeff(); }
  double residual_lcu_norm() const override { return whole_->residual_lcu_norm(); }
  bool residual_is_hermitian() const override { return whole_->residual_is_hermitian(); }
  // The Gershgorin pass over this rank's rows, the extremes joined over the
  // ranks: the interval of one process, bit for bit. Computed on the first
  // call (collective) and kept.
  SpectralInterval residual_spectral_bounds(std::int32_t num_threads) const override;
  std::string length_requirement() const override;
  std::uint64_t residual_terms() const override { return whole_->residual_terms(); }
  // This rank's rows only: no dense path.
  bool holds_whole_state() const override { return false; }
  // With shared memory, this rank's rows of a shared vector while one is
  // free, so that a product on it needs no copy; else new_vector's.
  StateVector new_working_vector() const override;

  // Collective: this rank's rows of R * in (+ beta out), in and out holding
  // this rank's rows; the wrapped product's tiles, numbered from this
  // rank's first.
  void residual_product(const cplx* in, cplx* out, std::int32_t num_threads,
                        const ProductOptions& options) const override;
  std::uint64_t sink_tiles() const override { return tiles_; }
  std::uint64_t sink_tile(std::uint64_t begin) const override;

  // Every rank's values gathered and combined in rank order: the same bits on
  // every rank and every run.
  void combine_parts(double* values, std::size_t count, PartCombine how) const override;
  // The lowest rank with flag set, or -1; collective.
  int first_part_with(bool flag) const override;
  void begin_call() const override { alarm_.begin_call(); }
  void call_failed(const std::exception_ptr& error) const override;

 private:
  // This rank's rows of R * whole, whole holding every element.
  void rows_product(const cplx* whole, cplx* out, std::int32_t num_threads,
                    const ProductOptions& options) const;
  // The product on shared memory: the ranks agree on where their inputs are
  // (one slot for all, else each copies its rows into the outbox), read them
  // there, and return once every rank has read them.
  void shared_product(const cplx* in, cplx* out, std::int32_t num_threads,
                      const ProductOptions& options) const;
  void barrier() const;
  // The product by messages: the ghosts from their owners, this rank's rows
  // and theirs in whole_input_, then the rows.
  void exchanged_product(const cplx* in, cplx* out, std::int32_t num_threads,
                         const ProductOptions& options) const;
  // Collective, at construction: tells each rank which of its rows this one
  // reads.
  void exchange_index_lists();
  // The constructor's work once the communicator is there.
  void build(bool shared_memory);
  // Frees the communicator and the datatype.
  void release_handles();

  std::shared_ptr<const Operator> whole_;
  const SectorOperator* sector_ = nullptr;
  const SymmetricOperator* block_ = nullptr;
  MPI_Comm comm_ = MPI_COMM_NULL;
  int size_ = 1;
  int rank_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
  std::uint64_t first_tile_ = 0, tiles_ = 0;
  Alarm alarm_;
  // Two doubles: one amplitude.
  MPI_Datatype amplitude_ = MPI_DATATYPE_NULL;
  // Without shared memory: the ghosts, the elements of other ranks that this
  // rank's rows read (increasing), received per product into received_ and
  // put into whole_input_ beside this rank's rows; per partner, the part of
  // them it owns and the part of send_ (offsets into this rank's rows) it
  // reads, packed into packed_. whole_input_ has the whole sector's length,
  // but only the pages of this rank's rows and its ghosts are ever touched.
  struct Partner {
    int rank;
    std::uint64_t ghost_first, ghost_count, send_first, send_count;
  };
  std::vector<std::uint64_t> ghosts_, send_;
  std::vector<Partner> partners_;
  mutable StateVector whole_input_, received_, packed_;
  std::shared_ptr<SharedRows> shared_;
  mutable std::uint64_t outbox_copies_ = 0;
  struct SpectralCache {
    std::once_flag once;
    SpectralInterval value{0.0, 0.0};
  };
  mutable SpectralCache spectral_;
};

}  // namespace spinflux
