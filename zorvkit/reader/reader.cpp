/*
 * Loads one chunk of a container and answers queries about its pixels, mask and residuals. load
 * and load_chunk both clear the reader and then call decode, which checks the chunk against its
 * window, builds model, mask, residuals and metadata in locals, and moves them into the members at
 * the end. Query methods check their indices against that committed state. Residuals are added to
 * decoded values before masked pixels become NaN, and frame times come from stamps where they
 * parse, else from even spacing.
 */
#include "zorvkit/reader/reader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/native/layout.hpp"
#include "zorvkit/reader/grid_decode.hpp"
#include "zorvkit/reader/section_streams.hpp"
#include "zorvkit/reader/weights.hpp"
#include "zorvkit/utils/time_axis.hpp"

namespace zorvkit::reader {
namespace {

using core::Json;

// Throws for an unknown mode, and since the constructor calls it, no reader can exist with one.
std::string device_of_mode(std::string_view mode) {
  if (mode == "native_cpu") return "cpu";
  if (mode == "native_wgpu") return "wgpu";
  if (mode == "native_cuda" || mode == "tcnn_cuda") return "cuda";
  throw core::ValueError("mode must be one of: native_cpu, native_wgpu, native_cuda, tcnn_cuda");
}

// Window ranges are half-open, so sizes are end minus start: y from 10 to 14 is reported as 4
// rows.
std::string window_mismatch(const ChunkEntry& entry, const std::string& what,
                            std::int64_t rows, std::int64_t cols, const ChunkBounds& window) {
  return "chunk " + core::quote(entry.file) + " does not fit its window: " + what + " " +
         std::to_string(rows) + " x " + std::to_string(cols) + ", window " +
         std::to_string(window.y.end - window.y.start) + " x " +
         std::to_string(window.x.end - window.x.start);
}

// A date text of the metadata: a non-empty text value, else absent.
const Json* date_text(const Json* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()
             ? value
             : nullptr;
}

// Frame times of the window's stamps over [start, end]: the chunk record's
// train_time_range when present, else, key by key, meta.json's global
// dates, else the container's first and last stamps (the range the writer
// trained over). Empty, with the range still reported, when a stamp or
// bound does not parse or offsets are mixed: frames then fall back to even
// spacing, as for a container without stamps.
struct FrameTimes {
  // A stamp as the file holds it may be a tree: held so that an error
  // releases it without allocating.
  core::JsonTree start;
  // Filled independently of `start`, so one bound can come from the global dates and the other
  // from the stamps.
  core::JsonTree end;
  std::vector<double> t_norms;
};

FrameTimes frame_times(const format::Meta& meta, const format::ChunkMeta& chunk,
                       const Json& stamps) {
  FrameTimes out;
  // An lvalue for the conditional below: with a temporary on one side, the expression would
  // produce a copy of the list.
  static const Json kNoValues = Json::array();
  // A view, not a copy: the list is as long as the file's frames.
  const Json& all_values =
      meta.time && meta.time->values.is_array() ? meta.time->values : kNoValues;
  if (chunk.train_time_range) {
    out.start = Json(chunk.train_time_range->start);
    out.end = Json(chunk.train_time_range->end);
  } else {
    const Json* start = meta.time ? date_text(&meta.time->global_start) : nullptr;
    const Json* end = meta.time ? date_text(&meta.time->global_end) : nullptr;
    if (start != nullptr) {
      out.start = *start;
    } else if (!all_values.empty()) {
      out.start = core::json_copy(all_values.front());
    }
    if (end != nullptr) {
      out.end = *end;
    } else if (!all_values.empty()) {
      out.end = core::json_copy(all_values.back());
    }
  }
  // The bounds are already in `out`, so a caller still gets the range when no frame time can be
  // computed.
  if (stamps.empty() || !core::truth(*out.start) || !core::truth(*out.end)) return out;
  try {
    const core::IsoDateTime start = core::parse_iso_datetime(core::to_text(*out.start));
    const core::IsoDateTime end = core::parse_iso_datetime(core::to_text(*out.end));
    // Collected locally and moved over after the loop, so one bad stamp leaves no partly filled
    // list behind.
    std::vector<double> t_norms;
    t_norms.reserve(stamps.size());
    for (const Json& stamp : stamps) {
      t_norms.push_back(utils::normalize_time(core::parse_iso_datetime(core::to_text(stamp)),
                                              start, end));
    }
    out.t_norms = std::move(t_norms);
  } catch (const core::Error&) {
    out.t_norms.clear();
  }
  return out;
}

// The process-wide loader with the mutex that guards it; both accessors take the lock before
// touching `loader`.
struct LoaderSlot {
  std::mutex lock;
  TensorModelLoader loader;
};

LoaderSlot& loader_slot() {
  // A function-local static is constructed on first use, so a loader can be installed from another
  // file's static initializer.
  static LoaderSlot slot;
  return slot;
}

// Returns a copy taken under the lock. decode then calls the loader without holding it, so a long
// network build does not block set_tensor_model_loader.
TensorModelLoader installed_loader() {
  LoaderSlot& slot = loader_slot();
  std::lock_guard guard(slot.lock);
  return slot.loader;
}

}  // namespace

// The default for networks that do not override point decoding: reconstruct_pixel_series on such a
// model ends in this error.
void TensorModel::decode_points(ChunkReader&, std::span<const std::int64_t>,
                                std::span<const std::int64_t>, std::span<const float>,
                                std::span<float>) {
  throw core::NotImplementedError("this tensor model cannot decode pixel points");
}

// Swaps under the lock and returns the previous loader, so a caller can put it back later. The old
// one is handed out rather than destroyed while the lock is held.
TensorModelLoader set_tensor_model_loader(TensorModelLoader loader) {
  LoaderSlot& slot = loader_slot();
  std::lock_guard guard(slot.lock);
  std::swap(slot.loader, loader);
  return loader;
}

// The later initializers read `mode_`, because `mode` has been moved from. A pool passed with a
// mode other than native_wgpu is not kept.
ZORVReader::ZORVReader(std::string mode, std::shared_ptr<NativeWgpuDecoderPool> decoder_pool)
    : mode_(std::move(mode)),
      device_name_(device_of_mode(mode_)),
      backend_(mode_ == "tcnn_cuda" ? "tcnn" : "native"),
      decoder_pool_(mode_ == "native_wgpu" ? std::move(decoder_pool) : nullptr) {}

// What the reader holds of its chunk's records ends without allocating
// (~ChunkMeta, core::JsonTree): a reader ends on an unload, which may come
// while memory is short.
ZORVReader::~ZORVReader() = default;

// Prefers what the loaded model reports. Before a load, or when a tensor model gives an empty
// name, the answer is the device implied by the mode.
std::string ZORVReader::device() const {
  if (model_) return model_->device();
  if (tensor_model_) {
    std::string name = tensor_model_->device();
    if (!name.empty()) return name;
  }
  return device_name_;
}

const format::ChunkMeta& ZORVReader::chunk_meta() const {
  require_loaded();
  return *chunk_meta_;
}

// Returns the reader to its unloaded state. Both load paths call this first, so a load that fails
// leaves an empty reader instead of the previous chunk, and the old buffers are released before
// new ones are built.
void ZORVReader::reset() {
  model_.reset();
  tensor_model_.reset();
  chunk_meta_.reset();
  model_config_ = core::JsonTree();
  dataset_meta_.clear();
  mask_.reset();
  residuals_.reset();
  residual_cache_.reset();
  t_norms_.clear();
  frames_ = height_ = width_ = bands_ = 0;
  // Block sizes go back to 1, the value decode also uses when the configuration has no block_size.
  block_h_ = block_w_ = 1;
  resident_bytes_ = 0;
}

void ZORVReader::load(const std::filesystem::path& path) {
  reset();
  const Container container = Container::open(path);
  const format::Meta& meta = container.meta();
  const CubeExtent cube{meta.n_frames(), meta.height(), meta.width()};
  validate_manifest(container.manifest(), cube);
  // Tested before front() below, which needs a non-empty list; zero chunks is refused as well as
  // several.
  if (container.manifest().chunks.size() != 1) {
    throw core::ValueError("container holds " +
                           std::to_string(container.manifest().chunks.size()) +
                           " chunks; a single-chunk reader reads containers of one chunk "
                           "(open it as a dataset)");
  }
  const ChunkEntry& entry = container.manifest().chunks.front();
  decode(container, entry, chunk_window(entry, container.manifest(), cube), std::nullopt,
         path.string());
}

// `window` is taken as given here and checked against the cube in decode. A `prepared` chunk must
// belong to `entry`: when it is present, the container's blob for that entry is not read.
void ZORVReader::load_chunk(const Container& container, const ChunkEntry& entry,
                            const ChunkBounds& window, std::optional<PreparedChunk> prepared) {
  reset();
  decode(container, entry, window, std::move(prepared), container.path().string());
}

void ZORVReader::decode(const Container& container, const ChunkEntry& entry,
                        const ChunkBounds& window, std::optional<PreparedChunk> prepared,
                        const std::string& source_path) {
  // Fetched before any chunk data is read, so a missing loader fails at once. From here on, a
  // non-empty `tensor_loader` means the tensor path and an empty one the native path.
  TensorModelLoader tensor_loader;
  if (backend_ == "tcnn") {
    tensor_loader = installed_loader();
    if (!tensor_loader) {
      throw core::MissingLibraryError(
          "decode mode 'tcnn_cuda' needs the tensor library's chunk network loader, which this "
          "program has not installed");
    }
  }
  const format::Meta& meta = container.meta();
  const CubeExtent cube{meta.n_frames(), meta.height(), meta.width()};
  for (std::string_view axis : kChunkAxes) {
    const AxisRange& r = window.at(axis);
    // Empty ranges are refused too, so frames, height and width are at least 1 in what follows and
    // the later divisions by the width are defined.
    if (r.start < 0 || r.end > cube.at(axis) || r.end <= r.start) {
      throw core::ValueError("chunk " + core::quote(entry.file) +
                             " has a window outside the cube");
    }
  }

  // Record and weights: a prepared chunk already holds both; otherwise the
  // blob is parsed and its weights section decompressed and decoded here.
  format::ChunkSections sections;
  HostWeights weights;
  if (prepared) {
    // The prepared weights may be float32 or packed; the tensor path further down accepts just the
    // float32 form.
    sections = std::move(prepared->sections);
    weights = std::move(prepared->weights);
  } else {
    sections = format::read_chunk_bytes(container.read_chunk(entry.file),
                                        container.member_origin(entry.file));
    const core::JsonTree q_info = sections.chunk_meta.quantization_info.to_dict();
    const Json& config = sections.chunk_meta.model_config;
    // A configuration outside the native profile is refused as such, before
    // its layout is read.
    if (!tensor_loader) validate_native_config(config);
    // The record fixes the section's size, and a zstd frame can claim
    // gigabytes in a few bytes: the section inflates to exactly that size
    // or is refused before anything is allocated for it.
    auto raw = std::make_shared<const std::string>(detail::zstd_decompress_exact(
        detail::as_bytes(sections.weights_bytes),
        stored_weights_bytes(*q_info, native::model_layout(config)),
        container.member_origin(entry.file) + ": weights section"));
    bool packed = false;
    if (device_name_ == "wgpu" && !tensor_loader) {
      // Quantized weights travel to the device still packed; a recipe the
      // device path refuses is decoded on the host instead.
      try {
        // Passes the shared buffer along, and `raw` stays usable for the host decoding below if
        // the recipe is refused.
        weights = std::make_shared<const PackedWeights>(packed_weights(raw, *q_info));
        packed = true;
      } catch (const core::ValueError&) {
        packed = false;
      }
    }
    if (!packed) {
      weights = std::make_shared<const std::vector<float>>(decode_weights_from_raw(*raw, *q_info));
    }
  }
  // Refers into `sections`, so the record may not be moved away before the commit at the end.
  const format::ChunkMeta& chunk = sections.chunk_meta;

  // From here on the window is the reference: the mask, the residuals and the recorded time range
  // must agree with these sizes.
  const std::int64_t frames = window.time.end - window.time.start;
  const std::int64_t height = window.y.end - window.y.start;
  const std::int64_t width = window.x.end - window.x.start;
  const std::int64_t bands = meta.n_bands();
  std::int64_t block_h = 1;
  std::int64_t block_w = 1;
  if (const Json* block = core::record::find_set(chunk.model_config, "block_size")) {
    core::record::require_array(*block, "block_size");
    if (block->size() < 2) throw core::ValueError("block_size must hold two values");
    block_h = core::to_int((*block)[0]);
    block_w = core::to_int((*block)[1]);
  }
  // Compares the configured band count with the container's when one is present, before the
  // network is built.
  if (const Json* n = core::record::find_set(chunk.model_config, "n_bands");
      n != nullptr && core::to_int(*n) != bands) {
    throw core::ValueError("chunk " + core::quote(entry.file) + " has " +
                           std::to_string(core::to_int(*n)) + " bands, the container " +
                           std::to_string(bands));
  }

  // The frames the chunk's time axis was trained over are its window's; a
  // count of 0 is what a writer without time stamps records, so only a
  // recorded, different count is a mismatch.
  if (chunk.train_time_range && chunk.train_time_range->n_frames != 0 &&
      chunk.train_time_range->n_frames != frames) {
    throw core::ValueError("chunk " + core::quote(entry.file) +
                           " does not fit its window: train_time_range of " +
                           std::to_string(chunk.train_time_range->n_frames) +
                           " frames, window " + std::to_string(frames));
  }

  // The mask's declared geometry is held against the window before a frame
  // is inflated: decoding allocates H x W bytes a stored frame.
  if (const std::optional<MaskHeader> header = read_mask_header(sections.mask_bytes)) {
    if (header->height != height || header->width != width) {
      throw core::ValueError(window_mismatch(entry, "mask", header->height, header->width, window));
    }
    // A static mask stores one frame whatever the window's length, so just a dynamic mask must
    // match the frame count.
    if (!header->is_static && header->stored_frames != frames) {
      throw core::ValueError("chunk " + core::quote(entry.file) +
                             " does not fit its window: mask of " +
                             std::to_string(header->stored_frames) + " frames, window " +
                             std::to_string(frames));
    }
  }
  std::optional<NodataMask> mask = decode_mask_section(sections.mask_bytes);
  std::optional<ResidualTrack> residuals;
  if (chunk.has_residuals) {
    residuals.emplace(sections.residual_bytes,
                      chunk.residual_info.value_or(format::ResidualInfo{}), entry.file);
    // Keeping the track only when it has outliers, and only with matching geometry, lets later
    // methods use its positions as indices into the window without further checks.
    if (residuals->has_outliers()) {
      if (residuals->height() != height || residuals->width() != width) {
        throw core::ValueError(window_mismatch(entry, "residual grid", residuals->height(),
                                               residuals->width(), window));
      }
      if (residuals->frames() != frames || residuals->bands() != bands) {
        throw core::ValueError("chunk " + core::quote(entry.file) +
                               " does not fit its window: residuals of " +
                               std::to_string(residuals->frames()) + " frames and " +
                               std::to_string(residuals->bands()) + " bands, window " +
                               std::to_string(frames) + " frames and " + std::to_string(bands) +
                               " bands");
      }
    } else {
      // Dropped, so that an empty track and no track look the same to the query methods.
      residuals.reset();
    }
  }

  std::unique_ptr<RuntimeEval> model;
  std::unique_ptr<TensorModel> tensor_model;
  std::int64_t weight_count = 0;
  if (tensor_loader) {
    // Packed weights reach this point when a chunk was prepared with `quantized`; the tensor
    // network cannot take them, so they are refused.
    const auto* floats = std::get_if<FloatWeights>(&weights);
    if (floats == nullptr || *floats == nullptr) {
      throw core::ValueError("a tcnn_cuda chunk needs its weights decoded to float32");
    }
    tensor_model = tensor_loader(chunk.model_config, **floats);
    if (!tensor_model) throw core::RuntimeError("the tensor model loader returned no network");
    weight_count = static_cast<std::int64_t>((*floats)->size());
  } else {
    model = std::make_unique<RuntimeEval>(chunk.model_config, device_name_, decoder_pool_);
    weight_count = model->load_weights(weights, LoadOptions{.copy_fallback = false});
  }
  // Counts 4 bytes a weight, one byte a stored mask pixel and the compressed residual section.
  // With 1000 weights and a static 100 x 50 mask this is 4000 + 5000 = 9000 bytes before
  // residuals; a static mask counts once, not once a frame.
  std::int64_t held = weight_count * static_cast<std::int64_t>(sizeof(float));
  if (mask) held += static_cast<std::int64_t>(mask->stored_frames()) * mask->height() * mask->width();
  if (residuals) held += static_cast<std::int64_t>(sections.residual_bytes.size());

  // The chunk's metadata. Every part is copied with core::json_copy and
  // held as a core::JsonTree until the metadata takes it (core::json_set,
  // into an object that never grows: core::json_object), and every list
  // has room before a copy is appended, so that parts an error cut short
  // are released without allocating.
  core::JsonTree stamps = Json::array();
  if (meta.time && meta.time->values.is_array()) {
    const Json& values = meta.time->values;
    const auto first = static_cast<std::size_t>(window.time.start);
    // The stamp list may be shorter than the cube: 5 stamps and a window of frames 4 to 8 give one
    // stamp. If the window starts past the list, the loop does not run, and the test in the
    // reserve call keeps the unsigned difference from wrapping.
    const auto last = std::min<std::size_t>(values.size(), static_cast<std::size_t>(window.time.end));
    auto& list = stamps->get_ref<Json::array_t&>();
    list.reserve(last > first ? last - first : 0);
    for (std::size_t i = first; i < last; ++i) list.push_back(core::json_copy(values[i]));
  }
  FrameTimes times = frame_times(meta, chunk, *stamps);
  core::JsonTree t_norms = Json::array();
  for (const double t : times.t_norms) t_norms->push_back(t);

  core::JsonTree transform;
  if (meta.transform) {
    const auto [a, b, c, d, e, f] = meta.transform->to_list();
    const auto x0 = static_cast<double>(window.x.start);
    const auto y0 = static_cast<double>(window.y.start);
    // Moves the origin to the window's first pixel and leaves the scale and rotation terms alone.
    // With a = 10, b = 0, c = 500 and a window starting at column 3, the new c is 530.
    transform = Json::array({a, b, a * x0 + b * y0 + c, d, e, d * x0 + e * y0 + f});
  }
  core::JsonTree band_names = Json::array();
  core::JsonTree band_wavelengths = Json::array();
  band_names->get_ref<Json::array_t&>().reserve(meta.bands.size());
  band_wavelengths->get_ref<Json::array_t&>().reserve(meta.bands.size());
  for (const format::BandInfo& band : meta.bands) {
    band_names->push_back(band.name);
    band_wavelengths->push_back(core::json_copy(band.center_wavelength));
  }
  // A missing key becomes a JSON null, so the metadata has the same keys for each chunk.
  const auto extra = [&](const char* key) {
    const Json* v = core::record::find(chunk.extras, key);
    return core::JsonTree(v != nullptr ? core::json_copy(*v) : Json());
  };
  const Json* chunk_log = core::record::find_set(chunk.extras, "use_log");

  // Room for the 19 keys set below. The object must not grow, so adding a key means raising this
  // number.
  core::JsonTree made = core::json_object(19);
  Json& dm = *made;
  core::json_set(dm, "shape", Json::array({frames, height, width, bands}));
  dm["height"] = height;
  dm["width"] = width;
  dm["n_bands"] = bands;
  core::json_set(dm, "transform", std::move(transform));
  core::json_set(dm, "crs", core::json_copy(meta.crs));
  core::json_set(dm, "timestamps", std::move(stamps));
  core::json_set(dm, "t_norms", std::move(t_norms));
  core::json_set(dm, "global_start_date", std::move(times.start));
  core::json_set(dm, "global_end_date", std::move(times.end));
  core::json_set(dm, "band_names", std::move(band_names));
  core::json_set(dm, "band_wavelengths", std::move(band_wavelengths));
  dm["source_path"] = source_path;
  core::json_set(dm, "norm_mode", extra("norm_mode"));
  core::json_set(dm, "local_xyz_params", extra("local_xyz_params"));
  core::json_set(dm, "local_planar_params", extra("local_planar_params"));
  core::json_set(dm, "data_range", core::json_copy(chunk.train_data_range));
  // The chunk's own setting wins over the container's.
  dm["use_log"] = chunk_log != nullptr ? core::truth(*chunk_log) : meta.use_log;
  core::json_set(dm, "block_size", Json::array({block_h, block_w}));
  // Copied ahead of the commit, since a copy can fail and must do so while the members are still
  // untouched.
  core::JsonTree model_config = core::json_copy(chunk.model_config);

  // Commit: nothing above changed the reader, and nothing below allocates.
  model_ = std::move(model);
  tensor_model_ = std::move(tensor_model);
  model_config_ = std::move(model_config);
  if (chunk_meta_) chunk_meta_->release_json();
  // Ends the use of `chunk`, which refers into `sections`; nothing after this may read it.
  chunk_meta_ = std::move(sections.chunk_meta);
  mask_ = std::move(mask);
  residuals_ = std::move(residuals);
  t_norms_ = std::move(times.t_norms);
  dataset_meta_ = std::move(made);
  frames_ = frames;
  height_ = height;
  width_ = width;
  bands_ = bands;
  block_h_ = block_h;
  block_w_ = block_w;
  resident_bytes_ = held;
}

// Adds the corrections of frame `t` to `values`, laid out as requested rows x requested columns x
// bands. It inverts the request into two lookup tables and then walks the frame's stored
// corrections once, so the cost follows their number and not the size of the request.
void ZORVReader::add_residual(std::int64_t t, std::span<const std::int64_t> rows,
                              std::span<const std::int64_t> cols, std::span<float> values) const {
  check_frame(t);
  // Where each window row and column sits among the requested ones (-1:
  // not requested); an index asked for twice takes the dense path, which
  // corrects every occurrence.
  std::vector<std::int64_t> row_at(static_cast<std::size_t>(height_), -1);
  std::vector<std::int64_t> col_at(static_cast<std::size_t>(width_), -1);
  bool repeated = false;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // The fixed 0 stands for a column that exists in a loaded window, so this tests the row alone;
    // it has to come before the table is indexed.
    check_pixel(rows[k], 0);
    auto& at = row_at[static_cast<std::size_t>(rows[k])];
    repeated = repeated || at >= 0;
    at = static_cast<std::int64_t>(k);
  }
  for (std::size_t l = 0; l < cols.size(); ++l) {
    check_pixel(0, cols[l]);
    auto& at = col_at[static_cast<std::size_t>(cols[l])];
    repeated = repeated || at >= 0;
    at = static_cast<std::int64_t>(l);
  }
  if (repeated) {
    ChunkReader::add_residual(t, rows, cols, values);
    return;
  }
  // Placed after the checks, so bad indices are reported even for a chunk without residuals.
  if (!residuals_) return;
  const ResidualFrame& frame = residual_frame(static_cast<std::size_t>(t));
  const auto bands = static_cast<std::int64_t>(bands_);
  const auto n_x = static_cast<std::int64_t>(cols.size());
  for (std::size_t k = 0; k < frame.positions.size(); ++k) {
    // Positions are frame-local: (row * W + col) * C + band.
    const std::int64_t pixel = frame.positions[k] / bands;
    const std::int64_t r = row_at[static_cast<std::size_t>(pixel / width_)];
    const std::int64_t c = col_at[static_cast<std::size_t>(pixel % width_)];
    if (r < 0 || c < 0) continue;
    values[static_cast<std::size_t>((r * n_x + c) * bands + frame.positions[k] % bands)] +=
        frame.values[k];
  }
}

