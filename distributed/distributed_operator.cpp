#include "distributed/distributed_operator.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <string>
#include <utility>

#include "core/product.hpp"
#include "core/spectral_bounds.hpp"

namespace spinflux {

namespace {

// A failure that the communicator's error handler returns (mpi4py's default)
// becomes an exception naming the call.
void check(int code, const char* what) {
  if (code == MPI_SUCCESS) return;
  char text[MPI_MAX_ERROR_STRING];
  int len = 0;
  MPI_Error_string(code, text, &len);
  throw std::runtime_error(std::string(what) + " failed: " + std::string(text, len));
}

int comm_rank(MPI_Comm comm) {
  int rank = 0;
  check(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
  return rank;
}

int comm_size(MPI_Comm comm) {
  int size = 0;
  check(MPI_Comm_size(comm, &size), "MPI_Comm_size");
  return size;
}

// Tests before a waiting rank naps between tests: some tens of microseconds.
constexpr int kSpinTests = 2000;

// Waits for the requests like MPI_Waitall, but without holding a core: Open
// MPI's blocking calls poll without pause, so a rank that waits for a slower
// one (on a core shared with another program) would keep a core from it or
// from the other program's work. After a short spin, which catches what
// arrives at once, it naps 20 us between tests, a small delay against
// products of milliseconds.
void wait_politely(int count, MPI_Request* requests, const char* what) {
  for (int round = 0;; ++round) {
    int done = 0;
    check(MPI_Testall(count, requests, &done, MPI_STATUSES_IGNORE), what);
    if (done) return;
    if (round >= kSpinTests) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

// The messages of one product: sends and receives in flight, and the MPI
// progress they need. With shared memory the transfer of a large message is
// made when the receiver enters MPI (for single-copy transports the receiver
// copies it then), so the calling thread tests the requests between tiles
// while the others keep computing.
class Exchange final : public StopSignal {
 public:
  Exchange(MPI_Comm comm, MPI_Datatype tile, int tiles, StopSignal* stop)
      : comm_(comm), tile_(tile), tiles_(tiles), stop_(stop) {}

  ~Exchange() {
    // Unwinding: nothing of ours may stay in flight.
    if (!pending_.empty())
      MPI_Waitall(static_cast<int>(pending_.size()), pending_.data(), MPI_STATUSES_IGNORE);
  }

  void send(const cplx* chunk, int to) {
    pending_.push_back(MPI_REQUEST_NULL);
    check(MPI_Isend(chunk, tiles_, tile_, to, 0, comm_, &pending_.back()), "MPI_Isend");
  }
  // Returns the request's number for wait().
  std::size_t receive(cplx* chunk, int from) {
    pending_.push_back(MPI_REQUEST_NULL);
    check(MPI_Irecv(chunk, tiles_, tile_, from, 0, comm_, &pending_.back()), "MPI_Irecv");
    return pending_.size() - 1;
  }
  void wait(std::size_t request) { wait_politely(1, &pending_[request], "MPI_Test"); }
  void wait_all() {
    wait_politely(static_cast<int>(pending_.size()), pending_.data(), "MPI_Testall");
    pending_.clear();
  }

  // Called by the product's calling thread before its tiles.
  bool stop_requested() override {
    if (!done_) {
      int flag = 0;
      MPI_Testall(static_cast<int>(pending_.size()), pending_.data(), &flag, MPI_STATUSES_IGNORE);
      done_ = flag != 0;
    }
    if (!stopped_ && stop_) stopped_ = stop_->stop_requested();
    return stopped_;
  }
  bool stopped() const { return stopped_; }
  // More requests to progress.
  void resume_tests() { done_ = false; }

 private:
  MPI_Comm comm_;
  MPI_Datatype tile_;
  int tiles_;
  StopSignal* stop_;
  std::vector<MPI_Request> pending_;
  bool done_ = false;
  bool stopped_ = false;
};

// Chunks of the partners held at once: the second arrives while the first
// one's product runs.
constexpr std::size_t kReceiveBuffers = 2;

}  // namespace

DistributedOperator::DistributedOperator(const std::vector<PauliWord>& words, MPI_Comm comm)
    : rank_(words, static_cast<std::uint64_t>(comm_size(comm)),
            static_cast<std::uint64_t>(comm_rank(comm))),
      comm_(comm),
      size_(comm_size(comm)) {
  MPI_Type_contiguous(static_cast<int>(2 * kTile), MPI_DOUBLE, &tile_type_);
  MPI_Type_commit(&tile_type_);
}

DistributedOperator::~DistributedOperator() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized) return;
  if (tile_type_ != MPI_DATATYPE_NULL) MPI_Type_free(&tile_type_);
}

std::string DistributedOperator::length_requirement() const {
  return "the Hamiltonian acts on " + std::to_string(rank_.num_qubits()) + " qubits, split over " +
         std::to_string(size_) + " ranks, and needs length " + std::to_string(dimension()) +
         " on each rank";
}

SpectralInterval DistributedOperator::residual_spectral_bounds(std::int32_t num_threads) const {
  std::call_once(spectral_.once, [&] {
    spectral_.value = spinflux::residual_spectral_bounds(
        rank_.whole().terms(), num_threads, rank_.first_index(), dimension(),
        [&](double& lo, double& hi) {
          double ends[2] = {-lo, hi};  // -min(lo) = max(-lo), exactly
          combine_parts(ends, 2, PartCombine::max);
          lo = -ends[0];
          hi = ends[1];
        });
  });
  return spectral_.value;
}

void DistributedOperator::combine_parts(double* values, std::size_t count, PartCombine how) const {
  if (size_ == 1 || count == 0) return;
  std::vector<double> all(count * static_cast<std::size_t>(size_));
  MPI_Request request = MPI_REQUEST_NULL;
  check(MPI_Iallgather(values, static_cast<int>(count), MPI_DOUBLE, all.data(),
                       static_cast<int>(count), MPI_DOUBLE, comm_, &request),
        "MPI_Iallgather");
  wait_politely(1, &request, "MPI_Test");
  for (std::size_t i = 0; i < count; ++i) {
    double v = how == PartCombine::sum ? 0.0 : all[i];
    for (int r = how == PartCombine::sum ? 0 : 1; r < size_; ++r) {
      const double x = all[static_cast<std::size_t>(r) * count + i];
      v = how == PartCombine::sum ? v + x : (x > v ? x : v);
    }
    values[i] = v;
  }
}

bool DistributedOperator::any_rank(bool flag) const { return first_rank_with(flag) >= 0; }

int DistributedOperator::first_rank_with(bool flag) const {
  int mine = flag ? comm_rank(comm_) : size_;
  int first = size_;
  MPI_Request request = MPI_REQUEST_NULL;
  check(MPI_Iallreduce(&mine, &first, 1, MPI_INT, MPI_MIN, comm_, &request), "MPI_Iallreduce");
  wait_politely(1, &request, "MPI_Test");
  return first < size_ ? first : -1;
}

void DistributedOperator::residual_product(const cplx* in, cplx* out, std::int32_t num_threads,
                                           const ProductOptions& options) const {
  const std::uint64_t C = dimension();
  const std::vector<PartnerPart>& parts = rank_.partner_parts();
  if (parts.empty()) {
    grouped_product(rank_.local_plan(), in, out, C, num_threads, options);
    return;
  }
  const std::size_t buffers = std::min(parts.size(), kReceiveBuffers);
  while (received_.size() < buffers) received_.push_back(new_vector(C));

  Exchange exchange(comm_, tile_type_, static_cast<int>(C / kTile), options.stop);
  for (const PartnerPart& part : parts) exchange.send(in, static_cast<int>(part.partner));
  std::vector<std::size_t> requests(parts.size());
  for (std::size_t i = 0; i < buffers; ++i)
    requests[i] = exchange.receive(received_[i].get(), static_cast<int>(parts[i].partner));

  ProductOptions local = options;
  local.sink = nullptr;
  local.stop = &exchange;
  grouped_product(rank_.local_plan(), in, out, C, num_threads, local);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    cplx* chunk = received_[i % buffers].get();
    exchange.wait(requests[i]);
    if (!exchange.stopped()) {
      ProductOptions remote;
      remote.beta = 1.0;
      remote.isa = options.isa;
      remote.stop = &exchange;
      remote.sink = i + 1 == parts.size() ? options.sink : nullptr;
      grouped_product(parts[i].plan, chunk, out, C, num_threads, remote);
    }
    if (i + buffers < parts.size()) {
      requests[i + buffers] = exchange.receive(chunk, static_cast<int>(parts[i + buffers].partner));
      exchange.resume_tests();
    }
  }
  exchange.wait_all();
}

template <class Call>
void AgreedObserver::agree(Call&& call) {
  if (!stopped_here_) {
    try {
      call();
    } catch (const Stopped&) {
      stopped_here_ = true;
    }
  }
  stopping_rank_ = op_.first_rank_with(stopped_here_);
  if (stopping_rank_ >= 0) throw Stopped();
}

void AgreedObserver::planned(std::uint64_t total) {
  agree([&] { inner_.planned(total); });
}

void AgreedObserver::products_done(std::uint64_t done) {
  agree([&] { inner_.products_done(done); });
}

bool AgreedObserver::stop_requested() {
  if (!stopped_here_) stopped_here_ = inner_.stop_requested();
  return stopped_here_;
}

}  // namespace spinflux
