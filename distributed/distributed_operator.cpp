#include "distributed/distributed_operator.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/parallel.hpp"
#include "core/polite_wait.hpp"
#include "core/product.hpp"
#include "core/spectral_bounds.hpp"
#include "distributed/rank_calls.hpp"
#include "distributed/shared_chunks.hpp"

namespace spinflux {
namespace {

// The messages of one product: sends and receives in flight, and the MPI
// progress they need. With shared memory a large message is copied by the
// receiver, inside whichever call of it finds the sender's request (Open MPI's
// single-copy transports), on the thread making that call: the messages are
// posted by the product's calling thread once its team has started (on its
// first stop_requested()), so that this copy overlaps the tiles of the other
// threads instead of holding up all of them before the product. The calling
// thread then tests the requests between tiles while the others keep computing.
class Exchange final : public StopSignal {
 public:
  Exchange(MPI_Comm comm, MPI_Datatype tile, int tiles, StopSignal* stop, const Alarm& alarm)
      : comm_(comm), tile_(tile), tiles_(tiles), stop_(stop), alarm_(alarm) {}

  ~Exchange() {
    // Unwinding (another rank failed, or this one): the receives are
    // cancelled and the sends left to MPI, since waiting for them could wait
    // for a rank that has gone.
    for (std::size_t r : receives_)
      if (pending_[r] != MPI_REQUEST_NULL) MPI_Cancel(&pending_[r]);
    for (MPI_Request& request : pending_)
      if (request != MPI_REQUEST_NULL) MPI_Request_free(&request);
  }

  // Messages posted on the next post() (or the first stop_requested()).
  void plan_send(const cplx* chunk, int to) {
    planned_.push_back({const_cast<cplx*>(chunk), to, true});
  }
  void plan_receive(cplx* chunk, int from) { planned_.push_back({chunk, from, false}); }
  void post() {
    for (const Planned& p : planned_) {
      if (p.send)
        send(p.chunk, p.peer);
      else
        receive(p.chunk, p.peer);
    }
    planned_.clear();
  }

  void send(const cplx* chunk, int to) {
    pending_.push_back(MPI_REQUEST_NULL);
    check_mpi(MPI_Isend(chunk, tiles_, tile_, to, 0, comm_, &pending_.back()), "MPI_Isend");
  }
  // Returns the request's number for wait().
  std::size_t receive(cplx* chunk, int from) {
    pending_.push_back(MPI_REQUEST_NULL);
    check_mpi(MPI_Irecv(chunk, tiles_, tile_, from, 0, comm_, &pending_.back()), "MPI_Irecv");
    receives_.push_back(pending_.size() - 1);
    return pending_.size() - 1;
  }
  // Set (release) once every receive posted so far has completed.
  const std::atomic<bool>& arrived() const { return arrived_; }
  void wait(std::size_t request) { wait_for_requests(1, &pending_[request], "MPI_Test", alarm_); }
  void wait_all() {
    post();
    wait_for_requests(static_cast<int>(pending_.size()), pending_.data(), "MPI_Testall", alarm_);
    pending_.clear();
    receives_.clear();
  }