// Keeps the most recently decoded frame, so repeated requests for one frame decode it once. The
// returned reference lasts until another frame is asked for or the reader is reset. Callers must
// have checked that residuals_ is set.
const ResidualFrame& ZORVReader::residual_frame(std::size_t f) const {
  if (!residual_cache_ || residual_cache_->first != f) {
    // Releases the old frame before decoding the next, so the two are not held together, and a
    // decoding error leaves the cache empty.
    residual_cache_.reset();
    residual_cache_.emplace(f, residuals_->frame(f));
  }
  return residual_cache_->second;
}

void ZORVReader::require_loaded() const {
  if (!loaded()) throw core::RuntimeError("no chunk is loaded");
}

void ZORVReader::check_frame(std::int64_t t) const {
  require_loaded();
  if (t < 0 || t >= frames_) {
    throw core::IndexError("frame " + std::to_string(t) + " is outside [0, " +
                           std::to_string(frames_) + ")");
  }
}

// Passing 0 for one argument tests the other alone, which the callers with separate row and column
// lists rely on.
void ZORVReader::check_pixel(std::int64_t row, std::int64_t col) const {
  require_loaded();
  if (row < 0 || row >= height_ || col < 0 || col >= width_) {
    throw core::IndexError("pixel (row=" + std::to_string(row) + ", col=" + std::to_string(col) +
                           ") is outside the grid (H=" + std::to_string(height_) +
                           ", W=" + std::to_string(width_) + ")");
  }
}

