#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "zorvkit/core/atomic_file.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/compressor_save_internal.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/reader/mask_section.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"
#include "zorvkit/tiled/encoder_run_internal.hpp"

namespace zorvkit::tiled::detail {
namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The frames of a job's window: the segment widened by the temporal halo
// only when the time axis has several segments.
std::pair<std::int64_t, std::int64_t> frame_window(const TiledRun& run, std::int64_t ts,
                                                   std::int64_t te) {
  if (run.n_t() <= 1) return {ts, te};
  return {std::max<std::int64_t>(0, ts - run.opt.t_overlap),
          std::min<std::int64_t>(run.T, te + run.opt.t_overlap)};
}

struct SegmentDates {
  std::vector<core::DateTime> dates;
  core::DateTime start;
  core::DateTime end;
};

SegmentDates segment_dates(const TiledRun& run, const ChunkJob& job) {
  SegmentDates seg{{run.dates.begin() + job.tsh, run.dates.begin() + job.teh},
                   run.dates[static_cast<std::size_t>(job.tsh)],
                   run.dates[static_cast<std::size_t>(job.teh - 1)]};
  // A one-frame window, or dates that do not increase, still spans a day.
  if (seg.end <= seg.start) seg.end = seg.start.plus_days(std::int64_t{1});
  return seg;
}

std::string halo_text(const TiledRun& run) {
  std::string text;
  if (run.opt.overlap != 0) text += "+" + std::to_string(run.opt.overlap) + "px";
  if (run.opt.t_overlap != 0 && run.n_t() > 1) text += "+" + std::to_string(run.opt.t_overlap) + "f";
  return text.empty() ? text : text + " halo ";
}

std::string window_text(const ChunkJob& job) {
  return std::to_string(job.teh - job.tsh) + "x" + std::to_string(job.re_h - job.rs_h) + "x" +
         std::to_string(job.ce_h - job.cs_h);
}

// The model settings of a job's chunk: those it is trained with, and those
// a staged blob must have been trained with to stand in for it.
ChunkModelParams chunk_params(const TiledRun& run, const ChunkJob& job) {
  const EncodeTiledOptions& o = run.opt;
  ChunkModelParams params = _resolve_chunk_model_params(
      job.teh - job.tsh, job.re_h - job.rs_h, job.ce_h - job.cs_h, run.C,
      o.params_override.value_or(Json()), o.gpu_mem_gb, o.block_size);
  // A one-frame window has no time axis to fit.
  if (job.teh - job.tsh <= 1) params.model_params["disable_temporal"] = true;
  return params;
}

// The first model key whose value in a staged blob's record differs from
// the one this run gives the chunk, as "key <staged>, not <this run's>";
// nothing when all agree. Sizes compare as numbers (a record keeps 16 and
// 16.0 alike), the switch as a truth value.
std::optional<std::string> model_key_difference(const Json& config, const Json& expected) {
  for (std::string_view name : _MODEL_KEYS) {
    const std::string key(name);
    const Json& want = expected.contains(key) ? expected[key] : Json();
    if (!config.contains(key)) return key + " missing, not " + core::json_dumps(want);
    const Json& have = config[key];
    bool same = false;
    try {
      same = key == "disable_temporal" ? core::truth(have) == core::truth(want)
                                       : core::to_float(have) == core::to_float(want);
    } catch (const core::Error&) {
      same = false;
    }
    if (!same) return key + " " + core::json_dumps(have) + ", not " + core::json_dumps(want);
  }
  return std::nullopt;
}

bool all_nodata(const core::HostArray& mask) {
  const auto flags = mask.span<std::uint8_t>();
  return std::all_of(flags.begin(), flags.end(), [](std::uint8_t f) { return f != 0; });
}

std::string band_name(const TiledRun& run, std::size_t band) {
  return band < run.band_names.size() ? run.band_names[band] : "B" + std::to_string(band + 1);
}

// Keeps the run's first escape of each band and how many there were.
void note_escapes(TiledRun& run, const std::vector<SampleEscape>& escapes) {
  for (const SampleEscape& e : escapes) {
    const auto it = std::find_if(run.escapes.begin(), run.escapes.end(),
                                 [&](const SampleEscape& kept) { return kept.band == e.band; });
    if (it == run.escapes.end()) {
      run.escapes.push_back(e);
    } else {
      it->count += e.count;
    }
  }
}

// The band an error of a chunk names ("band B1 breaks ...", "band B1 spans
// ..."): the longest band name that follows "band ", so that a name which
// begins another one does not take its place.
std::optional<std::size_t> named_band(const TiledRun& run, std::string_view what) {
  std::optional<std::size_t> band;
  for (std::size_t b = 0; b < run.band_names.size(); ++b) {
    if (!what.starts_with("band " + run.band_names[b] + " ")) continue;
    if (!band || run.band_names[b].size() > run.band_names[*band].size()) band = b;
  }
  return band;
}

// What most likely broke a chunk's bound, for the error `what` ("band B1
// breaks ..."): the band's first sample the slab could not hold, else its
// largest sample when float32 cannot resolve the threshold beside it (a
// 2^-20 share of its magnitude, the decoders' margin): float32's copy of
// that sample is the cause where it is not exact, and otherwise the range
// the sample widens, whose model errors the residuals cannot hold; else
// nothing.
std::string likely_cause(const TiledRun& run, std::string_view what,
                         const std::vector<SampleEscape>& escapes,
                         const std::vector<SampleEscape>& extremes) {
  const std::optional<std::size_t> band = named_band(run, what);
  if (!band || !what.starts_with("band " + run.band_names[*band] + " breaks")) return "";
  for (const SampleEscape& e : escapes) {
    if (e.band == static_cast<std::int64_t>(*band)) return "; likely cause: " + escape_text(e);
  }
  std::vector<double> thresholds;
  try {
    thresholds = encoder::residual_thresholds(run.opt.residual_threshold, run.C);
  } catch (const core::Error&) {
    return "";
  }
  for (const SampleEscape& e : extremes) {
    const auto b = static_cast<std::size_t>(e.band);
    if (b != *band || b >= thresholds.size() ||
        !(0x1p-20 * std::fabs(static_cast<double>(e.stored)) > thresholds[b])) {
      continue;
    }
    const double scale = b < run.band_scales.size() ? run.band_scales[b] : 1.0;
    const bool float32_off = encoder::float32_gap(run.src_dtype_str, e.stored, scale, run.info.nodata) > 0.0;
    return "; likely cause: " + escape_text(e) +
           (float32_off ? ", too large for float32 to keep the threshold beside the band's other values"
                        : ", which widens the band's range so far that the model's errors pass what its "
                          "residuals hold");
  }
  return "";
}

// What most likely made a band wider than float32 can hold, for the error
// `what` ("band B1 spans ..."): the band's first sample the slab could not
// hold as read (an infinity, held as the type's largest finite value), else
// its sample of the largest magnitude, which sets one end of its range.
std::string width_cause(const TiledRun& run, std::string_view what,
                        const std::vector<SampleEscape>& escapes,
                        const std::vector<SampleEscape>& extremes) {
  const std::optional<std::size_t> band = named_band(run, what);
  if (!band) return "";
  for (const std::vector<SampleEscape>* found : {&escapes, &extremes}) {
    for (const SampleEscape& e : *found) {
      if (e.band == static_cast<std::int64_t>(*band)) return "; likely cause: " + escape_text(e);
    }
  }
  return "";
}

// With residuals every valid value must decode within the threshold of the
// source's value; one the slab holds as another value (an infinity, or a
// value beyond the sample type) cannot, so the chunk is not trained.
void refuse_unheld(const TiledRun& run, const std::vector<SampleEscape>& escapes) {
  for (const SampleEscape& e : escapes) {
    const auto b = static_cast<std::size_t>(e.band);
    const float scale = static_cast<float>(run.data_scale.size() == 1 ? run.data_scale.front()
                                                                      : run.data_scale.at(b));
    if (e.stored == e.raw * scale && !std::isinf(e.stored)) continue;
    std::string bound;
    try {
      bound = core::float_repr(encoder::residual_thresholds(run.opt.residual_threshold, run.C).at(b));
    } catch (const core::Error&) {
      bound = core::to_text(run.opt.residual_threshold);
    }
    throw core::ResidualBoundError("band " + band_name(run, b) + " breaks the residual threshold " + bound +
                                   ": a valid value would decode " +
                                   core::format_general(std::fabs(static_cast<double>(e.raw) * scale -
                                                                  static_cast<double>(e.stored))) +
                                   " off; likely cause: " + escape_text(e) + "; " +
                                   run.out_path.string() + " was not written");
  }
}

// Float32 holds a wide integer or float64 sample only to within a step at
// its magnitude (2^39 near 2^63), or beside a nodata it cannot hold exactly
// (2^24 beside 2^24 + 1), and no residual brings a decoded value
// nearer the file's sample than that: a band whose largest valid sample
// float32 cannot hold within the bound the band is held to is refused
// before its chunk is trained, as the residual builder would refuse it
// after training.
void refuse_unresolved(const TiledRun& run, const std::vector<SampleEscape>& escapes,
                       const std::vector<SampleEscape>& extremes) {
  std::vector<double> thresholds;
  try {
    thresholds = encoder::residual_thresholds(run.opt.residual_threshold, run.C);
  } catch (const core::Error&) {
    return;  // the residual builder names a threshold of the wrong length
  }
  const Json meta{{"band_scales", run.band_scales}, {"src_dtype", run.src_dtype_str}};
  const Json config{{"block_size", Json::array({run.opt.block_size.first, run.opt.block_size.second})}};
  const encoder::ResidualValueMode mode = encoder::choose_residual_value_mode(meta, config, run.C);
  const std::vector<double> bounds = encoder::held_bounds(thresholds, mode);
  std::vector<double> gaps(bounds.size(), 0.0);
  for (const SampleEscape& e : extremes) {
    const auto b = static_cast<std::size_t>(e.band);
    if (b >= bounds.size()) continue;
    const double scale = b < run.band_scales.size() ? run.band_scales[b] : 1.0;
    const double gap = encoder::float32_gap(run.src_dtype_str, e.stored, scale, run.info.nodata);
    gaps[b] = std::max(gaps[b], gap);
    if (!(bounds[b] > 0.0) || !(gap > bounds[b])) continue;
    const std::string what = encoder::float32_gap_breach(band_name(run, b), thresholds[b], run.src_dtype_str,
                                                         std::fabs(static_cast<double>(e.stored)), gap);
    throw core::ResidualBoundError(what + likely_cause(run, what, escapes, extremes) + "; " +
                                   run.out_path.string() + " was not written");
  }
  // Whole digital numbers keep their own steps; per-frame steps have a floor.
  if (mode.native) return;
  if (const auto band = encoder::residual_step_floor(bounds, gaps).unreachable) {
    throw core::ResidualBoundError(encoder::residual_step_breach(band_name(run, *band), thresholds[*band]) +
                                   "; " + run.out_path.string() + " was not written");
  }
}

}  // namespace

