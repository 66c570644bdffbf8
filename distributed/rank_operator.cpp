#include "distributed/rank_operator.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/bits.hpp"
#include "core/parallel.hpp"

namespace spinflux {

namespace {

// Entry of the global letters s[0, k) in row p and column p ^ G of their
// k-qubit operator: letter i acts on bit k - 1 - i of the rank number.
cplx global_entry(const std::string& s, std::uint64_t k, std::uint64_t p) {
  cplx w(1.0, 0.0);
  for (std::uint64_t i = 0; i < k; ++i) {
    const bool one = (p >> (k - 1 - i)) & 1u;
    switch (s[i]) {
      case 'Y': w *= cplx(0.0, one ? 1.0 : -1.0); break;  // <1|Y|0> = i, <0|Y|1> = -i
      case 'Z': w *= one ? -1.0 : 1.0; break;
      default: break;
    }
  }
  return w;
}

std::uint64_t global_x_bits(const std::string& s, std::uint64_t k) {
  std::uint64_t g = 0;
  for (std::uint64_t i = 0; i < k; ++i)
    if (s[i] == 'X' || s[i] == 'Y') g |= std::uint64_t{1} << (k - 1 - i);
  return g;
}

std::string rank_counts_that_work(std::uint64_t num_qubits) {
  std::string list;
  for (std::uint64_t k = 0; k + kMinLocalQubits <= num_qubits && k < 20; ++k) {
    if (!list.empty()) list += ", ";
    list += std::to_string(std::uint64_t{1} << k);
  }
  return list.empty() ? "none (" + std::to_string(num_qubits) + " qubits run on one process)" : list;
}

Hamiltonian local_hamiltonian(std::vector<PauliWord> words, std::uint64_t local_qubits) {
  if (words.empty()) words.emplace_back(cplx(0.0, 0.0), std::string(local_qubits, 'I'));
  return Hamiltonian(std::move(words));
}

}  // namespace

std::uint64_t global_qubit_count(std::uint64_t num_qubits, std::uint64_t num_ranks) {
  std::uint64_t k = 0;
  while (k < 63 && (std::uint64_t{1} << k) < num_ranks) ++k;
  if (num_ranks == 0 || (std::uint64_t{1} << k) != num_ranks || k + kMinLocalQubits > num_qubits) {
    throw std::invalid_argument(
        "cannot split " + std::to_string(num_qubits) + " qubits over " + std::to_string(num_ranks) +
        " ranks: the rank count must be a power of two leaving at least " +
        std::to_string(kMinLocalQubits) + " qubits per rank; rank counts that work: " +
        rank_counts_that_work(num_qubits));
  }
  return k;
}

RankOperator::RankOperator(const std::vector<PauliWord>& words, std::uint64_t num_ranks,
                           std::uint64_t rank)
    : num_qubits_(Hamiltonian(words).num_qubits()),
      global_qubits_(global_qubit_count(num_qubits_, num_ranks)),
      rank_(rank),
      local_(std::vector<PauliWord>{PauliWord(cplx(0.0, 0.0), "I")}) {
  if (rank >= num_ranks)
    throw std::invalid_argument("rank " + std::to_string(rank) + " is not below the rank count " +
                                std::to_string(num_ranks));
  const std::uint64_t k = global_qubits_;
  const std::uint64_t nl = num_qubits_ - k;
  std::vector<PauliWord> own;
  // G -> its words on the local qubits, in word order.
  std::map<std::uint64_t, std::vector<PauliWord>> remote;
  for (const PauliWord& w : words) {
    const std::string& s = w.string();
    const std::uint64_t g = global_x_bits(s, k);
    const std::string local_letters = s.substr(k);
    if (g == 0) {
      own.emplace_back(w.coeff() * global_entry(s, k, rank), local_letters);
      continue;
    }
    remote[g].emplace_back(w.coeff() * global_entry(s, k, rank ^ g), local_letters);
  }
  local_ = local_hamiltonian(std::move(own), nl);
  for (const auto& [g, local_words] : remote) {
    PartnerPart part{g, rank ^ g, group_by_x_mask(local_words)};
    std::sort(part.groups.begin(), part.groups.end(),
              [](const WordGroup& a, const WordGroup& b) { return a.x_mask < b.x_mask; });
    parts_.push_back(std::move(part));
  }
}

namespace {
constexpr std::uint64_t kRowBlock = 1024;
}

void partner_rows(const PartnerPart& part, const cplx* in, cplx* out, std::uint64_t begin,
                  std::uint64_t len, std::int32_t num_threads) {
  const std::uint64_t blocks = chunk_count(len, kRowBlock);
  const int team = len >= 4 * kRowBlock ? team_size(num_threads) : 1;
  const double* src = reinterpret_cast<const double*>(in);
  // Each block of rows is a chunk; its rows depend on nothing else.
  for_each_chunk(blocks, team, [&](std::uint64_t blk) {
    const std::uint64_t b = blk * kRowBlock;
    const std::uint64_t e = std::min(len, b + kRowBlock);
    alignas(64) double re[kRowBlock];
    alignas(64) double im[kRowBlock];
    alignas(64) double dre[kRowBlock];
    alignas(64) double dim[kRowBlock];
    const std::uint64_t m = e - b;
    std::fill(re, re + m, 0.0);
    std::fill(im, im + m, 0.0);
    for (const WordGroup& group : part.groups) {
      // The group's diagonal factor per row, then its product with the input.
      std::fill(dre, dre + m, 0.0);
      std::fill(dim, dim + m, 0.0);
      for (const GroupTerm& term : group.terms) {
        const std::uint64_t z = term.z_mask;
        const double cr = term.row_coeff.real(), ci = term.row_coeff.imag();
        for (std::uint64_t i = 0; i < m; ++i) {
          const double sign = 1.0 - 2.0 * static_cast<double>(parity64((begin + b + i) & z));
          dre[i] += sign * cr;
          dim[i] += sign * ci;
        }
      }
      const std::uint64_t x = group.x_mask;
      for (std::uint64_t i = 0; i < m; ++i) {
        const std::uint64_t j = (begin + b + i) ^ x;
        const double ar = src[2 * j], ai = src[2 * j + 1];
        re[i] += ar * dre[i] - ai * dim[i];
        im[i] += ar * dim[i] + ai * dre[i];
      }
    }
    double* dst = reinterpret_cast<double*>(out + b);
    for (std::uint64_t i = 0; i < m; ++i) {
      dst[2 * i] = re[i];
      dst[2 * i + 1] = im[i];
    }
  });
}

}  // namespace spinflux
