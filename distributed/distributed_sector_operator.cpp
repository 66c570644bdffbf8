#include "distributed/distributed_sector_operator.hpp"

#include <algorithm>
#include <climits>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/parallel.hpp"
#include "core/product.hpp"
#include "distributed/rank_calls.hpp"
#include "sector/sector_operator.hpp"
#include "sector/symmetric_operator.hpp"

namespace spinflux {
namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The ranks' ranges: rank r's cut at the allowed cut nearest to r D / P,
// every rank at least one chunk.
Ranges split_rows(const Operator& op, const std::vector<std::uint64_t>& cuts, int size) {
  const std::uint64_t chunks = cuts.size() - 1, P = static_cast<std::uint64_t>(size);
  const std::uint64_t D = cuts.back();
  if (chunks < P)
    throw std::invalid_argument("cannot split " + op.length_requirement() + " over " +
                                std::to_string(size) + " ranks: its product cuts it into " +
                                std::to_string(chunks) + (chunks == 1 ? " chunk" : " chunks") +
                                " of rows, and each rank needs one");
  std::vector<std::uint64_t> at(P + 1, 0);
  at[P] = chunks;
  for (std::uint64_t r = 1; r < P; ++r) {
    const std::uint64_t target = static_cast<std::uint64_t>(
        static_cast<long double>(D) * static_cast<long double>(r) / static_cast<long double>(P));
    std::uint64_t i = static_cast<std::uint64_t>(
        std::lower_bound(cuts.begin(), cuts.end(), target) - cuts.begin());
    if (i > 0 && (i == cuts.size() || target - cuts[i - 1] < cuts[i] - target)) --i;
    at[r] = std::clamp(i, at[r - 1] + 1, chunks - (P - r));
  }
  Ranges ranges;
  for (std::uint64_t r = 0; r < P; ++r) ranges.emplace_back(cuts[at[r]], cuts[at[r + 1]]);
  return ranges;
}

}  // namespace

DistributedSectorOperator::DistributedSectorOperator(std::shared_ptr<const Operator> op,
                                                     MPI_Comm comm, bool shared_memory)
    : whole_(std::move(op)),
      sector_(dynamic_cast<const SectorOperator*>(whole_.get())),
      block_(dynamic_cast<const SymmetricOperator*>(whole_.get())),
      comm_(own_duplicate(comm)),
      size_(comm_size(comm)),
      rank_(comm_rank(comm)),
      alarm_(comm) {
  (void)shared_memory;
  if (!sector_ && !block_)
    throw std::invalid_argument(
        "a sector split over ranks needs the operator of a U(1) sector or of a symmetric block, "
        "not one on which " +
        whole_->length_requirement());
  ranges_ = split_rows(*whole_, sector_ ? sector_->row_cuts() : block_->row_cuts(), size_);
  for (const auto& [b, e] : ranges_)
    if (e - b > static_cast<std::uint64_t>(INT_MAX))
      throw std::invalid_argument("a rank's " + std::to_string(e - b) +
                                  " rows are more than one message can carry");
  if (sector_) {
    first_tile_ = sector_->sink_tile(begin());
    tiles_ = (end() == global_dimension() ? sector_->sink_tiles() : sector_->sink_tile(end())) -
             first_tile_;
  } else {
    tiles_ = chunk_count(dimension(), kTile);
  }
  MPI_Type_contiguous(2, MPI_DOUBLE, &amplitude_);
  MPI_Type_commit(&amplitude_);
  // The gather's buffer, agreed: an allocation that failed on one rank only
  // throws on every rank.
  std::exception_ptr error;
  if (size_ > 1) try {
      gathered_ = new_vector(global_dimension());
    } catch (const std::exception&) {
      error = std::current_exception();
    }
  int mine = error ? rank_ : size_, first = size_;
  check_mpi(MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, comm_), "MPI_Allreduce");
  if (error) std::rethrow_exception(error);
  if (first < size_) throw RankFailed(first, "its vector for the whole sector could not be had");
}

DistributedSectorOperator::~DistributedSectorOperator() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized) return;
  if (amplitude_ != MPI_DATATYPE_NULL) MPI_Type_free(&amplitude_);
  MPI_Comm_free(&comm_);
}

std::string DistributedSectorOperator::length_requirement() const {
  return whole_->length_requirement() + ", split over " + std::to_string(size_) + " ranks: rows [" +
         std::to_string(begin()) + ", " + std::to_string(end()) + ") on rank " +
         std::to_string(rank_) + ", which needs length " + std::to_string(dimension());
}

std::uint64_t DistributedSectorOperator::sink_tile(std::uint64_t b) const {
  return sector_ ? sector_->sink_tile(begin() + b) - first_tile_ : b / kTile;
}

SpectralInterval DistributedSectorOperator::residual_spectral_bounds(
    std::int32_t num_threads) const {
  std::call_once(spectral_.once, [&] {
    const auto join = [&](double* values, std::size_t count) {
      combine_parts(values, count, PartCombine::max);
    };
    spectral_.value =
        sector_ ? sector_->residual_spectral_bounds_of_rows(begin(), end(), num_threads, join)
                : block_->residual_spectral_bounds_of_rows(begin(), end(), num_threads, join);
  });
  return spectral_.value;
}

void DistributedSectorOperator::residual_product(const cplx* in, cplx* out,
                                                 std::int32_t num_threads,
                                                 const ProductOptions& given) const {
  // No tail: it would use the tiles' sums before combine_parts adds up the ranks'.
  ProductOptions options = given;
  options.tail = nullptr;
  const cplx* whole = in;
  if (size_ > 1) {
    std::vector<int> counts, starts;
    for (const auto& [b, e] : ranges_) {
      counts.push_back(static_cast<int>(e - b));
      starts.push_back(static_cast<int>(b));
    }
    cplx* all = gathered_.get();
    for_chunks(dimension(), num_threads, [&](std::uint64_t b, std::uint64_t e) {
      std::copy(in + b, in + e, all + begin() + b);
    });
    MPI_Request request = MPI_REQUEST_NULL;
    check_mpi(MPI_Iallgatherv(MPI_IN_PLACE, 0, amplitude_, all, counts.data(), starts.data(),
                              amplitude_, comm_, &request),
              "MPI_Iallgatherv");
    try {
      wait_for_requests(1, &request, "MPI_Test", alarm_);
    } catch (const RankFailed&) {
      // MPI may still write into the buffer: it stays allocated for good.
      static_cast<void>(gathered_.release());
      throw;
    }
    whole = all;
  }
  if (sector_)
    sector_->residual_rows(begin(), end(), whole, out, num_threads, options);
  else
    block_->residual_rows(begin(), end(), whole, out, num_threads, options);
}

void DistributedSectorOperator::combine_parts(double* values, std::size_t count,
                                              PartCombine how) const {
  combine_in_rank_order(comm_, size_, alarm_, values, count, how);
}

int DistributedSectorOperator::first_part_with(bool flag) const {
  return first_rank_with(comm_, size_, alarm_, flag);
}

void DistributedSectorOperator::call_failed(const std::exception_ptr& error) const {
  raise_unless_rank_failed(alarm_, error);
}

}  // namespace spinflux
