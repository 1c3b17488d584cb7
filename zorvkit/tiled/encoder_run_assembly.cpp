/*
 * Turns the staged chunks of a run into the finished container and reports on it. assemble()
 * builds the metadata and manifest from the run, reads the staged blobs back, writes the container
 * and only then removes the staging directory. An error before that point therefore leaves the
 * blobs on disk, where a later run can take them over. The optional overview bake comes last, when
 * the container is already complete, and a failure in it is logged without failing the run.
 */
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/format/meta.hpp"
#include "zorvkit/overview.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"
#include "zorvkit/tiled/encoder_run_internal.hpp"

namespace zorvkit::tiled::detail {
namespace fs = std::filesystem;
using core::Json;

namespace {

// The Z is fixed text in the format, not taken from the date: midnight on 2020-01-01 becomes
// 2020-01-01T00:00:00Z. Fractions of a second are not written.
constexpr std::string_view kStampFormat = "%Y-%m-%dT%H:%M:%SZ";

// The staged blob of `record`, checked as it will be stored: it must parse
// and have the size its record (and so the manifest) gives.
std::string staged_blob(const ChunkRecord& record) {
  const auto refuse = [&](const std::string& why) {
    return core::ValueError("staged chunk blob " + record.blob_path.string() +
                            " is unreadable: " + why);
  };
  std::ifstream in(record.blob_path, std::ios::binary);
  if (!in) throw refuse("cannot open the file");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read that breaks off midway would otherwise look like a short file and be reported as a size
  // mismatch.
  if (in.bad()) throw refuse("cannot read the file");
  if (static_cast<std::int64_t>(bytes.size()) != record.size_bytes) {
    throw refuse("it holds " + std::to_string(bytes.size()) + " bytes, its record " +
                 std::to_string(record.size_bytes));
  }
  try {
    // The parsed sections are dropped; the call is made for the error it throws, which is raised
    // again with the file's path.
    format::read_chunk_bytes(bytes);
  } catch (const core::Error& e) {
    throw refuse(e.what());
  }
  return bytes;
}

reader::Manifest build_manifest(const TiledRun& run) {
  reader::Manifest manifest;
  // The first interval gives the chunk size, so bounds (0, 256), (256, 300) give 2 chunks of size
  // 256 although the last is shorter. Empty bounds give 0, since front() needs an element.
  const auto axis = [](const Bounds& bounds) {
    return reader::AxisChunking{
        static_cast<std::int64_t>(bounds.size()), true,
        bounds.empty() ? 0 : bounds.front().second - bounds.front().first};
  };
  manifest.chunk_grid = {axis(run.t_bounds), axis(run.row_bounds), axis(run.col_bounds)};
  // Chunks skipped as nodata have no record, so they are missing from this list although the grid
  // above still counts them.
  for (const ChunkRecord& r : run.records) {
    manifest.chunks.push_back({r.id, r.bounds, r.file, r.size_bytes});
  }
  manifest.overlap = run.opt.overlap;
  // Follows frame_window, which widens a segment only when the time axis has several; with one
  // segment no halo was read, so 0 is stored.
  manifest.t_overlap = run.n_t() > 1 ? run.opt.t_overlap : 0;
  return manifest;
}

format::Meta build_meta(const TiledRun& run) {
  format::Meta meta;
  meta.shape = {run.T, run.H, run.W, run.C};
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = run.info.dtype;
  meta.bands = _band_info_from_source(*run.src, run.band_names, run.C);
  meta.crs = run.info.crs ? Json(*run.info.crs) : Json();
  meta.transform = run.affine;
  format::TimeInfo time;
  time.values = Json::array();
  for (const core::DateTime& d : run.dates) time.values.push_back(d.strftime(kStampFormat));
  time.calendar = "gregorian";
  time.global_start = run.g_start.strftime(kStampFormat);
  time.global_end = run.g_end.strftime(kStampFormat);
  time.sensor_id = run.info.sensor_ids;
  meta.time = std::move(time);
  meta.sensors = _sensors_from_source(*run.src);
  // The bands keep their record defaults whatever the slabs were scaled by:
  // the factor goes beside them, one per band.
  Json data_scale = Json::array();
  for (std::int64_t b = 0; b < run.C; ++b) {
    // A single factor is shared by the bands: 0.5 with three bands is stored as [0.5, 0.5, 0.5].
    // Otherwise at() throws if a band has no factor.
    data_scale.push_back(run.data_scale.size() == 1 ? run.data_scale.front()
                                                    : run.data_scale.at(static_cast<std::size_t>(b)));
  }
  core::json_set(meta.extras, format::kDataScaleKey, std::move(data_scale));
  return meta;
}

// Reports a failed bake in the run's output and returns normally. Core errors have their own
// handler because they can name their kind.
void bake(const TiledRun& run) {
  try {
    if (run.hooks.bake) {
      run.hooks.bake(run.out_path, run.opt.preview_max_dim);
    } else {
      bake_overview(run.out_path, run.opt.preview_max_dim, 0, true, run.out);
    }
  } catch (const core::Error& e) {
    run.out << "[encode_tiled] overview bake skipped (" << e.kind() << ": " << e.what() << ")\n";
  } catch (const std::exception& e) {
    run.out << "[encode_tiled] overview bake skipped (Error: " << e.what() << ")\n";
  }
}

}  // namespace

std::string quality_lines(const std::string& metrics_json) {
  const Json m = core::json_loads(metrics_json);
  std::string lines;
  if (!m.is_object() || !m.contains("bands") || !m["bands"].is_array()) return lines;
  const std::string source = core::to_text(m.contains("source") ? m["source"] : Json());
  for (const Json& bm : m["bands"]) {
    const auto entry = [&](const char* key) -> const Json* {
      // Missing and null values are treated alike. The pointer refers into m, which outlives the
      // loop.
      return bm.is_object() && bm.contains(key) && !bm[key].is_null() ? &bm[key] : nullptr;
    };
    const Json* rmse = entry("rmse");
    const Json* psnr = entry("psnr");
    const Json* n_valid = entry("n_valid");
    // Infinity fails this test too, so an infinite PSNR, as zero error would give, prints as nan
    // without the dB.
    const auto finite = [](const Json* v) { return v != nullptr && std::isfinite(core::to_float(*v)); };
    const std::string rmse_s = finite(rmse) ? core::format_fixed(core::to_float(*rmse), 4) : "nan";
    const std::string psnr_s =
        finite(psnr) ? core::format_fixed(core::to_float(*psnr), 2) + "dB" : "nan";
    const std::string extra =
        n_valid != nullptr ? " n=" + std::to_string(core::to_int(*n_valid)) : "";
    lines += "[encode_tiled]   quality " +
             core::to_text(bm.is_object() && bm.contains("band") ? bm["band"] : Json()) +
             ": RMSE=" + rmse_s + " PSNR=" + psnr_s + extra + " (" + source + ")\n";
  }
  return lines;
}

void assemble(TiledRun& run) {
  // No frames are needed from here on, but the object must stay alive: build_meta still reads its
  // name and sensors.
  run.src->close();
  // Both conditions matter, because an empty record list alone can also mean that no job was
  // planned.
  if (run.records.empty() && run.nodata_chunks > 0) {
    // Writing would replace a container that may hold good data with one
    // that holds nothing.
    throw core::ValueError("no valid pixel found in " + run.in_path.string() +
                           ": every chunk is nodata; " + run.out_path.string() +
                           " was not written");
  }
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - run.t0_all).count() / 60.0;
  std::int64_t total = 0;
  for (const ChunkRecord& r : run.records) total += r.size_bytes;
  run.out << "\n[encode_tiled] " << run.records.size() << " chunks trained, " << mb_text(total)
          << " MB, " << core::format_fixed(minutes, 1) << " min\n";
  run.out << "[encode_tiled] assembling -> " << run.out_path.string() << "\n";

