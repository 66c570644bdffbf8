/*
 * Keeps a Python exception raised during polling, stops the propagation through Stopped or a true
 * stop_requested(), and hands the exception back in raise_if_stopped().
 */
#include "bindings/poll.hpp"

namespace nb = nanobind;

namespace spinflux {

void PythonPoll::planned(std::uint64_t total) {
  total_ = total;
  poll();
  if (stopped_) throw Stopped();
}

void PythonPoll::products_done(std::uint64_t done) {
  done_ = done;
  // Once stopped, no poll runs here, so the kept exception is not overwritten.
  if (!stopped_ && Clock::now() >= next_) poll();
  if (stopped_) throw Stopped();
}

bool PythonPoll::stop_requested() {
  if (!stopped_ && Clock::now() >= next_) poll();
  return stopped_;
}

void PythonPoll::finish() {
  done_ = total_;
  if (!progress_.is_none()) progress_(done_, total_);
}

void PythonPoll::raise_if_stopped() {
  if (!stopped_) return;
  // PyErr_Restore steals the three references, hence release(); the kept exception can be raised
  // only once.
  PyErr_Restore(type_.release().ptr(), value_.release().ptr(), trace_.release().ptr());
  throw nb::python_error();
}

void PythonPoll::poll() {
  nb::gil_scoped_acquire acquire;
  next_ = Clock::now() + kInterval;
  // A signal handler that raises skips the callback, which must not run with an exception pending.
  if (PyErr_CheckSignals() == 0 && !progress_.is_none()) {
    PyObject* r =
        PyObject_CallFunction(progress_.ptr(), "KK", static_cast<unsigned long long>(done_),
                              static_cast<unsigned long long>(total_));
    Py_XDECREF(r);
  }
  if (PyErr_Occurred()) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    type_ = nb::steal(type);
    value_ = nb::steal(value);
    trace_ = nb::steal(trace);
    stopped_ = true;
  }
}

}  // namespace spinflux
