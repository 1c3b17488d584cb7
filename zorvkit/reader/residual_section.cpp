/*
 * Parses a residual section in the constructor, then decodes one frame per call. The constructor
 * walks the header with a cursor and keeps the grid, the offset table and the start of the chunk
 * area. frame() relies on those checks when it slices a chunk out of the copied bytes, then
 * inflates a position stream and a value stream into positions, stored integers and scaled floats.
 * It changes no member, so calls need no order among themselves.
 */
#include "zorvkit/reader/residual_section.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/reader/section_streams.hpp"

namespace zorvkit::reader {

namespace {

constexpr std::string_view kWhat = "residual section";
// Positions are stored as i32 deltas, so no frame can hold more samples.
constexpr std::uint64_t kMaxFrameSize = std::uint64_t{1} << 31;
// Size of a frame chunk whose two streams are empty: the f32 scale and the three u32 fields P, n
// and V, 4 bytes apiece.
constexpr std::uint64_t kEmptyChunkBytes = 16;

}  // namespace

ResidualTrack::ResidualTrack(std::string_view section, const format::ResidualInfo& info,
                             std::string chunk)
    : bytes_(section), info_(info), chunk_(std::move(chunk)) {
  // The record is checked before the bytes are read, so an unsupported format is reported as such
  // even when the section is empty or damaged.
  if (info_.outlier_layout != "chunked_v1") {
    throw core::NotImplementedError("unsupported residual layout: " + info_.outlier_layout);
  }
  if (info_.outlier_vals_codec != "lzma") {
    throw core::NotImplementedError("unsupported residual value codec: " +
                                    info_.outlier_vals_codec);
  }
  if (info_.dtype == "int8") {
    value_width_ = 1;
  } else if (info_.dtype == "int16") {
    value_width_ = 2;
  } else {
    throw core::NotImplementedError("unsupported residual dtype: " + info_.dtype);
  }

  detail::SectionCursor cur(detail::as_bytes(bytes_), kWhat);
  const std::uint32_t main_length = cur.u32();
  cur.bytes(main_length);
  const std::uint8_t flag = cur.u8();
  // Returning here leaves the grid at 0 and has_outliers_ false, which makes frame() give back an
  // empty result.
  if (flag == 0) {
    if (cur.remaining() != 0) cur.invalid("trailing bytes after the outlier flag");
    return;
  }
  if (flag != 1) cur.invalid("unknown outlier flag " + std::to_string(flag));
  frames_ = cur.i32();
  height_ = cur.i32();
  width_ = cur.i32();
  bands_ = cur.i32();
  if (frames_ < 0 || height_ < 0 || width_ < 0 || bands_ < 0) cur.invalid("negative grid size");
  const std::uint64_t pixels = static_cast<std::uint64_t>(height_) * static_cast<std::uint64_t>(width_);
  // Dividing the limit instead of multiplying by bands_ keeps the check free of overflow; pixels
  // itself fits, being below 2^62. For 65536 x 65536 x 3, 2^32 pixels exceed 2^31 / 3, so the
  // section is refused.
  if (bands_ != 0 && pixels > kMaxFrameSize / static_cast<std::uint64_t>(bands_)) {
    cur.invalid("frame larger than 2^31 samples");
  }
  frame_size_ = static_cast<std::int64_t>(pixels * static_cast<std::uint64_t>(bands_));
  // frame() dereferences band_scales and indexes it by band without a check, so the count has to
  // match here.
  if (info_.value_mode == "native") {
    const std::size_t have = info_.band_scales ? info_.band_scales->size() : 0;
    if (have != static_cast<std::size_t>(bands_)) {
      throw core::ValueError("residual record has " + std::to_string(have) +
                             " band scales for " + std::to_string(bands_) + " bands");
    }
  }

  const std::uint32_t count = cur.u32();
  // The sum is done in 64 bits because frames_ + 1 would overflow an i32 at 2^31 - 1 frames.
  if (count != static_cast<std::uint64_t>(frames_) + 1) {
    cur.invalid("offset table has " + std::to_string(count) + " entries for " +
                std::to_string(frames_) + " frames");
  }
  // Comes before the resize so that a damaged count cannot request gigabytes of memory.
  if (count > cur.remaining() / 8) throw core::ValueError("residual section is truncated");
  offsets_.resize(count);
  for (auto& offset : offsets_) offset = cur.u64();
  area_start_ = cur.position();
  if (offsets_.front() != 0) cur.invalid("first frame offset is not 0");
  for (std::size_t f = 0; f + 1 < offsets_.size(); ++f) {
    // The order test goes first because the unsigned subtraction would wrap around for a falling
    // pair.
    if (offsets_[f + 1] < offsets_[f] || offsets_[f + 1] - offsets_[f] < kEmptyChunkBytes) {
      cur.invalid("frame offsets out of order");
    }
  }
  // The last offset must equal the bytes left. Together with the zero start and the rising order,
  // this keeps every frame's slice inside bytes_.
  if (offsets_.back() > cur.remaining()) throw core::ValueError("residual section is truncated");
  if (offsets_.back() < cur.remaining()) cur.invalid("trailing bytes after the chunk area");
  has_outliers_ = true;
}

ResidualFrame ResidualTrack::frame(std::size_t f) const {
  ResidualFrame out;
  if (!has_outliers_ || f >= static_cast<std::size_t>(frames_)) return out;
  const auto begin = area_start_ + static_cast<std::size_t>(offsets_[f]);
  const auto length = static_cast<std::size_t>(offsets_[f + 1] - offsets_[f]);
  std::string what(kWhat);
  if (!chunk_.empty()) what.append(" of chunk ").append(core::quote(chunk_));
  // The cursor covers this frame's chunk alone, so a wrong stream length cannot run on into the
  // next frame.
  detail::SectionCursor cur(detail::as_bytes(bytes_).subspan(begin, length), what);
  const std::string at = "frame " + std::to_string(f) + ": ";
  out.frame_scale = cur.f32();
  auto pos_stream = cur.bytes(cur.u32());
  const std::uint32_t n = cur.u32();
  auto val_stream = cur.bytes(cur.u32());
  if (cur.remaining() != 0) cur.invalid(at + "frame chunk longer than its streams");
  // An empty frame still reports its scale, but its streams are not inflated.
  if (n == 0) return out;
  // Positions ascend strictly inside the frame, so a frame holds at most
  // one entry a sample; checked before either stream is inflated.
  if (n > static_cast<std::uint64_t>(frame_size_)) {
    cur.invalid(at + std::to_string(n) + " entries for " + std::to_string(frame_size_) +
                " samples");
  }

  // Both streams must inflate to exactly n items, which keeps the indexing below in range. The
  // sizes are computed in 64 bits, since n * 4 can pass 2^32.
  const auto deltas = detail::zstd_decompress_exact(pos_stream, std::uint64_t{n} * 4, what);
  const auto raw_vals =
      detail::xz_decompress_exact(val_stream, std::uint64_t{n} * value_width_, what);

  out.positions.resize(n);
  out.stored.resize(n);
  out.values.resize(n);
  std::int64_t position = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    std::uint32_t bits = 0;
    for (int b = 3; b >= 0; --b) {
      bits = (bits << 8) | static_cast<std::uint8_t>(deltas[std::size_t{k} * 4 + b]);
    }
    const std::int32_t delta = static_cast<std::int32_t>(bits);
    // The first delta is the position itself and may be 0; later ones must be positive. Deltas 4,
    // 1 give positions 4, 5.
    if (k > 0 && delta <= 0) cur.invalid(at + "positions do not ascend");
    position += delta;
    if (position < 0 || position >= frame_size_) cur.invalid(at + "position outside the frame");
    out.positions[k] = position;
    if (value_width_ == 1) {
      out.stored[k] = static_cast<std::int8_t>(raw_vals[k]);
    } else {
      // The two bytes are joined low byte first, then the signed cast restores the sign: 0xFFFF
      // becomes -1.
      out.stored[k] = static_cast<std::int16_t>(
          static_cast<std::uint16_t>(raw_vals[std::size_t{2} * k] |
                                     (raw_vals[std::size_t{2} * k + 1] << 8)));
    }
  }
  if (info_.value_mode == "native") {
    const auto& scales = *info_.band_scales;
    for (std::uint32_t k = 0; k < n; ++k) {
      // Band is the innermost index of a position, so the remainder recovers it: position 5 with 3
      // bands is band 2. The frame scale plays no part in this mode.
      const auto band = static_cast<std::size_t>(out.positions[k] % bands_);
      out.values[k] = static_cast<float>(out.stored[k] * scales[band]);
    }
  } else {
    // The stored single-precision frame scale is the multiplier, so every
    // reader reconstructs the same float32 value.
    for (std::uint32_t k = 0; k < n; ++k) {
      out.values[k] = static_cast<float>(out.stored[k]) * out.frame_scale;
    }
  }
  return out;
}

}  // namespace zorvkit::reader
