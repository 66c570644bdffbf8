// Timing helper for bench_symmetry.py, compiled by it together with the core sources:
//   symmetry_parts <model> <n> <threads> <reps> <lookup>
// model xxz: the XXZ ring (delta 0.5) at n/2 ones, its block at momentum 0, even reflection
// and even flip against its U(1) sector; model tfim: the transverse-field Ising ring (h 0.9),
// its block at momentum 0, even reflection and even flip against the full space. lookup:
// table or search (SymmetricLookup). Prints one line of key=value pairs: the dimensions, the
// basis build, the forming of the kept entries, the best time of one residual product in
// the block (entries kept, and formed in every product) and in the reference space on
// <threads> threads, and on one thread the product that forms its entries split where it
// goes: the representative searches of every flipped state, the lookups of their
// representatives, and the rest (coefficients, characters, norm ratios, the sums).
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/bits.hpp"
#include "core/hamiltonian.hpp"
#include "sector/sector_operator.hpp"
#include "sector/symmetric_operator.hpp"

using namespace spinflux;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string pair(std::uint64_t n, std::uint64_t a, std::uint64_t b, char c) {
  std::string w(n, 'I');
  w[a] = c;
  w[b] = c;
  return w;
}

template <class F>
double best_of(int reps, F&& f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const double t0 = now();
    f();
    best = std::min(best, now() - t0);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: symmetry_parts xxz|tfim n threads reps table|search\n");
    return 2;
  }
  const std::string model = argv[1];
  const std::uint64_t n = std::strtoull(argv[2], nullptr, 10);
  const int threads = std::atoi(argv[3]);
  const int reps = std::atoi(argv[4]);
  const SymmetricLookup lookup = std::string(argv[5]) == "search" ? SymmetricLookup::sorted_search
                                                                  : SymmetricLookup::high_table;
  const bool xxz = model == "xxz";
  std::vector<PauliWord> words;
  for (std::uint64_t a = 0; a < n; ++a) {
    const std::uint64_t b = (a + 1) % n;
    if (xxz) {
      words.emplace_back(1.0, pair(n, a, b, 'X'));
      words.emplace_back(1.0, pair(n, a, b, 'Y'));
      words.emplace_back(0.5, pair(n, a, b, 'Z'));
    } else {
      words.emplace_back(-1.0, pair(n, a, b, 'Z'));
      std::string x(n, 'I');
      x[a] = 'X';
      words.emplace_back(-0.9, x);
    }
  }
  const Hamiltonian H(words);
  const std::optional<std::uint64_t> ones =
      xxz ? std::optional<std::uint64_t>(n / 2) : std::nullopt;
  const std::vector<SymmetryGenerator> gens{ring_translation(n, 0), reflection(n, 1), spin_flip(1)};
  std::shared_ptr<const SymmetricBasis> basis;
  const double build = best_of(1, [&] {
    basis = std::make_shared<const SymmetricBasis>(SymmetryGroup(n, gens), ones, threads, lookup);
  });
  // The block's product with its entries kept (the default where they fit) and formed in
  // every product.
  double keep = 0.0;
  std::unique_ptr<SymmetricOperator> kept;
  keep = best_of(1, [&] {
    kept = std::make_unique<SymmetricOperator>(H, basis, "H", SymmetricOperator::kDefaultKeepBytes,
                                               threads);
  });
  const SymmetricOperator& block = *kept;
  const SymmetricOperator free(H, basis, "H", 0);
  std::unique_ptr<SectorOperator> sector;
  if (xxz) sector = std::make_unique<SectorOperator>(H, U1Basis(n, n / 2));
  const Operator& ref = xxz ? static_cast<const Operator&>(*sector) : H;

  const std::uint64_t D = block.dimension(), R = ref.dimension();
  std::vector<cplx> x(D, cplx(0.5, 0.25)), y(D), xr(R, cplx(0.5, 0.25)), yr(R);
  // The products take turns, so that load from elsewhere hits them alike.
  double t_block = 1e300, t_free = 1e300, t_ref = 1e300, t_free1 = 1e300;
  const auto take = [&](double& best, const Operator& op, std::vector<cplx>& in,
                        std::vector<cplx>& out, int count) {
    best =
        std::min(best, best_of(1, [&] { op.residual_matvec_into(in.data(), out.data(), count); }));
  };
  for (int r = 0; r < reps; ++r) {
    take(t_block, block, x, y, threads);
    take(t_free, free, x, y, threads);
    take(t_ref, ref, xr, yr, threads);
    take(t_free1, free, x, y, 1);
  }

  // Where one thread's product goes: the flipped states of every representative and
  // group, as the product visits them, searched and looked up on their own.
  const SymmetryGroup& G = basis->group();
  std::vector<std::uint64_t> flipped;
  for (std::uint64_t i = 0; i < D; ++i) {
    const std::uint64_t s = basis->state(i);
    for (const PauliWord& w : words) {
      // The x masks in the order of first appearance, once each (one per bond or site).
      if (w.x_mask() == 0 || (xxz && w.string().find('Y') != std::string::npos)) continue;
      if (xxz && popcount64(s & w.x_mask()) != 1) continue;
      flipped.push_back(s ^ w.x_mask());
    }
  }
  std::vector<std::uint64_t> found(flipped.size());
  volatile std::uint64_t sink = 0;
  const double t_search = best_of(reps, [&] {
    std::uint64_t acc = 0;
    for (std::size_t k = 0; k < flipped.size(); ++k) {
      const Representative to = G.representative(flipped[k]);
      found[k] = to.state;
      acc += to.element;
    }
    sink = sink + acc;
  });
  const double t_find = best_of(reps, [&] {
    std::uint64_t acc = 0;
    for (const std::uint64_t r : found) acc += basis->find(r);
    sink = sink + acc;
  });
  std::printf(
      "block_dim=%llu ref_dim=%llu order=%llu build=%.6e keep=%.6e kept=%d block=%.6e "
      "free=%.6e ref=%.6e free1=%.6e search1=%.6e find1=%.6e flips=%llu\n",
      static_cast<unsigned long long>(D), static_cast<unsigned long long>(R),
      static_cast<unsigned long long>(G.order()), build, keep, block.keeps_entries() ? 1 : 0,
      t_block, t_free, t_ref, t_free1, t_search, t_find,
      static_cast<unsigned long long>(flipped.size()));
  return 0;
}
