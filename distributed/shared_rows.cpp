/*
 * Sets up one shared window per communicator and tracks its slots with flags local to each
 * process. open() either maps the window on all ranks or returns null on all; new_vector() claims
 * a flag, and the vector's deleter leads back to release(), which finds the slot from the pointer
 * alone.
 */
#include "distributed/shared_rows.hpp"

#include "distributed/rank_calls.hpp"

namespace spinflux {

std::shared_ptr<SharedRows> SharedRows::open(MPI_Comm comm, std::uint64_t global,
                                             std::uint64_t begin, std::uint64_t rows) {
  (void)rows;
  const int size = comm_size(comm), rank = comm_rank(comm);
  MPI_Comm node = MPI_COMM_NULL;
  check_mpi(MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node),
            "MPI_Comm_split_type");
  const int on_node = comm_size(node);
  MPI_Comm_free(&node);
  int all = on_node == size ? 1 : 0, agreed = 0;
  // The minimum makes one rank's 0 decide for all, so no rank enters the collective allocation
  // below alone: 4 ranks on two machines each see on_node = 2 and return null.
  check_mpi(MPI_Allreduce(&all, &agreed, 1, MPI_INT, MPI_MIN, comm), "MPI_Allreduce");
  if (!agreed) return nullptr;
  std::shared_ptr<SharedRows> shared(new SharedRows());
  shared->global_ = global;
  shared->begin_ = begin;
  const MPI_Aint bytes = rank == 0 ? static_cast<MPI_Aint>(global * kRowSlots * sizeof(cplx)) : 0;
  void* mine = nullptr;
  check_mpi(MPI_Win_allocate_shared(bytes, static_cast<int>(sizeof(cplx)), MPI_INFO_NULL, comm,
                                    &mine, &shared->win_),
            "MPI_Win_allocate_shared");
  MPI_Aint first_bytes = 0;
  int unit = 0;
  void* first = nullptr;
  // Ranks other than 0 contributed no bytes, so they need rank 0's segment as mapped in their own
  // address space.
  check_mpi(MPI_Win_shared_query(shared->win_, 0, &first_bytes, &unit, &first),
            "MPI_Win_shared_query");
  shared->base_ = static_cast<cplx*>(first);
  // A passive epoch for the whole life of the window, so that sync() may
  // order the ranks' loads and stores.
  check_mpi(MPI_Win_lock_all(MPI_MODE_NOCHECK, shared->win_), "MPI_Win_lock_all");
  shared->taken_[0] = true;  // the outbox
  return shared;
}

SharedRows::~SharedRows() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized || win_ == MPI_WIN_NULL) return;
  // The epoch from open() must end before the window can be freed.
  MPI_Win_unlock_all(win_);
  MPI_Win_free(&win_);
}

StateVector SharedRows::new_vector(const std::shared_ptr<SharedRows>& store) {
  std::lock_guard<std::mutex> hold(lock_);
  // Claims the lowest free slot without communicating, so ranks get matching slots only if they
  // take and release in the same order.
  for (int s = 1; s < kRowSlots; ++s)
    if (!taken_[static_cast<std::size_t>(s)]) {
      taken_[static_cast<std::size_t>(s)] = true;
      return StateVector(rows(s), FreeVector{store});
    }
  return StateVector();
}

void SharedRows::release(cplx* p) noexcept {
  const int s = slot_of(p);
  std::lock_guard<std::mutex> hold(lock_);
  // The outbox and foreign pointers give -1 and change no flag.
  if (s > 0) taken_[static_cast<std::size_t>(s)] = false;
}

int SharedRows::slot_of(const cplx* p) const {
  // Only an exact start matches: with global_ = 1000 and begin_ = 250, slot 2 is base_ + 2250.
  for (int s = 1; s < kRowSlots; ++s)
    if (p == rows(s)) return s;
  return -1;
}

}  // namespace spinflux
