// Opening a container in the viewer.
#include <filesystem>
#include <iostream>
#include <string>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/local_time.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/overview.hpp"
#include "zorvkit/viewer/interactive.hpp"

namespace zorvkit::viewer {

namespace {

// The lower-cased sample type names 8-bit data, shown without a stretch.
bool is_byte_type(std::string dtype) {
  // The cast to unsigned char is needed because std::tolower is undefined for a negative char,
  // which a non-ASCII byte can be.
  for (char& ch : dtype) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // These are substring tests, so a prefixed name such as "numpy.uint8" counts as well. "uint16"
  // and "float32" match none of them, and neither does the empty name load_model passes when the
  // metadata has no type.
  return dtype.find("uint8") != std::string::npos || dtype.find("int8") != std::string::npos ||
         dtype.find("byte") != std::string::npos;
}

// Zero-based band positions for red, green and blue. Six bands give {0, 3, 2}, four give {0, 1, 2}
// and two give {0}, so each position stays below the band count. A frame with fewer than three
// bands is drawn grey by render_composite_image, which returns before it reads this list.
std::vector<std::int64_t> default_bands(std::int64_t bands) {
  if (bands >= 5) return {0, 3, 2};
  if (bands >= 3) return {0, 1, 2};
  return {0};
}

}  // namespace

// Reads loaded_path, so that must be set first. load_mask passes the text of mask_note as the
// note; load_model passes none, which drops the note of an earlier mask.
void ZORVInteractiveViewer::show_file_title(const std::string& note) {
  std::string title = "ZorvVeva Viewer - " + std::filesystem::path(loaded_path.value_or("")).filename().string();
  if (!note.empty()) title += " - " + note;
  root.call({"wm", "title", ".", title});
}

void ZORVInteractiveViewer::load_model(std::optional<std::string> path) {
  if (!path || path->empty()) {
    root.call({"focus", "-force", "."});
    root.update();
    FileDialog dialog;
    dialog.default_extension = ".zorv";
    dialog.file_type = FileType{"ZORV Container", {"*.zorv"}};
    path = prompts->ask_open_filename(dialog);
  }
  // A cancelled dialog ends here, before anything is unloaded, so the container already open stays
  // as it was.
  if (!path || path->empty()) return;

  // A failed load is reported, never raised. The previous container is
  // unloaded by then, so the window goes back to showing none: a title or
  // date left from it would name a file that is no longer open.
  try {
    // Both are tested because the reader is filled well before is_loaded turns true at the end of
    // a load. The reader pointer itself must not be null here, even with no container open.
    if (is_loaded || reader->has_model()) {
      std::cout << "Unloading previous model..." << std::endl;
      reset_app_state();
    }
    const std::string mode = mode_var->get();
    std::shared_ptr<reader::NativeWgpuDecoderPool> pool;
    if (mode == "native_wgpu") pool = std::make_shared<reader::NativeWgpuDecoderPool>(max_wgpu_decoder_slots);
    // The dataset is built into a local first, so decoder_pool and reader are replaced only once
    // its constructor has succeeded. The pool is null in every mode but native_wgpu.
    auto dataset = std::make_shared<dataset::ZORVDataset>(*path, mode, max_cached_chunk_readers, pool);
    decoder_pool = pool;
    reader = std::make_unique<ViewerReader>(std::make_unique<MultiChunkReaderShim>(dataset));
    MultiChunkReaderShim& facade = *reader->facade();
    // The mode the facade reports is written back, so the control shows the mode in use even if it
    // differs from the one asked for.
    mode_var->set(facade.mode());
    device = display_device(facade.device());

    // The overview only speeds up the first paint: any failure of it is
    // silent and leaves the frame to be decoded.
    try {
      std::optional<OverviewImage> overview = read_overview(dataset->container());
      overview_ = std::move(overview);
      if (overview_) {
        std::cout << "[viewer] overview " << overview_->array.dim(0) << "x" << overview_->array.dim(1)
                  << " loaded - full-extent first paint is instant; zoom loads chunks on demand" << std::endl;
      }
    } catch (const std::exception&) {
      overview_.reset();
    }

    std::cout << "[viewer] opened native container: " << dataset->manifest().chunks.size() << " chunks, "
              << dataset->height() << "x" << dataset->width() << " px" << std::endl;
    std::cout << "[viewer] chunk reader LRU cache: max " << max_cached_chunk_readers << " host-cached models"
              << std::endl;
    if (pool) {
      std::cout << "[viewer] shared WGPU decoder pool: max " << max_wgpu_decoder_slots << " resident model slots"
                << std::endl;
    }
    // Must come before show_file_title, which takes the file name from it.
    loaded_path = *path;
    show_file_title();

    // The row and column grids come back empty for the native modes and for large frames. The
    // copies made below are then empty too, and the mask code tests full_flat_rows before it
    // gathers from them.
    auto [dm, rows, cols, h, w, c] = prepare_spatial_coords();
    meta = std::move(dm);
    full_flat_rows = std::move(rows);
    full_flat_cols = std::move(cols);
    H = h;
    W = w;
    C = c;
    // The value for a container without a mask; the branch below overwrites it when the facade has
    // one.
    mask_is_static = true;
    last_mask_t_idx = -1;
    if (facade.mask_vol()) {
      mask_is_static = facade.mask_is_static();
      has_mask = true;
      std::cout << "Mask available (Type: " << (mask_is_static ? "Static" : "Dynamic") << ")" << std::endl;
      if (apply_mask->get_bool()) {
        std::cout << "Apply Mask is ON — filtering pixels" << std::endl;
      } else {
        std::cout << "Apply Mask is OFF — using all pixels" << std::endl;
        active_flat_rows = full_flat_rows;
        active_flat_cols = full_flat_cols;
        valid_indices.reset();
      }
    } else {
      active_flat_rows = full_flat_rows;
      active_flat_cols = full_flat_cols;
      has_mask = false;
      valid_indices.reset();
    }
    // Needs C, so it has to follow prepare_spatial_coords.
    bands_idx = default_bands(C);
    // A missing or non-text type becomes an empty name, which is not a byte type and so selects
    // the "Linear 2%" stretch.
    const std::string dtype = meta.contains("dtype") && meta["dtype"].is_string() ? meta["dtype"].get<std::string>()
                                                                                     : std::string();
    stretch_mode->set(is_byte_type(dtype) ? "None" : "Linear 2%");
    // Dropping the bounds makes render_composite_image work them out again from the first frame
    // drawn. If they were kept, this container would be stretched to the value range of the one
    // before it.
    global_vmax.reset();
    global_vmin.reset();

    obs_datetimes.clear();
    valid_dates_set.clear();
    if (meta.contains("timestamps")) {
      for (const core::Json& stamp : meta["timestamps"]) {
        obs_datetimes.push_back(naive_iso(stamp.get<std::string>()));
      }
    }
    // One entry per day: two observations on the same date share one. on_slider_change looks days
    // up in this set to colour the date label.
    for (const core::DateTime& dt : obs_datetimes) valid_dates_set.insert(dt.strftime("%Y-%m-%d"));
    // Has to be tested before front() and back() below, which are undefined on an empty vector.
    if (obs_datetimes.empty()) {
      throw core::IndexError("the container has no time stamps; the viewer needs at least one");
    }
    // The first and last stamps are taken as the ends of the slider without sorting, so the
    // container's time stamps must be in ascending order.
    const double min_ts = core::local_timestamp(obs_datetimes.front());
    const double max_ts = core::local_timestamp(obs_datetimes.back());
    root.call({time_slider, "configure", "-from", core::float_repr(min_ts), "-to", core::float_repr(max_ts)});
    root.call({time_slider, "set", core::float_repr(min_ts)});
    // Set only after the slider is configured. on_slider_change returns at once while this is
    // false, so a callback from moving the slider above cannot draw a half-prepared state, and the
    // explicit call below would do nothing without it.
    is_loaded = true;
    precompute_coords();
    on_slider_change(min_ts);
  } catch (const std::exception& e) {
    print_error(e);
    show_no_container();
    prompts->show_error("Error", e.what());
  }
}

}  // namespace zorvkit::viewer
