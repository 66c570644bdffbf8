// Timing helper for bench.py, compiled by it together with the core sources:
//   kernels triad <threads>               -> best STREAM-triad bandwidth, bytes/s
//   kernels isas                          -> the instruction sets the product runs on here
//   kernels product <threads> <reps> <paths> < H
//   kernels sector <threads> <reps> <paths> <ones> < H
//                                         -> the same for the product of H restricted to the
//                                            sector of n qubits with <ones> ones (paths: the
//                                            instruction sets)
//                                         -> per path (comma-separated), the best time of one
//                                            residual product, s, one line each; a path is an
//                                            instruction set (baseline, avx2, avx512) or loop:
//                                            clear out, apply the words one by one. The paths
//                                            take turns in every repetition, so that load from
//                                            elsewhere on the machine hits them alike.
// H on stdin: one term per line, "<re> <im> <letters>".
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/hamiltonian.hpp"
#include "sector/sector_operator.hpp"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// a = b + s * c over arrays far larger than the caches; 24 bytes counted per
// element as STREAM does. Pages are first touched by the thread that uses them.
double triad(int threads) {
  const long n = 1L << 26;  // 512 MiB per array
  std::unique_ptr<double[]> a(new double[n]), b(new double[n]), c(new double[n]);
  double best = 1e30;
#pragma omp parallel num_threads(threads)
  {
#pragma omp for schedule(static)
    for (long i = 0; i < n; ++i) {
      a[i] = 0.0;
      b[i] = 1.0;
      c[i] = 2.0;
    }
  }
  for (int rep = 0; rep < 8; ++rep) {
    const double t0 = now();
#pragma omp parallel for num_threads(threads) schedule(static)
    for (long i = 0; i < n; ++i) a[i] = b[i] + 3.0 * c[i];
    best = std::min(best, now() - t0);
  }
  if (a[n / 2] != 7.0) std::fprintf(stderr, "triad check failed\n");
  return 24.0 * static_cast<double>(n) / best;
}

const std::pair<const char*, spinflux::VectorIsa> kIsas[] = {
    {"baseline", spinflux::VectorIsa::baseline},
    {"avx2", spinflux::VectorIsa::avx2},
    {"avx512", spinflux::VectorIsa::avx512}};

spinflux::Hamiltonian read_hamiltonian() {
  std::vector<spinflux::PauliWord> words;
  double re, im;
  std::string letters;
  while (std::cin >> re >> im >> letters) words.emplace_back(spinflux::cplx(re, im), letters);
  return spinflux::Hamiltonian(std::move(words));
}

std::vector<std::string> split_paths(const std::string& paths) {
  std::vector<std::string> names;
  for (std::size_t p = 0, q; p <= paths.size(); p = q + 1) {
    q = paths.find(',', p);
    if (q == std::string::npos) q = paths.size();
    names.push_back(paths.substr(p, q - p));
  }
  return names;
}

// An input and an output of N values, first touched in parallel as the
// propagators' arrays are by their passes.
struct Vectors {
  std::unique_ptr<spinflux::cplx[]> in, out;
  Vectors(std::uint64_t N, int threads) : in(new spinflux::cplx[N]), out(new spinflux::cplx[N]) {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::int64_t j = 0; j < static_cast<std::int64_t>(N); ++j) {
      in[j] = spinflux::cplx(1.0 / (1.0 + static_cast<double>(j % 97)),
                             0.5 - static_cast<double>(j % 13) / 13.0);
      out[j] = 0.0;
    }
  }
};

// The best time of run(path, isa) per path, the paths taking turns.
template <class Run>
std::vector<double> best_times(int reps, const std::string& paths, Run&& run) {
  const std::vector<std::string> names = split_paths(paths);
  std::vector<double> best(names.size(), 1e30);
  for (int rep = 0; rep < reps; ++rep) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      spinflux::VectorIsa isa = spinflux::best_isa();
      for (const auto& [name, code] : kIsas)
        if (names[k] == name) isa = code;
      const double t0 = now();
      run(names[k], isa);
      best[k] = std::min(best[k], now() - t0);
    }
  }
  return best;
}

std::vector<double> sector_product(int threads, int reps, const std::string& paths,
                                   std::uint64_t ones) {
  const spinflux::Hamiltonian H = read_hamiltonian();
  const spinflux::SectorOperator op(H, spinflux::U1Basis(H.num_qubits(), ones));
  Vectors v(op.dimension(), threads);
  return best_times(reps, paths, [&](const std::string&, spinflux::VectorIsa isa) {
    op.residual_product(v.in.get(), v.out.get(), threads, {}, isa);
  });
}

std::vector<double> product(int threads, int reps, const std::string& paths) {
  const spinflux::Hamiltonian H = read_hamiltonian();
  const std::uint64_t N = H.dimension();
  Vectors v(N, threads);
  spinflux::cplx* in = v.in.get();
  spinflux::cplx* out = v.out.get();
  return best_times(reps, paths, [&](const std::string& name, spinflux::VectorIsa isa) {
    if (name == "loop") {
#pragma omp parallel for num_threads(threads) schedule(static)
      for (std::int64_t j = 0; j < static_cast<std::int64_t>(N); ++j) out[j] = 0.0;
      for (const spinflux::PauliWord& w : H.terms())
        if (w.x_mask() != 0 || w.z_mask() != 0) w.apply(in, out, threads);
    } else {
      spinflux::grouped_product(H.product_plan(), in, out, N, threads, {}, isa);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "isas") {
    for (const auto& [name, isa] : kIsas)
      if (spinflux::isa_supported(isa)) std::printf("%s\n", name);
    return 0;
  }
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const int threads = std::atoi(argv[2]);
  if (mode == "triad") {
    std::printf("%.6e\n", triad(threads));
  } else if (mode == "product") {
    if (argc < 5) return 2;
    for (double t : product(threads, std::atoi(argv[3]), argv[4])) std::printf("%.6e\n", t);
  } else if (mode == "sector") {
    if (argc < 6) return 2;
    for (double t : sector_product(threads, std::atoi(argv[3]), argv[4],
                                   static_cast<std::uint64_t>(std::atoll(argv[5]))))
      std::printf("%.6e\n", t);
  } else {
    return 2;
  }
  return 0;
}
