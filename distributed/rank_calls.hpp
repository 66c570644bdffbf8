// The calls every operator split over MPI ranks makes alike: errors of MPI
// as exceptions, waits that leave a core free and end when another rank
// failed, and the reductions the propagators branch on, combined in rank
// order so that every rank gets the same bits.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <exception>
#include <memory>

#include "core/operator.hpp"
#include "distributed/alarm.hpp"

namespace spinflux {

// Throws std::runtime_error naming what unless code is MPI_SUCCESS (a failure
// that the communicator's error handler returns, as mpi4py's default does).
void check_mpi(int code, const char* what);
int comm_rank(MPI_Comm comm);
int comm_size(MPI_Comm comm);
// A duplicate of comm for an operator's own calls: a reduction left pending
// when another rank failed can then never be matched by a later collective
// call of the caller.
MPI_Comm own_duplicate(MPI_Comm comm);

// Waits for the requests like MPI_Waitall, but without holding a core (see
// rank_calls.cpp); RankFailed once another rank raised the alarm.
void wait_for_requests(int count, MPI_Request* requests, const char* what, const Alarm& alarm);

// Waits for a request whose buffers it writes. When another rank failed the
// request stays pending and MPI may still write to them, so they are then
// left allocated for good (a few bytes per failure).
template <class Buffers>
void wait_for_reduction(MPI_Request& request, std::unique_ptr<Buffers>& buffers,
                        const Alarm& alarm) {
  try {
    wait_for_requests(1, &request, "MPI_Test", alarm);
  } catch (const RankFailed&) {
    static_cast<void>(buffers.release());
    throw;
  }
}

// Operator::combine_parts over comm's size ranks: every rank's values
// gathered and combined in rank order.
void combine_in_rank_order(MPI_Comm comm, int size, const Alarm& alarm, double* values,
                           std::size_t count, PartCombine how);
// Operator::first_part_with: the lowest rank with flag set, or -1.
int first_rank_with(MPI_Comm comm, int size, const Alarm& alarm, bool flag);
// Operator::call_failed: the other ranks told of this one's failure unless
// it is another rank's (RankFailed).
void raise_unless_rank_failed(const Alarm& alarm, const std::exception_ptr& error);

}  // namespace spinflux
