#include "distributed/shared_chunks.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "core/polite_wait.hpp"

namespace spinflux {

namespace {

// A waiting rank spins 50 us before it naps between tests, as for the
// messages' waits: a rank that waits for a slower one must not keep a core
// from it. Counted in time, not tests: a test here is a few loads, so 2000 of
// them (the messages' count) would end the spin within microseconds and nap
// (at least 50 us with the kernel's timer slack) through waits of a few.
// It tests for another rank's failure every 64 rounds: a partner that failed
// never publishes.
constexpr Patience kPartners = Patience::time(std::chrono::microseconds(50)).looking_every(64);

template <class Ready>
void wait_until(Ready&& ready, const Alarm& alarm) {
  wait_politely(
      kPartners, ready,
      [&] {
        alarm.check();
        return false;
      },
      nap_briefly);
}

constexpr std::size_t kPage = 4096;

std::size_t round_up(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

// Whether every rank has ok set; collective.
bool all_ok(MPI_Comm comm, bool ok) {
  int mine = ok ? 1 : 0, all = 0;
  if (MPI_Allreduce(&mine, &all, 1, MPI_INT, MPI_MIN, comm) != MPI_SUCCESS) return false;
  return all == 1;
}

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace

// A rank's shared memory, mapped once: the header, then slot 0 (the outbox)
// and the slots its vectors take in turn.
class SharedSlots final : public VectorStore {
 public:
  SharedSlots(void* base, std::size_t bytes, std::size_t header, std::size_t slot_bytes)
      : base_(base),
        bytes_(bytes),
        header_(header),
        slot_bytes_(slot_bytes),
        used_((bytes - header) / slot_bytes, false) {
    used_[0] = true;  // the outbox
  }
  ~SharedSlots() override { munmap(base_, bytes_); }
  SharedSlots(const SharedSlots&) = delete;
  SharedSlots& operator=(const SharedSlots&) = delete;

  std::size_t slot_bytes() const { return slot_bytes_; }

  // A free slot, or null.
  cplx* take() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 1; i < used_.size(); ++i) {
      if (used_[i]) continue;
      used_[i] = true;
      return reinterpret_cast<cplx*>(static_cast<char*>(base_) + header_ + i * slot_bytes_);
    }
    return nullptr;
  }

  void release(cplx* p) noexcept override {
    // The pages go back to the system from every mapping, so a released
    // vector's memory is held neither here nor by the partners that read it.
    madvise(p, slot_bytes_, MADV_REMOVE);
    const std::size_t i = (address(p) - address(base_) - header_) / slot_bytes_;
    std::lock_guard<std::mutex> lock(mutex_);
    used_[i] = false;
  }

 private:
  void* base_;
  std::size_t bytes_;
  std::size_t header_;
  std::size_t slot_bytes_;
  std::mutex mutex_;
  std::vector<bool> used_;
};

std::size_t SharedChunks::header_bytes(int ranks) {
  return round_up(sizeof(Counter) * (2 + static_cast<std::size_t>(ranks)), kPage);
}

SharedChunks::Mapping SharedChunks::layout(void* base, std::size_t bytes, int ranks) {
  Mapping m;
  m.base = base;
  m.bytes = bytes;
  auto* counters = static_cast<Counter*>(base);
  m.published = counters;
  m.source = counters + 1;
  m.read_by = counters + 2;
  m.data = static_cast<char*>(base) + header_bytes(ranks);
  return m;
}

std::unique_ptr<SharedChunks> SharedChunks::open(MPI_Comm comm, std::uint64_t chunk_length,
                                                 const std::vector<int>& partners) {
  int rank = 0, size = 0;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  // Ranks on other machines cannot map each other's memory.
  MPI_Comm node = MPI_COMM_NULL;
  int node_size = 0;
  if (MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &node) == MPI_SUCCESS) {
    MPI_Comm_size(node, &node_size);
    MPI_Comm_free(&node);
  }
  if (!all_ok(comm, node_size == size)) return nullptr;

