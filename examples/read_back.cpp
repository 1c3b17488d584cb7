// read_back CONTAINER INPUT: opens a multi-chunk container through the
// composite reader, decodes every frame over the whole extent, compares it
// with the input in the container's units (see value_units) at the
// source's valid pixels, and prints the sizes,
// the compression ratio and per-band RMSE, MAE, maximum error and PSNR
// (examples/cube_accuracy.hpp), then the quality the container's
// metrics.json recorded at training.
//
// A chunk section that cannot be read (a damaged nodata mask or residual
// track) does not stop the comparison: the dataset prints one warning for
// each such chunk and section, the report follows, and the program then
// fails, since the figures no longer describe the container as written.
//
// Exit status 0 on success, 1 with a one-line message on a failure, 2 on
// bad usage (cli/usage.hpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>

#include "examples/cube_accuracy.hpp"
#include "zorvkit/cli/usage.hpp"
#include "zorvkit/core/env.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/encoder/size_planner.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/format/meta.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"

namespace {

namespace fs = std::filesystem;
using zorvkit::core::Json;

// Bytes of one stored sample of meta.json's dtype.
std::size_t sample_size(const std::string& dtype) {
  if (dtype == "float16") return 2;  // not a raster-layer type
  return zorvkit::core::sample_type_size(zorvkit::core::parse_sample_type(dtype));
}

// Per band, the factor and the offset from the input's stored samples to
// the container's values.
struct ValueUnits {
  std::vector<double> scale;
  std::vector<double> offset;
};

// The factors a tiled run's chunks record in their residual track when it
// stores whole samples ("native" value mode: `band_scales`, the run's
// data_scale per band); none without such a track. One run writes every
// chunk alike, so the first chunk speaks for all.
std::optional<std::vector<double>> native_band_scales(const zorvkit::dataset::ZORVDataset& ds,
                                                      std::size_t bands) {
  const auto& chunks = ds.manifest().chunks;
  if (chunks.empty()) return std::nullopt;
  const auto& container = ds.container();
  const std::string& file = chunks.front().file;
  const zorvkit::format::ChunkMeta record =
      zorvkit::format::read_chunk_bytes(container.read_chunk(file), container.member_origin(file)).chunk_meta;
  const auto& residuals = record.residual_info;
  if (!residuals || residuals->value_mode != "native" || !residuals->band_scales) return std::nullopt;
  std::vector<double> scales = *residuals->band_scales;
  if (scales.size() == 1) scales.assign(bands, scales.front());
  if (scales.size() != bands) return std::nullopt;
  return scales;
}

// The factors a tiled run records in meta.json (format::kDataScaleKey),
// one per band; none in a container that records no such list. A value no
// run records (a hand-edited or foreign container: not a list of one
// positive finite factor per band, such as [0.0] or [-2.5]) is not taken
// either, since it would compare the input at a scale no run read it at;
// the warning it gets says so.
std::optional<std::vector<double>> recorded_data_scale(const zorvkit::format::Meta& meta, std::size_t bands) {
  const Json* listed = zorvkit::core::record::find(meta.extras, std::string(zorvkit::format::kDataScaleKey));
  if (listed == nullptr) return std::nullopt;
  std::vector<double> scales;
  if (listed->is_array() && listed->size() == bands) {
    for (const Json& v : *listed) {
      if (!v.is_number() || !(std::isfinite(v.get<double>()) && v.get<double>() > 0.0)) break;
      scales.push_back(v.get<double>());
    }
  }
  if (scales.size() == bands) return scales;
  std::cout << "Warning: meta.json's " << zorvkit::format::kDataScaleKey << " "
            << zorvkit::core::to_text(*listed) << " is not one positive finite factor per band (" << bands
            << (bands == 1 ? " band" : " bands") << "); comparing as for a container that records none\n";
  return std::nullopt;
}

// The container's units: a float type the single-cube library path
// records holds the samples times its bands' recorded scale_factor plus
// their add_offset. A tiled run records the input's sample type and reads
// its samples times that type's scale, the source's own scales or its
// data_scale; its bands keep the records' defaults (scale_factor 1.0,
// add_offset 0.0), which therefore say nothing, and it records the factor
// in meta.json beside them. An older tiled run's residual track of whole
// samples records the factor; one of float samples, or none, records it
// nowhere. So, for the input's own type: the factors meta.json records,
// else 1.0 where the source reads its own scales, the bands' recorded
// values where they set any, the residual track's factors where it has
// them, else the type's scale. Any other pair of types is refused, naming
// both: the report would compare values in different units.
ValueUnits value_units(const zorvkit::dataset::ZORVDataset& ds, const zorvkit::encoder::DataSource& src,
                       const fs::path& input) {
  const zorvkit::format::Meta& meta = ds.meta();
  const std::string input_type = zorvkit::core::trimmed_lower(src.dtype);
  const std::string recorded = zorvkit::core::trimmed_lower(meta.dtype);
  const auto bands = static_cast<std::size_t>(src.C);
  const auto recorded_units = [&] {
    ValueUnits units;
    for (const auto& band : meta.bands) {
      units.scale.push_back(band.scale_factor);
      units.offset.push_back(band.add_offset);
    }
    return units;
  };
  if (recorded == input_type) {
    const std::vector<double> none(bands, 0.0);
    if (auto listed = recorded_data_scale(meta, bands)) return {std::move(*listed), none};
    if (src.scales) return {std::vector<double>(bands, 1.0), none};
    const bool set = meta.bands.size() == bands &&
                     std::any_of(meta.bands.begin(), meta.bands.end(), [](const auto& band) {
                       return band.scale_factor != 1.0 || band.add_offset != 0.0;
                     });
    if (set) return recorded_units();
    if (auto native = native_band_scales(ds, bands)) return {std::move(*native), none};
    return {std::vector<double>(bands, zorvkit::encoder::dtype_scale(src.dtype).value_or(1.0)), none};
  }
  if (!src.scales && (recorded == "float32" || recorded == "float64") && meta.bands.size() == bands) {
    return recorded_units();
  }
  throw zorvkit::core::ValueError(
      "the container records its values as " + zorvkit::core::quote(meta.dtype) +
      " (meta.json dtype; a container that records none reads as 'uint8') but " +
      input.string() + " holds " + zorvkit::core::quote(input_type) +
      " samples, so the two are in different units; read a container back against the input "
      "it was made from (compress_cube reads its own back)");
}

int run(const fs::path& container, const fs::path& input) {
  auto ds = std::make_shared<zorvkit::dataset::ZORVDataset>(container);
  zorvkit::viewer::MultiChunkReaderShim shim(ds);
  const std::int64_t T = ds->n_timestamps();
  const std::int64_t H = ds->height();
  const std::int64_t W = ds->width();
  const std::int64_t B = ds->n_bands();
  const zorvkit::format::Meta& meta = ds->meta();

  auto src = zorvkit::encoder::open_source(input);
  const std::string input_type = zorvkit::core::trimmed_lower(src->dtype);
  if (src->T != T || src->H != H || src->W != W || src->C != B) {
    const auto cube = [](std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c) {
      return std::to_string(t) + " x " + std::to_string(h) + " x " + std::to_string(w) + " x " +
             std::to_string(c);
    };
    std::string differ;
    for (const auto& [name, a, b] : {std::tuple{"frames", src->T, T}, std::tuple{"rows", src->H, H},
                                     std::tuple{"columns", src->W, W},
                                     std::tuple{"bands", src->C, B}}) {
      if (a == b) continue;
      differ += (differ.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(a) +
                " against " + std::to_string(b);
    }
    throw zorvkit::core::ValueError(
        "the input's cube is " + cube(src->T, src->H, src->W, src->C) + ", the container's " +
        cube(T, H, W, B) + " (frames x rows x columns x bands): " + differ +
        "; read a container back against the input it was made from");
  }
  const ValueUnits units = value_units(*ds, *src, input);

  std::vector<std::int64_t> rows(static_cast<std::size_t>(H));
  std::vector<std::int64_t> cols(static_cast<std::size_t>(W));
  std::iota(rows.begin(), rows.end(), 0);
  std::iota(cols.begin(), cols.end(), 0);
  std::vector<zorvkit::examples::BandAccuracy> bands(static_cast<std::size_t>(B));
  for (std::int64_t t = 0; t < T; ++t) {
    const zorvkit::core::HostArray decoded =
        shim.render_decimated_window(std::nullopt, t, rows, cols);
    const zorvkit::core::HostArray source = src->read_full(t);
    const auto got = decoded.span<float>();
    const auto want = source.span<float>();
    for (std::int64_t p = 0; p < H * W; ++p) {
      const auto base = static_cast<std::size_t>(p * B);
      bool nodata = src->nodata.has_value();
      for (std::int64_t b = 0; b < B && nodata; ++b) {
        nodata = want[base + static_cast<std::size_t>(b)] == static_cast<float>(*src->nodata);
      }
      if (nodata) continue;
      for (std::int64_t b = 0; b < B; ++b) {
        const auto i = base + static_cast<std::size_t>(b);
        if (std::isnan(want[i])) continue;
        const auto u = static_cast<std::size_t>(b);
        bands[u].add(static_cast<double>(want[i]) * units.scale[u] + units.offset[u], got[i]);
      }
    }
  }
  src->close();

  // The raw cube is the input's, in its own sample type.
  const auto raw_bytes = static_cast<std::uintmax_t>(T * H * W * B) * sample_size(input_type);
  std::cout << "container:      " << container.string() << "\n";
  std::cout << "cube:           " << T << " x " << H << " x " << W << " x " << B << " ("
            << input_type;
  // Said whenever the values are not the samples as the input's source
  // reads them.
  const double read = src->scales ? 1.0 : zorvkit::encoder::dtype_scale(src->dtype).value_or(1.0);
  const auto is = [](const std::vector<double>& values, double v) {
    return std::all_of(values.begin(), values.end(), [v](double x) { return x == v; });
  };
  if (zorvkit::core::trimmed_lower(meta.dtype) != input_type || !is(units.scale, read) || !is(units.offset, 0.0)) {
    std::cout << "; the container holds " << meta.dtype << " values, the samples times "
              << zorvkit::core::to_text(Json(units.scale));
    if (!is(units.offset, 0.0)) std::cout << " plus " << zorvkit::core::to_text(Json(units.offset));
  }
  std::cout << ")\n";
  zorvkit::examples::print_sizes(std::cout, "container size: ", fs::file_size(container),
                                 raw_bytes);
  std::vector<std::string> names;
  for (const auto& band : meta.bands) names.push_back(band.name);
  std::cout << "read back (every frame, valid pixels):\n";
  zorvkit::examples::print_band_table(std::cout, names, bands);
  std::cout << "  PSNR above: 20 log10(peak / RMSE), peak = the band's valid range in the source "
               "(largest minus smallest valid value), RMSE over every valid pixel of every "
               "frame.\n";

  if (ds->container().has_sidecar("metrics.json")) {
    const Json metrics = zorvkit::core::json_loads(ds->container().read_sidecar("metrics.json"));
    std::cout << "metrics.json (recorded at training):\n";
    std::cout << "band      n_valid         RMSE          MAE    max error   PSNR (dB)\n";
    const auto field = [](const Json& rec, const char* key) {
      return rec.contains(key) && rec[key].is_number()
                 ? zorvkit::core::format_general(rec[key].get<double>(), 6)
                 : std::string("-");
    };
    // A count prints whole, however large ("1387450", not "1.38745e+06").
    const auto count = [](const Json& rec, const char* key) {
      if (!rec.contains(key) || !rec[key].is_number()) return std::string("-");
      const double value = rec[key].get<double>();
      if (rec[key].is_number_integer() ||
          (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9e15)) {
        return zorvkit::core::format_int(rec[key].is_number_integer()
                                             ? rec[key].get<std::int64_t>()
                                             : static_cast<std::int64_t>(value));
      }
      return zorvkit::core::format_general(value, 6);
    };
    const auto pad = [](std::string s, std::size_t w) {
      return s.size() >= w ? s : std::string(w - s.size(), ' ') + s;
    };
    for (const Json& rec : metrics.value("bands", Json::array())) {
      if (!rec.is_object()) continue;
      std::string name = zorvkit::core::to_text(rec.value("band", Json("")));
      name.resize(std::max<std::size_t>(name.size(), 6), ' ');
      std::cout << name << pad(count(rec, "n_valid"), 11) << pad(field(rec, "rmse"), 13)
                << pad(field(rec, "mae"), 13) << pad(field(rec, "max"), 13)
                << pad(rec.contains("psnr") && rec["psnr"].is_number()
                           ? zorvkit::core::format_fixed(rec["psnr"].get<double>(), 2)
                           : std::string("-"),
                       12)
                << "\n";
    }
    std::cout << "  PSNR of metrics.json: 20 log10(peak / RMSE), peak = the largest value of "
                 "the band's training range (of the first chunk), RMSE over the valid values "
                 "of the chunks' training windows; the two differ by about 20 log10(largest "
                 "value / valid range).\n";
  }
  const std::size_t unreadable = ds->warnings().size();
  ds->close();
  if (unreadable > 0) {
    std::cerr << "error: " << unreadable
              << (unreadable == 1 ? " chunk section" : " chunk sections")
              << " could not be read (see the warnings above); the figures above leave "
              << (unreadable == 1 ? "it" : "them") << " out\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Read a .zorv container back and compare it with its input", "read_back"};
  std::string container, input;
  app.add_option("CONTAINER", container, "the .zorv container to read")->required();
  app.add_option("INPUT", input, "the GeoTIFF or folder it was compressed from")->required();
  if (const auto status = zorvkit::cli::parse_arguments(app, argc, argv)) return *status;
  try {
    return run(container, input);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return zorvkit::cli::kExitFailure;
  }
}