std::string escape_warnings(const TiledRun& run) {
  std::string lines;
  if (run.opt.save_residuals) return lines;
  for (const SampleEscape& e : run.escapes) {
    lines += "[encode_tiled]   warning " + band_name(run, static_cast<std::size_t>(e.band)) + ": " +
             escape_text(e) +
             " was trained as a valid value; the band's errors are not bounded near it\n";
  }
  return lines;
}

void make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    throw core::OSError("cannot create directory " + core::quote(dir.string()) + ": " +
                        ec.message());
  }
}

std::string id_text(const reader::ChunkId& id) {
  return "[" + std::to_string(id[0]) + ", " + std::to_string(id[1]) + ", " +
         std::to_string(id[2]) + "]";
}

std::string mb_text(std::int64_t bytes) {
  return core::format_fixed(static_cast<double>(bytes) / 1048576.0, 1);
}

fs::path staging_dir(const fs::path& out_path) {
  return out_path.parent_path() / (out_path.filename().string() + ".parts");
}

std::optional<std::string> staged_blob_problem(const TiledRun& run, const ChunkJob& job,
                                               std::string_view bytes) {
  const auto unreadable = [](const core::Error& e) {
    return std::string("staged blob unreadable, training again (") + e.what() + ")";
  };
  const auto mismatch = [] {
    return std::string("staged blob does not match this run, training again");
  };
  format::ChunkSections sections;
  std::optional<reader::MaskHeader> header;
  try {
    sections = format::read_chunk_bytes(bytes);
    header = reader::read_mask_header(sections.mask_bytes);
  } catch (const core::Error& e) {
    return unreadable(e);
  }
  // The mask's declared geometry is held against the chunk's window before
  // a frame is inflated: decoding allocates H x W bytes a stored frame, and
  // a small planted blob can declare any geometry.
  if (header && (header->height != job.re_h - job.rs_h || header->width != job.ce_h - job.cs_h ||
                 (!header->is_static && header->stored_frames != job.teh - job.tsh))) {
    return mismatch();
  }
  try {
    (void)reader::decode_mask_section(sections.mask_bytes);
  } catch (const core::Error& e) {
    return unreadable(e);
  }
  // Blobs are named by index alone: a blob staged under another tiling,
  // time axis or band set would otherwise be assembled into this container.
  const format::ChunkMeta& cm = sections.chunk_meta;
  const SegmentDates seg = segment_dates(run, job);
  bool matches = false;
  try {
    const Json& config = cm.model_config;
    matches = config.is_object() && config.contains("n_bands") &&
              core::to_int(config["n_bands"]) == run.C && config.contains("block_size") &&
              config["block_size"].is_array() && config["block_size"].size() == 2 &&
              core::to_int(config["block_size"][0]) == run.opt.block_size.first &&
              core::to_int(config["block_size"][1]) == run.opt.block_size.second &&
              cm.train_time_range &&
              cm.train_time_range->start == encoder::detail::isoize(seg.start) &&
              cm.train_time_range->end == encoder::detail::isoize(seg.end) &&
              cm.train_time_range->n_frames == job.teh - job.tsh;
  } catch (const core::Error&) {
    matches = false;
  }
  if (!matches) return mismatch();
  // Blobs of another configuration can be left beside this run's
  // fingerprint by an older version or by hand: the record names the model
  // it holds, and a container takes only this run's.
  std::optional<std::string> differs;
  try {
    differs = model_key_difference(cm.model_config, chunk_params(run, job).model_params);
  } catch (const core::Error& e) {
    differs = std::string("model settings unresolved: ") + e.what();
  }
  if (differs) return "staged blob does not match this run (" + *differs + "), training again";
  return std::nullopt;
}

