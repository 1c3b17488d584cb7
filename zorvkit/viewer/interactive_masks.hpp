// Pixel bookkeeping of the viewer as pure functions on host vectors: the
// full-frame index grids, the valid positions of a mask, gathers of a grid
// at positions, and the external mask file read into the frame's size.
// The viewer members in interactive_masks.cpp keep their results.
//
// Flat positions are row-major: row x W + column.
//
// Thread contract: re-entrant (no state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "zorvkit/core/host_array.hpp"

namespace zorvkit::viewer::masks {

struct FlatGrids {
  std::vector<std::int64_t> rows;  // 0 repeated W times, then 1, ... H - 1
  std::vector<std::int64_t> cols;  // 0 .. W - 1, repeated H times
};
// The grids of an H x W frame (16 bytes a pixel: callers bound H x W).
FlatGrids flat_grids(std::int64_t height, std::int64_t width);

// Ascending positions p with (flags[p] != 0) == value.
std::vector<std::int64_t> positions_where(std::span<const std::uint8_t> flags, bool value);

// grid[at[k]] for every k. Positions are produced by positions_where over a
// frame the grid covers; IndexError for one outside the grid.
std::vector<std::int64_t> gather(const std::vector<std::int64_t>& grid, const std::vector<std::int64_t>& at);

// "Large frame HxW (NM px): coords built per-render at <= Dpx/side.", N the
// megapixels with no decimals, halves to even.
std::string large_frame_line(std::int64_t height, std::int64_t width, std::int64_t max_render_dim);

// What the window says of an external mask `file_name` that marks `masked`
// of a frame's `pixels` invalid: "mask NAME masks K of N pixels", or, at
// the ends, "mask NAME masks all N pixels" and "mask NAME masks no pixel".
std::string mask_note(const std::string& file_name, std::size_t masked, std::size_t pixels);

// Band 1 of the raster at `path`, resampled by nearest neighbour to
// `height` x `width` in its own sample type (only that many values are
// held), as an (height, width) boolean array: true where the value is not
// NaN and differs from band 1's nodata value (compared as a double), or
// from 0 when none is declared. FileNotFoundError / OSError when GDAL cannot open or read it;
// IndexError "band index 1 out of range (1..0)" for a raster without bands;
// ValueError for a complex sample type.
core::HostArray read_external_mask(const std::filesystem::path& path, std::int64_t height, std::int64_t width);

}  // namespace zorvkit::viewer::masks
