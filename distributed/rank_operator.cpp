#include "distributed/rank_operator.hpp"

#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace spinflux {

namespace {

// Entry of the global letters s[0, k) in row p and column p ^ G of their
// k-qubit operator: letter i acts on bit k - 1 - i of the rank number.
cplx global_entry(const std::string& s, std::uint64_t k, std::uint64_t p) {
  cplx w(1.0, 0.0);
  for (std::uint64_t i = 0; i < k; ++i) {
    const bool one = (p >> (k - 1 - i)) & 1u;
    switch (s[i]) {
      case 'Y':
        w *= cplx(0.0, one ? 1.0 : -1.0);
        break;  // <1|Y|0> = i, <0|Y|1> = -i
      case 'Z':
        w *= one ? -1.0 : 1.0;
        break;
      default:
        break;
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
  return list.empty() ? "none (" + std::to_string(num_qubits) + " qubits run on one process)"
                      : list;
}

ProductPlan plan_of(const std::vector<PauliWord>& words) {
  std::vector<std::uint64_t> order(words.size());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  return ProductPlan(words, order);
}

}  // namespace

std::uint64_t global_qubit_count(std::uint64_t num_qubits, std::uint64_t num_ranks) {
  std::uint64_t k = 0;
  while (k < 63 && (std::uint64_t{1} << k) < num_ranks) ++k;
  if (num_ranks == 0 || (std::uint64_t{1} << k) != num_ranks || k + kMinLocalQubits > num_qubits) {
    throw std::invalid_argument(
        "cannot split " + std::to_string(num_qubits) + " qubits over " + std::to_string(num_ranks) +
        " ranks: the rank count must be a power of two leaving at least " +
        std::to_string(kMinLocalQubits) +
        " qubits per rank; rank counts that work: " + rank_counts_that_work(num_qubits));
  }
  return k;
}

RankOperator::RankOperator(const std::vector<PauliWord>& words, std::uint64_t num_ranks,
                           std::uint64_t rank)
    : whole_(words),
      global_qubits_(global_qubit_count(whole_.num_qubits(), num_ranks)),
      rank_(rank) {
  if (rank >= num_ranks)
    throw std::invalid_argument("rank " + std::to_string(rank) + " is not below the rank count " +
                                std::to_string(num_ranks));
  const std::uint64_t k = global_qubits_;
  std::vector<PauliWord> own;
  // G -> its words on the local qubits, in word order.
  std::map<std::uint64_t, std::vector<PauliWord>> remote;
  for (const PauliWord& w : words) {
    if (w.x_mask() == 0 && w.z_mask() == 0) continue;  // the identity part
    const std::string& s = w.string();
    const std::uint64_t g = global_x_bits(s, k);
    // Row r of P_g: the coefficient of the local word for output on this rank.
    PauliWord local(w.coeff() * global_entry(s, k, rank), s.substr(k));
    (g == 0 ? own : remote[g]).push_back(std::move(local));
  }
  local_ = plan_of(own);
  local_words_ = own.size();
  for (const auto& [g, local_words] : remote)
    parts_.push_back({g, rank ^ g, local_words.size(), plan_of(local_words)});
}

}  // namespace spinflux