void plan_chunk_jobs(TiledRun& run) {
  const EncodeTiledOptions& o = run.opt;
  run.parts_dir = staging_dir(run.out_path);
  std::error_code exists_ec;
  run.created_parts_dir = !fs::exists(fs::symlink_status(run.parts_dir, exists_ec));
  make_dirs(run.parts_dir);
  run.lock = std::make_unique<StagingLock>(run.parts_dir);
  run.records.clear();
  run.t0_all = Clock::now();

  // Blobs are named by their index alone: only a run of the same settings,
  // grid and input may take them over.
  const std::string fingerprint = run_fingerprint(run);
  const fs::path fingerprint_path = run.parts_dir / kFingerprintName;
  const std::optional<std::string> staged_fingerprint = read_whole(fingerprint_path);
  const bool same_run = staged_fingerprint && *staged_fingerprint == fingerprint;
  if (!same_run) {
    // The other run's blobs go before this run's fingerprint is written, so
    // that a blob never sits beside a fingerprint not its own: a run killed
    // at any point leaves either the old fingerprint with (some of) its own
    // blobs, or the new one with none of the old.
    if (remove_staged_blobs(run.parts_dir) > 0) {
      run.out << "[encode_tiled] staged chunks in " << run.parts_dir.string()
              << " belong to another run (settings, tiling or input differ); training them "
                 "again\n";
      const std::vector<std::string> why =
          staged_fingerprint ? fingerprint_differences(*staged_fingerprint, fingerprint)
                             : std::vector<std::string>{};
      if (!why.empty()) {
        std::string text;
        for (const std::string& part : why) text += (text.empty() ? "" : ", ") + part;
        run.out << "[encode_tiled]   that run differs in: " << text << "\n";
      }
    }
    core::AtomicFile file(fingerprint_path);
    file.write(fingerprint, "cannot write " + core::quote(fingerprint_path.string()));
    file.commit();
  }

  for (std::size_t ti = 0; ti < run.t_bounds.size(); ++ti) {
    const auto [ts, te] = run.t_bounds[ti];
    const auto [tsh, teh] = frame_window(run, ts, te);
    for (std::size_t ri = 0; ri < run.row_bounds.size(); ++ri) {
      const auto [rs, re] = run.row_bounds[ri];
      for (std::size_t ci = 0; ci < run.col_bounds.size(); ++ci) {
        const auto [cs, ce] = run.col_bounds[ci];
        const auto r = static_cast<std::int64_t>(ri);
        const auto c = static_cast<std::int64_t>(ci);
        if (run.only_set && !run.only_set->contains({r, c})) continue;
        ChunkJob job;
        job.id = {static_cast<std::int64_t>(ti), r, c};
        job.core = {{ts, te}, {rs, re}, {cs, ce}};
        job.tsh = tsh;
        job.teh = teh;
        job.rs_h = std::max<std::int64_t>(0, rs - o.overlap);
        job.re_h = std::min<std::int64_t>(run.H, re + o.overlap);
        job.cs_h = std::max<std::int64_t>(0, cs - o.overlap);
        job.ce_h = std::min<std::int64_t>(run.W, ce + o.overlap);
        job.file = format::encode_chunk_filename({job.id[0], job.id[1], job.id[2]},
                                                 {"time", "y", "x"});
        job.blob_path = run.parts_dir / fs::path(job.file).filename();
        // The one reuse decision of the run: the loop follows it, and the
        // read list below leaves exactly these chunks out.
        std::error_code ec;
        const auto status = fs::symlink_status(job.blob_path, ec);
        if (o.skip_existing && fs::exists(status)) {
          std::optional<std::string> bytes;
          if (fs::is_regular_file(status)) bytes = read_whole(job.blob_path);
          if (!bytes) {
            job.retrain_note = "staged blob unreadable, training again (not a readable file)";
          } else {
            job.retrain_note = staged_blob_problem(run, job, *bytes);
            if (!job.retrain_note) {
              job.action = ChunkAction::reuse;
              job.staged_size = static_cast<std::int64_t>(bytes->size());
            }
          }
        }
        run.jobs.push_back(std::move(job));
      }
    }
  }

  // Slabs are single precision when training asks for it exactly, and when
  // residuals are saved: their bound must hold against the source values,
  // not against a half-rounded copy of them.
  const Json train_opts = _resolve_train_opts(o.params_override.value_or(Json()));
  const Json* dtype = train_opts.contains("train_dtype") ? &train_opts["train_dtype"] : nullptr;
  const bool single = (dtype != nullptr && core::to_text(*dtype) == "float32") || o.save_residuals;
  run.read_dtype = single ? core::DType::f32 : core::DType::f16;
}

