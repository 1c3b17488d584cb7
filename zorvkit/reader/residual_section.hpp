// Reading the residual section ("chunked_v1") of a chunk blob.
//
// Layout (little-endian, no padding): u32 main-stream length M and M bytes
// (skipped); an outlier flag byte (0: nothing stored, the section ends);
// T, H, W, C as i32; u32 N = T + 1; N u64 offsets into the chunk area; the
// chunk area of T frame chunks. A frame chunk is f32 frame scale, u32 P,
// P bytes of zstd (i32 position deltas), u32 n, u32 V, V bytes of xz (n
// stored integers of the record's dtype). Positions are frame-local:
// (row * W + col) * C + band.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvkit/format/blob_codec.hpp"

namespace zorvkit::reader {

// The stored residuals of one frame, in ascending position order.
struct ResidualFrame {
  float frame_scale = 1.0f;
  std::vector<std::int64_t> positions;  // frame-local sample positions
  std::vector<std::int32_t> stored;     // the stored integers
  std::vector<float> values;            // physical residuals to add
};

// A parsed residual section. The header and offset table are validated when
// it is built; frames are decoded on demand, each touching only its own
// chunk. Immutable: `frame` may be called from any number of threads.
class ResidualTrack {
 public:
  // Copies `section`; takes the layout, value codec, dtype, value mode and
  // band scales from the chunk's residual record `info`. Throws ValueError ("residual section is truncated" /
  // "residual section is invalid: ...") for damaged bytes and
  // NotImplementedError for a layout or value codec it cannot read.
  // `chunk`, when given, names the chunk in the errors of frame().
  ResidualTrack(std::string_view section, const format::ResidualInfo& info,
                std::string chunk = {});

  bool has_outliers() const noexcept { return has_outliers_; }
  // Grid of the section (all 0 when nothing is stored).
  std::int32_t frames() const noexcept { return frames_; }
  std::int32_t height() const noexcept { return height_; }
  std::int32_t width() const noexcept { return width_; }
  std::int32_t bands() const noexcept { return bands_; }

  // Decodes frame `f`: empty when nothing is stored or `f` >= frames().
  // Throws ValueError naming the chunk and frame for a damaged frame chunk,
  // positions that do not ascend strictly, or more entries than the frame's
  // H x W x C samples (refused before its streams are inflated).
  ResidualFrame frame(std::size_t f) const;

 private:
  std::string bytes_;
  format::ResidualInfo info_;
  std::string chunk_;
  int value_width_ = 2;
  bool has_outliers_ = false;
  std::int32_t frames_ = 0;
  std::int32_t height_ = 0;
  std::int32_t width_ = 0;
  std::int32_t bands_ = 0;
  std::int64_t frame_size_ = 0;
  std::size_t area_start_ = 0;
  std::vector<std::uint64_t> offsets_;
};

}  // namespace zorvkit::reader
