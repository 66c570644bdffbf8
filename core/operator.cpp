#include "core/operator.hpp"

#include "core/product.hpp"

namespace spinflux {

void Operator::residual_matvec_into(const cplx* in, cplx* out, std::int32_t num_threads,
                                    StopSignal* stop) const {
  ProductOptions options;
  options.stop = stop;
  residual_product(in, out, num_threads, options);
}

void Operator::residual_matvec_into(const cplx* in, cplx* out, std::int32_t num_threads,
                                    TileSink& sink, StopSignal* stop) const {
  ProductOptions options;
  options.sink = &sink;
  options.stop = stop;
  residual_product(in, out, num_threads, options);
}

void Operator::residual_matvec_add_into(const cplx* in, cplx* out, double beta,
                                        std::int32_t num_threads, TileSink& sink,
                                        StopSignal* stop) const {
  ProductOptions options;
  options.beta = beta;
  options.sink = &sink;
  options.stop = stop;
  residual_product(in, out, num_threads, options);
}

std::uint64_t Operator::sink_tiles() const {
  // The last tile may be shorter: a block's dimension is no power of two.
  const std::uint64_t n = dimension();
  return n > kTile ? (n + kTile - 1) / kTile : 1;
}

std::uint64_t Operator::sink_tile(std::uint64_t begin) const { return begin / kTile; }

namespace {

// Writes R * in + c * in into the product's own output array, tile by tile
// (a tile of out is free once the product hands it over).
class AddIdentity final : public TileSink {
 public:
  AddIdentity(cplx c, const cplx* in, cplx* out) : c_(c), in_(in), out_(out) {}
  void take(int, std::uint64_t begin, std::uint64_t len, const double* re,
            const double* im) override {
    for (std::uint64_t k = 0; k < len; ++k)
      out_[begin + k] = cplx(re[k], im[k]) + c_ * in_[begin + k];
  }

 private:
  cplx c_;
  const cplx* in_;
  cplx* out_;
};

}  // namespace

void Operator::matvec_into(const cplx* in, cplx* out, std::int32_t num_threads) const {
  AddIdentity sink(identity_coeff(), in, out);
  residual_matvec_into(in, out, num_threads, sink);
}

}  // namespace spinflux
