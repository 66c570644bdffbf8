// How the ranks learn that one of them failed in the middle of a collective
// call (an allocation that failed on that rank only, an argument only it
// refused): without it the others would wait for it forever in the next
// exchange or reduction.
//
// Each rank keeps a receive posted on a communicator of its own for a note
// from any rank. A rank whose call throws sends the note, naming itself and
// the error, to every other rank before it rethrows; every wait of the
// others tests for the note and throws RankFailed. The note is small, so it is
// sent eagerly and the failing rank never waits for the others.
#pragma once

#include <mpi.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace spinflux {

// Raised on a rank when another rank's call failed.
class RankFailed : public std::runtime_error {
 public:
  RankFailed(int rank, const std::string& what)
      : std::runtime_error("rank " + std::to_string(rank) + " failed: " + what), rank_(rank) {}
  int rank() const { return rank_; }

 private:
  int rank_;
};

class Alarm {
 public:
  // Collective over comm (duplicates it).
  explicit Alarm(MPI_Comm comm);
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Tells every other rank that this one failed with what. Once per alarm;
  // the later calls do nothing.
  void raise(const std::string& what) const;
  // Throws RankFailed when another rank has raised the alarm (the same one on
  // every later call).
  void check() const;
  // At the start of each collective call (the calls are numbered alike on
  // every rank): throws RankFailed when a rank, this one or another, failed
  // in an earlier call, since the ranks' calls may then be out of step
  // (messages and reductions left pending). A failure of another rank in
  // this same call is left to the waits, so that a rank whose own check
  // fails too raises its own error.
  void begin_call() const;

 private:
  void post() const;
  // Whether a note to this alarm has come (notes to earlier ones are dropped).
  bool note_arrived() const;

  // The note: the rank, the call's number, the alarm's number, then the
  // error's text (cut to fit).
  static constexpr int kNoteBytes = 512;
  MPI_Comm comm_ = MPI_COMM_NULL;
  int rank_ = 0;
  int size_ = 1;
  mutable std::array<char, kNoteBytes> note_{};
  mutable MPI_Request request_ = MPI_REQUEST_NULL;
  mutable bool received_ = false;
  mutable bool raised_ = false;
  mutable std::string raised_what_;
  mutable std::uint64_t calls_ = 0;
  std::uint64_t id_ = 0;
};

}  // namespace spinflux
