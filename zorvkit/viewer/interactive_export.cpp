// The viewer's exports: visual and raw GeoTIFFs and GIF animations. What
// they write is decided in export_files; here the user is asked, the view
// is stepped and the outcome reported.
#include <algorithm>
#include <iostream>
#include <set>

#include "zorvkit/viewer/export_files.hpp"
#include "zorvkit/viewer/interactive.hpp"

namespace zorvkit::viewer {
namespace {

// The failure's kind and text on standard error, in place of a traceback.
void report_failure(const std::exception& e) {
  // The cast gives null for exceptions that are not core::Error, and those are printed under the
  // plain kind "Exception". A std::out_of_range from obs_datetimes.at(), for example, appears as
  // "Exception: " followed by its what() text.
  const auto* error = dynamic_cast<const core::Error*>(&e);
  std::cerr << "Traceback (most recent call last):\n  export\n"
            << (error ? error->kind() : "Exception") << ": " << e.what() << std::endl;
}

// Clears the viewer's export flag when an export ends, however it ends.
class ExportScope {
 public:
  // Keeps a reference to the caller's flag, so the flag must outlive the scope. Scopes must not be
  // nested: the destructor writes false instead of the earlier value, so an inner scope would
  // lower the flag while the outer export is still running.
  explicit ExportScope(bool& running) : running_(running) { running_ = true; }
  ~ExportScope() { running_ = false; }
  // A copy would clear the flag when it died, possibly in the middle of the export that the first
  // object still covers.
  ExportScope(const ExportScope&) = delete;
  ExportScope& operator=(const ExportScope&) = delete;

