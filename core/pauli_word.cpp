/*
 * Encodes a word's letters once as two bit masks and a phase, so that applying the word takes one
 * XOR of the index and one parity per element.
 */
#include "core/pauli_word.hpp"

#include <stdexcept>
#include <utility>

#include "core/bits.hpp"
#include "core/parallel.hpp"

namespace spinflux {

namespace {
// i^m for m mod 4.
constexpr cplx kPhaseTable[4] = {{1.0, 0.0}, {0.0, 1.0}, {-1.0, 0.0}, {0.0, -1.0}};
}  // namespace

PauliWord::PauliWord(cplx coeff, std::string string)
    : coeff_(coeff), string_(std::move(string)), dim_(0), x_mask_(0), z_mask_(0) {
  const std::uint64_t n = string_.size();
  if (n > kMaxQubits) {
    throw std::invalid_argument("a Pauli word has at most " + std::to_string(kMaxQubits) +
                                " letters, got " + std::to_string(n));
  }
  // The length check has to come first, since shifting a 64-bit value by 64 or more is undefined.
  dim_ = std::uint64_t{1} << n;
  unsigned num_y = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t bit = std::uint64_t{1} << (n - 1 - k);
    switch (string_[k]) {
      case 'X':
        x_mask_ |= bit;
        break;
      case 'Y':
        x_mask_ |= bit;
        z_mask_ |= bit;
        ++num_y;
        break;
      case 'Z':
        z_mask_ |= bit;
        break;
      default:
        break;
    }
  }
  // Y = iXZ, so each Y sets its bit in both masks and leaves a factor i; YY gives i^2 = -1.
  phase_coeff_ = coeff_ * kPhaseTable[num_y % 4];
}

void PauliWord::apply(const cplx* in, cplx* out, std::int32_t num_threads) const {
  const std::uint64_t xm = x_mask_, zm = z_mask_;
  const cplx pos = phase_coeff_, neg = -phase_coeff_;
  // Input element i goes to output element i ^ x alone, so any split of the
  // inputs gives the same bits.
  for_chunks(dim_, num_threads, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t i = begin; i < end; ++i) {
      // The sign is read from the input index, before the flip: for the word Y with coefficient 1,
      // in[0] goes to out[1] times i and in[1] to out[0] times -i.
      const cplx c = parity64(i & zm) ? neg : pos;
      out[i ^ xm] += in[i] * c;
    }
  });
}

}  // namespace spinflux