// Uses the stamp-based time if there is one for `t`. Otherwise 5 frames are spaced 0, 0.25, 0.5,
// 0.75 and 1, and the maximum with 1 gives a single frame time 0 instead of a division by zero.
double ZORVReader::frame_time(std::int64_t t) const {
  if (t >= 0 && static_cast<std::size_t>(t) < t_norms_.size()) {
    return t_norms_[static_cast<std::size_t>(t)];
  }
  return static_cast<double>(t) / static_cast<double>(std::max<std::int64_t>(1, frames_ - 1));
}

// Decodes one pixel across the chunk into a frames x bands array. The pixel is repeated once a
// frame with differing times, so the series is a single batch for the point decoder. Residuals and
// the mask are applied afterwards, in that order.
core::HostArray ZORVReader::reconstruct_pixel_series(std::int64_t row, std::int64_t col,
                                                     bool apply_mask, bool add_residuals) {
  check_pixel(row, col);
  const auto frames = static_cast<std::size_t>(frames_);
  const auto bands = static_cast<std::size_t>(bands_);
  const std::vector<std::int64_t> rows(frames, row);
  const std::vector<std::int64_t> cols(frames, col);
  std::vector<float> times(frames);
  for (std::size_t t = 0; t < frames; ++t) {
    times[t] = static_cast<float>(frame_time(static_cast<std::int64_t>(t)));
  }
  // The array starts without defined contents, so the decoder must write each value before the
  // residual step adds to it.
  core::HostArray out = core::HostArray::uninitialized(core::DType::f32, {frames, bands});
  std::span<float> values = out.span<float>();
  if (tensor_model_) {
    tensor_model_->decode_points(*this, rows, cols, times, values);
  } else {
    const NativeGridGeometry geometry =
        NativeGridGeometry::from_dataset_meta(*dataset_meta_, block_h_, block_w_);
    decode_native_points(*model_, geometry, rows, cols, times, values);
  }

  if (add_residuals && residuals_) {
    // Positions are frame-local ((row * W + col) * C + band), ascending.
    const std::int64_t first = (row * width_ + col) * bands_;
    for (std::size_t t = 0; t < frames; ++t) {
      // Decoded directly rather than through residual_frame, so walking the series does not evict
      // the frame cached for grid reads.
      const ResidualFrame frame = residuals_->frame(t);
      // Relies on the ascending order: the search finds the pixel's first stored band, and the
      // loop stops at the next pixel.
      auto it = std::lower_bound(frame.positions.begin(), frame.positions.end(), first);
      for (; it != frame.positions.end() && *it < first + bands_; ++it) {
        const auto k = static_cast<std::size_t>(it - frame.positions.begin());
        values[t * bands + static_cast<std::size_t>(*it - first)] += frame.values[k];
      }
    }
  }
  // Runs last, so a residual cannot replace the NaN of a masked pixel; one flag blanks the pixel's
  // bands for that frame.
  if (apply_mask && mask_) {
    const auto pixel = static_cast<std::size_t>(row * width_ + col);
    for (std::size_t t = 0; t < frames; ++t) {
      if (mask_->frame(t)[pixel] != 0) {
        std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(t * bands), bands,
                    std::numeric_limits<float>::quiet_NaN());
      }
    }
  }
  return out;
}

