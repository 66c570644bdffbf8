// Products of the distributed operator on one machine, on an input from its
// working vectors (read by the partners in place) and on a plain one (copied
// into the outbox first), in turn, so that both see the same load. Built and
// run by bench_mpi.py --products; prints one JSON line on rank 0:
//   outbox_products <ising|xxz> <n> <threads> <rounds>
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "distributed/distributed_operator.hpp"

namespace {

using spinflux::cplx;
using spinflux::PauliWord;

std::vector<PauliWord> chain(const std::string& model, int n) {
  std::vector<PauliWord> words;
  auto bond = [&](char a, int i, double c) {
    std::string s(n, 'I');
    s[i] = s[(i + 1) % n] = a;
    words.emplace_back(cplx(c, 0.0), s);
  };
  for (int i = 0; i < n; ++i) {
    if (model == "ising") {
      bond('Z', i, -1.0);
      std::string x(n, 'I');
      x[i] = 'X';
      words.emplace_back(cplx(-1.0, 0.0), x);
    } else {
      bond('X', i, 1.0);
      bond('Y', i, 1.0);
      bond('Z', i, 0.5);
    }
  }
  return words;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  if (argc != 5) {
    std::fprintf(stderr, "usage: outbox_products <ising|xxz> <n> <threads> <rounds>\n");
    MPI_Abort(MPI_COMM_WORLD, 2);
  }
  const std::string model = argv[1];
  const int n = std::atoi(argv[2]), threads = std::atoi(argv[3]), rounds = std::atoi(argv[4]);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  {
    const spinflux::DistributedOperator op(chain(model, n), MPI_COMM_WORLD);
    const std::uint64_t C = op.dimension();
    spinflux::StateVector shared = op.new_working_vector();
    spinflux::StateVector plain = spinflux::new_vector(C);
    spinflux::StateVector out = spinflux::new_vector(C);
    for (std::uint64_t j = 0; j < C; ++j) shared[j] = plain[j] = cplx(1.0 / (1.0 + j % 7), 0.1);
    std::vector<double> in_place, copied;
    for (int r = 0; r < rounds + 1; ++r) {
      for (int which = 0; which < 2; ++which) {
        MPI_Barrier(MPI_COMM_WORLD);
        const auto start = std::chrono::steady_clock::now();
        op.residual_matvec_into(which == 0 ? shared.get() : plain.get(), out.get(), threads);
        MPI_Barrier(MPI_COMM_WORLD);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (r > 0) (which == 0 ? in_place : copied).push_back(s);  // round 0 touches the pages
      }
    }
    if (rank == 0)
      std::printf(
          "{\"shares\": %d, \"copies\": %llu, \"in_place_min\": %.6f, \"in_place_median\": %.6f, "
          "\"copied_min\": %.6f, \"copied_median\": %.6f}\n",
          op.shares_memory() ? 1 : 0, static_cast<unsigned long long>(op.outbox_copies()),
          *std::min_element(in_place.begin(), in_place.end()), median(in_place),
          *std::min_element(copied.begin(), copied.end()), median(copied));
  }
  MPI_Finalize();
  return 0;
}