  // Called by the product's calling thread before its tiles.
  bool stop_requested() override {
    if (!planned_.empty()) post();
    if (!arrived_.load(std::memory_order_relaxed)) {
      int flag = 1;
      for (std::size_t r : receives_) {
        int one = 0;
        MPI_Test(&pending_[r], &one, MPI_STATUS_IGNORE);
        flag &= one;
      }
      if (flag) arrived_.store(true, std::memory_order_release);
    } else if (!done_) {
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
  const Alarm& alarm_;
  struct Planned {
    cplx* chunk;
    int peer;
    bool send;
  };
  std::vector<Planned> planned_;
  std::vector<MPI_Request> pending_;
  std::vector<std::size_t> receives_;
  std::atomic<bool> arrived_{false};
  bool done_ = false;
  bool stopped_ = false;
};

// Chunks of the partners held at once: all of them on 2 and 4 ranks (at most
// three distinct global parts), so that they arrive during the local product
// and their parts join its tiles; beyond that the later ones arrive while the
// earlier ones' products run.
constexpr std::size_t kReceiveBuffers = 3;

// One thread's tile of accumulators and of interleaved values.
struct alignas(64) TileScratch {
  double re[kTile];
  double im[kTile];
  double values[2 * kTile];
};

// A base pointer whose elements [2 b, 2 b + 2 kTile) are values[0, 2 kTile):
// the tile loop addresses its output array from element 0.
double* as_tile_base(double* values, std::uint64_t b) {
  return reinterpret_cast<double*>(reinterpret_cast<std::uintptr_t>(values) -
                                   2 * b * sizeof(double));
}

// The partners' parts added to the tile of kTile elements at b, whose values
// so far are at base + 2 b (interleaved): each part's tile loop resumes from
// them and stores them back there for the next, the last one leaves them in
// the accumulators in element order. The same operations whether the tile
// comes from the local product's sink or from the pass after it, so the bits
// do not depend on when the chunks arrived.
struct PartTiles {
  const std::vector<PartnerPart>& parts;
  const std::vector<const cplx*>& chunks;
  TileAdder tile;

  void add(double* base, std::uint64_t b, TileScratch& scratch) const {
    for (std::size_t i = 0; i < parts.size(); ++i)
      tile.add(parts[i].plan, chunks[i], base, b, i + 1 == parts.size(), scratch.re, scratch.im);
  }
};

// Writes the finished tiles into the product's output array (no sink given).
class StoreTiles final : public TileSink {
 public:
  explicit StoreTiles(cplx* out) : out_(out) {}
  void take(int, std::uint64_t begin, std::uint64_t len, const double* re,
            const double* im) override {
    for (std::uint64_t k = 0; k < len; ++k) out_[begin + k] = cplx(re[k], im[k]);
  }

 private:
  cplx* out_;
};

// The local product's sink: once the partners' chunks are there, each tile
// gets their parts while it is in L1 and goes on to the final sink; before
// that, the local values are stored in out and the tile is left for the pass
// after the product.
class FusedTiles final : public TileSink {
 public:
  FusedTiles(const PartTiles& parts, const std::atomic<bool>& arrived, cplx* out,
             TileSink& final_sink, std::vector<TileScratch>& scratch,
             std::vector<unsigned char>& pending)
      : parts_(parts),
        arrived_(arrived),
        out_(out),
        final_(final_sink),
        scratch_(scratch),
        pending_(pending) {}

  void take(int thread, std::uint64_t begin, std::uint64_t len, const double* re,
            const double* im) override {
    if (!arrived_.load(std::memory_order_acquire)) {
      for (std::uint64_t k = 0; k < len; ++k) out_[begin + k] = cplx(re[k], im[k]);
      pending_[begin / kTile] = 1;
      return;
    }
    TileScratch& s = scratch_[static_cast<std::size_t>(thread)];
    for (std::uint64_t k = 0; k < len; ++k) {
      s.values[2 * k] = re[k];
      s.values[2 * k + 1] = im[k];
    }
    parts_.add(as_tile_base(s.values, begin), begin, s);
    final_.take(thread, begin, len, s.re, s.im);
  }

 private:
  const PartTiles& parts_;
  const std::atomic<bool>& arrived_;
  cplx* out_;
  TileSink& final_;
  std::vector<TileScratch>& scratch_;
  std::vector<unsigned char>& pending_;
};

// The stop signal of a product on the shared path: once every partner has
// published its chunk (all_published's acquire), takes where the chunks are
// and tells the local product's sink (the release of arrived), and passes
// the caller's signal on.
class SharedArrival final : public StopSignal {
 public:
  SharedArrival(const SharedChunks& shared, std::uint64_t epoch, std::size_t partners,
                StopSignal* stop)
      : shared_(shared), epoch_(epoch), chunks_(partners, nullptr), stop_(stop) {}

  bool stop_requested() override {
    if (!arrived_.load(std::memory_order_relaxed) && shared_.all_published(epoch_)) take();
    if (!stopped_ && stop_) stopped_ = stop_->stop_requested();
    return stopped_;
  }
  // The same on the calling thread after the local product, waiting.
  void wait(const Alarm& alarm) {
    if (arrived_.load(std::memory_order_relaxed)) return;
    shared_.wait_published(epoch_, alarm);
    take();
  }
  const std::atomic<bool>& arrived() const { return arrived_; }
  // The partners' chunks, once arrived.
  const std::vector<const cplx*>& chunks() const { return chunks_; }
  bool stopped() const { return stopped_; }

 private:
  void take() {
    for (std::size_t i = 0; i < chunks_.size(); ++i) chunks_[i] = shared_.partner_chunk(i);
    arrived_.store(true, std::memory_order_release);
  }

  const SharedChunks& shared_;
  std::uint64_t epoch_;
  std::vector<const cplx*> chunks_;
  StopSignal* stop_;
  std::atomic<bool> arrived_{false};
  bool stopped_ = false;
};

// The partners' parts added to the tiles the local product finished before
// their chunks were there (FusedTiles left their values in out).
void add_to_pending(const PartTiles& part_tiles, const std::vector<unsigned char>& pending,
                    cplx* out, TileSink& final_sink, std::vector<TileScratch>& scratch,
                    std::uint64_t C, std::int32_t num_threads) {
  std::vector<std::uint64_t> left;
  for (std::uint64_t t = 0; t < pending.size(); ++t)
    if (pending[t]) left.push_back(t);
  double* out_d = reinterpret_cast<double*>(out);
  for_each_chunk(left.size(), team_size(C, num_threads, kTile * 4), [&](std::uint64_t i) {
    const int thread = omp_get_thread_num();
    TileScratch& s = scratch[static_cast<std::size_t>(thread)];
    const std::uint64_t b = left[i] * kTile;
    part_tiles.add(out_d, b, s);
    final_sink.take(thread, b, kTile, s.re, s.im);
  });
}

}  // namespace

namespace {

// This rank's share, agreed before any other collective call: a share that
// could not be built on some ranks only (an allocation that failed there)
// throws on every rank, the failing one its own error.
RankOperator agreed_share(const std::vector<PauliWord>& words, MPI_Comm comm) {
  const int size = comm_size(comm), rank = comm_rank(comm);
  std::exception_ptr error;
  std::string what;
  std::optional<RankOperator> share;
  try {
    share.emplace(words, static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(rank));
  } catch (const std::exception& e) {
    error = std::current_exception();
    what = e.what();
  }
  int mine = error ? rank : size, first = size;
  check_mpi(MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, comm), "MPI_Allreduce");
  if (error) std::rethrow_exception(error);
  if (first < size) throw RankFailed(first, "its share of the Hamiltonian could not be built");
  return std::move(*share);
}

}  // namespace

DistributedOperator::DistributedOperator(const std::vector<PauliWord>& words, MPI_Comm comm,
                                         bool shared_memory)
    : rank_(agreed_share(words, comm)),
      comm_(own_duplicate(comm)),
      size_(comm_size(comm)),
      alarm_(comm) {
  MPI_Type_contiguous(static_cast<int>(2 * kTile), MPI_DOUBLE, &tile_type_);
  MPI_Type_commit(&tile_type_);
  // Every rank takes the same path: shared_memory is the same argument on
  // every rank, and open() agrees on its outcome.
  if (shared_memory && size_ > 1) {
    std::vector<int> partners;
    for (const PartnerPart& p : rank_.partner_parts())
      partners.push_back(static_cast<int>(p.partner));
    shared_ = SharedChunks::open(comm_, rank_.chunk_length(), partners);
  }
}

DistributedOperator::~DistributedOperator() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized) return;
  if (tile_type_ != MPI_DATATYPE_NULL) MPI_Type_free(&tile_type_);
  MPI_Comm_free(&comm_);
}

