// Bit helpers on 64-bit masks, shared by the words and the product.
#pragma once

#include <cstdint>

namespace spinflux {

// Parity of the set bits of v (0 or 1), in constant time: XOR-fold to a
// nibble, then look its parity up in a 16-bit constant. Plain integer code,
// so it is the same on every instruction set.
constexpr std::uint64_t parity64(std::uint64_t v) {
  v ^= v >> 32;
  v ^= v >> 16;
  v ^= v >> 8;
  v ^= v >> 4;
  return (0x6996u >> (v & 0xFu)) & 1u;
}

// The low bits of v placed, in order, at the set bits of mask.
constexpr std::uint64_t deposit(std::uint64_t v, std::uint64_t mask) {
  std::uint64_t r = 0;
  for (; mask != 0 && v != 0; v >>= 1, mask &= mask - 1)
    if (v & 1) r |= mask & (~mask + 1);
  return r;
}

// The next value after v among those whose set bits lie inside mask, in
// increasing order, wrapping to 0 after mask itself.
constexpr std::uint64_t next_in_mask(std::uint64_t v, std::uint64_t mask) {
  return ((v | ~mask) + 1) & mask;
}

constexpr int popcount64(std::uint64_t v) { return __builtin_popcountll(v); }

}  // namespace spinflux
