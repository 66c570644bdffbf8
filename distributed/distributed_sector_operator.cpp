/*
 * Splits the rows of a sector's product over the ranks of a communicator and lets the wrapped
 * operator compute each rank's share. Construction fixes the row ranges, then opens shared memory
 * or, without it, finds the foreign rows that are read and exchanges their index lists. A product
 * goes through the shared vectors, by messages, or straight through on a single rank, and each
 * path ends in rows_product with an input indexed by the whole sector's rows. The waits inside a
 * product watch alarm_, so another rank's failure can end them. The ranks must make the collective
 * calls in the same order.
 */
#include "distributed/distributed_sector_operator.hpp"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/parallel.hpp"
#include "core/product.hpp"
#include "distributed/rank_calls.hpp"
#include "sector/sector_operator.hpp"
#include "sector/symmetric_operator.hpp"

namespace spinflux {
namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The ranks' ranges: rank r's cut at the allowed cut nearest to r D / P,
// every rank at least one chunk.
Ranges split_rows(const Operator& op, const std::vector<std::uint64_t>& cuts, int size) {
  const std::uint64_t chunks = cuts.size() - 1, P = static_cast<std::uint64_t>(size);
  const std::uint64_t D = cuts.back();
  if (chunks < P)
    throw std::invalid_argument("cannot split " + op.length_requirement() + " over " +
                                std::to_string(size) + " ranks: its product cuts it into " +
                                std::to_string(chunks) + (chunks == 1 ? " chunk" : " chunks") +
                                " of rows, and each rank needs one");
  std::vector<std::uint64_t> at(P + 1, 0);
  at[P] = chunks;
  for (std::uint64_t r = 1; r < P; ++r) {
    // The product D * r is formed in long double because it could overflow 64 bits for a large
    // sector.
    const std::uint64_t target = static_cast<std::uint64_t>(
        static_cast<long double>(D) * static_cast<long double>(r) / static_cast<long double>(P));
    // lower_bound gives the first cut at or above the target, and the next step goes back one if
    // the cut below is strictly nearer. With cuts 0, 4, 8, 12 and two ranks the target is 6; 4 and
    // 8 are equally near, so the upper one stays and the ranges are [0, 8) and [8, 12).
    std::uint64_t i = static_cast<std::uint64_t>(
        std::lower_bound(cuts.begin(), cuts.end(), target) - cuts.begin());
    if (i > 0 && (i == cuts.size() || target - cuts[i - 1] < cuts[i] - target)) --i;
    // The lower limit gives the previous rank at least one chunk, the upper one leaves a chunk for
    // each rank still to come. With cuts 0, 10, 11, 12 and three ranks, the target 4 is nearest to
    // cut 0, but the clamp moves it to cut 1, so rank 0 gets [0, 10). As chunks >= P, the limits
    // never cross.
    at[r] = std::clamp(i, at[r - 1] + 1, chunks - (P - r));
  }
  Ranges ranges;
  for (std::uint64_t r = 0; r < P; ++r) ranges.emplace_back(cuts[at[r]], cuts[at[r + 1]]);
  return ranges;
}

}  // namespace

DistributedSectorOperator::DistributedSectorOperator(std::shared_ptr<const Operator> op,
                                                     MPI_Comm comm, bool shared_memory)
    : whole_(op ? std::move(op) : throw std::invalid_argument("no operator to split over ranks")),
      sector_(dynamic_cast<const SectorOperator*>(whole_.get())),
      block_(dynamic_cast<const SymmetricOperator*>(whole_.get())),
      comm_(own_duplicate(comm)),
      size_(comm_size(comm)),
      rank_(comm_rank(comm)),
      alarm_(comm) {
  // A constructor that throws does not run the destructor, so the MPI handles made so far are
  // freed here.
  try {
    build(shared_memory);
  } catch (...) {
    release_handles();
    throw;
  }
}

// MPI forbids freeing handles after MPI_Finalize, so an operator that outlives it leaves them
// alone. The null checks cover a build that failed before the datatype was made.
void DistributedSectorOperator::release_handles() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized) return;
  if (amplitude_ != MPI_DATATYPE_NULL) MPI_Type_free(&amplitude_);
  if (comm_ != MPI_COMM_NULL) MPI_Comm_free(&comm_);
}

