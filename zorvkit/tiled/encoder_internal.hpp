// The per-axis, per-slab, per-chunk and per-container operations of a tiled
// encoding run: axis tiling, slab reading and prefetch, and the metrics
// sidecar. Free functions; each states its own thread contract.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "zorvkit/core/host_array.hpp"

namespace zorvkit::encoder {
class DataSource;
}

namespace zorvkit::tiled {

// Cuts [0, length) into consecutive half-open tiles of `tile_size`. A final
// remainder below `merge_threshold` x `tile_size` (product in double, strict
// comparison) is folded into the tile before it; otherwise it is a tile of
// its own. `length` <= 0 gives no tile; `tile_size` <= 0 or >= `length` one
// tile. Pure; re-entrant.
std::vector<std::pair<std::int64_t, std::int64_t>> _split_axis(std::int64_t length,
                                                               std::int64_t tile_size,
                                                               double merge_threshold = 0.1);

// A chunk's slab: `vol` (T, h, w, C) in physical units, f16 or f32, and
// `mask` (T, h, w) of booleans, true = nodata.
struct ChunkSlab {
  core::HostArray vol;
  core::HostArray mask;
};

// Reads frames [t0, t1), rows [r0, r1), columns [c0, c1) of `src` frame by
// frame into a new slab. Per frame: a pixel whose raw bands all equal the
// source's nodata (compared in float32; NaN matches nothing) is masked and
// keeps its values; values are multiplied by `data_scale` (one factor or
// one per band); values outside the inclusive `valid_range` become NaN; the
// frame is stored in `dtype`. Then NaN decides: with the source's
// `keep_channel_nan` a pixel all NaN is masked and NaN stays; otherwise a
// pixel with any NaN is masked, NaN becomes 0 and +-infinity the type's
// largest finite value of that sign. A non-empty `progress_label` draws a
// bar "Reading <name> <label>" over the frames on the calling thread.
//
// Everything is checked before the first read: ValueError for a window
// outside the source ("window [0:5, 0:40, 0:60] outside source of 4 x 40 x
// 48"), a `valid_range` of other than two numbers, a `data_scale` of
// neither 1 nor C entries ("data_scale has 3 values for 4 bands"), a
// `dtype` other than f16/f32; OverflowError for a slab beyond the address
// space. A window of another shape than asked is a ValueError. Errors of
// the source's reads propagate unchanged. A stop request is honoured before
// each frame (RuntimeError "slab read stopped"). Never closes the source.
ChunkSlab _read_chunk_volume(encoder::DataSource& src, std::int64_t t0, std::int64_t t1,
                             std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                             const std::optional<std::vector<double>>& data_scale,
                             const std::optional<std::vector<double>>& valid_range,
                             const std::optional<std::string>& progress_label = std::nullopt,
                             core::DType dtype = core::DType::f16, std::stop_token stop = {});

// One chunk read job: the chunk id (opaque to the stream, handed back with
// its slab) and the slab extent t0, t1, r0, r1, c0, c1, halo included.
struct SlabJob {
  std::vector<std::int64_t> id;
  std::array<std::int64_t, 6> extent{};
};

struct SlabItem {
  std::vector<std::int64_t> id;
  core::HostArray vol;
  core::HostArray mask;
};

// "chunk [3, 0, 12]": the progress label of a chunk's slab read.
std::string chunk_label(const std::vector<std::int64_t>& id);

// A strictly ordered stream of the slabs of `jobs`. Enabled, one worker
// thread (started at the first `next`) reads the slab of job k + 1 while the
// caller holds item k, never more than one ahead; disabled, each slab is
// read on the caller's thread during its `next`. Once started the stream
// owns the source's end of life: on the end, on a read error and on
// `close` it stops and joins its worker, then closes the source exactly
// once. A close before the first `next` starts nothing and leaves the
// source open. A read error reaches the caller at the `next` of that item,
// after the source was closed. A close while a read runs asks it to stop
// at its next frame, waits for it and discards its slab.
//
// Thread contract: `next` and `close` from one thread at a time; the source
// must not be read by anyone else while the stream runs. The source must
// outlive the stream.
class SlabStream {
 public:
  SlabStream(std::vector<SlabJob> jobs, encoder::DataSource& src,
             std::optional<std::vector<double>> data_scale,
             std::optional<std::vector<double>> valid_range, bool enabled, core::DType dtype);
  SlabStream(SlabStream&&) noexcept;
  SlabStream& operator=(SlabStream&&) = delete;
  ~SlabStream();

  // The next item in job order, or nothing after the last one (and after a
  // close). Throws the error of the item's read.
  std::optional<SlabItem> next();
  void close() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

SlabStream _prefetch_chunk_volumes(std::vector<SlabJob> jobs, encoder::DataSource& src,
                                   std::optional<std::vector<double>> data_scale,
                                   std::optional<std::vector<double>> valid_range,
                                   bool enabled = true, core::DType dtype = core::DType::f16);

}  // namespace zorvkit::tiled
