// One weighted Pauli word: coefficient times a tensor product of I, X, Y, Z.
#pragma once

#include <complex>
#include <cstdint>
#include <string>

namespace spinflux {

using cplx = std::complex<double>;

// Longest word: masks are single 64-bit words and the apply loop counts
// 2^n indices in a signed 64-bit integer.
inline constexpr std::uint64_t kMaxQubits = 62;

// State-vector convention: element i is the amplitude of the basis state whose
// qubit values are the bits of i; letter k of an n-letter word acts on bit
// n-1-k, so the leftmost letter acts on the most significant bit.
class PauliWord {
 public:
  // Upper-case X, Y, Z set mask bits; every other byte is an identity letter.
  // Throws std::invalid_argument for more than kMaxQubits letters.
  PauliWord(cplx coeff, std::string string);

  std::uint64_t num_qubits() const { return string_.size(); }
  cplx coeff() const { return coeff_; }
  const std::string& string() const { return string_; }

  std::uint64_t dimension() const { return dim_; }
  std::uint64_t x_mask() const { return x_mask_; }
  std::uint64_t z_mask() const { return z_mask_; }
  // coeff() times i^(number of Y letters): the word is phase_coeff() X^x Z^z.
  cplx phase_coeff() const { return phase_coeff_; }

  // out += word * in. Assumes in and out hold dimension() elements and do not
  // overlap. Runs on up to team_size(num_threads) threads (one for short
  // words); the result is the same bit for bit for every thread count.
  void apply(const cplx* in, cplx* out, std::int32_t num_threads) const;

 private:
  cplx coeff_;
  std::string string_;
  std::uint64_t dim_;
  std::uint64_t x_mask_;
  std::uint64_t z_mask_;
  cplx phase_coeff_;
};

}  // namespace spinflux
