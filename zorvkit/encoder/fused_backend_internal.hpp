// Pieces of the CUDA backend's data preparation that tests reach directly:
// the per-channel range search, the block-reshape memory plan and the
// spill-directory search. Not part of the public API.
//
// Thread contract: pure functions, except the free-space query slot (any
// thread; replace it only while no preparation runs).
#pragma once

#include <torch/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "zorvkit/core/host_array.hpp"

namespace zorvkit::fused_backend::detail {

// Rows per chunk of the range search.
inline constexpr std::int64_t kRangeChunkRows = std::int64_t{1} << 25;

// Smallest and largest finite value of column `channel` of `values` (rows,
// columns) over the rows whose `mask` entry is true, searched in chunks of
// `chunk_rows` rows (a chunk without a true entry is not read); [0.0, 1.0]
// when there is none.
std::array<double, 2> channel_range(const torch::Tensor& values, const torch::Tensor& mask,
                                    std::int64_t channel, std::int64_t chunk_rows = kRangeChunkRows);

// The memory plan of a block reshape.
struct BlockPlan {
  std::optional<double> gb_before;  // float32 input only
  bool downcast = false;             // float32 above 8 GB becomes float16
  std::int64_t out_n_elems = 0;
  int bytes_per_elem = 4;
  double out_gb = 0.0;
  double avail_gb = 64.0;
  double input_gb = 0.0;
  double peak_gb_in_ram = 0.0;
  bool use_mmap = false;
  std::int64_t need_bytes = 0;  // output bytes plus 10 %
};

// The plan for `n_elems` input values of `input_type` (float32 or float16)
// laid out as `frames` x `cells` blocks of `outputs` values, with
// `available_bytes` of memory (unknown: 64 GiB). OverflowError when a size
// does not fit 64 bits.
BlockPlan block_plan(std::int64_t n_elems, torch::ScalarType input_type, std::int64_t frames,
                     std::int64_t cells, std::int64_t outputs,
                     std::optional<std::int64_t> available_bytes);

// Free bytes of the file system holding `path`; nullopt when the query
// fails with an operating-system error (missing directory, no access).
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
// Replaces the query (empty: the file system's own); returns the old one.
FreeSpaceQuery set_free_space_query(FreeSpaceQuery query);

// The spill directory: ZORVKIT_TMPDIR when set and not empty, then the
// system temporary directory; a candidate whose query fails is skipped
// silently, the others print their candidate line. The first with at least
// `need_bytes` free; RuntimeError "No tmp dir found with ..." otherwise.
std::filesystem::path choose_spill_directory(std::int64_t need_bytes, std::ostream& out);

// A host tensor of `sizes` and `type` over a new file at `path` of exactly
// that many bytes, mapped read-write. The file is removed when the last
// tensor over the mapping is released (and, if still there, at exit).
torch::Tensor spill_tensor(const std::filesystem::path& path, std::vector<std::int64_t> sizes,
                           torch::ScalarType type);

// A host tensor over the array's buffer (no copy); the tensor keeps the
// buffer alive. f16, f32, f64 and boolean arrays.
torch::Tensor host_tensor_over(const core::HostArray& array, std::vector<std::int64_t> sizes);

}  // namespace zorvkit::fused_backend::detail
