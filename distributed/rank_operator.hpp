// One rank's share of a Hamiltonian whose state vector is split over P = 2^k
// ranks: rank r holds the amplitudes whose k most significant index bits equal
// r (the leftmost k letters act on these global qubits).
//
// A word c * (P_g (x) P_l) with global part P_g and local part P_l maps the
// chunk of rank r ^ G (G: the global bits of its x mask) into the chunk of
// rank r, times the entry w(r) of P_g in row r (a sign or +-i from its Z and Y
// letters). So out_r = H_{r,0} chunk_r + sum_{G != 0} H_{r,G} chunk_{r^G},
// each H_{r,G} a sum of words on the n - k local qubits with c w(r) as their
// coefficients.
#pragma once

#include <cstdint>
#include <vector>

#include "core/hamiltonian.hpp"
#include "core/pauli_word.hpp"
#include "core/word_groups.hpp"

namespace spinflux {

// Fewest local qubits a rank may hold: below this the exchanges cost far more
// than the products they feed.
inline constexpr std::uint64_t kMinLocalQubits = 10;

// k with 2^k = num_ranks. Throws std::invalid_argument, naming the rank counts
// that work, when num_ranks is not a power of two or leaves fewer than
// kMinLocalQubits of the num_qubits on each rank.
std::uint64_t global_qubit_count(std::uint64_t num_qubits, std::uint64_t num_ranks);

// H_{p,G} for one partner p = r ^ G: its words on the local qubits grouped by
// local x mask (x ascending), for the ranged product
// out[j] += (sum_t row_coeff_t (-1)^parity(j & z_t)) in[j ^ x].
struct PartnerPart {
  std::uint64_t global_x;  // G
  std::uint64_t partner;   // r ^ G
  std::vector<WordGroup> groups;
};

class RankOperator {
 public:
  // Throws as global_qubit_count, and std::invalid_argument for rank >= num_ranks.
  RankOperator(const std::vector<PauliWord>& words, std::uint64_t num_ranks, std::uint64_t rank);

  std::uint64_t num_qubits() const { return num_qubits_; }
  std::uint64_t global_qubits() const { return global_qubits_; }
  std::uint64_t rank() const { return rank_; }
  // Amplitudes per rank: 2^(n - k).
  std::uint64_t chunk_length() const { return std::uint64_t{1} << (num_qubits_ - global_qubits_); }

  // H_{r,0}: the words that keep the chunk on this rank, on the local qubits.
  const Hamiltonian& local() const { return local_; }
  // The parts this rank computes for its partners (H_{r^G,G}), G ascending.
  const std::vector<PartnerPart>& partner_parts() const { return parts_; }

 private:
  std::uint64_t num_qubits_;
  std::uint64_t global_qubits_;
  std::uint64_t rank_;
  Hamiltonian local_;
  std::vector<PartnerPart> parts_;
};

// out[i] = rows [begin, begin + len) of part * in, for in the whole chunk of
// this rank (all reads local); out holds len values and does not overlap in.
void partner_rows(const PartnerPart& part, const cplx* in, cplx* out, std::uint64_t begin,
                  std::uint64_t len, std::int32_t num_threads);

}  // namespace spinflux