std::string DistributedOperator::length_requirement() const {
  return "the Hamiltonian acts on " + std::to_string(rank_.num_qubits()) + " qubits, split over " +
         std::to_string(size_) + " ranks, and needs length " + std::to_string(dimension()) +
         " on each rank";
}

SpectralInterval DistributedOperator::residual_spectral_bounds(std::int32_t num_threads) const {
  std::call_once(spectral_.once, [&] {
    const Hamiltonian& whole = rank_.whole();
    const auto& terms = whole.terms();
    const std::uint64_t residual = static_cast<std::uint64_t>(
        std::count_if(terms.begin(), terms.end(),
                      [](const PauliWord& w) { return w.x_mask() != 0 || w.z_mask() != 0; }));
    spectral_.value = spinflux::residual_spectral_bounds(
        whole.product_plan(), residual, whole.residual_lcu_norm(), dimension(), num_threads,
        rank_.first_index(), [&](double& lo, double& hi) {
          double ends[2] = {-lo, hi};  // -min(lo) = max(-lo), exactly
          combine_parts(ends, 2, PartCombine::max);
          lo = -ends[0];
          hi = ends[1];
        });
  });
  return spectral_.value;
}

void DistributedOperator::combine_parts(double* values, std::size_t count, PartCombine how) const {
  combine_in_rank_order(comm_, size_, alarm_, values, count, how);
}

