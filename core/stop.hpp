// A stop request that long loops poll without throwing.
#pragma once

namespace spinflux {

class StopSignal {
 public:
  // Called from the thread that started the loop (thread 0 of a team), as
  // often as every tile of a product: must be cheap until it has something to
  // report. True asks the loop to return early, its results incomplete.
  virtual bool stop_requested() = 0;

 protected:
  ~StopSignal() = default;
};

}  // namespace spinflux
