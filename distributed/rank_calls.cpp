/*
 * Wraps MPI calls so that a failing code becomes an exception, and builds the ranks' shared
 * decisions on nonblocking collectives. Each reduction starts its collective on heap buffers,
 * polls it to completion while watching the alarm, and only then works out its result, so every
 * rank of the communicator must make the same calls in the same order.
 */
#include "distributed/rank_calls.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "core/polite_wait.hpp"

namespace spinflux {

void check_mpi(int code, const char* what) {
  if (code == MPI_SUCCESS) return;
  char text[MPI_MAX_ERROR_STRING];
  int len = 0;
  MPI_Error_string(code, text, &len);
  throw std::runtime_error(std::string(what) + " failed: " + std::string(text, len));
}

int comm_rank(MPI_Comm comm) {
  int rank = 0;
  check_mpi(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
  return rank;
}

int comm_size(MPI_Comm comm) {
  int size = 0;
  check_mpi(MPI_Comm_size(comm, &size), "MPI_Comm_size");
  return size;
}

// Collective: every rank of comm has to call it. The result is the caller's to free.
MPI_Comm own_duplicate(MPI_Comm comm) {
  MPI_Comm dup = MPI_COMM_NULL;
  check_mpi(MPI_Comm_dup(comm, &dup), "MPI_Comm_dup");
  return dup;
}

// Open MPI's blocking calls poll without pause, so a rank that waits for a
// slower one (on a core shared with another program) would keep a core from
// it or from the other program's work. This spins some tens of microseconds
// (2000 tests), which catches what arrives at once, then naps between tests.
void wait_for_requests(int count, MPI_Request* requests, const char* what, const Alarm& alarm) {
  constexpr Patience kMessages = Patience::rounds(2000);
  wait_politely(
      kMessages,
      [&] {
        // Testall sets done only once all the requests have completed; until then the wait goes
        // on.
        int done = 0;
        check_mpi(MPI_Testall(count, requests, &done, MPI_STATUSES_IGNORE), what);
        return done != 0;
      },
      [&] {
        // The check leaves by throwing; false only means keep waiting.
        alarm.check();
        return false;
      },
      nap_briefly);
}

void combine_in_rank_order(MPI_Comm comm, int size, const Alarm& alarm, double* values,
                           std::size_t count, PartCombine how) {
  if (size == 1 || count == 0) return;
  struct Buffers {
    std::vector<double> mine, all;
  };
  auto buffers = std::make_unique<Buffers>();
  // The values are copied, so the caller's array stays untouched if the wait throws.
  buffers->mine.assign(values, values + count);
  buffers->all.resize(count * static_cast<std::size_t>(size));
  MPI_Request request = MPI_REQUEST_NULL;
  check_mpi(
      MPI_Iallgather(buffers->mine.data(), static_cast<int>(count), MPI_DOUBLE, buffers->all.data(),
                     static_cast<int>(count), MPI_DOUBLE, comm, &request),
      "MPI_Iallgather");
  wait_for_reduction(request, buffers, alarm);
  const std::vector<double>& all = buffers->all;
  for (std::size_t i = 0; i < count; ++i) {
    double v = how == PartCombine::sum ? 0.0 : all[i];
    for (int r = how == PartCombine::sum ? 0 : 1; r < size; ++r) {
      // Gathered rank by rank: with count 2, value 1 of rank 2 is at 2 * 2 + 1 = 5.
      const double x = all[static_cast<std::size_t>(r) * count + i];
      v = how == PartCombine::sum ? v + x : (x > v ? x : v);
    }
    values[i] = v;
  }
}

int first_rank_with(MPI_Comm comm, int size, const Alarm& alarm, bool flag) {
  struct Buffers {
    int mine, first;
  };
  // A rank without the flag offers size, above any rank number, so the minimum is the lowest
  // flagged rank. Of 4 ranks with 1 and 3 flagged, the offers 4, 1, 4, 3 give 1; with none flagged
  // the minimum is 4, returned as -1.
  auto buffers = std::make_unique<Buffers>(Buffers{flag ? comm_rank(comm) : size, size});
  MPI_Request request = MPI_REQUEST_NULL;
  check_mpi(MPI_Iallreduce(&buffers->mine, &buffers->first, 1, MPI_INT, MPI_MIN, comm, &request),
            "MPI_Iallreduce");
  wait_for_reduction(request, buffers, alarm);
  return buffers->first < size ? buffers->first : -1;
}

void raise_unless_rank_failed(const Alarm& alarm, const std::exception_ptr& error) {
  try {
    // Rethrown only to sort the error by type; error must not be null.
    std::rethrow_exception(error);
  } catch (const RankFailed&) {
  } catch (const std::exception& e) {
    alarm.raise(e.what());
  } catch (...) {
    alarm.raise("unknown error");
  }
}

}  // namespace spinflux
