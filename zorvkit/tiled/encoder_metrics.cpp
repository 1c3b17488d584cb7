#include <cmath>
#include <limits>
#include <exception>
#include <string>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled {

namespace {

// Per-band sums over the contributing chunks; `max` keeps the JSON value of
// the record it came from (an integer stays an integer).
struct BandSums {
  double sse = 0.0;
  double sae = 0.0;
  core::Json max = 0.0;
  std::int64_t n = 0;
};

// The chunk record of a blob, or nothing when the blob does not parse. The
// pipeline checks its blobs before assembly, so a bad one here only loses
// its figures.
std::optional<format::ChunkMeta> parsed_chunk_meta(const reader::ChunkBlob& blob) {
  try {
    return format::read_chunk_bytes(blob.bytes).chunk_meta;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<double> peak_values(const core::Json& train_data_range) {
  std::vector<double> peaks;
  for (const core::Json& row : core::record::require_array(train_data_range, "train_data_range")) {
    const core::Json& pair = core::record::require_array(row, "train_data_range row");
    if (pair.size() < 2) throw core::IndexError("list index out of range");
    peaks.push_back(core::to_float(pair[1]));
  }
  return peaks;
}

}  // namespace

std::optional<core::Json> _aggregate_metrics_key(std::span<const reader::ChunkBlob> payload,
                                                 const std::vector<std::string>& band_names,
                                                 std::string_view key) {
  std::optional<std::vector<BandSums>> sums;
  core::Json source = nullptr;
  std::optional<std::vector<double>> peaks;
  const std::string record_key(key);

  for (const reader::ChunkBlob& blob : payload) {
    const std::optional<format::ChunkMeta> meta = parsed_chunk_meta(blob);
    if (!meta) continue;
    const core::Json* record = core::record::find(meta->extras, record_key);
    if (record == nullptr || !core::truth(*record)) continue;
    core::record::require_object(*record, record_key.c_str());

    const core::Json* record_source = core::record::find(*record, "source");
    source = record_source != nullptr ? *record_source : core::Json(nullptr);
    if (!peaks && core::truth(meta->train_data_range)) {
      peaks = peak_values(meta->train_data_range);
    }
    const core::Json& bands =
        core::record::require_array(core::record::require_key(*record, "bands"), "bands");
    if (!sums) sums.emplace(bands.size());
    // Every chunk of a run has the run's band count; a record with more
    // bands than the first has no place to go.
    if (bands.size() > sums->size()) {
      throw core::ValueError(blob.name + ": quality record has " + std::to_string(bands.size()) +
                             " bands, expected " + std::to_string(sums->size()));
    }
    for (std::size_t b = 0; b < bands.size(); ++b) {
      const core::Json& band = bands[b];
      // The record's own count is read whether or not the band has one.
      const core::Json& record_count = core::record::require_key(*record, "n_valid");
      const core::Json* band_count = core::record::find(band, "n_valid");
      const std::int64_t count = core::to_int(band_count != nullptr ? *band_count : record_count);
      const core::Json* rmse_value = core::record::find_set(band, "rmse");
      if (count <= 0 || rmse_value == nullptr) continue;
      const double rmse = core::to_float(*rmse_value);
      if (std::isnan(rmse)) continue;
      BandSums& s = (*sums)[b];
      s.n += count;
      // A chunk whose values did not all decode finite has an error no sum
      // holds: its pixels count, and the band's figures are infinite.
      if (std::isinf(rmse)) {
        constexpr double kInf = std::numeric_limits<double>::infinity();
        s.sse = kInf;
        s.sae = kInf;
        s.max = kInf;
        continue;
      }
      const double mae = core::to_float(core::record::require_key(band, "mae"));
      const core::Json& band_max = core::record::require_key(band, "max");
      s.sse += rmse * rmse * static_cast<double>(count);
      s.sae += mae * static_cast<double>(count);
      // Only a larger value replaces: a tie or a NaN keeps the entry.
      if (core::to_float(band_max) > core::to_float(s.max)) s.max = band_max;
    }
  }
  if (!sums || sums->empty()) return std::nullopt;

  core::Json summaries = core::Json::array();
  for (std::size_t b = 0; b < sums->size(); ++b) {
    const BandSums& s = (*sums)[b];
    const double n = static_cast<double>(std::max<std::int64_t>(s.n, 1));
    const double rmse = std::sqrt(s.sse / n);
    core::Json band = core::Json::object();
    band["band"] = b < band_names.size() ? band_names[b] : "B" + std::to_string(b + 1);
    band["rmse"] = rmse;
    band["mae"] = s.sae / n;
    band["max"] = s.max;
    band["n_valid"] = s.n;
    // No PSNR without a positive peak and error: it would be infinite or
    // undefined.
    if (peaks && b < peaks->size() && (*peaks)[b] > 0.0 && rmse > 0.0 && std::isfinite(rmse)) {
      band["psnr"] = 20.0 * std::log10((*peaks)[b] / rmse);
    }
    summaries.push_back(std::move(band));
  }
  return core::Json{{"source", source}, {"bands", std::move(summaries)}};
}

reader::Sidecars _aggregate_metrics_sidecar(std::span<const reader::ChunkBlob> payload,
                                            const std::vector<std::string>& band_names) {
  const std::optional<core::Json> delivered =
      _aggregate_metrics_key(payload, band_names, "quality_metrics");
  if (!delivered) return {};
  core::Json doc = core::Json::object();
  doc["unit"] = "physical";
  doc["source"] = delivered->at("source");
  doc["bands"] = delivered->at("bands");
  if (const std::optional<core::Json> model_only =
          _aggregate_metrics_key(payload, band_names, "quality_metrics_pre_residual")) {
    doc["pre_residual"] = *model_only;
  }
  reader::Sidecars sidecars;
  sidecars.emplace("metrics.json", core::json_dumps(doc, {.indent = 2, .ensure_ascii = true}));
  return sidecars;
}

}  // namespace zorvkit::tiled