  const format::Meta meta = build_meta(run);
  const reader::Manifest manifest = build_manifest(run);
  std::vector<reader::ChunkBlob> payload;
  payload.reserve(run.records.size());
  // Reads and checks the whole set in memory before write_container is called, so one bad blob
  // stops the run while an earlier container is still untouched.
  for (const ChunkRecord& r : run.records) payload.push_back({r.file, staged_blob(r)});
  const reader::Sidecars sidecars = _aggregate_metrics_sidecar(payload, run.band_names);
  remove_stale_temporaries(run.out_path);
  reader::write_container(run.out_path, meta, manifest, payload, sidecars, run.hooks.archive);
  // Frees the blob bytes before the bake, which does not need them.
  payload.clear();

  if (const auto it = sidecars.find("metrics.json"); it != sidecars.end()) {
    run.out << quality_lines(it->second);
  }
  run.out << escape_warnings(run);
  // Must stay after write_container, as the staged files are the only copy on disk until it
  // returns.
  remove_staging(run.parts_dir);
  // The size is the file's as it is left on disk, the preview included:
  // taken before the bake it would leave out what the bake adds.
  const auto file_size = [&] {
    std::error_code ec;
    const auto size = fs::file_size(run.out_path, ec);
    // An unreadable size becomes 0 instead of an exception, since the container is already
    // written.
    return ec ? std::int64_t{0} : static_cast<std::int64_t>(size);
  };
  const std::int64_t without_preview = file_size();
  // A container with a single chunk gets no overview even when one is asked for.
  if (run.opt.bake_preview && run.records.size() > 1) bake(run);
  const std::int64_t size = file_size();
  run.out << "[encode_tiled] done. " << run.out_path.string() << "  (" << mb_text(size) << " MB";
  // Growth during the bake is the overview's share: 10485760 bytes before and 12582912 after print
  // as 12.0 MB, overview 2.0 MB. A skipped bake normally adds nothing, and this part is then left
  // out.
  if (size > without_preview) run.out << ", overview " << mb_text(size - without_preview) << " MB";
  run.out << ")\n";
}

}  // namespace zorvkit::tiled::detail
