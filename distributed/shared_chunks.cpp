#include "distributed/shared_chunks.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace spinflux {

namespace {

// How long a waiting rank spins before it naps between tests, as for the
// messages' waits: a rank that waits for a slower one must not keep a core
// from it. Counted in time, not tests: a test here is a few loads, so 2000 of
// them (the messages' count) would end the spin within microseconds and nap
// (at least 50 us with the kernel's timer slack) through waits of a few.
constexpr std::chrono::microseconds kSpin{50};

// Tests for another rank's failure every kAlarmTests rounds: a partner that
// failed never publishes.
constexpr int kAlarmTests = 64;

template <class Ready>
void wait_until(Ready&& ready, const Alarm& alarm) {
  if (ready()) return;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; !ready(); ++round) {
    if (round % kAlarmTests == 0) alarm.check();
    if (std::chrono::steady_clock::now() - start > kSpin)
      std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

constexpr std::size_t kPage = 4096;

std::size_t round_up(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

// Whether every rank has ok set; collective.
bool all_ok(MPI_Comm comm, bool ok) {
  int mine = ok ? 1 : 0, all = 0;
  if (MPI_Allreduce(&mine, &all, 1, MPI_INT, MPI_MIN, comm) != MPI_SUCCESS) return false;
  return all == 1;
}

}  // namespace

SharedChunks::Mapping SharedChunks::layout(void* base, std::size_t bytes, int ranks) {
  Mapping m;
  m.base = base;
  m.bytes = bytes;
  auto* counters = static_cast<Counter*>(base);
  m.published = counters;
  m.read_by = counters + 1;
  m.data = reinterpret_cast<cplx*>(static_cast<char*>(base) +
                                   round_up(sizeof(Counter) * (1 + static_cast<std::size_t>(ranks)), kPage));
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
  shared->partner_ranks_ = partners;
  const std::size_t bytes =
      round_up(sizeof(Counter) * (1 + static_cast<std::size_t>(size)), kPage) +
      round_up(chunk_length * sizeof(cplx), kPage);
  int fd = memfd_create("spinflux-chunk", MFD_CLOEXEC);
  bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  if (ok) {
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ok = base != MAP_FAILED;
    if (ok) {
      shared->own_ = layout(base, bytes, size);
      // Product numbers start at 1: epoch 0 counts as published and read.
      shared->own_.published->value.store(0, std::memory_order_relaxed);
      for (int i = 0; i < size; ++i) shared->own_.read_by[i].value.store(0, std::memory_order_relaxed);
    }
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
    struct stat st {};
    void* base = MAP_FAILED;
    if (pfd >= 0 && fstat(pfd, &st) == 0 && static_cast<std::size_t>(st.st_size) == bytes)
      base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, pfd, 0);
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
  if (own_.base) munmap(own_.base, own_.bytes);
  for (const Mapping& m : partners_) munmap(m.base, m.bytes);
}

void SharedChunks::wait_read(std::uint64_t epoch, const Alarm& alarm) const {
  // Each partner reads this rank's outbox and says so in this rank's counters.
  wait_until([&] {
    for (std::size_t i = 0; i < partner_ranks_.size(); ++i)
      if (own_.read_by[partner_ranks_[i]].value.load(std::memory_order_acquire) < epoch) return false;
    return true;
  }, alarm);
}

void SharedChunks::publish(std::uint64_t epoch) const {
  own_.published->value.store(epoch, std::memory_order_release);
}

bool SharedChunks::all_published(std::uint64_t epoch) const {
  for (const Mapping& p : partners_)
    if (p.published->value.load(std::memory_order_acquire) < epoch) return false;
  return true;
}

void SharedChunks::wait_published(std::uint64_t epoch, const Alarm& alarm) const {
  wait_until([&] { return all_published(epoch); }, alarm);
}

void SharedChunks::mark_read(std::uint64_t epoch) const {
  for (const Mapping& p : partners_) p.read_by[rank_].value.store(epoch, std::memory_order_release);
}

}  // namespace spinflux
