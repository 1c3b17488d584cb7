// read_back CONTAINER INPUT: opens a multi-chunk container through the
// composite reader, decodes every frame over the whole extent, compares it
// with the input as the data source reads it (stored samples times the
// sample type's scale) at the pixels valid in both, and prints the sizes,
// the compression ratio and per-band RMSE, MAE, maximum error and PSNR
// beside the quality the container's metrics.json recorded at training.
//
// Exit status 0 on success, 1 with a one-line message on a failure.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/encoder/size_planner.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"

namespace {

namespace fs = std::filesystem;
using zorvkit::core::Json;

struct BandError {
  double sse = 0.0;
  double sae = 0.0;
  double max = 0.0;
  double peak = 0.0;
  std::int64_t n = 0;
};

std::string mb(std::uintmax_t bytes) {
  return zorvkit::core::format_fixed(static_cast<double>(bytes) / 1048576.0, 2) + " MB";
}

std::string number_or_dash(const Json& v, int decimals) {
  return v.is_number() ? zorvkit::core::format_fixed(v.get<double>(), decimals) : "-";
}

int run(const fs::path& container, const fs::path& input) {
  auto ds = std::make_shared<zorvkit::dataset::ZORVDataset>(container);
  zorvkit::viewer::MultiChunkReaderShim shim(ds);
  const std::int64_t T = ds->n_timestamps();
  const std::int64_t H = ds->height();
  const std::int64_t W = ds->width();
  const std::int64_t B = ds->n_bands();
  const std::string dtype = ds->meta().dtype;

  auto src = zorvkit::encoder::open_source(input);
  if (src->T != T || src->H != H || src->W != W || src->C != B) {
    throw zorvkit::core::ValueError("the input's cube differs from the container's");
  }
  const double scale = zorvkit::encoder::dtype_scale(src->dtype).value_or(1.0);

  std::vector<std::int64_t> rows(static_cast<std::size_t>(H));
  std::vector<std::int64_t> cols(static_cast<std::size_t>(W));
  std::iota(rows.begin(), rows.end(), 0);
  std::iota(cols.begin(), cols.end(), 0);
  std::vector<BandError> bands(static_cast<std::size_t>(B));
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
        const double truth = static_cast<double>(want[i]) * scale;
        const double value = got[i];
        if (!std::isfinite(value) || !std::isfinite(truth)) continue;
        BandError& e = bands[static_cast<std::size_t>(b)];
        const double err = std::abs(value - truth);
        e.sse += err * err;
        e.sae += err;
        e.max = std::max(e.max, err);
        e.peak = std::max(e.peak, truth);
        ++e.n;
      }
    }
  }
  src->close();

  const std::uintmax_t container_bytes = fs::file_size(container);
  std::size_t sample = 4;
  try {
    sample = zorvkit::core::sample_type_size(zorvkit::core::parse_sample_type(dtype));
  } catch (const zorvkit::core::ValueError&) {
    // "float16" and other types the raster layer does not name.
    sample = dtype == "float16" ? 2 : 4;
  }
  const auto raw_bytes = static_cast<std::uintmax_t>(T * H * W * B) * sample;
  std::cout << "container: " << container.string() << "\n";
  std::cout << "cube: " << T << " x " << H << " x " << W << " x " << B << " (" << dtype
            << ")\n";
  std::cout << "container size: " << container_bytes << " bytes (" << mb(container_bytes)
            << ")\n";
  std::cout << "raw size: " << raw_bytes << " bytes (" << mb(raw_bytes) << ")\n";
  std::cout << "ratio: "
            << zorvkit::core::format_fixed(
                   static_cast<double>(raw_bytes) / static_cast<double>(container_bytes), 1)
            << ":1\n";

  Json recorded = Json::array();
  if (ds->container().has_sidecar("metrics.json")) {
    const Json metrics = zorvkit::core::json_loads(ds->container().read_sidecar("metrics.json"));
    if (metrics.contains("bands") && metrics["bands"].is_array()) recorded = metrics["bands"];
  }
  std::cout << "band  n_valid  RMSE      MAE       max err   PSNR dB  | metrics.json RMSE  PSNR dB\n";
  for (std::int64_t b = 0; b < B; ++b) {
    const BandError& e = bands[static_cast<std::size_t>(b)];
    const double n = static_cast<double>(std::max<std::int64_t>(e.n, 1));
    const double rmse = std::sqrt(e.sse / n);
    const double psnr = rmse > 0 && e.peak > 0 ? 20.0 * std::log10(e.peak / rmse)
                                                : std::numeric_limits<double>::quiet_NaN();
    const Json rec = b < static_cast<std::int64_t>(recorded.size()) ? recorded[static_cast<std::size_t>(b)] : Json();
    const Json rec_rmse = rec.is_object() && rec.contains("rmse") ? rec["rmse"] : Json();
    const Json rec_psnr = rec.is_object() && rec.contains("psnr") ? rec["psnr"] : Json();
    std::cout << "B" << (b + 1) << "    " << e.n << "  " << zorvkit::core::format_fixed(rmse, 6)
              << "  " << zorvkit::core::format_fixed(e.sae / n, 6) << "  "
              << zorvkit::core::format_fixed(e.max, 6) << "  "
              << zorvkit::core::format_fixed(psnr, 2) << "    | " << number_or_dash(rec_rmse, 6)
              << "          " << number_or_dash(rec_psnr, 2) << "\n";
  }
  ds->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: read_back CONTAINER INPUT\n";
    return 2;
  }
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
