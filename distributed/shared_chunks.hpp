// The chunks that the ranks of one machine hand each other through memory
// they all map, instead of messages.
//
// With messages, the receiving rank's MPI copies a whole chunk on one thread
// (Open MPI's single-copy transports), inside whichever of its calls finds the
// sender's request, and the rank then reads its copy again for the partner's
// part. Here each rank copies the chunk it sends into its own outbox with
// every thread of its team, and its partners read the outbox where it is: the
// same bytes moved, but by all threads at once and without depending on when
// MPI makes progress, and a rank holds one chunk (its outbox) for every
// number of partners instead of one per partner.
//
// Each outbox is a memfd of this rank that its partners open through
// /proc/<pid>/fd (the access Open MPI's own single-copy transport needs), so
// nothing is left behind in a file system and no collective call is needed to
// release it. Products are numbered in the order every rank makes them (the
// epoch); a rank may overwrite its outbox for product e only once each
// partner has finished reading it for product e - 1.
#pragma once

#include <mpi.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/pauli_word.hpp"
#include "distributed/alarm.hpp"

namespace spinflux {

class SharedChunks {
 public:
  // Collective over comm. Maps this rank's outbox of chunk_length elements
  // and those of the given partners (rank numbers in comm). Returns nullptr on
  // every rank when any rank could not (ranks on different machines, no
  // memfd, no access to the partners' /proc entries), so that all ranks take
  // the message path together.
  static std::unique_ptr<SharedChunks> open(MPI_Comm comm, std::uint64_t chunk_length,
                                            const std::vector<int>& partners);
  ~SharedChunks();
  SharedChunks(const SharedChunks&) = delete;
  SharedChunks& operator=(const SharedChunks&) = delete;

  cplx* outbox() const { return own_.data; }
  // The outbox of partners[i].
  const cplx* partner_chunk(std::size_t i) const { return partners_[i].data; }

  // Waits until every partner has read this rank's outbox for product epoch
  // (or alarm tells that a rank failed: RankFailed).
  void wait_read(std::uint64_t epoch, const Alarm& alarm) const;
  // The outbox holds the chunk of product epoch.
  void publish(std::uint64_t epoch) const;
  // Whether every partner has published product epoch (acquire: their
  // chunks may then be read).
  bool all_published(std::uint64_t epoch) const;
  void wait_published(std::uint64_t epoch, const Alarm& alarm) const;
  // This rank has read the partners' outboxes of product epoch.
  void mark_read(std::uint64_t epoch) const;

 private:
  // One counter per cache line: the owner writes `published`, reader i writes
  // read_by[i].
  struct alignas(64) Counter {
    std::atomic<std::uint64_t> value;
  };
  struct Mapping {
    void* base = nullptr;
    std::size_t bytes = 0;
    Counter* published = nullptr;
    Counter* read_by = nullptr;  // one per rank of comm
    cplx* data = nullptr;
  };
  SharedChunks() = default;
  static Mapping layout(void* base, std::size_t bytes, int ranks);

  int rank_ = 0;
  std::vector<int> partner_ranks_;
  Mapping own_;
  std::vector<Mapping> partners_;
};

}  // namespace spinflux
