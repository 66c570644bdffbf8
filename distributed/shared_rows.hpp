// Vectors over a whole sector in memory that every rank of one machine maps,
// each rank writing its own rows of them and reading the others' in place:
// a product's input needs no exchange, only the ranks' agreement that it is
// written (and, before the caller may write to it again, read).
//
// One MPI window allocated by the first rank holds kRowSlots vectors of the
// whole sector one after another; a rank's rows of slot s are at
// whole(s) + begin. Its pages are taken as the ranks first write them, each
// rank its own rows, so each rank's memory is its rows of the slots it used.
// Slot 0 is the outbox, into which a product copies an input that lies in
// no slot; the others are handed out as working vectors. The window is freed
// (collectively) when the operator and the last of its vectors are gone.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/state_vector.hpp"

namespace spinflux {

// Vectors of the window: the outbox and the working vectors. Address space
// only until used.
constexpr int kRowSlots = 9;

class SharedRows final : public VectorStore {
 public:
  // Collective over comm. Maps the window for vectors of global elements of
  // which this rank holds [begin, begin + rows). Returns nullptr on every
  // rank unless all ranks of comm share one machine.
  static std::shared_ptr<SharedRows> open(MPI_Comm comm, std::uint64_t global, std::uint64_t begin,
                                          std::uint64_t rows);
  ~SharedRows() override;
  SharedRows(const SharedRows&) = delete;
  SharedRows& operator=(const SharedRows&) = delete;

  // This rank's rows of a free slot, or an empty vector when all are taken.
  // store holds this object (the vector's deleter gives the slot back).
  StateVector new_vector(const std::shared_ptr<SharedRows>& store);
  void release(cplx* p) noexcept override;
  // The slot whose rows of this rank start at p, or -1.
  int slot_of(const cplx* p) const;
  // Element 0 of slot s's vector.
  cplx* whole(int s) const { return base_ + static_cast<std::uint64_t>(s) * global_; }
  // This rank's rows of slot s.
  cplx* rows(int s) const { return whole(s) + begin_; }
  // Makes this rank's writes to the window visible to the others and theirs
  // to it, with a collective call that orders them.
  void sync() const { MPI_Win_sync(win_); }

 private:
  SharedRows() = default;

  MPI_Win win_ = MPI_WIN_NULL;
  cplx* base_ = nullptr;
  std::uint64_t global_ = 0, begin_ = 0;
  std::mutex lock_;
  std::vector<bool> taken_ = std::vector<bool>(kRowSlots, false);
};

}  // namespace spinflux
