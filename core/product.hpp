// The residual product R * in with the terms grouped by x mask.
//
// Terms that flip the same bits read the same input element, so per output
// element j and group g the product adds c_g(j) * in[j ^ x_g] once, with
// c_g(j) = sum over the group's terms of +/-c_k, minus where parity(j & z_k)
// is odd (c_k is the phase coefficient with the input-side sign
// parity(x_k & z_k) folded in). Groups whose coefficients are all real or all
// imaginary need no complex multiply.
//
// The sign of term k at j splits three ways: over the 8 lanes of a step (the
// low 3 bits), over the steps of a tile (bits 3 to 9) and per tile (the bits
// above). Terms of a group with the same z bits above the lanes share every
// sign but the lane pattern, so their lane patterns are summed once into a
// table of 8 values per sign; such a class then costs one add per element,
// and a class whose z bits all lie above the tile one add per tile.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "core/isa.hpp"
#include "core/pauli_word.hpp"
#include "core/sink.hpp"

namespace spinflux {

// Output elements per tile (2^kTileBits) and per step of the tile loop.
inline constexpr unsigned kTileBits = 10;
inline constexpr std::uint64_t kTile = std::uint64_t{1} << kTileBits;
inline constexpr std::uint64_t kLanes = 8;

// Within each step of 8 elements the tile loop keeps values in the lane order
// 0 2 1 3 4 6 5 7: two-element unpacks then pair elements 0 with 2 and 1 with
// 3 on every vector width without shuffles across 128-bit halves. The order
// is its own inverse: lane kLaneOrder[e] holds element e.
inline constexpr int kLaneOrder[kLanes] = {0, 2, 1, 3, 4, 6, 5, 7};

// A class's coefficient per lane for even (sign 0) and odd (sign 1) parity of
// j & z, in lane order.
struct alignas(64) LaneTable {
  double lane[2][kLanes];
};

enum class GroupKind : std::uint32_t { real, imaginary, complex };

struct ProductGroup {
  std::uint64_t x_mask;
  GroupKind kind;
  // The group's classes are [first_class, first_class + tile_classes +
  // step_classes): first those whose sign is constant over a tile, then
  // those whose sign changes from step to step. Class c has the z bits
  // class_z[c] (above the lanes) and its tables at table_index[c]: one for
  // real or imaginary groups, real then imaginary part for complex ones.
  std::uint32_t first_class;
  std::uint32_t tile_classes;
  std::uint32_t step_classes;
};

// Consecutive groups [first, last) applied in one sweep over the output.
// far_mask: the bits above the tile bits their x masks flip. The sweep
// visits the tiles that differ only in those bits one after the other, so
// the input tiles they read stay in a small, cache-resident set.
struct ProductSweep {
  std::uint32_t first;
  std::uint32_t last;
  std::uint64_t far_mask;
};

// The terms grouped, tabulated and cut into sweeps. Groups come in order of
// first appearance of their x mask, terms inside a group (and classes inside
// it) in their order; a group joins the first sweep whose far bits stay
// within the limit with it, so the sum over groups runs sweep after sweep.
class ProductPlan {
 public:
  ProductPlan() = default;
  // The plan for the words at the given positions, in that order.
  ProductPlan(const std::vector<PauliWord>& words, const std::vector<std::uint64_t>& order);

  const std::vector<ProductGroup>& groups() const { return groups_; }
  const std::vector<ProductSweep>& sweeps() const { return sweeps_; }
  const std::vector<std::uint64_t>& class_z() const { return class_z_; }
  const std::vector<std::uint32_t>& table_index() const { return table_index_; }
  const std::vector<LaneTable>& tables() const { return tables_; }

 private:
  std::vector<ProductGroup> groups_;
  std::vector<ProductSweep> sweeps_;
  std::vector<std::uint64_t> class_z_;
  std::vector<std::uint32_t> table_index_;
  std::vector<LaneTable> tables_;
};

// out = R * in (+ beta * out) for N = 2^n elements on team_size(num_threads)
// threads; in and out must not overlap. Per element: the starting value, then
// sweep after sweep, group after group, c_g(j) formed by adding its classes'
// lane values in order and the group's product added; the same scalar
// operations in the same order on every instruction set and thread count, so
// the same bits. It equals the term-by-term sum to rounding, and an infinite
// or NaN term gives an infinite or NaN element. isa picks the code of the
// tile loop (it must be supported).
void grouped_product(const ProductPlan& plan, const cplx* in, cplx* out, std::uint64_t N,
                     std::int32_t num_threads, const ProductOptions& options = {},
                     VectorIsa isa = best_isa());

namespace detail {
struct TileArgs;
}  // namespace detail

// One sweep's tiles on their own, for an operator that adds the products of
// several plans to each tile of its output (the distributed operator adds its
// partners' parts to the tiles of its local product): the tile loop of
// grouped_product, its code chosen once.
class TileAdder {
 public:
  explicit TileAdder(VectorIsa isa = best_isa());
  // Adds the products of plan's first sweep on in (N elements, at least kTile)
  // to the kTile elements at b (a multiple of kTile) of out, interleaved real
  // and imaginary parts addressed from element 0, the values they hold on
  // entry the starting ones; the sums are stored back into out or, with keep,
  // left in acc_re and acc_im (kTile values each, 64-byte aligned) in element
  // order. The same operations as that tile of grouped_product resuming from
  // out.
  void add(const ProductPlan& plan, const cplx* in, double* out, std::uint64_t b, bool keep,
           double* acc_re, double* acc_im) const;

 private:
  void (*tile_)(const detail::TileArgs&);
};

namespace detail {

// One tile of one sweep: elements [b, b + len). Plain data, passed to the code
// of each instruction set.
enum class TileStart : std::uint32_t { zero, scaled, resume };
enum class TileFinish : std::uint32_t { store, stream, keep };
struct TileArgs {
  const ProductGroup* groups;  // the sweep's groups
  std::uint32_t group_count;
  const std::uint64_t* class_z;
  const std::uint32_t* table_index;
  const LaneTable* tables;
  const double* in;  // interleaved re, im
  double* out;
  std::uint64_t b;
  std::uint64_t len;  // a multiple of kLanes
  // Accumulators: 0, beta * out, or what the previous sweep stored in out.
  TileStart start;
  double beta;
  // Stored into out, streamed into out, or left in acc in element order.
  TileFinish finish;
  double* acc_re;  // len values each, 64-byte aligned
  double* acc_im;
};

void tile_baseline(const TileArgs& args);
void tile_avx2(const TileArgs& args);
void tile_avx512(const TileArgs& args);

// The rows [b, b + len) of one tile (len a multiple of kLanes) for the
// Gershgorin bounds: with D_j the real part of row j's diagonal element and
// r_j the sum of its off-diagonal elements' moduli, each element formed as
// the product forms it, lo becomes min(lo, D_j - r_j) and hi max(hi, D_j +
// r_j) over the rows.
struct BoundsArgs {
  const ProductGroup* groups;
  std::uint32_t group_count;
  const std::uint64_t* class_z;
  const std::uint32_t* table_index;
  const LaneTable* tables;
  std::uint64_t b;
  std::uint64_t len;
  double lo;
  double hi;
};

void bounds_baseline(BoundsArgs& args);
void bounds_avx2(BoundsArgs& args);
void bounds_avx512(BoundsArgs& args);
using BoundsFn = void (*)(BoundsArgs&);
// The code for the given instruction set (which must be supported).
BoundsFn bounds_for(VectorIsa isa);

}  // namespace detail

}  // namespace spinflux
