/*
 * Turns the options of a tiled encode into checked state on the shared `TiledRun`: resolved paths,
 * an open source, frame dates, scales, band names and the bounds of the chunk grid. `set_up` must
 * run first, because `resolve_scales_and_grid` reads the source, the dimensions and the tile size
 * it stores. Bad input ends either stage with an exception, and the run may then be partly filled.
 * The second stage can still change the source's own scales, so it has to finish before slabs are
 * read.
 */
#include <algorithm>
#include <system_error>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/size_planner.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"
#include "zorvkit/tiled/encoder_run_internal.hpp"

namespace zorvkit::tiled::detail {
namespace fs = std::filesystem;
using core::Json;

namespace {

// Absolute, with every existing symbolic link resolved; the path need not
// exist.
fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

// The tile subset: entries that are lists of two integers select a tile;
// any other entry never matches.
std::set<std::pair<std::int64_t, std::int64_t>> tile_subset(const Json& only_tiles) {
  std::set<std::pair<std::int64_t, std::int64_t>> set;
  for (const Json& entry : only_tiles) {
    // A float such as 3.0 is not an integer here, so [3.0, 1] is dropped. If every entry is
    // dropped the set is empty yet still present in `only_set`, which differs from giving no
    // subset at all.
    if (entry.is_array() && entry.size() == 2 && entry[0].is_number_integer() &&
        entry[1].is_number_integer()) {
      set.emplace(entry[0].get<std::int64_t>(), entry[1].get<std::int64_t>());
    }
  }
  return set;
}

// Spaces the frames evenly from start to end, both included, for a source without dates. With no
// end date the step is one day; 4 frames from January 1 to January 31 are 10 days apart. A single
// frame takes the start date and ignores the end date.
void synthesise_dates(TiledRun& run) {
  const core::DateTime gs = run.opt.global_start_date.value_or(core::DateTime(2025, 1, 1));
  if (run.T == 1) {
    run.dates = {gs};
    return;
  }
  const core::DateTime ge =
      run.opt.global_end_date.value_or(gs.plus_days(static_cast<std::int64_t>(run.T - 1)));
  const double span = core::seconds_between(ge, gs);
  run.dates.reserve(static_cast<std::size_t>(run.T));
  for (std::int64_t i = 0; i < run.T; ++i) {
    // Product first, then the division, so the last frame lands on `ge`.
    run.dates.push_back(gs.plus_seconds(span * static_cast<double>(i) /
                                        static_cast<double>(std::max<std::int64_t>(run.T - 1, 1))));
  }
}

// Accepts one number or a list, so the length of the result tells the caller whether it holds a
// shared factor or one per band.
std::vector<double> floats(const Json& values) {
  std::vector<double> out;
  if (values.is_array()) {
    for (const Json& v : values) out.push_back(core::to_float(v));
  } else {
    out.push_back(core::to_float(values));
  }
  return out;
}

// Bounds are half-open, so {0, 256} and {256, 400} print as "[256, 144]".
std::string sizes_text(const Bounds& bounds) {
  std::string text = "[";
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(bounds[i].second - bounds[i].first);
  }
  return text + "]";
}

}  // namespace

void set_up(TiledRun& run) {
  const EncodeTiledOptions& o = run.opt;
  run.in_path = resolved(o.input_path);
  run.out_path = resolved(o.output_path);
  if (fs::is_directory(run.out_path)) {
    throw core::OSError(run.out_path.string() + " is a directory");
  }
  // Runs before the source is opened, so the parent directory exists even if a later check throws.
  make_dirs(run.out_path.parent_path());
  // `tile_size` wins whenever it is set, even at 0, which makes each tile span the full height and
  // width.
  run.xy_tile_size = o.tile_size.value_or(o.xy_tile_size);
  if (o.overlap < 0) throw core::ValueError("overlap must be >= 0");
  // A negative temporal halo would narrow windows and leave frames of each
  // segment untrained.
  if (o.t_overlap < 0) throw core::ValueError("t_overlap must be >= 0");

  encoder::OpenSourceOptions open;
  open.dataset_mode = o.dataset_mode;
  open.bands_as_time = o.bands_as_time;
  open.layout = o.layout;
  open.global_start_date = o.global_start_date;
  open.global_end_date = o.global_end_date;
  run.src = encoder::open_source(run.in_path, open);
  encoder::DataSource& src = *run.src;

  run.T = src.T;
  run.H = src.H;
  run.W = src.W;
  run.C = src.C;
  if (src.transform) {
    run.affine = format::Affine::from_iterable(Json(*src.transform));
  }
  run.info = SourceInfo{std::string(src.name()), src.dtype, src.crs, src.sensor_ids, src.sensors, src.nodata};
  if (o.only_tiles) run.only_set = tile_subset(*o.only_tiles);

  // Must come before the date handling: the minimum and maximum below are dereferenced and need at
  // least one date.
  if (run.T <= 0 || (src.dates && src.dates->empty())) {
    throw core::ValueError("input has no frames: " + run.in_path.string());
  }
  if (src.dates) {
    if (static_cast<std::int64_t>(src.dates->size()) != run.T) {
      throw core::ValueError("input has " + std::to_string(src.dates->size()) + " dates for " +
                             std::to_string(run.T) + " frames: " + run.in_path.string());
    }
    run.dates = *src.dates;
  } else {
    synthesise_dates(run);
  }
  // Explicit options win over the frame dates. Minimum and maximum are searched because a source's
  // dates need not be sorted.
  run.g_start = o.global_start_date.value_or(*std::min_element(run.dates.begin(), run.dates.end()));
  run.g_end = o.global_end_date.value_or(*std::max_element(run.dates.begin(), run.dates.end()));
  // Keeps the global range longer than zero: a single frame on 2025-01-01 gets an end of
  // 2025-01-02.
  if (run.g_end <= run.g_start) run.g_end = run.g_start.plus_days(std::int64_t{1});
}

