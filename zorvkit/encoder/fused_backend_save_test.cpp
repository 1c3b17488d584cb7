/*
 * Checks the CUDA backend's saving step by step, from the weights and mask sections through the
 * outer record and the full packaging to the files on disk. Each test builds its own
 * FusedCompressor and then edits the compressor's config, meta_info, mask or network directly,
 * because the save methods read that state when they are called. Printed text collects in the
 * fixture's out stream, so a test clears it before checking the output of a single call. Sections
 * are decompressed or compared byte for byte, and the weights are also held against the native
 * writer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <sstream>

#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "testing/torch/fused_compressor.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/compressor_save_internal.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/native/layout.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/decompress.hpp"

namespace zorvkit::fused_backend {
namespace {

using core::Json;
using testing::expect_error;
using testing::FusedCompressor;
using testing::FusedCubeOptions;

// A missing module counts as zero values, so sums over optional components need no null check of
// their own.
std::int64_t numel(models::TcnnModule* m) { return m ? m->params().numel() : 0; }

// ---- Weights section ------------------------------------------------------------

TEST(FusedSave, WeightsSectionModesAndComponents) {
  // The decoder needs no field here: its values take two bytes in every mode.
  struct Case {
    int bits;
    std::string mode;
    std::int64_t grid_bytes;  // per grid value
  };
  // Widths other than 8 and 16 fall back to float16, including 4 and 32. With 10 grid values and 4
  // decoder values, 8 bits gives 10 * 1 + 2 * 4 = 18 raw bytes, and the other cases give 28.
  const Case cases[] = {{8, "int8_per_tensor_f16dec", 1}, {16, "int16_per_tensor_f16dec", 2},
                        {4, "float16", 2},                {32, "float16", 2},
                        {0, "float16", 2}};
  FusedCompressor f;
  auto& comp = f.comp;
  // The fixture's network has the spatial and phenology grids, not the latent pair, so these two
  // make up the whole non-decoder part.
  const std::int64_t grids = numel(comp.model->enc_spatial.get()) + numel(comp.model->enc_phenology.get());
  const std::int64_t decoder = numel(comp.model->decoder.get());
  for (const Case& c : cases) {
    // The output accumulates over calls, and the line counts below hold for one call.
    f.out.str("");
    const encoder::WeightsSection s = comp.build_weights_bytes(c.bits);
    const std::string raw = reader::fast_decompress(s.section);
    EXPECT_EQ(static_cast<std::int64_t>(raw.size()), grids * c.grid_bytes + 2 * decoder) << c.bits;
    EXPECT_EQ(s.quantization_info["mode"], c.mode);
    const auto lines = testing::output_lines(f.out.str());
    if (c.mode == "float16") {
      // The float16 record holds the mode alone; component names, scales and decoder size come
      // with the integer modes.
      EXPECT_EQ(s.quantization_info.size(), 1u);
      ASSERT_EQ(lines.size(), 1u);
    } else {
      EXPECT_EQ(s.quantization_info["components"], Json::array({"spatial", "phenology"}));
      EXPECT_EQ(s.quantization_info["decoder_name"], "decoder");
      EXPECT_EQ(s.quantization_info["decoder_size"], decoder);
      // One line for each of the two grids, one for the decoder and the closing total, which is
      // why the decoder is at index 2.
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[0].rfind("   - spatial:   ", 0), 0u) << lines[0];
      EXPECT_EQ(lines[2].rfind("   - decoder: ", 0), 0u) << lines[2];
    }
    EXPECT_EQ(lines.back().rfind(" -> Weights Ready: ", 0), 0u);
  }

  // The int8 stream starts with the spatial table: round(w * scale).
  const encoder::WeightsSection s8 = comp.build_weights_bytes(8);
  const std::string raw = reader::fast_decompress(s8.section);
  const torch::Tensor spatial = comp.model->enc_spatial->params().detach().to(torch::kFloat64);
  const double scale = s8.quantization_info["scales"][0].get<double>();
  // The largest magnitude maps to 127: a table peaking at 0.5 gets a scale of about 254. The 1e-9
  // keeps the division finite for a table of zeros.
  EXPECT_DOUBLE_EQ(scale, 127.0 / (spatial.abs().max().item<double>() + 1e-9));
  for (std::int64_t i = 0; i < spatial.numel(); ++i) {
    // nearbyint rounds ties to even in the default rounding mode, so 2.5 becomes 2 where
    // std::round would give 3. The bytes are read back as signed, or negative weights would not
    // match.
    const double expected = std::nearbyint(spatial[i].item<double>() * scale);
    ASSERT_EQ(static_cast<std::int8_t>(raw[static_cast<std::size_t>(i)]), expected) << i;
  }

  // The native writer over the same flat weights gives the same bytes.
  comp.build_v09_artifacts(16, "no");
  // The packaging call above is needed for its side effect: it merges the network's parameters
  // into config, from which model_layout works out the component sizes. It also puts the trained
  // weights back when it ends, so this copy holds the trained values, not the quantized ones.
  const torch::Tensor flat = comp.model->params().to(torch::kFloat32).contiguous();
  const std::vector<float> buffer(flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel());
  std::ostringstream sink;
  for (const int bits : {8, 16, 0}) {
    const auto native = encoder::build_weights_bytes(
        encoder::weight_components(buffer, native::model_layout(*comp.config)), bits, sink);
    const auto fused = comp.build_weights_bytes(bits);
    EXPECT_EQ(native.section, fused.section) << bits;
    EXPECT_EQ(native.quantization_info, fused.quantization_info) << bits;
  }
}

// The choice of components comes from config at the time of the call, not from the modules the
// network owns, so editing config after the build is enough to change the section.
TEST(FusedSave, WeightComponentsFollowTheConfiguration) {
  FusedCompressor f;
  auto& comp = f.comp;
  // A zero grid table: scale qmax / 1e-9, zeros stored.
  {
    // Autograd rejects an in-place change to a leaf tensor that requires gradients, so recording
    // is switched off for the scope.
    torch::NoGradGuard no_grad;
    comp.model->enc_spatial->params().zero_();
  }
  const auto zero = comp.build_weights_bytes(8);
  EXPECT_DOUBLE_EQ(zero.quantization_info["scales"][0].get<double>(), 127.0 / 1e-9);
  // Disabling the temporal grid in the configuration leaves it out.
  (*comp.config)["disable_temporal"] = true;
  // Uses 16 bits because a float16 record has no component list to check.
  EXPECT_EQ(comp.build_weights_bytes(16).quantization_info["components"], Json::array({"spatial"}));
  // "latent" asks for the code and time grids this network lacks.
  (*comp.config)["disable_temporal"] = false;
  (*comp.config)["temporal_mode"] = "latent";
  // disable_temporal had to be cleared first, since it overrides "latent" and would drop the
  // temporal grids without an error. Here the null code module reaches host_copy, which throws
  // before dereferencing it.
  EXPECT_THROW(comp.build_weights_bytes(16), core::RuntimeError);
}

// ---- Mask section -----------------------------------------------------------------

TEST(FusedSave, MaskSectionFromBlockCells) {
  FusedCubeOptions o;
  // Neither 3 nor 5 is a multiple of the block side 2, so the section must keep the pixel size and
  // not one rounded up to whole blocks.
  o.t = 2, o.h = 3, o.w = 5, o.c = 1, o.bh = 2, o.bw = 2, o.gap = 0;
  FusedCompressor f(o);
  // The static mask of a cube without gaps: 1 x 3 x 5, all valid.
  const std::string bytes = f.comp.build_mask_bytes("static", 2, 3, 5);
  // A zero mode byte, then 1, 3 and 5 as little-endian 32-bit integers: 1 + 3 * 4 = 13 bytes. The
  // explicit length matters because the text starts with a NUL, at which a plain C string would
  // end.
  const std::string head("\x00\x01\x00\x00\x00\x03\x00\x00\x00\x05\x00\x00\x00", 13);
  EXPECT_EQ(bytes.substr(0, 13), head);
  EXPECT_EQ(testing::output_lines(f.out.str()).front(), " -> Mask (Real): Static");
  // Dynamic: two frames; "no" and no mask: empty.
  EXPECT_EQ(static_cast<unsigned char>(f.comp.build_mask_bytes("dynamic", 2, 3, 5)[0]), 1);
  // The mode wins here: the mask still exists, yet nothing is stored.
  EXPECT_TRUE(f.comp.build_mask_bytes("no", 2, 3, 5).empty());
  // An undefined tensor leaves the validity span of the mask source unset, which yields an empty
  // section and not an error.
  f.comp.cpu_mask = torch::Tensor();
  f.out.str("");
  EXPECT_TRUE(f.comp.build_mask_bytes("static", 2, 3, 5).empty());
  EXPECT_EQ(f.out.str(), " -> Mask (Real): None\n");
}

// ---- Records ---------------------------------------------------------------------------

TEST(FusedSave, OuterMetaTable) {
  FusedCompressor f;
  auto& c = f.comp;
  const std::array<std::int64_t, 4> four{2, 3, 4, 4};
  // Replaces meta_info as a whole, so no key from one case leaks into the next.
  const auto meta = [&](Json info, std::array<std::int64_t, 4> shape) {
    c.meta_info = std::move(info);
    return c.build_outer_meta(shape);
  };
  // Names, scales, offsets: defaults, a short list, a scalar.
  auto m = meta(Json::object(), {1, 2, 2, 3});
  ASSERT_EQ(m.bands.size(), 3u);
  // Default names count from 1, so index 2 is B3.
  EXPECT_EQ(m.bands[2].name, "B3");
  EXPECT_EQ(m.bands[2].scale_factor, 1.0);
  EXPECT_TRUE(m.bands[2].valid_range.is_null());
  EXPECT_FALSE(m.time.has_value());
  m = meta(Json{{"scale_factor", {2.0, 3.0}}, {"add_offset", 0.5}, {"band_names", Json::array()}}, four);
  // Two scales for four bands: index 1 takes 3.0 and index 3 falls back to 1.0, while the scalar
  // offset applies to every band. The empty name list acts like a missing one.
  EXPECT_EQ(m.bands[1].scale_factor, 3.0);
  EXPECT_EQ(m.bands[3].scale_factor, 1.0);
  EXPECT_EQ(m.bands[3].add_offset, 0.5);
  EXPECT_EQ(m.bands[0].name, "B1");
  // Data ranges: one pair for all, one per band, too few.
  m = meta(Json{{"data_range", {0, 1}}}, four);
  EXPECT_EQ(m.bands[3].valid_range, Json::array({0, 1}));
  m = meta(Json{{"data_range", {{0, 1}, {2, 3}}}}, {1, 1, 1, 2});
  EXPECT_EQ(m.bands[1].valid_range, Json::array({2, 3}));
  // Unlike a short scale list, a short list of ranges is an error and gets no default.
  EXPECT_THROW(meta(Json{{"data_range", {{0, 1}, {2, 3}}}}, {1, 1, 1, 3}), core::IndexError);
  // Listed band records win over the loose keys.
  m = meta(Json{{"bands", {{{"name", "red"}}}}, {"band_names", Json::array({"x", "y"})}}, {1, 1, 1, 2});
  // The listed records also set the band count: one band, although the shape says two.
  ASSERT_EQ(m.bands.size(), 1u);
  EXPECT_EQ(m.bands[0].name, "red");
  // Time texts, empty crs and transform, sensors never read.
  m = meta(Json{{"timestamps",
                 {"2020-01-01 00:00:00", "2020-01-01T00:00:00+02:00", "2020-01-01T00:00:00-05:00",
                  "2020-01-01T00:00:00Z", "2020-01-01"}},
                {"crs", ""},
                {"transform", Json::array()},
                {"sensors", {{{"name", "S2"}}}},
                {"sensor_id", {0}}},
           {5, 1, 1, 1});
  ASSERT_TRUE(m.time.has_value());
  // The space becomes a T and a text without an offset gets a Z, even a bare date. Existing
  // offsets are kept as they are, not converted to UTC.
  EXPECT_EQ(m.time->values, Json::array({"2020-01-01T00:00:00Z", "2020-01-01T00:00:00+02:00",
                                         "2020-01-01T00:00:00-05:00", "2020-01-01T00:00:00Z",
                                         "2020-01-01Z"}));
  // The global start is not derived from the timestamps.
  EXPECT_TRUE(m.time->global_start.is_null());
  EXPECT_FALSE(m.time->sensor_id.has_value());
  EXPECT_FALSE(m.sensors.has_value());
  EXPECT_TRUE(m.crs.is_null());
  EXPECT_FALSE(m.transform.has_value());
  m = meta(Json{{"transform", "not a transform"}}, {1, 1, 1, 1});
  EXPECT_FALSE(m.transform.has_value());
}

// ---- Packaging -----------------------------------------------------------------------------

TEST(FusedSave, PackagingRecords) {
  FusedCompressor f;
  auto& c = f.comp;
  // Removes the key so that the packaging has to supply its default.
  c.config->erase("block_size");
  auto r = c.build_v09_artifacts(16, "static");
  EXPECT_EQ((*c.config)["block_size"], Json::array({1, 1}));
  EXPECT_EQ((*c.config)["decoder_output_dim"], 2);  // merged from the network
  // Packaging writes into config, so a second run must find nothing more to change.
  const Json merged = *c.config;
  EXPECT_FALSE(r.chunk_meta_rect.has_value());
  EXPECT_TRUE(r.residual_bytes.empty());
  EXPECT_EQ(r.residual_outliers, 0);
  EXPECT_EQ(r.chunk_meta_std.extras["quality_metrics"]["source"], "sampled(3f)");
  EXPECT_EQ(r.meta.shape, (std::vector<std::int64_t>{3, 5, 4, 2}));
  EXPECT_EQ(testing::output_lines(f.out.str()).front(), "Packaging ZORV assets...");
  r = c.build_v09_artifacts(16, "static");
  EXPECT_EQ(*c.config, merged);

  // With residuals: both records; the model-alone metrics in both places.
  r = c.build_v09_artifacts(16, "static", true, 0.005, "int16");
  ASSERT_TRUE(r.chunk_meta_rect.has_value());
  EXPECT_TRUE(r.chunk_meta_rect->has_residuals);
  EXPECT_GT(r.residual_outliers, 0);
  // With residuals on, the plain record takes its metrics from the residual pass instead of a
  // separate quality run.
  EXPECT_EQ(r.chunk_meta_std.extras["quality_metrics"], c.quality_metrics_base);
  EXPECT_EQ(r.chunk_meta_rect->extras["quality_metrics_pre_residual"], c.quality_metrics_base);
  EXPECT_EQ(r.chunk_meta_rect->extras["quality_metrics"]["source"], "residual");
  // Nothing escapes a huge threshold: still a rectified record, 0 outliers.
  r = c.build_v09_artifacts(16, "static", true, 1e9, "int16");
  ASSERT_TRUE(r.chunk_meta_rect.has_value());
  EXPECT_EQ(r.residual_outliers, 0);
  // The section is five zero bytes here, not empty as it is when residuals are off.
  EXPECT_EQ(r.residual_bytes, std::string(5, '\0'));

  // original_shape of the wrong length, before anything is printed.
  c.meta_info["original_shape"] = Json::array({1, 2, 3});
  // Earlier packagings have printed. The shape is checked before the first message, so the stream
  // must stay empty.
  f.out.str("");
  EXPECT_THROW(c.build_v09_artifacts(16, "static"), core::ValueError);
  EXPECT_EQ(f.out.str(), "");
}

// Stored weights from which a valid value decodes as an infinity (outputs
// below 0 over a recorded range from float32's lowest value to 0) stop the
// packaging as in the native class, naming the band, the count and the
// first value; with residuals the scan counts them as values no residual
// corrects.
TEST(FusedSave, ValuesDecodingAsInfinitiesStopThePackaging) {
  FusedCompressor f;
  auto& c = f.comp;
  const double lowest = -std::numeric_limits<float>::max();
  // One pair for each of the two bands, so both carry the extreme range.
  c.meta_info["data_range"] = Json::array({{lowest, 0.0}, {lowest, 0.0}});
  // The two passes take different paths: without residuals check_decodes_finite stops the
  // packaging, with them the scan in build_residual_bytes does.
  for (const bool residuals : {false, true}) {
    SCOPED_TRACE(residuals ? "with residuals" : "without");
    try {
      c.build_v09_artifacts(16, "static", residuals, 0.005, "int16");
      ADD_FAILURE() << "the packaging succeeded";
    } catch (const core::Error& e) {
      // The base class is caught because the expected type depends on the pass. A pointer
      // dynamic_cast gives null on a mismatch, which fails the check without throwing.
      EXPECT_TRUE(residuals ? dynamic_cast<const core::ResidualBoundError*>(&e) != nullptr
                            : dynamic_cast<const core::BandRangeError*>(&e) != nullptr);
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with("band B")) << what;
      EXPECT_NE(what.find(residuals ? "valid values decode as NaN or an infinity, which no residual can correct, "
                                      "the first at frame "
                                    : "valid values that decode as NaN or an infinity, the first at frame "),
                std::string::npos)
          << what;
    }
  }
}

TEST(FusedSave, DeformationNetworksAreRefused) {
  FusedCompressor f;
  encoder::ModelOptions options = testing::tiny_model_options(1, 1);
  options.enable_deformation = true;
  // Replaces the fixture's network with one that has the deformation branch.
  f.comp.build_zorv_model(options);
  f.out.str("");
  expect_error<core::ValueError>(
      [&] { f.comp.build_v09_artifacts(16, "static"); },
      "a network with the deformation branch cannot be saved: the chunk format does not store it");
  // The refusal is the first step of the packaging, ahead of the config merge and of anything
  // printed.
  EXPECT_EQ(f.out.str(), "");
}

// The directory is declared first and so destroyed last, after the container opened from it.
TEST(FusedSave, SaveWritesContainersAndBlobs) {
  testing::TempDir dir;
  FusedCompressor f;
  const auto path = dir.path() / "cube.zorv";
  f.comp.save_zorv(path, {.mask_mode = "dynamic-xor", .save_residuals = true});
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cube-rectified.zorv"));
  const auto lines = testing::output_lines(f.out.str());
  // The old mask mode is replaced with a warning before packaging starts, so its line comes ahead
  // of the packaging message.
  EXPECT_EQ(lines.front(), "Warning: 'dynamic-xor' is no longer supported, falling back to 'dynamic'.");
  const reader::Container rect = reader::Container::open(dir.path() / "cube-rectified.zorv");
  EXPECT_EQ(rect.manifest().chunks.size(), 1u);

  // The test does not create the "parts" folder, so the save has to. A blob is a single file, with
  // no separate rectified one, and its record carries the residual flag itself.
  const encoder::ChunkBlobResult blob =
      f.comp.save_chunk_blob(dir.path() / "parts" / "c.zorvc", {.save_residuals = true});
  EXPECT_TRUE(blob.chunk_meta.has_residuals);
  // The reported size covers the whole file on disk.
  EXPECT_EQ(blob.n_bytes, static_cast<std::int64_t>(std::filesystem::file_size(dir.path() / "parts" / "c.zorvc")));
}

}  // namespace
}  // namespace zorvkit::fused_backend