  std::unique_ptr<SharedChunks> shared(new SharedChunks());
  shared->rank_ = rank;
  shared->chunk_length_ = chunk_length;
  shared->partner_ranks_ = partners;
  const std::size_t header = header_bytes(size);
  const std::size_t slot = round_up(chunk_length * sizeof(cplx), kPage);
  int fd = memfd_create("spinflux-chunk", MFD_CLOEXEC);
  bool ok = false;
  // All the slots as address space, or where that is refused (a limit on
  // it) the outbox alone: every input is then copied.
  for (const std::size_t slots : {kSharedSlots, std::size_t{1}}) {
    if (fd < 0 || slot > (std::numeric_limits<std::size_t>::max() - header) / slots) continue;
    const std::size_t bytes = header + slots * slot;
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) continue;
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (base == MAP_FAILED) continue;
    shared->own_ = std::make_shared<SharedSlots>(base, bytes, header, slot);
    shared->mine_ = layout(base, bytes, size);
    // Product numbers start at 1: epoch 0 counts as published and read.
    shared->mine_.published->value.store(0, std::memory_order_relaxed);
    shared->mine_.source->value.store(0, std::memory_order_relaxed);
    for (int i = 0; i < size; ++i)
      shared->mine_.read_by[i].value.store(0, std::memory_order_relaxed);
    ok = true;
    break;
  }
  if (!all_ok(comm, ok)) {
    if (fd >= 0) close(fd);
    return nullptr;  // the destructor unmaps what was mapped
  }

  long mine[2] = {static_cast<long>(getpid()), static_cast<long>(fd)};
  std::vector<long> all(2 * static_cast<std::size_t>(size));
  MPI_Allgather(mine, 2, MPI_LONG, all.data(), 2, MPI_LONG, comm);
  for (int p : partners) {
    const std::string path = "/proc/" + std::to_string(all[2 * static_cast<std::size_t>(p)]) +
                             "/fd/" + std::to_string(all[2 * static_cast<std::size_t>(p) + 1]);
    const int pfd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st{};
    void* base = MAP_FAILED;
    std::size_t bytes = 0;
    // The partner's slots, however many it could reserve.
    if (pfd >= 0 && fstat(pfd, &st) == 0) {
      bytes = static_cast<std::size_t>(st.st_size);
      if (bytes >= header + slot && (bytes - header) % slot == 0)
        base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, pfd, 0);
    }
    if (pfd >= 0) close(pfd);
    if (base == MAP_FAILED) {
      ok = false;
      break;
    }
    shared->partners_.push_back(layout(base, bytes, size));
  }
  // Every partner has opened this rank's memfd (or given up) once all agree:
  // the mappings keep the memory, the descriptor can go.
  ok = all_ok(comm, ok);
  close(fd);
  if (!ok) return nullptr;
  return shared;
}

SharedChunks::~SharedChunks() {
  for (const Mapping& m : partners_) munmap(m.base, m.bytes);
}

StateVector SharedChunks::new_vector() const {
  cplx* p = own_->take();
  if (!p) return StateVector();
  return StateVector(p, FreeVector{own_});
}

bool SharedChunks::holds(const cplx* p) const {
  const std::uintptr_t first = address(mine_.data) + own_->slot_bytes();
  const std::uintptr_t end = address(mine_.base) + mine_.bytes;
  const std::uintptr_t at = address(p);
  return at >= first && at <= end - chunk_length_ * sizeof(cplx) &&
         (at - first) % sizeof(cplx) == 0;
}

cplx* SharedChunks::outbox() const { return reinterpret_cast<cplx*>(mine_.data); }

void SharedChunks::wait_read(std::uint64_t epoch, const Alarm& alarm) const {
  // Each partner reads this rank's chunk and says so in this rank's counters.
  wait_until(
      [&] {
        for (const int p : partner_ranks_)
          if (mine_.read_by[p].value.load(std::memory_order_acquire) < epoch) return false;
        return true;
      },
      alarm);
}

void SharedChunks::publish(std::uint64_t epoch, const cplx* chunk) const {
  if (chunk == outbox()) ++copies_;
  mine_.source->value.store(address(chunk) - address(mine_.data), std::memory_order_relaxed);
  mine_.published->value.store(epoch, std::memory_order_release);
}

bool SharedChunks::all_published(std::uint64_t epoch) const {
  for (const Mapping& p : partners_)
    if (p.published->value.load(std::memory_order_acquire) < epoch) return false;
  return true;
}

void SharedChunks::wait_published(std::uint64_t epoch, const Alarm& alarm) const {
  wait_until([&] { return all_published(epoch); }, alarm);
}

const cplx* SharedChunks::partner_chunk(std::size_t i) const {
  // Read after the acquire that saw the publication; the partner changes it
  // only for its next product, after this rank has marked this one read.
  const Mapping& p = partners_[i];
  return reinterpret_cast<const cplx*>(p.data + p.source->value.load(std::memory_order_relaxed));
}

void SharedChunks::mark_read(std::uint64_t epoch) const {
  for (const Mapping& p : partners_) p.read_by[rank_].value.store(epoch, std::memory_order_release);
}

}  // namespace spinflux