void resolve_scales_and_grid(TiledRun& run) {
  const EncodeTiledOptions& o = run.opt;
  encoder::DataSource& src = *run.src;
  const auto C = static_cast<std::size_t>(run.C);

  // Year files scale their samples by the layout's factors; a configured
  // data_scale is the one factor from a stored sample to the data's units,
  // so they deliver stored samples and the slab read applies it once.
  const bool scale_once = !o.data_scale.is_null() && src.scales &&
                          dynamic_cast<const encoder::DualVarMultibandSource*>(&src) != nullptr;
  if (!o.data_scale.is_null()) {
    run.data_scale = floats(o.data_scale);
  } else if (src.scales) {
    // Such a source's windows are already physical.
    run.data_scale = {1.0};
  } else {
    run.data_scale = {encoder::dtype_scale(src.dtype).value_or(1.0)};
  }
  // An empty list is refused here too, since its size is neither 1 nor the band count.
  if (run.data_scale.size() != 1 && run.data_scale.size() != C) {
    throw core::ValueError("data_scale has " + std::to_string(run.data_scale.size()) +
                           " values for " + std::to_string(C) + " bands");
  }

  const Json* override_names = nullptr;
  if (o.params_override && o.params_override->contains("band_names")) {
    override_names = &(*o.params_override)["band_names"];
  }
  // An override that counts as false, such as an empty list, falls through to the source's names
  // and then to B1, B2 and so on.
  if (override_names != nullptr && core::truth(*override_names)) {
    if (!override_names->is_array()) {
      throw core::TypeError(std::string("band_names must be list, not ") +
                            core::kind_name(*override_names));
    }
    for (const Json& name : *override_names) run.band_names.push_back(core::to_text(name));
  } else if (src.band_names && !src.band_names->empty()) {
    run.band_names = *src.band_names;
  } else {
    for (std::size_t b = 1; b <= C; ++b) run.band_names.push_back("B" + std::to_string(b));
  }
  // Only too few names are an error; a longer list is kept whole.
  if (run.band_names.size() < C) {
    throw core::ValueError("band_names has " + std::to_string(run.band_names.size()) +
                           " entries for " + std::to_string(C) + " bands");
  }

  // Neutral source scales leave `data_scale` as the only factor: with 0.0001, a stored 5000 is
  // delivered as 5000 and becomes 0.5. Keeping the source's factors would scale it twice.
  if (scale_once) {
    src.scales = std::vector<double>(C, 1.0);
    run.band_scales = run.data_scale;
  } else if (src.scales) {
    run.band_scales = *src.scales;
    if (run.band_scales.size() != 1 && run.band_scales.size() != C) {
      throw core::ValueError("source scales has " + std::to_string(run.band_scales.size()) +
                             " values for " + std::to_string(C) + " bands");
    }
  } else {
    run.band_scales = run.data_scale;
  }
  // From here `band_scales` has one entry per band, while `data_scale` may still hold a single
  // shared factor.
  if (run.band_scales.size() == 1 && C > 1) run.band_scales.assign(C, run.band_scales.front());

  run.src_dtype_str = src.dtype;

  const auto whole = [](std::int64_t length) { return Bounds{{0, length}}; };
  run.row_bounds = run.xy_tile_size > 0 ? _split_axis(run.H, run.xy_tile_size) : whole(run.H);
  run.col_bounds = run.xy_tile_size > 0 ? _split_axis(run.W, run.xy_tile_size) : whole(run.W);
  // A single frame is never split, and a size of 0 or less gives one segment over all frames.
  run.t_bounds = o.t_tile_size > 0 && run.T > 1 ? _split_axis(run.T, o.t_tile_size) : whole(run.T);

  // Counts the full grid, before any tile subset: 2 segments, 3 rows and 4 columns print as 24
  // even if fewer tiles are selected.
  const std::size_t n_chunks = run.row_bounds.size() * run.col_bounds.size() * run.t_bounds.size();
  run.out << "[encode_tiled] " << run.info.name << " input " << run.T << "x" << run.H << "x"
          << run.W << "x" << run.C << " (" << run.info.dtype << ") -> " << run.t_bounds.size()
          << " t-seg x " << run.row_bounds.size() << " row x " << run.col_bounds.size()
          << " col = " << n_chunks << " chunks\n";
  run.out << "[encode_tiled]   row sizes: " << sizes_text(run.row_bounds) << "\n";
  run.out << "[encode_tiled]   col sizes: " << sizes_text(run.col_bounds) << "\n";
  if (run.t_bounds.size() > 1) {
    run.out << "[encode_tiled]   t  sizes: " << sizes_text(run.t_bounds) << "\n";
  }
}

}  // namespace zorvkit::tiled::detail
