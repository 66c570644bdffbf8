#include "distributed/alarm.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace spinflux {

Alarm::Alarm(MPI_Comm comm) {
  MPI_Comm_dup(comm, &comm_);
  MPI_Comm_rank(comm_, &rank_);
  MPI_Comm_size(comm_, &size_);
  if (size_ > 1)
    MPI_Irecv(note_.data(), kNoteBytes, MPI_CHAR, MPI_ANY_SOURCE, 0, comm_, &request_);
}

Alarm::~Alarm() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized) return;
  if (request_ != MPI_REQUEST_NULL && !received_) {
    MPI_Cancel(&request_);
    MPI_Wait(&request_, MPI_STATUS_IGNORE);
  }
  // A note sent after the others had gone is dropped with the communicator.
  if (comm_ != MPI_COMM_NULL) MPI_Comm_free(&comm_);
}

void Alarm::raise(const std::string& what) const {
  if (raised_ || size_ == 1) return;
  raised_ = true;
  raised_what_ = what;
  std::array<char, kNoteBytes> note{};
  std::memcpy(note.data(), &rank_, sizeof(int));
  const std::size_t len = std::min(what.size(), static_cast<std::size_t>(kNoteBytes) - sizeof(int) - 1);
  std::memcpy(note.data() + sizeof(int), what.data(), len);
  // Eager (far below the transports' eager limits): each send completes
  // without the receiver, so the failing rank goes on at once.
  for (int r = 0; r < size_; ++r)
    if (r != rank_) MPI_Send(note.data(), kNoteBytes, MPI_CHAR, r, 0, comm_);
}

void Alarm::check() const {
  if (size_ == 1) return;
  if (!received_) {
    int done = 0;
    MPI_Test(&request_, &done, MPI_STATUS_IGNORE);
    if (!done) return;
    received_ = true;
  }
  int from = 0;
  std::memcpy(&from, note_.data(), sizeof(int));
  throw RankFailed(from, std::string(note_.data() + sizeof(int)));
}

void Alarm::check_in_step() const {
  if (raised_) throw RankFailed(rank_, raised_what_ + " (in an earlier call, on this rank)");
  check();
}

}  // namespace spinflux
