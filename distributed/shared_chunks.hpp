// The chunks that the ranks of one machine hand each other through memory
// they all map, instead of messages.
//
// With messages, the receiving rank's MPI copies a whole chunk on one thread
// (Open MPI's single-copy transports), inside whichever of its calls finds the
// sender's request, and the rank then reads its copy again for the partner's
// part. Here each rank's partners read its chunk where it is: in one of the
// vectors this rank handed out for the propagators' work (new_vector), which
// live in its shared memory, or, for any other input, in its outbox, into
// which the rank copies it first with every thread of its team.
//
// Each rank's shared memory is one memfd (a header, the outbox, then room for
// kSharedSlots - 1 vectors, reserved as address space and filled only as
// vectors are used) that its partners open through /proc/<pid>/fd (the
// access Open MPI's own single-copy transport needs) and map once, so nothing
// is left behind in a file system and no collective call is needed to
// release it. Products are numbered in the order every rank makes them (the
// epoch). A rank publishes where its chunk of product e is only once each
// partner has finished reading its chunk of product e - 1; a chunk read in
// place must not change until each partner has finished reading it for
// product e (wait_read(e)).
#pragma once

#include <mpi.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/pauli_word.hpp"
#include "core/state_vector.hpp"
#include "distributed/alarm.hpp"

namespace spinflux {

// Chunks a rank's shared memory holds: its outbox and its shared vectors.
// Address space only until used, so many cost nothing.
constexpr std::size_t kSharedSlots = 32;

class SharedSlots;

class SharedChunks {
 public:
  // Collective over comm. Maps this rank's shared memory for chunks of
  // chunk_length elements and that of the given partners (rank numbers in
  // comm). Returns nullptr on every rank when any rank could not (ranks on
  // different machines, no memfd, no access to the partners' /proc entries),
  // so that all ranks take the message path together.
  static std::unique_ptr<SharedChunks> open(MPI_Comm comm, std::uint64_t chunk_length,
                                            const std::vector<int>& partners);
  ~SharedChunks();
  SharedChunks(const SharedChunks&) = delete;
  SharedChunks& operator=(const SharedChunks&) = delete;

  // A vector of chunk_length elements, not initialised, in this rank's shared
  // memory, or an empty one when all of it is taken. It may outlive this
  // object: the memory stays mapped until its last vector is released.
  StateVector new_vector() const;
  // Whether the chunk_length elements from p lie in this rank's shared
  // vectors, so that its partners can read them where they are.
  bool holds(const cplx* p) const;
  cplx* outbox() const;

  // Waits until every partner has read this rank's chunk of product epoch
  // (or alarm tells that a rank failed: RankFailed).
  void wait_read(std::uint64_t epoch, const Alarm& alarm) const;
  // chunk, the outbox or in this rank's shared vectors, holds this rank's
  // chunk of product epoch.
  void publish(std::uint64_t epoch, const cplx* chunk) const;
  // Whether every partner has published product epoch (acquire: their
  // chunks may then be read).
  bool all_published(std::uint64_t epoch) const;
  void wait_published(std::uint64_t epoch, const Alarm& alarm) const;
  // The chunk partners[i] published for the product whose publication
  // all_published or wait_published has seen, until this rank marks it read.
  const cplx* partner_chunk(std::size_t i) const;
  // This rank has read the partners' chunks of product epoch.
  void mark_read(std::uint64_t epoch) const;

  // Products whose chunk was published from the outbox: a copy each.
  std::uint64_t outbox_copies() const { return copies_; }

 private:
  // One counter per cache line: the owner writes `published` and `source`,
  // reader i writes read_by[i].
  struct alignas(64) Counter {
    std::atomic<std::uint64_t> value;
  };
  struct Mapping {
    void* base = nullptr;
    std::size_t bytes = 0;
    Counter* published = nullptr;
    // Where the chunk published last starts: bytes from `data`.
    Counter* source = nullptr;
    Counter* read_by = nullptr;  // one per rank of comm
    char* data = nullptr;        // the outbox, then the vectors
  };
  SharedChunks() = default;
  static std::size_t header_bytes(int ranks);
  static Mapping layout(void* base, std::size_t bytes, int ranks);

  int rank_ = 0;
  std::uint64_t chunk_length_ = 0;
  std::vector<int> partner_ranks_;
  // This rank's memory, held by its vectors as well.
  std::shared_ptr<SharedSlots> own_;
  Mapping mine_;
  std::vector<Mapping> partners_;
  mutable std::uint64_t copies_ = 0;
};

}  // namespace spinflux
