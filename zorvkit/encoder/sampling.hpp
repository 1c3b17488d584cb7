// The records of the native training loops' importance sampling and of the
// band weights of the relative loss.
//
// Thread contract: plain values; once built, any number of threads may read
// them.
#pragma once

#include <cstdint>
#include <vector>

namespace zorvkit::encoder {

// Entries per block of the sampling distribution (2^20): the 32-bit running
// sums restart at every block, which bounds their rounding error.
inline constexpr std::int64_t kCdfBlockSize = std::int64_t{1} << 20;

// The importance sampler record: running sums of the weights, 32-bit inside
// blocks of `cdf_block_size` entries and 64-bit over the block totals.
// Nothing is normalised; block_cdf.back() is the total weight. Entry k
// belongs to position k of the valid positions the record was built over.
struct ImportanceSampler {
  std::vector<float> local_cdf;
  std::vector<double> block_cdf;
  std::vector<double> block_totals;
  std::int64_t cdf_block_size = kCdfBlockSize;
};

// Band weights of the relative loss ("MSE_RRMSE").
struct RrmseLossWeights {
  std::vector<float> weights;      // per output, mean one
  std::vector<double> band_power;  // per output: mean squared physical value, >= 1e-4
  double relative_scale = 0.0;     // mean of the raw weights
};

}  // namespace zorvkit::encoder
