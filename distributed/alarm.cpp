#include "distributed/alarm.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace spinflux {

namespace {
constexpr std::size_t kCallAt = 8;
constexpr std::size_t kIdAt = 16;
constexpr std::size_t kTextAt = 24;
}  // namespace

Alarm::Alarm(MPI_Comm comm) {
  MPI_Comm_dup(comm, &comm_);
  MPI_Comm_rank(comm_, &rank_);
  MPI_Comm_size(comm_, &size_);
  // A freed communicator's number is given to a later one, and the notes
  // still on their way to the old one (every failing rank sends one to each
  // other, each rank takes one) would arrive on the new one: the notes carry
  // the number of their alarm, rank 0's clock and address, the same on every rank.
  id_ = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        reinterpret_cast<std::uintptr_t>(this);
  MPI_Bcast(&id_, 1, MPI_UINT64_T, 0, comm_);
  post();
}

void Alarm::post() const {
  if (size_ > 1) MPI_Irecv(note_.data(), kNoteBytes, MPI_CHAR, MPI_ANY_SOURCE, 0, comm_, &request_);
}

bool Alarm::note_arrived() const {
  while (!received_) {
    int done = 0;
    MPI_Test(&request_, &done, MPI_STATUS_IGNORE);
    if (!done) return false;
    std::uint64_t id = 0;
    std::memcpy(&id, note_.data() + kIdAt, sizeof(id));
    if (id == id_) {
      received_ = true;
    } else {
      post();  // a note to an earlier alarm
    }
  }
  return true;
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
  std::memcpy(note.data() + kCallAt, &calls_, sizeof(calls_));
  std::memcpy(note.data() + kIdAt, &id_, sizeof(id_));
  const std::size_t len = std::min(what.size(), static_cast<std::size_t>(kNoteBytes) - kTextAt - 1);
  std::memcpy(note.data() + kTextAt, what.data(), len);
  // Eager (far below the transports' eager limits): each send completes
  // without the receiver, so the failing rank goes on at once.
  for (int r = 0; r < size_; ++r)
    if (r != rank_) MPI_Send(note.data(), kNoteBytes, MPI_CHAR, r, 0, comm_);
}

void Alarm::check() const {
  if (size_ == 1 || !note_arrived()) return;
  int from = 0;
  std::memcpy(&from, note_.data(), sizeof(int));
  throw RankFailed(from, std::string(note_.data() + kTextAt));
}

void Alarm::begin_call() const {
  if (raised_) throw RankFailed(rank_, raised_what_ + " (in an earlier call, on this rank)");
  ++calls_;
  if (size_ == 1 || !note_arrived()) return;
  std::uint64_t call = 0;
  std::memcpy(&call, note_.data() + kCallAt, sizeof(call));
  if (call < calls_) check();
}

}  // namespace spinflux
