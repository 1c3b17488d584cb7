/*
 * Turns a trained model's weights and its nodata mask into the compressed byte sections of a
 * chunk. Weights are first cut into named components, then quantised or stored as half floats,
 * joined without separators and compressed, with a JSON record that tells how to split and rescale
 * them. The mask is expanded to one byte per pixel, optionally merged over time, packed to bits
 * and written as length-prefixed zstd frames behind a small header. Bad input throws, and progress
 * lines go to the stream the caller passes.
 */
#include "zorvkit/encoder/artifacts.hpp"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/artifacts_internal.hpp"
#include "zorvkit/encoder/compression.hpp"

namespace zorvkit::encoder {

namespace detail {

void ZstdCompressor::Free::operator()(ZSTD_CCtx_s* ctx) const noexcept { ZSTD_freeCCtx(ctx); }

ZstdCompressor::ZstdCompressor() : ctx_(ZSTD_createCCtx()) {
  if (!ctx_) throw core::RuntimeError("cannot create a zstd compression context");
  // The level belongs to the context and outlasts a session reset, so setting it once covers later
  // compress calls.
  const std::size_t rc = ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_compressionLevel, 3);
  // Throwing here leaks nothing: ctx_ is already constructed, so its deleter runs.
  if (ZSTD_isError(rc)) throw core::RuntimeError(ZSTD_getErrorName(rc));
}

Bytes ZstdCompressor::compress(std::string_view data) {
  // Sized for the worst case, so compression cannot run out of room; the surplus is cut off
  // afterwards.
  Bytes out(ZSTD_compressBound(data.size()), '\0');
  // compress2 resets the session, so each call is a complete frame whose
  // header records the content size.
  const std::size_t n = ZSTD_compress2(ctx_.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) throw core::RuntimeError(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Makes one complete .xz stream with preset 6 and a CRC64 check. For a size liblzma cannot handle
// the bound is 0, the encoder then reports an error, and this throws.
Bytes xz_compress(std::string_view data) {
  Bytes out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t out_pos = 0;
  const lzma_ret ret = lzma_easy_buffer_encode(
      6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
      reinterpret_cast<std::uint8_t*>(out.data()), &out_pos, out.size());
  if (ret != LZMA_OK) throw core::RuntimeError("xz compression failed (" + std::to_string(ret) + ")");
  out.resize(out_pos);
  return out;
}

// Returns block height, then width. A missing config or key means {1, 1}, one cell per pixel;
// entries after the second are ignored. Signs are not checked here, so a caller must do that
// before dividing.
std::pair<std::int64_t, std::int64_t> block_size_of(const core::Json& model_config) {
  if (!model_config.is_object() || model_config.empty()) return {1, 1};
  const auto it = model_config.find("block_size");
  if (it == model_config.end()) return {1, 1};
  if (!it->is_array()) throw core::TypeError("block_size must be a list of two integers");
  if (it->size() < 2) throw core::ValueError("block_size must have two entries");
  return {core::to_int((*it)[0]), core::to_int((*it)[1])};
}

void put_u8(Bytes& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

// Low byte first whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// The cast keeps the two's complement bits, so -1 becomes four FF bytes.
void put_i32(Bytes& out, std::int32_t v) { put_u32(out, static_cast<std::uint32_t>(v)); }

void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Writes the float's bit pattern, not its converted value.
void put_f32(Bytes& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }

void put_bytes(Bytes& out, std::string_view data) { out.append(data); }

// Divides by 1024 twice: 1572864 bytes gives "1.50".
std::string megabytes(std::uint64_t bytes) {
  return core::format_fixed(static_cast<double>(bytes) / 1024.0 / 1024.0, 2);
}

}  // namespace detail

namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Empty input gives 0. A NaN is skipped, because comparing against it is false, so the result
// cannot be used to detect one.
double max_abs(std::span<const float> values) {
  float m = 0.0f;
  for (float v : values) m = std::max(m, std::fabs(v));
  return static_cast<double>(m);
}

void append_halves(Bytes& payload, std::span<const float> values) {
  for (float v : values) {
    const std::uint16_t bits = core::float_to_half_bits(v);
    payload.push_back(static_cast<char>(bits));
    payload.push_back(static_cast<char>(bits >> 8));
  }
}

}  // namespace

// The parts are views into flat, which must outlive them. They keep the layout's order, and
// build_weights_bytes relies on the last one being the decoder. subspan does not check bounds, so
// the layout's offsets and sizes must lie within weight_count.
std::vector<WeightComponent> weight_components(std::span<const float> flat,
                                               const native::ModelLayout& layout) {
  if (flat.size() != layout.weight_count) {
    throw core::ValueError("weight buffer has " + std::to_string(flat.size()) +
                           " values, the model's layout " + std::to_string(layout.weight_count));
  }
  std::vector<WeightComponent> parts;
  for (const auto& c : layout.components) {
    parts.push_back({c.name, flat.subspan(static_cast<std::size_t>(c.offset),
                                          static_cast<std::size_t>(c.size))});
  }
  return parts;
}

// With 8 or 16 bits, the components before the last are stored as integers with one scale apiece,
// and the last as float16. Any other bit count stores the whole set as float16 and records nothing
// but the mode. Two int16 grids of 3 and 2 values take 10 bytes, followed directly by the decoder,
// so a reader needs the recorded sizes to find the borders.
WeightsSection build_weights_bytes(std::span<const WeightComponent> components,
                                   int quantization_bit, std::ostream& out) {
  Bytes payload;
  core::Json info = core::Json::object();
  std::string mode;
  if (quantization_bit == 8 || quantization_bit == 16) {
    // Must come before the split below, where size() - 1 would wrap around.
    if (components.empty()) throw core::ValueError("no weight components to store");
    const double qmax = quantization_bit == 8 ? 127.0 : 32767.0;
    mode = "int" + std::to_string(quantization_bit) + "_per_tensor_f16dec";
    core::Json scales = core::Json::array();
    core::Json sizes = core::Json::array();
    core::Json names = core::Json::array();
    const auto grids = components.first(components.size() - 1);
    const WeightComponent& decoder = components.back();
    for (const auto& c : components) {
      if (c.values.empty()) {
        throw core::ValueError("weight component " + core::quote(c.name) + " is empty");
      }
    }
    for (const auto& grid : grids) {
      for (float w : grid.values) {
        // The integer conversion of a non-finite product is undefined.
        if (!std::isfinite(w)) {
          throw core::ValueError("weight component " + core::quote(grid.name) +
                                 " holds non-finite values");
        }
      }
      const double m = max_abs(grid.values);
      // 1e-9 keeps an all-zero grid's scale finite; it then stores zeros.
      const double scale = qmax / (m + 1e-9);
      const float scale32 = static_cast<float>(scale);
      for (float w : grid.values) {
        // Product rounded to float, then to the nearest integer (ties to
        // even). |q| <= qmax by construction of the scale, so no clamp.
        const auto q = static_cast<std::int32_t>(std::nearbyint(w * scale32));
        // Keeps the low byte, which is the full value in 8-bit mode. In 16-bit mode the high byte
        // follows: -300 is written as D4 FE.
        payload.push_back(static_cast<char>(q));
        if (quantization_bit == 16) payload.push_back(static_cast<char>(q >> 8));
      }
      // Recorded in double precision, while the products above use it rounded to float. Scales,
      // sizes and names are pushed together, so equal indices describe the same grid.
      scales.push_back(scale);
      sizes.push_back(grid.values.size());
      names.push_back(grid.name);
      out << "   - " << grid.name << ":   " << fmt::format("{:>9d}", grid.values.size())
          << " params, |max|=" << core::format_general(m, 4) << ", int" << quantization_bit
          << " scale=" << core::format_general(scale, 4) << '\n';
    }
    out << "   - " << decoder.name << ": " << fmt::format("{:>9d}", decoder.values.size())
        << " params, |max|=" << core::format_general(max_abs(decoder.values), 4)
        << ", stored as float16 ("
        << core::format_fixed(static_cast<double>(decoder.values.size() * 2) / 1024.0, 1)
        << " KB)\n";
    // Has to follow the last grid, since the decoder's place in the payload is given by the sizes
    // before it.
    append_halves(payload, decoder.values);
    info["mode"] = mode;
    info["scales"] = std::move(scales);
    info["sizes"] = std::move(sizes);
    info["components"] = std::move(names);
    info["decoder_size"] = decoder.values.size();
    info["decoder_name"] = decoder.name;
  } else {
    mode = "float16";
    for (const auto& c : components) append_halves(payload, c.values);
    info["mode"] = mode;
  }
  WeightsSection result{fast_compress(payload), std::move(info)};
  out << " -> Weights Ready: " << detail::megabytes(result.section.size()) << " MB (" << mode
      << ")\n";
  return result;
}

// Returns an empty section for mode "no" or when there is no cell validity, even if pixel validity
// is present. "static" stores a single merged frame; other modes store one per time step.
Bytes build_mask_bytes(std::string_view mask_mode, std::int64_t frames, std::int64_t height,
                       std::int64_t width, const MaskSource& source,
                       const core::Json& model_config, std::ostream& out) {
  if (mask_mode == "no" || !source.cell_validity) {
    out << " -> Mask (Real): None\n";
    return {};
  }
  // The header stores these as signed 32-bit numbers, and the product below relies on the same
  // limit.
  for (std::int64_t v : {frames, height, width}) {
    if (v < 0 || v > kInt32Max) {
      throw core::ValueError("mask frames, height and width must be between 0 and 2147483647");
    }
  }
  const auto n = static_cast<std::uint64_t>(frames);
  const auto h = static_cast<std::uint64_t>(height);
  const auto w = static_cast<std::uint64_t>(width);
  // Each factor is below 2^31, so H x W fits; the frame count may not.
  const std::uint64_t pixels = h * w;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(pixels, n, &total)) {
    throw core::ValueError("mask volume is too large");
  }

  // The nodata volume, N x H x W, 1 = nodata.
  std::vector<std::uint8_t> nodata(static_cast<std::size_t>(total));
  const auto [bh, bw] = detail::block_size_of(model_config);
  // Cells are spread over pixels when they are the sole source and a block covers more than one
  // pixel.
  if (!source.pixel_validity && (bh != 1 || bw != 1)) {
    if (bh < 1 || bw < 1) throw core::ValueError("block_size entries must be positive");
    // Rounds up so that a partial block at the edge has its own cell: 5 rows in blocks of 2 make 3
    // cell rows.
    const std::uint64_t hb = (h + static_cast<std::uint64_t>(bh) - 1) / static_cast<std::uint64_t>(bh);
    const std::uint64_t wb = (w + static_cast<std::uint64_t>(bw) - 1) / static_cast<std::uint64_t>(bw);
    const auto cells = *source.cell_validity;
    if (cells.size() != n * hb * wb) {  // hb <= h and wb <= w: no overflow
      throw core::ValueError("nodata mask has " + std::to_string(cells.size()) +
                             " cells, expected " + std::to_string(n) + " x " + std::to_string(hb) +
                             " x " + std::to_string(wb));
    }
    // Pixel (r, c) takes cell (r / bh, c / bw); cells past H and W are cut.
    for (std::uint64_t t = 0; t < n; ++t) {
      for (std::uint64_t r = 0; r < h; ++r) {
        // Cell rows of earlier frames come first, then those above. With blocks of 2, pixel row 4
        // reads cell row 2 of its frame.
        const std::uint8_t* row = cells.data() + (t * hb + r / bh) * wb;
        std::uint8_t* dst = nodata.data() + (t * h + r) * w;
        for (std::uint64_t c = 0; c < w; ++c) dst[c] = row[c / bw] ? 0 : 1;
      }
    }
  } else {
    // Pixel validity wins when present. Otherwise blocks are 1 x 1 and cells already match pixels.
    // Both count nonzero as valid, so the copy inverts them.
    const auto valid = source.pixel_validity ? *source.pixel_validity : *source.cell_validity;
    if (valid.size() != total) {
      throw core::ValueError("nodata mask has " + std::to_string(valid.size()) +
                             " values, expected " + std::to_string(n) + " x " + std::to_string(h) +
                             " x " + std::to_string(w));
    }
    for (std::size_t i = 0; i < valid.size(); ++i) nodata[i] = valid[i] ? 0 : 1;
  }

  const bool is_static = mask_mode == "static";
  std::vector<std::uint8_t> static_frame;
  if (is_static) {
    // Nodata only where every frame is nodata.
    static_frame.assign(static_cast<std::size_t>(pixels), 1);
    for (std::uint64_t t = 0; t < n; ++t) {
      const std::uint8_t* src = nodata.data() + t * pixels;
      for (std::uint64_t p = 0; p < pixels; ++p) static_frame[p] &= src[p];
    }
    out << " -> Mask (Real): Static\n";
  } else {
    out << " -> Mask (Real): Dynamic\n";
  }
  const std::uint64_t stored = is_static ? 1 : n;

  Bytes section;
  // The header is 13 bytes: this flag, then frame count, height and width at four bytes each. The
  // count is that of stored frames, so it is 1 for a static mask.
  detail::put_u8(section, is_static ? 0 : 1);
  detail::put_i32(section, static_cast<std::int32_t>(stored));
  detail::put_i32(section, static_cast<std::int32_t>(height));
  detail::put_i32(section, static_cast<std::int32_t>(width));
  detail::ZstdCompressor zstd;
  // Bits run on across row ends without padding; just the frame's last byte may be partly used.
  // Ten pixels need 2 bytes.
  std::string packed(static_cast<std::size_t>((pixels + 7) / 8), '\0');
  for (std::uint64_t s = 0; s < stored; ++s) {
    const std::uint8_t* bits = is_static ? static_frame.data() : nodata.data() + s * pixels;
    // The buffer is reused and the loop below can set bits but not clear them.
    std::fill(packed.begin(), packed.end(), '\0');
    for (std::uint64_t p = 0; p < pixels; ++p) {
      // The first pixel takes the highest bit: pixel 10 goes to byte 1 with mask 0x80 >> 2 = 0x20.
      if (bits[p]) packed[p >> 3] = static_cast<char>(packed[p >> 3] | (0x80u >> (p & 7)));
    }
    const Bytes frame = zstd.compress(packed);
    if (frame.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw core::OverflowError("compressed mask frame does not fit its 32-bit length");
    }
    // Compressed frames differ in size, so the length in front is what lets a reader step from one
    // to the next.
    detail::put_u32(section, static_cast<std::uint32_t>(frame.size()));
    detail::put_bytes(section, frame);
  }
  out << " -> Mask Packed: " << detail::megabytes(section.size()) << " MB (" << stored
      << " frames)\n";
  return section;
}

}  // namespace zorvkit::encoder
