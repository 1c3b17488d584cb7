/*
 * Answers mask and residual queries from one stored frame, whatever frame index is asked for.
 * Those queries and the pixel series call maybe_fail() first, so a planned error wins over an
 * absent mask or residual. The sizes come from the constructor and do not follow later changes to
 * the metadata.
 */
#include "testing/fake_chunk_reader.hpp"

#include <algorithm>
#include <utility>

namespace zorvkit::testing {

FakeChunkReader::FakeChunkReader(std::string backend, std::int64_t frames, std::int64_t height,
                                 std::int64_t width, std::int64_t bands)
    : backend_(std::move(backend)), frames_(frames), height_(height), width_(width), bands_(bands) {
  meta_["shape"] = core::Json::array({frames, height, width, bands});
}

void FakeChunkReader::maybe_fail() const {
  if (fail_queries) throw core::RuntimeError(*fail_queries);
}

double FakeChunkReader::frame_time(std::int64_t t) const {
  // Times spread evenly over [0, 1]: with 5 frames, frame 1 is at 0.25. The lower bound of 1 lets
  // a single frame give 0 instead of dividing by zero.
  return static_cast<double>(t) / static_cast<double>(std::max<std::int64_t>(1, frames_ - 1));
}

std::optional<core::HostArray> FakeChunkReader::get_mask(std::int64_t) const {
  maybe_fail();
  if (mask_frame.empty()) return std::nullopt;
  return core::HostArray::from_bools(
      {static_cast<std::size_t>(height_), static_cast<std::size_t>(width_)}, mask_frame);
}

std::optional<core::HostArray> FakeChunkReader::get_mask_decimated(
    std::int64_t, std::span<const std::int64_t> rows, std::span<const std::int64_t> cols) const {
  maybe_fail();
  if (mask_frame.empty()) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (const std::int64_t r : rows) {
    // Indices refer to the full frame, stored row by row; the result keeps the order asked,
    // repeats included.
    for (const std::int64_t c : cols) out.push_back(mask_frame[static_cast<std::size_t>(r * width_ + c)]);
  }
  return core::HostArray::from_bools({rows.size(), cols.size()}, std::move(out));
}

core::HostArray FakeChunkReader::get_pixel_mask_series(std::int64_t row, std::int64_t col) const {
  maybe_fail();
  // Without a mask the series is all zeros (valid), as this return type has no empty state.
  const std::uint8_t flag =
      mask_frame.empty() ? 0 : mask_frame[static_cast<std::size_t>(row * width_ + col)];
  return core::HostArray::from_bools({static_cast<std::size_t>(frames_)},
                                     std::vector<std::uint8_t>(static_cast<std::size_t>(frames_), flag));
}

std::optional<core::HostArray> FakeChunkReader::get_residual(std::int64_t) const {
  maybe_fail();
  if (residual_frame.empty()) return std::nullopt;
  return core::HostArray::from_vector<float>(
      {static_cast<std::size_t>(height_), static_cast<std::size_t>(width_),
       static_cast<std::size_t>(bands_)},
      residual_frame);
}

core::HostArray FakeChunkReader::reconstruct_pixel_series(std::int64_t, std::int64_t, bool, bool) {
  maybe_fail();
  // Only the shape follows the window; pixel and flags are ignored.
  return core::HostArray(core::DType::f32,
                         {static_cast<std::size_t>(frames_), static_cast<std::size_t>(bands_)});
}

void FakeChunkReader::reset() {
  ++*resets;
  loaded_ = false;
}

}  // namespace zorvkit::testing
