// A child process that keeps one core busy for as long as the object lives,
// so that a test runs on a machine that is doing something else.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace spinflux_test {

class BusyChild {
 public:
  BusyChild() : pid_(fork()) {
    if (pid_ == 0) {
      // Dies with the test process, however that ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (volatile unsigned long spin = 0;; spin = spin + 1) {
      }
    }
  }
  ~BusyChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  BusyChild(const BusyChild&) = delete;
  BusyChild& operator=(const BusyChild&) = delete;

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_;
};

}  // namespace spinflux_test