 private:
  bool& running_;
};

// Entries are compared as exact text with the name handed to refuse_during_export, so renaming a
// method means changing its entry here. The set is built on the first call and holds views of
// string literals, which live as long as the program.
const std::set<std::string_view>& refused_while_exporting() {
  static const std::set<std::string_view> methods{
      "load_model", "load_mask", "save_current_view_as_tif", "save_current_frame_raw", "save_time_series_raw",
      "export_gif_animation", "toggle_crop_mode", "reset_to_full_image", "on_canvas_release", "_on_disp",
      "on_disp", "_on_stretch_changed", "on_stretch_changed", "_on_apply_mask_changed",
      "show_display_settings_dialog", "start_export"};
  return methods;
}

}  // namespace

// Returns true when the caller must drop the request. This matters because the series and GIF
// exports call root.update() between frames, which can run user actions in the middle of their
// loops. A request to close is not lost: it is remembered without a warning, and finish_export
// carries it out. Names outside the refused set go ahead.
bool ZORVInteractiveViewer::refuse_during_export(std::string_view method) {
  if (!export_running_) return false;
  if (method == "quit" || method == "close_window") {
    close_requested_ = true;
    return true;
  }
  if (!refused_while_exporting().contains(method)) return false;
  prompts->show_warning("Warning", "An export is in progress.");
  return true;
}

// Call this after the ExportScope has ended, so that the flag is already down when root.quit()
// runs. The request is cleared first, so one request leads to one quit.
void ZORVInteractiveViewer::finish_export() {
  if (!close_requested_) return;
  close_requested_ = false;
  root.quit();
}

// Writes the picture that is already cached instead of rendering a new one, so size and pixel
// values are those of the last rendering. It neither raises the export flag nor calls
// root.update(), and so has no need of finish_export.
void ZORVInteractiveViewer::save_current_view_as_tif() {
  if (!is_loaded || !cached_view_img) {
    prompts->show_warning("Warning", "No image rendered yet.");
    return;
  }
  const auto path = prompts->ask_save_filename(
      {"", ".tif", exports::visual_name(display_mode->get(), current_dt), FileType{"GeoTIFF", {"*.tif", "*.tiff"}}});
  // A dismissed dialog may give no path or an empty one; both end the export without a message.
  if (!path || path->empty()) return;
  try {
    MultiChunkReaderShim* facade = reader->facade();
    if (!facade) throw core::RuntimeError("no container is open");
    const core::Json& dm = facade->dataset_meta();
    const format::Affine s = exports::source_transform(dm);
    // Dimension 0 is the height and dimension 1 the width; the comparison with the crop below
    // depends on this order.
    const auto h = static_cast<std::int64_t>(cached_view_img->dim(0));
    const auto w = static_cast<std::int64_t>(cached_view_img->dim(1));
    format::Affine transform = s;
    // A recorded render extent takes precedence, as it tells which part of the source the picture
    // shows. Otherwise the crop offset is applied only if the picture has exactly the crop's size.
    // A region with left 100, top 50, right 300 and bottom 200 needs a picture 200 wide and 150
    // high; the transform is then shifted to column 100, row 50.
    if (render_extent_) {
      transform = exports::picture_transform(s, *render_extent_, render_dims_);
    } else if (cropped_region) {
      const auto [left, top, right, bottom] = *cropped_region;
      if (w == right - left && h == bottom - top) transform = exports::crop_transform(s, left, top);
    }
    exports::write_visual(*path, *cached_view_img, exports::meta_crs(dm), transform);
    std::cout << "Saved view to " << *path << std::endl;
  } catch (const std::exception& e) {
    report_failure(e);
    prompts->show_error("Error", std::string("Failed to save TIF:\n") + e.what());
  }
}

// Writes one observation, cut to the crop if there is one. Failures leave as exceptions, which
// lets the single-frame and series exports each word their own message. The single export passes
// describe as true, the series as false.
void ZORVInteractiveViewer::write_raw_file(const std::filesystem::path& path, std::size_t t_idx, bool describe) {
  MultiChunkReaderShim* facade = reader->facade();
  if (!facade) throw core::RuntimeError("no container is open");
  const format::Affine s = exports::source_transform(facade->dataset_meta());
  const exports::RawRegion region = exports::raw_region(H, W, cropped_region);
  // The offsets come from the computed region, the same one handed to the writer, so the pixels
  // and their georeference describe one rectangle.
  const format::Affine transform = cropped_region ? exports::crop_transform(s, region.col_off, region.row_off) : s;
  const core::Json crs = exports::meta_crs(meta);
  // at() throws on an index past the series, before the writer is called.
  const std::string day = obs_datetimes.at(t_idx).strftime("%Y-%m-%d");
  const auto t = static_cast<std::int64_t>(t_idx);
  const BusyScope busy(*this, day);
  // Decoding sits behind a function of a row and column window, so the writer can ask for pieces
  // of the frame. It holds a plain pointer to the facade and must not be used after the reader
  // drops it.
  exports::WindowSource source = [facade, t](std::int64_t row_off, std::int64_t col_off, std::int64_t height,
                                             std::int64_t width) {
    return facade->reconstruct_window(t, std::nullopt, row_off, col_off, height, width, -1);
  };
  // The decode knows no mask: pixels the container marks nodata on this
  // date would otherwise carry invented values that other programs, which
  // honour the declared nodata, take as data.
  if (facade->mask_vol()) source = exports::with_nodata(std::move(source), facade->get_mask(t));
  exports::write_raw_frame(
      path, region, C, source, crs, transform, describe,
      [&](std::int64_t first, std::int64_t last, std::int64_t height) {
        busy_status("Exporting " + day + ": rows " + std::to_string(first) + "-" + std::to_string(last) + " of " +
                    std::to_string(height));
      });
}

// Exports the observation nearest to the current date, or to the first date if none is set, so a
// loaded model needs at least one observation. The name is asked for before the flag is raised, so
// cancelling leaves nothing to undo.
void ZORVInteractiveViewer::save_current_frame_raw() {
  if (!is_loaded) return;
  const std::size_t t_idx =
      exports::nearest_observation(obs_datetimes, current_dt ? *current_dt : obs_datetimes.front());
  const auto path = prompts->ask_save_filename(
      {"", ".tif", exports::raw_frame_name(obs_datetimes[t_idx], cropped_region.has_value()),
       FileType{"GeoTIFF", {"*.tif", "*.tiff"}}});
  if (!path || path->empty()) return;
  {
    ExportScope scope(export_running_);
    try {
      std::cout << "Generating Raw Data..." << std::endl;
      write_raw_file(*path, t_idx, true);
      std::cout << "Saved Raw Frame to " << *path << std::endl;
      prompts->show_info("Success", "Saved:\n" + *path);
    } catch (const std::exception& e) {
      report_failure(e);
      prompts->show_error("Export Error", e.what());
    }
  }
  finish_export();
}

// Writes one file per observation into the chosen folder. names and obs_datetimes share their
// index: names[i] is the file for observation i, and the same i selects the frame to decode. The
// first failure ends the run.
void ZORVInteractiveViewer::save_time_series_raw() {
  if (!is_loaded) return;
  const auto folder = prompts->ask_directory("Select Output Directory for Time Series");
  if (!folder || folder->empty()) return;
  const std::vector<std::string> names = exports::series_names(obs_datetimes, cropped_region.has_value());
  {
    ExportScope scope(export_running_);
    // Files appear whole or not at all: the ones counted here stay complete
    // whatever ends the run.
    std::size_t written = 0;
    try {
      std::cout << "Starting Batch Export of " << names.size() << " frames..." << std::endl;
      for (std::size_t i = 0; i < names.size(); ++i) {
        write_raw_file(std::filesystem::path(*folder) / names[i], i, false);
        // Counted before root.update(), so an exception from event handling does not hide a file
        // that is already written.
        ++written;
        root.update();
      }
      std::cout << "Batch Export Done." << std::endl;
      prompts->show_info("Success", "Exported " + std::to_string(names.size()) + " files to:\n" + *folder);
    } catch (const std::exception& e) {
      report_failure(e);
      // The count of written files is also the index of the next one: with 10 names and 3 written,
      // names[3] is reported. If the failure comes after the last file, written is 10 and the
      // clamp gives 9, which keeps both lookups in range.
      const std::size_t stopped = std::min(written, names.size() - 1);
      prompts->show_error("Export Error", "Exported " + std::to_string(written) + " of " +
                                              std::to_string(names.size()) + " files to:\n" + *folder +
                                              "\n\nStopped at " + obs_datetimes[stopped].strftime("%Y-%m-%d") +
                                              " (" + names[stopped] + "):\n" + e.what());
    }
  }
  finish_export();
}

// Builds the dialog and returns; the rendering runs later, when the Export button calls
// start_export. The variables behind the widgets belong to the GifDialog, which is therefore kept
// in gif_dialog_ while the window is open.
void ZORVInteractiveViewer::export_gif_animation() {
  if (!is_loaded) {
    prompts->show_warning("Warning", "No model loaded.");
    return;
  }
  auto state = std::make_unique<GifDialog>();
  GifDialog& d = *state;
  // The running number gives each dialog its own window path, so a new one does not clash with an
  // earlier name.
  d.window = child("gif_dialog" + std::to_string(next_gif_dialog_++));
  for (const auto& dt : obs_datetimes) d.date_strings.push_back(dt.strftime("%Y-%m-%d"));
  d.mode = display_mode->get();
  // Refers to a string inside the heap object. Moving state into gif_dialog_ moves just the
  // pointer, so win is still valid for the grab at the end.
  const std::string& win = d.window;
  root.call({"toplevel", win});
  root.call({"wm", "title", win, "Export GIF Animation"});
  root.call({"wm", "transient", win, "."});
  const std::string font = "Arial 10";
  const std::string label_font = "Arial 10 bold";
  const std::string content = win + ".content_frame";
  root.call({"frame", content});
  root.call({"pack", content, "-fill", "both", "-expand", "1", "-padx", "15", "-pady", "10"});
  auto pack_top = [&](const std::string& w, const char* above, const char* below) {
    root.call({"pack", w, "-side", "top", "-anchor", "w", "-pady", std::string(above) + " " + below});
  };
  auto label = [&](const std::string& name, const std::string& text) {
    root.call({"label", content + "." + name, "-text", text, "-font", label_font});
    pack_top(content + "." + name, "5", "3");
  };
  std::string dates_list;
  // Braces make each date one element of a Tcl list, as in "{2021-06-01} {2021-06-04} ".
  for (const auto& s : d.date_strings) dates_list += "{" + s + "} ";
  label("start_label", "Start Date:");
  // The presets run from the first date to the last, so an untouched dialog exports the whole
  // series, at 500 ms per frame and scale 0.5.
  d.start_var = std::make_unique<TkVar>(root, "::zorv_gif_start", d.date_strings.front());
  root.call({"ttk::combobox", content + ".start_combo", "-textvariable", d.start_var->name(), "-values", dates_list,
             "-state", "readonly", "-width", "20"});
  pack_top(content + ".start_combo", "0", "10");
  label("end_label", "End Date:");
  d.end_var = std::make_unique<TkVar>(root, "::zorv_gif_end", d.date_strings.back());
  root.call({"ttk::combobox", content + ".end_combo", "-textvariable", d.end_var->name(), "-values", dates_list,
             "-state", "readonly", "-width", "20"});
  pack_top(content + ".end_combo", "0", "10");
  label("interval_label", "Frame Interval (ms):");
  d.interval_var = std::make_unique<TkVar>(root, "::zorv_gif_interval", "500");
  root.call({"ttk::entry", content + ".interval_entry", "-textvariable", d.interval_var->name(), "-width", "22"});
  pack_top(content + ".interval_entry", "0", "10");
  label("scale_label", "Resolution Scale (0.1-1.0):");
  d.scale_var = std::make_unique<TkVar>(root, "::zorv_gif_scale", "0.5");
  root.call({"ttk::entry", content + ".scale_entry", "-textvariable", d.scale_var->name(), "-width", "22"});
  pack_top(content + ".scale_entry", "0", "10");
  root.call({"label", content + ".info", "-text",
             exports::gif_info_text(d.mode, bands_idx, cropped_region.has_value()), "-font", font, "-foreground",
             "gray", "-justify", "left"});
  pack_top(content + ".info", "10", "5");
  const std::string buttons = content + ".btn_frame";
  root.call({"frame", buttons});
  root.call({"pack", buttons, "-side", "bottom", "-pady", "15 0"});
  root.call({"ttk::button", buttons + ".export", "-text", "Export", "-command",
             bind_command("start_export", [this](const TkInterp::Args&) { start_export(); })});
  root.call({"ttk::button", buttons + ".cancel", "-text", "Cancel", "-command",
             bind_command("cancel_export", [this, win](const TkInterp::Args&) {
               root.call({"destroy", win});
               gif_dialog_.reset();
             })});
  root.call({"pack", buttons + ".export", "-side", "left", "-padx", "5"});
  root.call({"pack", buttons + ".cancel", "-side", "left", "-padx", "5"});
  gif_dialog_ = std::move(state);
  root.call({"grab", "set", win});
}

// Interval and scale are checked while the dialog is still open, so a bad entry can be corrected
// in place. Errors found after that end the attempt, and the user has to open the dialog again.
void ZORVInteractiveViewer::start_export() {
  if (!gif_dialog_) return;
  const std::string start = gif_dialog_->start_var->get();
  const std::string end = gif_dialog_->end_var->get();
  const auto interval = exports::parse_interval(gif_dialog_->interval_var->get());
  if (!interval) {
    prompts->show_error("Error", "Invalid interval value. Must be a positive integer.");
    return;
  }
  const auto scale = exports::parse_scale(gif_dialog_->scale_var->get());
  if (!scale) {
    prompts->show_error("Error", "Invalid scale value. Must be between 0.1 and 1.0.");
    return;
  }
  // The dialog goes now whatever follows; its state with it.
  const std::unique_ptr<GifDialog> dialog = std::move(gif_dialog_);
  root.call({"destroy", dialog->window});
  // The local owner keeps the dates and the mode alive until the function returns, although the
  // window is already destroyed.
  const auto& dates = dialog->date_strings;
  const auto start_it = std::find(dates.begin(), dates.end(), start);
  const auto end_it = std::find(dates.begin(), dates.end(), end);
  if (start_it == dates.end() || end_it == dates.end()) {
    prompts->show_error("Error", "Invalid date selection.");
    return;
  }
  const auto start_idx = static_cast<std::size_t>(start_it - dates.begin());
  const auto end_idx = static_cast<std::size_t>(end_it - dates.begin());
  // Equal indexes pass and give an animation of one frame.
  if (start_idx > end_idx) {
    prompts->show_error("Error", "Start date must be before end date.");
    return;
  }
  const auto path = prompts->ask_save_filename(
      {"", ".gif", "ZORV_" + dialog->mode + "_" + start + "_" + end + ".gif", FileType{"GIF", {"*.gif"}}});
  if (!path || path->empty()) return;

  // Frames are rendered through the viewer's own state, so the date, mode and bands are saved
  // before the loop moves the view.
  const std::optional<core::DateTime> saved_dt = current_dt;
  const std::string saved_mode = display_mode->get();
  const std::optional<std::vector<std::int64_t>> saved_bands = bands_idx;
  bool restored = false;
  auto restore = [&] {
    // Set before the work, so that a restore that throws is not tried a second time by the handler
    // below.
    restored = true;
    current_dt = saved_dt;
    display_mode->set(saved_mode);
    bands_idx = saved_bands;
    render_image_fast();
  };
  {
    ExportScope scope(export_running_);
    try {
      // Frames go to the file as they are rendered; the file appears only
      // when the animation is complete.
      GifAnimationWriter writer(*path, gif_delay(*interval));
      // Both ends count: indexes 2 to 5 give n = 4, and k from 1 to 4 selects observations 2, 3, 4
      // and 5.
      const std::size_t n = end_idx - start_idx + 1;
      std::cout << "Generating GIF for " << n << " frames..." << std::endl;
      for (std::size_t k = 1; k <= n; ++k) {
        current_dt = obs_datetimes[start_idx + k - 1];
        render_image_fast();
        // A date without a picture is left out and the run goes on; the check on writer.frames()
        // after the loop catches the case where no date gave one.
        if (!cached_view_img) {
          std::cout << "Skipping frame " << k << ": no image rendered" << std::endl;
          continue;
        }
        core::HostArray frame = to_rgb(*cached_view_img);
        // At full scale the resampling is skipped and the frame keeps its pixels. Otherwise the
        // width, dimension 1, is passed before the height, dimension 0.
        if (*scale != 1.0) {
          frame = resize_lanczos(frame, exports::scaled_side(static_cast<std::int64_t>(frame.dim(1)), *scale),
                                 exports::scaled_side(static_cast<std::int64_t>(frame.dim(0)), *scale));
        }
        writer.add(frame);
        root.update();
        // Reports frames 1, 6, 11 and so on; a skipped frame never gets here, so its report is
        // missing.
        if ((k - 1) % 5 == 0) std::cout << "Progress: " << k << "/" << n << std::endl;
      }
      // The user's view returns before the file is committed, so a failing commit finds it already
      // restored.
      restore();
      if (writer.frames() == 0) {
        prompts->show_warning("Warning", "No frames generated.");
      } else {
        std::cout << "Saving GIF with " << writer.frames() << " frames..." << std::endl;
        writer.commit();
        std::cout << "GIF saved to " << *path << std::endl;
        prompts->show_info("Success", "GIF saved to:\n" + *path);
      }
    } catch (const std::exception& e) {
      report_failure(e);
      // A failure inside the loop leaves the view on an export frame, so it is put back here. A
      // second failure is only logged, and the dialog still shows the first one.
      if (!restored) {
        try {
          restore();
        } catch (const std::exception& again) {
          report_failure(again);
        }
      }
      prompts->show_error("Export Error", e.what());
    }
  }
  finish_export();
}

}  // namespace zorvkit::viewer
