/*
 * Generates a small smooth cube, loads it into a compressor and trains one shared instance on
 * first use. Preparation lays the cube out as flat samples, and the sample reader turns these back
 * into coordinate and target rows for measuring the model's error. The cube must be in the
 * compressor before preparation, and preparation comes before the model is built.
 */
#include "testing/trained_compressor.hpp"

#include <cmath>
#include <sstream>
#include <utility>

#include "zorvkit/core/host_array.hpp"

namespace zorvkit::testing {

encoder::ModelOptions tiny_model_options() {
  return encoder::ModelOptions{.xy_hash_size = 6,
                               .xy_base_resolution = 3,
                               .xy_n_levels = 3,
                               .xy_per_level_scale = 2,
                               .xy_features_per_level = 2,
                               .t_hash_size = 7,
                               .t_base_resolution = 2,
                               .t_n_levels = 3,
                               .t_per_level_scale = 2.5,
                               .t_features_per_level = 2,
                               .spatial_scale = 0.5,
                               .decoder_hidden = 16,
                               .n_hidden_layers = 2};
}

float tiny_cube_value(std::size_t t, std::size_t r, std::size_t c, std::size_t b) {
  // Positions are pixel centres scaled to the unit interval: of 8 columns, the first lies at
  // 0.0625 and the last at 0.9375. The wave moves the value by at most 300 around 1000, while
  // frame and band add up to 200 and 50, so the cube stays between 700 and 1550, well within
  // float16.
  const double x = (static_cast<double>(c) + 0.5) / kTinyCols;
  const double y = (static_cast<double>(r) + 0.5) / kTinyRows;
  return static_cast<float>(1000.0 + 300.0 * std::sin(3.0 * x + 0.5 * static_cast<double>(b)) *
                                         std::cos(2.0 * y) +
                            40.0 * static_cast<double>(t) + 25.0 * static_cast<double>(b));
}

TinyCube tiny_cube() {
  // Filled through one running index, so the loops below must nest as frame, row, column, band,
  // the order of the shape given to from_vector.
  std::vector<float> cube(kTinyFrames * kTinyRows * kTinyCols * kTinyBands);
  std::vector<std::uint8_t> nodata(kTinyFrames * kTinyRows * kTinyCols, 0);
  std::size_t i = 0;
  for (std::size_t t = 0; t < kTinyFrames; ++t) {
    for (std::size_t r = 0; r < kTinyRows; ++r) {
      for (std::size_t col = 0; col < kTinyCols; ++col) {
        for (std::size_t b = 0; b < kTinyBands; ++b) cube[i++] = tiny_cube_value(t, r, col, b);
      }
    }
  }
  // The index has no frame term, so only frame 0 is touched, at column 2 of each row. That removes
  // 8 of the 384 samples and leaves 376 valid.
  for (std::size_t r = 0; r < kTinyRows; ++r) nodata[r * kTinyCols + 2] = 1;
  core::Json times = core::Json::array();
  core::Json stamps = core::Json::array();
  for (std::size_t t = 0; t < kTinyFrames; ++t) {
    // Six frames give the times 0, 0.2, 0.4, 0.6, 0.8 and 1. Dividing by the frame count less one
    // needs at least two frames.
    times.push_back(static_cast<double>(t) / (kTinyFrames - 1));
    // The zero before the day is part of the literal, so this forms proper dates for at most nine
    // frames.
    stamps.push_back("2020-01-0" + std::to_string(t + 1));
  }
  return {core::HostArray::from_vector({kTinyFrames, kTinyRows, kTinyCols, kTinyBands}, std::move(cube)),
          core::HostArray::from_bools({kTinyFrames, kTinyRows, kTinyCols}, std::move(nodata)),
          {{"n_bands", kTinyBands}, {"n_timesteps", kTinyFrames}, {"height", kTinyRows},
           {"width", kTinyCols},     {"t_norms", times},          {"timestamps", stamps}}};
}

std::unique_ptr<encoder::ZORVCompressor> prepared_tiny_compressor(std::ostream& out,
                                                                  const std::string& train_mode,
                                                                  const std::string& train_dtype) {
  auto c = std::make_unique<encoder::ZORVCompressor>(train_dtype, std::nullopt, std::nullopt,
                                                     train_mode, out);
  TinyCube cube = tiny_cube();
  // The members are filled directly instead of loading a file, and this must happen before the
  // preparation below.
  c->volume = std::move(cube.volume);
  c->nodata_mask_vol = std::move(cube.nodata);
  c->meta_info = std::move(cube.meta_info);
  c->prepare_training_data_optimized();
  c->build_zorv_model(tiny_model_options());
  return c;
}

TrainingSamples training_samples(const encoder::ZORVCompressor& c) {
  TrainingSamples out;
  // The converted arrays are kept in named locals because the spans only point into them; a span
  // over a temporary would dangle.
  const auto mask = c.cpu_mask->astype(core::DType::boolean);
  const auto flags = mask.span<const std::uint8_t>();
  const core::HostArray values = c.cpu_values->astype(core::DType::f32);
  const std::size_t width = values.dim(1);
  const auto v = values.span<const float>();
  const auto spatial = c.xyz_cache->astype(core::DType::f32);
  const auto xy = spatial.span<const float>();
  const auto times = c.time_lut->astype(core::DType::f32);
  const auto t = times.span<const float>();
  const std::size_t cells = spatial.dim(0);
  for (std::size_t g = 0; g < flags.size(); ++g) {
    if (!flags[g]) continue;
    // Sample g belongs to cell g % cells and frame g / cells. With 64 cells, sample 130 reads
    // xy[4], xy[5] and t[2].
    out.coords.insert(out.coords.end(), {xy[2 * (g % cells)], xy[2 * (g % cells) + 1], t[g / cells]});
    // The value table keeps a row for masked samples too, so it is indexed by g and not by the
    // count of valid ones. With 3 bands, sample 130 takes entries 390 to 392.
    out.targets.insert(out.targets.end(), v.begin() + static_cast<std::ptrdiff_t>(g * width),
                       v.begin() + static_cast<std::ptrdiff_t>((g + 1) * width));
  }
  return out;
}

TrainedCompressor& trained_compressor() {
  // The static initialiser runs once, and runs again on the next call if it throws, so callers
  // never see a half-trained object.
  static TrainedCompressor* shared = [] {
    // Never destroyed: tests of the whole program share it, up to exit.
    auto* t = new TrainedCompressor;
    t->compressor = prepared_tiny_compressor(t->log);
    // The samples are taken once, before fitting, so that both errors are measured on the same
    // data.
    const TrainingSamples samples = training_samples(*t->compressor);
    t->initial_mse = t->compressor->model->mse_loss(samples.coords, samples.targets);
    // Marks where the log stands, so that fit_output holds only what fit prints and not the lines
    // of the preparation.
    const std::size_t before_fit = t->log.str().size();
    encoder::FitSettings settings;
    settings.epochs = 3;
    settings.batch_size = 256;
    t->fit_result = t->compressor->fit(settings);
    t->fit_output = t->log.str().substr(before_fit);
    t->trained_mse = t->compressor->model->mse_loss(samples.coords, samples.targets);
    return t;
  }();
  return *shared;
}

}  // namespace zorvkit::testing