void DistributedOperator::call_failed(const std::exception_ptr& error) const {
  raise_unless_rank_failed(alarm_, error);
}

int DistributedOperator::first_part_with(bool flag) const {
  return first_rank_with(comm_, size_, alarm_, flag);
}

void DistributedOperator::residual_product(const cplx* in, cplx* out, std::int32_t num_threads,
                                           const ProductOptions& given) const {
  // No tail: it would use the tiles' sums before combine_parts adds up the ranks'.
  ProductOptions options = given;
  options.tail = nullptr;
  const std::uint64_t C = dimension();
  const std::vector<PartnerPart>& parts = rank_.partner_parts();
  if (parts.empty()) {
    grouped_product(rank_.local_plan(), in, out, C, num_threads, options);
    return;
  }
  if (shared_) {
    shared_product(in, out, num_threads, options);
    return;
  }
  const std::size_t buffers = std::min(parts.size(), kReceiveBuffers);
  while (received_.size() < buffers) received_.push_back(new_vector(C));
  const bool fused = parts.size() <= kReceiveBuffers &&
                     std::all_of(parts.begin(), parts.end(),
                                 [](const PartnerPart& p) { return p.plan.sweeps().size() == 1; });
  if (fused) {
    fused_product(in, out, num_threads, options);
    return;
  }

  Exchange exchange(comm_, tile_type_, static_cast<int>(C / kTile), options.stop, alarm_);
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

void DistributedOperator::fused_product(const cplx* in, cplx* out, std::int32_t num_threads,
                                        const ProductOptions& options) const {
  const std::uint64_t C = dimension();
  const std::vector<PartnerPart>& parts = rank_.partner_parts();
  Exchange exchange(comm_, tile_type_, static_cast<int>(C / kTile), options.stop, alarm_);
  std::vector<const cplx*> chunks;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    exchange.plan_receive(received_[i].get(), static_cast<int>(parts[i].partner));
    chunks.push_back(received_[i].get());
  }
  for (const PartnerPart& part : parts) exchange.plan_send(in, static_cast<int>(part.partner));
  StoreTiles store(out);
  TileSink& final_sink = options.sink ? *options.sink : store;
  const PartTiles part_tiles{parts, chunks, TileAdder()};
  const int team = team_size(num_threads);
  std::vector<TileScratch> scratch(static_cast<std::size_t>(team));
  std::vector<unsigned char> pending(C / kTile, 0);
  FusedTiles sink(part_tiles, exchange.arrived(), out, final_sink, scratch, pending);

  ProductOptions local = options;
  local.sink = &sink;
  local.stop = &exchange;
  grouped_product(rank_.local_plan(), in, out, C, num_threads, local);
  exchange.wait_all();
  if (exchange.stopped()) return;
  add_to_pending(part_tiles, pending, out, final_sink, scratch, C, num_threads);
}

