// What an operator's product takes besides its input and output arrays: the
// stop signal it polls, the sink that takes its values tile by tile, the work
// its team runs after its tiles, gathered in its options.
#pragma once

#include <atomic>
#include <cstdint>

namespace spinflux {

// A stop request that long loops poll without throwing.
class StopSignal {
 public:
  // Called from the thread that started the loop (thread 0 of a team), as
  // often as every tile of a product: must be cheap until it has something to
  // report. True asks the loop to return early, its results incomplete.
  virtual bool stop_requested() = 0;

 protected:
  ~StopSignal() = default;
};

// Takes the finished product tile by tile instead of an output array.
class TileSink {
 public:
  // The product's values for elements [begin, begin + len), real parts in re,
  // imaginary parts in im. Called once for every element, by thread number
  // thread of the product's team (below its num_threads, 0 when it runs on one
  // thread), concurrently for disjoint ranges.
  virtual void take(int thread, std::uint64_t begin, std::uint64_t len, const double* re,
                    const double* im) = 0;

 protected:
  ~TileSink() = default;
};

// Work that follows a product in the product's own parallel region, so that
// it needs no region (and no team to gather and release) of its own.
class TeamTail {
 public:
  // Called once by every thread of the product's team (thread below its
  // num_threads, 0 when it runs on one thread) as soon as that thread finds no
  // tiles left to claim: other threads may still be computing theirs and
  // handing them to the sink, so work on the product's values waits for them.
  // stopped turns true when the product skips tiles after a stop request; the
  // tail must then not wait for them.
  virtual void run(int thread, const std::atomic<bool>& stopped) = 0;

 protected:
  ~TeamTail() = default;
};

// What a product does besides out = R * in.
struct ProductOptions {
  // Start every element at beta * out[j] (out's contents on entry) instead of
  // 0. With beta == 0 out is not read.
  double beta = 0.0;
  // Hand the values to sink tile by tile; out is then scratch and holds
  // nothing defined afterwards but what the sink wrote there.
  TileSink* sink = nullptr;
  // Asked by the calling thread as the product starts and before each tile
  // it takes (threads claim tiles as they become free, so it may take few);
  // once it answers true every thread skips its remaining tiles and the
  // output is incomplete.
  StopSignal* stop = nullptr;
  // Run by the product's team after its tiles (see TeamTail). An operator
  // whose states are split over processes does not run it: its values need
  // combining over the parts first (see Operator::combine_parts).
  TeamTail* tail = nullptr;
};

}  // namespace spinflux
