// One rank's share of a Hamiltonian whose state vector is split over P = 2^k
// ranks: rank r holds the amplitudes whose k most significant index bits equal
// r (the leftmost k letters act on these global qubits).
//
// A word c * (P_g (x) P_l) with global part P_g and local part P_l maps the
// chunk of rank r ^ G (G: the global bits of its x mask) into the chunk of
// rank r, times the entry w(r) of P_g in row r (a sign or +-i from its Z and Y
// letters). So out_r = H_{r,0} chunk_r + sum_{G != 0} H_{r,G} chunk_{r^G},
// each H_{r,G} a sum of words on the n - k local qubits with c w(r) as their
// coefficients, applied by the same grouped product as one process uses. The
// words that are the identity on all n qubits are left out of every part:
// they are the whole operator's identity part.
#pragma once

#include <cstdint>
#include <vector>

#include "core/hamiltonian.hpp"
#include "core/pauli_word.hpp"
#include "core/product.hpp"

namespace spinflux {

// Fewest local qubits a rank may hold: below this the exchanges cost far more
// than the products they feed (and a chunk is at least one tile of the product).
inline constexpr std::uint64_t kMinLocalQubits = 10;

// k with 2^k = num_ranks. Throws std::invalid_argument, naming the rank counts
// that work, when num_ranks is not a power of two or leaves fewer than
// kMinLocalQubits of the num_qubits on each rank.
std::uint64_t global_qubit_count(std::uint64_t num_qubits, std::uint64_t num_ranks);

// H_{r,G} for one partner p = r ^ G, on the local qubits.
struct PartnerPart {
  std::uint64_t global_x;  // G
  std::uint64_t partner;   // r ^ G
  std::uint64_t num_words;
  ProductPlan plan;
};

class RankOperator {
 public:
  // Throws as Hamiltonian's constructor and global_qubit_count, and
  // std::invalid_argument for rank >= num_ranks.
  RankOperator(const std::vector<PauliWord>& words, std::uint64_t num_ranks, std::uint64_t rank);

  // The whole Hamiltonian: its identity part, norm bound and Hermiticity are
  // the distributed operator's.
  const Hamiltonian& whole() const { return whole_; }
  std::uint64_t num_qubits() const { return whole_.num_qubits(); }
  std::uint64_t global_qubits() const { return global_qubits_; }
  std::uint64_t rank() const { return rank_; }
  // Amplitudes per rank: 2^(n - k).
  std::uint64_t chunk_length() const { return std::uint64_t{1} << (num_qubits() - global_qubits_); }
  // The global index of this rank's first amplitude.
  std::uint64_t first_index() const { return rank_ * chunk_length(); }

  // H_{r,0} less the identity part: the words that keep the chunk on this rank.
  const ProductPlan& local_plan() const { return local_; }
  std::uint64_t local_words() const { return local_words_; }
  // The parts this rank receives from its partners, G ascending.
  const std::vector<PartnerPart>& partner_parts() const { return parts_; }

 private:
  Hamiltonian whole_;
  std::uint64_t global_qubits_;
  std::uint64_t rank_;
  ProductPlan local_;
  std::uint64_t local_words_ = 0;
  std::vector<PartnerPart> parts_;
};

}  // namespace spinflux