void train_chunks(TiledRun& run) {
  const EncodeTiledOptions& o = run.opt;
  std::vector<SlabJob> reads;
  for (const ChunkJob& job : run.jobs) {
    if (job.action == ChunkAction::train) {
      reads.push_back(SlabJob{{job.id[0], job.id[1], job.id[2]},
                              {job.tsh, job.teh, job.rs_h, job.re_h, job.cs_h, job.ce_h}});
    }
  }
  std::optional<std::vector<double>> valid_range;
  if (!o.valid_range.is_null()) {
    valid_range.emplace();
    if (!o.valid_range.is_array()) {
      throw core::TypeError(std::string("valid_range must be a (low, high) pair, not ") +
                            core::kind_name(o.valid_range));
    }
    for (const Json& v : o.valid_range) valid_range->push_back(core::to_float(v));
  }
  // Closed (worker joined, source closed once it was read) on every exit.
  SlabStream volumes = _prefetch_chunk_volumes(std::move(reads), *run.src, run.data_scale,
                                               valid_range, o.prefetch_chunks, run.read_dtype);
  const std::string halo = halo_text(run);

  for (const ChunkJob& job : run.jobs) {
    const std::string head = "[encode_tiled] chunk " + id_text(job.id) + " ";
    if (job.action == ChunkAction::reuse) {
      run.out << head << "skip existing (" << mb_text(job.staged_size) << " MB)\n";
      run.records.push_back({job.id, job.core, job.file, job.staged_size, job.blob_path});
      if (run.hooks.after_chunk) run.hooks.after_chunk(job.id);
      continue;
    }
    if (job.retrain_note) run.out << head << *job.retrain_note << "\n";

    const auto t0 = Clock::now();
    std::optional<SlabItem> item = volumes.next();
    if (!item || item->id != std::vector<std::int64_t>{job.id[0], job.id[1], job.id[2]}) {
      throw core::RuntimeError("chunk prefetch order mismatch");
    }
    if (all_nodata(item->mask)) {
      run.out << head << window_text(job) << " -> all nodata, skipped\n";
      ++run.nodata_chunks;
      continue;
    }

    ChunkModelParams params = chunk_params(run, job);

    SegmentDates seg = segment_dates(run, job);
    TrainChunkArgs args;
    args.vol = std::move(item->vol);
    args.mask = std::move(item->mask);
    args.dates_seg = std::move(seg.dates);
    args.seg_start = seg.start;
    args.seg_end = seg.end;
    args.model_params = std::move(params.model_params);
    args.epochs = std::move(params.epochs);
    args.lr = std::move(params.lr);
    args.quantization_bit = static_cast<int>(o.quantization_bit);
    args.mask_mode = o.mask_mode;
    args.save_residuals = o.save_residuals;
    args.residual_threshold = o.residual_threshold;
    args.residual_dtype = o.residual_dtype;
    args.block_size = o.block_size;
    if (run.affine) {
      args.transform_list = run.affine
                                ->translate_pixel(static_cast<double>(job.cs_h),
                                                  static_cast<double>(job.rs_h))
                                .to_list();
    }
    args.crs = run.info.crs;
    args.band_names = run.band_names;
    args.blob_path = job.blob_path;
    args.cords_norm_mode = o.cords_norm_mode;
    args.train_opts = std::move(params.train_opts);
    args.band_scales = run.band_scales;
    args.src_dtype = run.src_dtype_str;
    if (run.info.sensor_ids) {
      const auto& ids = *run.info.sensor_ids;
      const auto end = std::min<std::size_t>(ids.size(), static_cast<std::size_t>(job.teh));
      const auto begin = std::min<std::size_t>(end, static_cast<std::size_t>(job.tsh));
      args.sensor_ids.emplace(ids.begin() + static_cast<std::ptrdiff_t>(begin),
                              ids.begin() + static_cast<std::ptrdiff_t>(end));
    }
    args.sensors = run.info.sensors;
    args.fallback_line_printed = &run.fallback_line_printed;
    args.locate_pixel = [&src = *run.src, t0 = job.tsh, r0 = job.rs_h, c0 = job.cs_h](
                            std::int64_t t, std::int64_t row, std::int64_t col, std::int64_t band) {
      return encoder::SourcePixel{t0 + t, r0 + row, c0 + col, src.sample_file(t0 + t, band)};
    };
    const std::vector<SampleEscape> escapes = std::move(item->escapes);
    const std::vector<SampleEscape> extremes = std::move(item->extremes);
    note_escapes(run, escapes);
    if (o.save_residuals) {
      refuse_unheld(run, escapes);
      refuse_unresolved(run, escapes, extremes);
    }
    // The slab now lives in `args` alone and goes with it.
    item.reset();
    std::int64_t size = 0;
    try {
      size = run.hooks.train_chunk ? run.hooks.train_chunk(args)
                                   : _train_chunk(std::move(args), run.out);
    } catch (const core::ResidualBoundError& e) {
      throw core::ResidualBoundError(std::string(e.what()) +
                                     likely_cause(run, e.what(), escapes, extremes) + "; " +
                                     run.out_path.string() + " was not written");
    } catch (const core::BandRangeError& e) {
      throw core::BandRangeError(std::string(e.what()) + width_cause(run, e.what(), escapes, extremes) +
                                 "; " + run.out_path.string() + " was not written");
    }
    const double minutes = std::chrono::duration<double>(Clock::now() - t0).count() / 60.0;
    run.out << head << window_text(job) << " " << halo << "-> " << mb_text(size) << " MB / "
            << core::format_fixed(minutes, 1) << " min\n";
    run.records.push_back({job.id, job.core, job.file, size, job.blob_path});
    if (run.hooks.after_chunk) run.hooks.after_chunk(job.id);
  }
}

}  // namespace zorvkit::tiled::detail
