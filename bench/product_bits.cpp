// Digest helper for product_bits.py: the grouped product's output bits over a
// table of cases, one line per case, "<case> <64-bit FNV-1a of the output>".
// Compiled against any source tree with the same product interface, so that
// two trees can be compared bit for bit.
//   product_bits <paths> <threads,...>
#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/hamiltonian.hpp"

namespace {

using spinflux::cplx;

// A small fixed generator: the cases must not depend on the library's rand.
struct Lcg {
  std::uint64_t s;
  std::uint64_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 11;
  }
  double uniform() { return static_cast<double>(next()) / 9007199254740992.0; }
};

std::string word(int n, const std::vector<std::pair<int, char>>& at) {
  std::string w(static_cast<std::size_t>(n), 'I');
  for (const auto& [q, c] : at) w[static_cast<std::size_t>(q)] = c;
  return w;
}

std::vector<spinflux::PauliWord> ising(int n) {
  std::vector<spinflux::PauliWord> t;
  for (int k = 0; k < n; ++k) {
    if (k + 1 < n) t.emplace_back(cplx(1.0, 0.0), word(n, {{k, 'Z'}, {k + 1, 'Z'}}));
    t.emplace_back(cplx(0.9, 0.0), word(n, {{k, 'X'}}));
  }
  return t;
}

std::vector<spinflux::PauliWord> xxz(int n) {
  std::vector<spinflux::PauliWord> t;
  for (int k = 0; k + 1 < n; ++k)
    for (const auto& [c, v] : {std::pair{'X', 1.0}, std::pair{'Y', 1.0}, std::pair{'Z', 0.5}})
      t.emplace_back(cplx(v, 0.0), word(n, {{k, c}, {k + 1, c}}));
  return t;
}

// Random 4-local words with complex coefficients: real, imaginary and complex
// groups, step and tile classes, masks inside and above the lanes.
std::vector<spinflux::PauliWord> random4(int n, int count, std::uint64_t seed) {
  Lcg g{seed};
  std::vector<spinflux::PauliWord> t;
  for (int i = 0; i < count; ++i) {
    std::vector<std::pair<int, char>> at;
    for (int m = 0; m < 4 && m < n; ++m)
      at.emplace_back(static_cast<int>(g.next() % n), "XYZ"[g.next() % 3]);
    const int kind = static_cast<int>(g.next() % 3);
    const double a = g.uniform() - 0.5, b = g.uniform() - 0.5;
    t.emplace_back(kind == 0 ? cplx(a, 0.0) : kind == 1 ? cplx(0.0, b) : cplx(a, b), word(n, at));
  }
  return t;
}

// Groups with many step classes: random z bits on a few x masks, so that
// classes exceed what one run of groups holds.
std::vector<spinflux::PauliWord> many_classes(int n, std::uint64_t seed) {
  Lcg g{seed};
  std::vector<spinflux::PauliWord> t;
  const int flips[3] = {-1, n - 1, n / 2};
  for (int f : flips) {
    for (int i = 0; i < 90; ++i) {
      std::string w(static_cast<std::size_t>(n), 'I');
      for (int q = 0; q < n; ++q)
        if (g.next() % 2) w[static_cast<std::size_t>(q)] = 'Z';
      if (f >= 0)
        w[static_cast<std::size_t>(f)] = w[static_cast<std::size_t>(f)] == 'Z' ? 'Y' : 'X';
      t.emplace_back(cplx(g.uniform() - 0.5, f == n / 2 ? g.uniform() - 0.5 : 0.0), w);
    }
  }
  return t;
}

std::uint64_t fnv(const void* p, std::size_t bytes, std::uint64_t h = 1469598103934665603ULL) {
  const unsigned char* c = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < bytes; ++i) h = (h ^ c[i]) * 1099511628211ULL;
  return h;
}

class Keep final : public spinflux::TileSink {
 public:
  explicit Keep(std::uint64_t N) : v(N) {}
  void take(int, std::uint64_t begin, std::uint64_t len, const double* re,
            const double* im) override {
    for (std::uint64_t k = 0; k < len; ++k) v[begin + k] = cplx(re[k], im[k]);
  }
  std::vector<cplx> v;
};

const std::pair<const char*, spinflux::VectorIsa> kIsas[] = {
    {"baseline", spinflux::VectorIsa::baseline},
    {"avx2", spinflux::VectorIsa::avx2},
    {"avx512", spinflux::VectorIsa::avx512}};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string paths = argv[1];
  std::vector<int> threads;
  for (const char* p = argv[2]; *p;) {
    threads.push_back(std::atoi(p));
    while (*p && *p != ',') ++p;
    if (*p) ++p;
  }
  for (int n = 3; n <= 20; ++n) {
    const std::pair<const char*, std::vector<spinflux::PauliWord>> models[] = {
        {"ising", ising(n)},
        {"xxz", xxz(n)},
        {"random4", random4(n, 40 + 8 * n, 17 + n)},
        {"classes", many_classes(n, 91 + n)}};
    for (const auto& [name, words] : models) {
      const spinflux::Hamiltonian H(words);
      const std::uint64_t N = H.dimension();
      std::vector<cplx> in(N), start(N);
      Lcg g{1000u + static_cast<std::uint64_t>(n)};
      for (std::uint64_t j = 0; j < N; ++j) {
        in[j] = cplx(g.uniform() - 0.5, g.uniform() - 0.5);
        start[j] = cplx(g.uniform() - 0.5, g.uniform() - 0.5);
      }
      for (const auto& [isa_name, isa] : kIsas) {
        if (paths.find(isa_name) == std::string::npos || !spinflux::isa_supported(isa)) continue;
        for (int t : threads) {
          for (int mode = 0; mode < 3; ++mode) {
            // 0: out = R in; 1: out = R in + beta out; 2: to a sink, beta != 0.
            spinflux::ProductOptions o;
            o.beta = mode == 0 ? 0.0 : -0.375;
            std::vector<cplx> out = start;
            Keep keep(N);
            if (mode == 2) o.sink = &keep;
#if __has_include("core/isa.hpp")
            spinflux::grouped_product(H.product_plan(), in.data(), out.data(), N, t, o, isa);
#else
            // A tree from before the instruction set left the options.
            o.isa = isa;
            spinflux::grouped_product(H.product_plan(), in.data(), out.data(), N, t, o);
#endif
            const std::vector<cplx>& v = mode == 2 ? keep.v : out;
            std::printf("%s n=%d %s thr=%d mode=%d %016llx\n", name, n, isa_name, t, mode,
                        static_cast<unsigned long long>(fnv(v.data(), N * sizeof(cplx))));
          }
        }
      }
    }
  }
  return 0;
}
