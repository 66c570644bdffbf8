// An operator split into two parts held by two threads, as MPI ranks hold the
// chunks of a state: each part is an Operator over its half of the state of
// one whole operator, whose combine_parts joins the parts' values through a
// barrier in part order (part 0's first), the same bits on both parts. Its
// product gathers both halves of the input, runs the whole operator's product
// and keeps only its own half: a fake, but one whose values are the whole's,
// so a propagator run on both parts at once must give the whole's state.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/operator.hpp"

namespace spinflux_test {

// What a part throws when it waits for the other and the other has finished
// its computation: the parts took different paths (a fault in the caller), and
// waiting on would hang the test.
class PartsDiverged : public std::runtime_error {
 public:
  PartsDiverged() : std::runtime_error("the other part finished while this one waited for it") {}
};

// Where the two parts meet: a barrier for two threads, and a slot per part
// for what they exchange.
class PartMeeting {
 public:
  // Returns once both parts have arrived; throws PartsDiverged once the other
  // part has left.
  void arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (left_) throw PartsDiverged();
    const std::uint64_t generation = generation_;
    if (++arrived_ == 2) {
      arrived_ = 0;
      ++generation_;
      changed_.notify_all();
      return;
    }
    changed_.wait(lock, [&] { return generation_ != generation || left_; });
    if (generation_ == generation) throw PartsDiverged();
  }

  // This part's computation has ended (normally or not).
  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    left_ = true;
    changed_.notify_all();
  }

  // Written by part p between meetings, read by both after the next one.
  std::array<const spinflux::cplx*, 2> inputs{};
  std::array<std::vector<double>, 2> values;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  std::uint64_t generation_ = 0;
  bool left_ = false;
};

// Part `part` (0 or 1) of whole: elements [0, split) or [split, N). split
// must begin one of whole's sink tiles, so that each part's tiles are whole
// tiles of the whole's product.
class HalfOperator final : public spinflux::Operator {
 public:
  HalfOperator(const spinflux::Operator& whole, std::uint64_t split, int part, PartMeeting& meeting)
      : whole_(whole),
        begin_(part == 0 ? 0 : split),
        end_(part == 0 ? split : whole.dimension()),
        part_(part),
        meeting_(meeting),
        whole_in_(whole.dimension()),
        whole_out_(whole.dimension()) {
    if (whole.sink_tiles() < 2 || split == 0 || split >= whole.dimension() ||
        whole.sink_tile(split) == whole.sink_tile(split - 1))
      throw std::invalid_argument("the split must begin a tile of the whole's product");
  }

  std::uint64_t dimension() const override { return end_ - begin_; }
  spinflux::cplx identity_coeff() const override { return whole_.identity_coeff(); }
  double residual_lcu_norm() const override { return whole_.residual_lcu_norm(); }
  bool residual_is_hermitian() const override { return whole_.residual_is_hermitian(); }
  spinflux::SpectralInterval residual_spectral_bounds(std::int32_t num_threads) const override {
    return whole_.residual_spectral_bounds(num_threads);
  }
  std::string length_requirement() const override {
    return "half " + std::to_string(part_) + " needs length " + std::to_string(dimension());
  }
  std::uint64_t residual_terms() const override { return whole_.residual_terms(); }
  bool holds_whole_state() const override { return false; }

  std::uint64_t sink_tiles() const override {
    const bool last = end_ == whole_.dimension();
    return (last ? whole_.sink_tiles() : whole_.sink_tile(end_)) - first_tile();
  }
  std::uint64_t sink_tile(std::uint64_t begin) const override {
    return whole_.sink_tile(begin_ + begin) - first_tile();
  }