void DistributedSectorOperator::build(bool shared_memory) {
  if (!sector_ && !block_)
    throw std::invalid_argument(
        "a sector split over ranks needs the operator of a U(1) sector or of a symmetric block, "
        "not one on which " +
        whole_->length_requirement());
  // No message is needed to agree on the ranges: they follow from the cuts and the rank count
  // alone, which is why op must be built alike on every rank.
  ranges_ = split_rows(*whole_, sector_ ? sector_->row_cuts() : block_->row_cuts(), size_);
  // MPI counts are ints, and no message to or from an owner holds more than that owner's rows.
  // Every range is checked, not just this rank's, so all ranks throw together.
  for (const auto& [b, e] : ranges_)
    if (e - b > static_cast<std::uint64_t>(INT_MAX))
      throw std::invalid_argument("a rank's " + std::to_string(e - b) +
                                  " rows are more than one message can carry");
  // Tiles are numbered from this rank's first. No tile starts at the sector's end, so the last
  // rank takes the total count there instead of asking for a tile.
  if (sector_) {
    first_tile_ = sector_->sink_tile(begin());
    tiles_ = (end() == global_dimension() ? sector_->sink_tiles() : sector_->sink_tile(end())) -
             first_tile_;
  } else {
    tiles_ = chunk_count(dimension(), kTile);
  }
  MPI_Type_contiguous(2, MPI_DOUBLE, &amplitude_);
  MPI_Type_commit(&amplitude_);
  // Every rank takes the same path: shared_memory is the same argument on
  // every rank, and open() agrees on its outcome.
  if (shared_memory && size_ > 1)
    shared_ = SharedRows::open(comm_, global_dimension(), begin(), dimension());
  // The ghosts and the buffers, agreed: an allocation that failed on one
  // rank only throws on every rank.
  std::exception_ptr error;
  // An error is kept, not thrown at once, because the other ranks are about to enter the reduction
  // below and would wait there for this one.
  if (size_ > 1 && !shared_) try {
      ghosts_ = sector_ ? sector_->inputs_outside(begin(), end(), omp_get_max_threads())
                        : block_->inputs_outside(begin(), end(), omp_get_max_threads());
      whole_input_ = new_vector(global_dimension());
      received_ = new_vector(std::max<std::uint64_t>(1, ghosts_.size()));
    } catch (const std::exception&) {
      error = std::current_exception();
    }
  // A failed rank offers its own number and the others offer size_, so the minimum is the lowest
  // failed rank, or size_ if none failed. If rank 2 of 4 fails, the values 4, 4, 2, 4 give 2: rank
  // 2 rethrows its own error and the others throw RankFailed for rank 2.
  int mine = error ? rank_ : size_, first = size_;
  check_mpi(MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, comm_), "MPI_Allreduce");
  if (error) std::rethrow_exception(error);
  if (first < size_)
    throw RankFailed(first, "its buffers for the other ranks' rows could not be had");
  if (size_ > 1 && !shared_) exchange_index_lists();
}

void DistributedSectorOperator::exchange_index_lists() {
  // The ghosts are in increasing order, so each owner's are one run of them.
  const std::size_t P = static_cast<std::size_t>(size_);
  std::vector<int> need(P, 0), give(P, 0), need_at(P, 0), give_at(P, 0);
  // One pass over the ghosts is enough, as both they and the ranges increase. On rank 1 with
  // ranges [0, 4), [4, 8), [8, 12) and ghosts 1, 3, 9, need becomes 2, 0, 1 and need_at 0, 2, 2.
  for (std::size_t r = 0, g = 0; r < P; ++r) {
    need_at[r] = static_cast<int>(g);
    while (g < ghosts_.size() && ghosts_[g] < ranges_[r].second) ++g;
    need[r] = static_cast<int>(g) - need_at[r];
  }
  // After this, give[r] is how many of this rank's rows rank r reads.
  check_mpi(MPI_Alltoall(need.data(), 1, MPI_INT, give.data(), 1, MPI_INT, comm_), "MPI_Alltoall");
  int total = 0;
  for (std::size_t r = 0; r < P; ++r) {
    give_at[r] = total;
    total += give[r];
  }
  std::vector<std::uint64_t> asked(static_cast<std::size_t>(total));
  // Each owner receives the global row numbers asked of it, grouped by the asking rank.
  check_mpi(MPI_Alltoallv(ghosts_.data(), need.data(), need_at.data(), MPI_UINT64_T, asked.data(),
                          give.data(), give_at.data(), MPI_UINT64_T, comm_),
            "MPI_Alltoallv");
  for (std::size_t r = 0; r < P; ++r) {
    // A partner may only send or only receive, so both counts must be zero to skip it. This rank
    // skips itself, since its ghosts lie outside its own range.
    if (need[r] == 0 && give[r] == 0) continue;
    Partner p;
    p.rank = static_cast<int>(r);
    p.ghost_first = static_cast<std::uint64_t>(need_at[r]);
    p.ghost_count = static_cast<std::uint64_t>(need[r]);
    p.send_first = send_.size();
    // Global rows become offsets into the local input. The asking rank's order is kept, so the
    // packed values arrive in the order of its ghosts_. A row read by two ranks appears twice.
    for (int k = 0; k < give[r]; ++k) send_.push_back(asked[give_at[r] + k] - begin());
    p.send_count = static_cast<std::uint64_t>(give[r]);
    partners_.push_back(p);
  }
  packed_ = new_vector(std::max<std::size_t>(1, send_.size()));
}