void DistributedOperator::shared_product(const cplx* in, cplx* out, std::int32_t num_threads,
                                         const ProductOptions& options) const {
  const std::uint64_t C = dimension();
  const SharedChunks& shared = *shared_;
  const std::uint64_t epoch = ++epoch_;
  // On every way out the partners' chunks count as read, so that no partner
  // waits for this rank before its next product or at the end of this one.
  struct MarkRead {
    const SharedChunks& shared;
    std::uint64_t epoch;
    bool marked = false;
    void mark() {
      if (!marked) shared.mark_read(epoch);
      marked = true;
    }
    ~MarkRead() { mark(); }
  } reading{shared, epoch};
  shared.wait_read(epoch - 1, alarm_);
  // A chunk among this rank's shared vectors is read where it is; any other
  // input is copied into the outbox.
  const bool in_place = shared.holds(in);
  if (!in_place) {
    cplx* box = shared.outbox();
    for_chunks(C, num_threads, [&](std::uint64_t b, std::uint64_t e) {
      std::memcpy(box + b, in + b, (e - b) * sizeof(cplx));
    });
  }
  shared.publish(epoch, in_place ? in : shared.outbox());
  shared_parts(in, out, num_threads, options, epoch);
  // The caller may write to in once this returns (the propagators reuse
  // their vectors): the partners must have read it by then. This rank marks
  // their chunks read first, as each of them waits for that in turn.
  reading.mark();
  if (in_place) shared.wait_read(epoch, alarm_);
}

void DistributedOperator::shared_parts(const cplx* in, cplx* out, std::int32_t num_threads,
                                       const ProductOptions& options, std::uint64_t epoch) const {
  const std::uint64_t C = dimension();
  const std::vector<PartnerPart>& parts = rank_.partner_parts();
  SharedArrival arrival(*shared_, epoch, parts.size(), options.stop);
  const bool fused = std::all_of(parts.begin(), parts.end(),
                                 [](const PartnerPart& p) { return p.plan.sweeps().size() == 1; });
  ProductOptions local = options;
  local.stop = &arrival;
  if (!fused) {
    // Each part in a product of its own, added to out.
    local.sink = nullptr;
    grouped_product(rank_.local_plan(), in, out, C, num_threads, local);
    if (arrival.stopped()) return;
    arrival.wait(alarm_);
    for (std::size_t i = 0; i < parts.size() && !arrival.stopped(); ++i) {
      ProductOptions remote;
      remote.beta = 1.0;
      remote.stop = &arrival;
      remote.sink = i + 1 == parts.size() ? options.sink : nullptr;
      grouped_product(parts[i].plan, arrival.chunks()[i], out, C, num_threads, remote);
    }
    return;
  }
  StoreTiles store(out);
  TileSink& final_sink = options.sink ? *options.sink : store;
  const PartTiles part_tiles{parts, arrival.chunks(), TileAdder()};
  std::vector<TileScratch> scratch(static_cast<std::size_t>(team_size(num_threads)));
  std::vector<unsigned char> pending(C / kTile, 0);
  FusedTiles sink(part_tiles, arrival.arrived(), out, final_sink, scratch, pending);
  local.sink = &sink;
  grouped_product(rank_.local_plan(), in, out, C, num_threads, local);
  if (arrival.stopped()) return;
  arrival.wait(alarm_);
  add_to_pending(part_tiles, pending, out, final_sink, scratch, C, num_threads);
}

StateVector DistributedOperator::new_working_vector() const {
  if (shared_)
    if (StateVector v = shared_->new_vector()) return v;
  return new_vector(dimension());
}

}  // namespace spinflux