  // Part 0's values, then part 1's, added (from 0) or their maximum taken, as
  // the ranks' are.
  void combine_parts(double* values, std::size_t count, spinflux::PartCombine how) const override {
    meeting_.values[static_cast<std::size_t>(part_)].assign(values, values + count);
    meeting_.arrive();
    const std::vector<double>& a = meeting_.values[0];
    const std::vector<double>& b = meeting_.values[1];
    if (a.size() != count || b.size() != count) {
      meeting_.arrive();
      throw std::logic_error("the parts combined different numbers of values");
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (how == spinflux::PartCombine::sum) {
        values[i] = (0.0 + a[i]) + b[i];
      } else {
        values[i] = b[i] > a[i] ? b[i] : a[i];
      }
    }
    // Neither part writes its slot again before both have read them.
    meeting_.arrive();
  }

  void residual_product(const spinflux::cplx* in, spinflux::cplx* out, std::int32_t num_threads,
                        const spinflux::ProductOptions& given) const override {
    meeting_.inputs[static_cast<std::size_t>(part_)] = in;
    meeting_.arrive();
    const std::uint64_t split = part_ == 0 ? end_ : begin_;
    const std::uint64_t N = whole_.dimension();
    std::copy(meeting_.inputs[0], meeting_.inputs[0] + split, whole_in_.begin());
    std::copy(meeting_.inputs[1], meeting_.inputs[1] + (N - split), whole_in_.begin() + split);
    // The other part may write its input once both have copied it.
    meeting_.arrive();

    spinflux::ProductOptions options = given;
    options.tail = nullptr;  // as across ranks: the tiles' sums need combining first
    if (options.beta != 0.0) {
      std::fill(whole_out_.begin(), whole_out_.end(), spinflux::cplx(0.0, 0.0));
      std::copy(out, out + dimension(), whole_out_.begin() + begin_);
    }
    Clipped clipped(given.sink, begin_, end_);
    if (given.sink) options.sink = &clipped;
    whole_.residual_product(whole_in_.data(), whole_out_.data(), num_threads, options);
    if (!given.sink) std::copy(whole_out_.begin() + begin_, whole_out_.begin() + end_, out);
  }

 private:
  // Hands this part's tiles of the whole product to the caller's sink, their
  // elements numbered from the part's start.
  class Clipped final : public spinflux::TileSink {
   public:
    Clipped(spinflux::TileSink* sink, std::uint64_t begin, std::uint64_t end)
        : sink_(sink), begin_(begin), end_(end) {}
    void take(int thread, std::uint64_t begin, std::uint64_t len, const double* re,
              const double* im) override {
      if (begin < begin_ || begin >= end_) return;
      sink_->take(thread, begin - begin_, len, re, im);
    }

   private:
    spinflux::TileSink* sink_;
    std::uint64_t begin_, end_;
  };

  std::uint64_t first_tile() const { return begin_ == 0 ? 0 : whole_.sink_tile(begin_); }

  const spinflux::Operator& whole_;
  std::uint64_t begin_, end_;
  int part_;
  PartMeeting& meeting_;
  mutable std::vector<spinflux::cplx> whole_in_, whole_out_;
};

// run(op, part) on two threads at once, op the part's HalfOperator of whole
// split at split: both parts' results, part 0's first. An exception from
// either part is rethrown (part 0's first).
template <class Run>
auto run_two_parts(const spinflux::Operator& whole, std::uint64_t split, Run run) {
  using Result = decltype(run(std::declval<const spinflux::Operator&>(), 0));
  PartMeeting meeting;
  const HalfOperator parts[2] = {HalfOperator(whole, split, 0, meeting),
                                 HalfOperator(whole, split, 1, meeting)};
  std::array<std::optional<Result>, 2> results;
  std::array<std::exception_ptr, 2> errors;
  auto body = [&](int p) {
    try {
      results[static_cast<std::size_t>(p)].emplace(run(parts[p], p));
    } catch (...) {
      errors[static_cast<std::size_t>(p)] = std::current_exception();
    }
    meeting.leave();
  };
  std::thread second(body, 1);
  body(0);
  second.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  return std::array<Result, 2>{std::move(*results[0]), std::move(*results[1])};
}

}  // namespace spinflux_test