// MPI_Comm_free is collective, so the ranks have to destroy their operators together.
DistributedSectorOperator::~DistributedSectorOperator() { release_handles(); }

std::string DistributedSectorOperator::length_requirement() const {
  return whole_->length_requirement() + ", split over " + std::to_string(size_) + " ranks: rows [" +
         std::to_string(begin()) + ", " + std::to_string(end()) + ") on rank " +
         std::to_string(rank_) + ", which needs length " + std::to_string(dimension());
}

std::uint64_t DistributedSectorOperator::sink_tile(std::uint64_t b) const {
  return sector_ ? sector_->sink_tile(begin() + b) - first_tile_ : b / kTile;
}

SpectralInterval DistributedSectorOperator::residual_spectral_bounds(
    std::int32_t num_threads) const {
  // The join inside is collective, so all ranks must make their first call together. If it throws,
  // the flag stays unset and a later call tries again.
  std::call_once(spectral_.once, [&] {
    const auto join = [&](double* values, std::size_t count) {
      combine_parts(values, count, PartCombine::max);
    };
    spectral_.value =
        sector_ ? sector_->residual_spectral_bounds_of_rows(begin(), end(), num_threads, join)
                : block_->residual_spectral_bounds_of_rows(begin(), end(), num_threads, join);
  });
  return spectral_.value;
}

void DistributedSectorOperator::residual_product(const cplx* in, cplx* out,
                                                 std::int32_t num_threads,
                                                 const ProductOptions& given) const {
  // No tail: it would use the tiles' sums before combine_parts adds up the ranks'.
  ProductOptions options = given;
  options.tail = nullptr;
  if (shared_) {
    shared_product(in, out, num_threads, options);
    return;
  }
  if (size_ > 1) {
    exchanged_product(in, out, num_threads, options);
    return;
  }
  // On a single rank, in already holds every row and serves as the whole input.
  rows_product(in, out, num_threads, options);
}

void DistributedSectorOperator::exchanged_product(const cplx* in, cplx* out,
                                                  std::int32_t num_threads,
                                                  const ProductOptions& options) const {
  cplx* whole = whole_input_.get();
  cplx* packed = packed_.get();
  cplx* received = received_.get();
  // Packing must be finished before the sends start, as MPI reads packed until they complete.
  for_chunks(send_.size(), num_threads, [&](std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t k = b; k < e; ++k) packed[k] = in[send_[k]];
  });
  std::vector<MPI_Request> requests;
  requests.reserve(2 * partners_.size());
  // Receives are posted before the sends so that arriving data can go straight to its place. One
  // tag is enough: a pair of ranks exchanges at most one message each way per product, and MPI
  // keeps the order of successive ones.
  for (const Partner& p : partners_) {
    if (p.ghost_count == 0) continue;
    requests.push_back(MPI_REQUEST_NULL);
    check_mpi(MPI_Irecv(received + p.ghost_first, static_cast<int>(p.ghost_count), amplitude_,
                        p.rank, 0, comm_, &requests.back()),
              "MPI_Irecv");
  }
  for (const Partner& p : partners_) {
    if (p.send_count == 0) continue;
    requests.push_back(MPI_REQUEST_NULL);
    check_mpi(MPI_Isend(packed + p.send_first, static_cast<int>(p.send_count), amplitude_, p.rank,
                        0, comm_, &requests.back()),
              "MPI_Isend");
  }
  // This rank's rows go to their place in the whole input while the ghosts
  // travel.
  for_chunks(dimension(), num_threads, [&](std::uint64_t b, std::uint64_t e) {
    std::copy(in + b, in + e, whole + begin() + b);
  });
  try {
    wait_for_requests(static_cast<int>(requests.size()), requests.data(), "MPI_Testall", alarm_);
  } catch (const RankFailed&) {
    // MPI may still write into the buffers: they stay allocated for good.
    for (MPI_Request& r : requests)
      if (r != MPI_REQUEST_NULL) MPI_Request_free(&r);
    // Releasing leaves both members null, so this operator cannot carry out another exchange.
    static_cast<void>(received_.release());
    static_cast<void>(packed_.release());
    throw;
  }
  // The ghosts are distinct rows outside this rank's range, so the threads write to separate
  // elements. Other elements of whole are not filled in, and the rows computed here do not read
  // them.
  for_chunks(ghosts_.size(), num_threads, [&](std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t k = b; k < e; ++k) whole[ghosts_[k]] = received[k];
  });
  rows_product(whole, out, num_threads, options);
}