// Without a mask the result is an array of false values, unlike get_mask, which returns nullopt in
// that case.
core::HostArray ZORVReader::get_pixel_mask_series(std::int64_t row, std::int64_t col) const {
  check_pixel(row, col);
  const auto frames = static_cast<std::size_t>(frames_);
  std::vector<std::uint8_t> flags(frames, 0);
  if (mask_) {
    const auto pixel = static_cast<std::size_t>(row * width_ + col);
    for (std::size_t t = 0; t < frames; ++t) flags[t] = mask_->frame(t)[pixel] != 0 ? 1 : 0;
  }
  return core::HostArray::from_bools({frames}, std::move(flags));
}

std::optional<core::HostArray> ZORVReader::get_mask(std::int64_t t) const {
  check_frame(t);
  if (!mask_) return std::nullopt;
  const auto frame = mask_->frame(static_cast<std::size_t>(t));
  // Copies the flags, so the array does not depend on the mask once the reader loads another
  // chunk.
  return core::HostArray::from_bools(
      {static_cast<std::size_t>(height_), static_cast<std::size_t>(width_)},
      std::vector<std::uint8_t>(frame.begin(), frame.end()));
}

// Picks the mask at each requested row and column pair, in request order. Repeated indices are
// fine, as each output pixel is looked up on its own.
std::optional<core::HostArray> ZORVReader::get_mask_decimated(
    std::int64_t t, std::span<const std::int64_t> rows, std::span<const std::int64_t> cols) const {
  check_frame(t);
  // Indices are checked even when there is no mask, so a bad request fails the same way for each
  // chunk.
  for (const std::int64_t r : rows) check_pixel(r, 0);
  for (const std::int64_t c : cols) check_pixel(0, c);
  if (!mask_) return std::nullopt;
  const auto frame = mask_->frame(static_cast<std::size_t>(t));
  std::vector<std::uint8_t> flags;
  flags.reserve(rows.size() * cols.size());
  for (const std::int64_t r : rows) {
    for (const std::int64_t c : cols) {
      flags.push_back(frame[static_cast<std::size_t>(r * width_ + c)] != 0 ? 1 : 0);
    }
  }
  return core::HostArray::from_bools({rows.size(), cols.size()}, std::move(flags));
}

std::optional<core::HostArray> ZORVReader::get_residual(std::int64_t t) const {
  check_frame(t);
  if (!residuals_) return std::nullopt;
  const ResidualFrame& frame = residual_frame(static_cast<std::size_t>(t));
  // A frame without corrections also gives nullopt, which spares callers a dense array that would
  // change nothing.
  if (frame.positions.empty()) return std::nullopt;
  // The loop below adds into this array, so it is not created with uninitialized() as the pixel
  // series is.
  core::HostArray out(core::DType::f32,
                      {static_cast<std::size_t>(height_), static_cast<std::size_t>(width_),
                       static_cast<std::size_t>(bands_)});
  std::span<float> values = out.span<float>();
  for (std::size_t k = 0; k < frame.positions.size(); ++k) {
    // A position is already the flat index into height x width x bands, so it needs no splitting
    // into row, column and band.
    values[static_cast<std::size_t>(frame.positions[k])] += frame.values[k];
  }
  return out;
}

}  // namespace zorvkit::reader
