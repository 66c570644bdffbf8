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
  dim_ = std::uint64_t{1} << n;
  unsigned num_y = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t bit = std::uint64_t{1} << (n - 1 - k);
    switch (string_[k]) {
      case 'X': x_mask_ |= bit; break;
      case 'Y': x_mask_ |= bit; z_mask_ |= bit; ++num_y; break;
      case 'Z': z_mask_ |= bit; break;
      default: break;
    }
  }
  phase_coeff_ = coeff_ * kPhaseTable[num_y % 4];
}

void PauliWord::apply(const cplx* in, cplx* out, std::int32_t num_threads) const {
#pragma omp parallel num_threads(team_size(num_threads))
  {
    const Block blk = own_block(dim_);
    const std::int64_t begin = static_cast<std::int64_t>(blk.begin);
    const std::int64_t end = static_cast<std::int64_t>(blk.end);
    const std::uint64_t xm = x_mask_, zm = z_mask_;
    const cplx pos = phase_coeff_, neg = -phase_coeff_;
    for (std::int64_t i = begin; i < end; ++i) {
      const std::uint64_t ui = static_cast<std::uint64_t>(i);
      const cplx c = parity64(ui & zm) ? neg : pos;
      out[ui ^ xm] += in[ui] * c;
    }
  }
}

}  // namespace spinflux