void DistributedSectorOperator::rows_product(const cplx* whole, cplx* out, std::int32_t num_threads,
                                             const ProductOptions& options) const {
  if (sector_)
    sector_->residual_rows(begin(), end(), whole, out, num_threads, options);
  else
    block_->residual_rows(begin(), end(), whole, out, num_threads, options);
}

// A non-blocking barrier that is polled lets the alarm end the wait; MPI_Barrier itself would hang
// if another rank had failed and never came.
void DistributedSectorOperator::barrier() const {
  MPI_Request request = MPI_REQUEST_NULL;
  check_mpi(MPI_Ibarrier(comm_, &request), "MPI_Ibarrier");
  wait_for_requests(1, &request, "MPI_Test", alarm_);
}

void DistributedSectorOperator::shared_product(const cplx* in, cplx* out, std::int32_t num_threads,
                                               const ProductOptions& options) const {
  const SharedRows& shared = *shared_;
  // The slot each rank's input is in (or -1): written before this call, so
  // visible to the others once gathered.
  struct Buffers {
    int mine;
    std::vector<int> all;
  };
  // MPI may write into these buffers until the gather completes, even if the wait ends early, so
  // they live on the heap and not in this frame.
  auto buffers = std::make_unique<Buffers>(
      Buffers{shared.slot_of(in), std::vector<int>(static_cast<std::size_t>(size_))});
  shared.sync();
  MPI_Request request = MPI_REQUEST_NULL;
  check_mpi(
      MPI_Iallgather(&buffers->mine, 1, MPI_INT, buffers->all.data(), 1, MPI_INT, comm_, &request),
      "MPI_Iallgather");
  wait_for_reduction(request, buffers, alarm_);
  const std::vector<int>& all = buffers->all;
  int slot = all[0];
  // Keeps the slot only if all ranks name the same one: 2, 2, 2 gives 2, while 2, 3, 3 falls to -1
  // and stays there. Mixed slots cannot be used, since the product reads all rows from a single
  // shared vector.
  for (const int s : all) slot = s == slot ? slot : -1;
  if (slot < 0) {
    // Not one slot on every rank: every rank's rows go into the outbox.
    cplx* box = shared.rows(0);
    // An input that already is this rank's part of the outbox needs no copy.
    if (in != box)
      for_chunks(dimension(), num_threads,
                 [&](std::uint64_t b, std::uint64_t e) { std::copy(in + b, in + e, box + b); });
    // All ranks reach the same verdict on the slot, so this count grows alike on each of them.
    ++outbox_copies_;
    slot = 0;
    // No rank may read the outbox before every rank has filled its rows, hence the barrier between
    // copy and product.
    shared.sync();
    barrier();
    shared.sync();
  } else {
    shared.sync();
  }
  rows_product(shared.whole(slot), out, num_threads, options);
  // No rank may write to its rows (the caller's input, or the outbox in the
  // next product) while another still reads them. (After a failure here the
  // alarm tells the others, whose waits end.)
  shared.sync();
  barrier();
}

StateVector DistributedSectorOperator::new_working_vector() const {
  // An empty result falls through to private memory, and products on such a vector go by the
  // outbox. The ranks should ask for their vectors in the same order: if their slots differ, the
  // product copies as well.
  if (shared_)
    if (StateVector v = shared_->new_vector(shared_)) return v;
  return new_vector(dimension());
}

void DistributedSectorOperator::combine_parts(double* values, std::size_t count,
                                              PartCombine how) const {
  combine_in_rank_order(comm_, size_, alarm_, values, count, how);
}

int DistributedSectorOperator::first_part_with(bool flag) const {
  return first_rank_with(comm_, size_, alarm_, flag);
}

void DistributedSectorOperator::call_failed(const std::exception_ptr& error) const {
  // A wait ended by another rank's alarm is no failure of this rank, so it is not announced again.
  raise_unless_rank_failed(alarm_, error);
}

}  // namespace spinflux
