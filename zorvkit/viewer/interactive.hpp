// The desktop viewer: ZORVInteractiveViewer, its state, window and
// commands, and the module-level helpers of the viewer.
//
// The class is one module over several files: this header is the map of
// its members; interactive.cpp holds the constructor, the state reset and
// the window, and each later theme (rendering, navigation, export, dialogs)
// defines its members in interactive_<theme>.cpp.
//
// Names: the viewer's documented fields keep their names as public members
// (`root`, `mode_var`, `is_loaded`, `H`, ...). Its private helpers and
// fields drop the leading underscore and end in one: `_STRETCH_MODES` is
// stretch_modes_, `_cbar_cache` cbar_cache_, `_overview` overview_,
// `_disp_combo` disp_combo_, `_reset_app_state` reset_app_state().
//
// Tk variables are TkVar objects; widgets are Tk path names. The viewer
// owns the Tcl commands it binds and deletes them when it goes, so no Tk
// callback reaches a destroyed viewer; a viewer built without a master owns
// its interpreter too.
//
// Thread contract: the GUI thread only (the thread that built the
// interpreter); the viewer starts no thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/overview.hpp"
#include "zorvkit/reader/reader.hpp"
#include "zorvkit/reader/runtime_eval.hpp"
#include "zorvkit/viewer/dialog_content.hpp"
#include "zorvkit/viewer/display_image.hpp"
#include "zorvkit/viewer/interactive_navigation.hpp"
#include "zorvkit/viewer/prompts.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"
#include "zorvkit/viewer/tk_interp.hpp"
#include "zorvkit/viewer/trend_chart.hpp"

namespace zorvkit::viewer {

// Default size of an opened dataset's chunk-reader cache (decoded chunk
// models on the host); ZORVKIT_VIEWER_MAX_CACHED_CHUNKS overrides it with
// a positive integer (another text is a SettingError naming it).
inline constexpr std::int64_t DEFAULT_MAX_CACHED_CHUNK_READERS = 9;
// Default number of GPU-resident slots of the shared WGPU decoder pool;
// ZORVKIT_VIEWER_WGPU_SLOTS overrides it.
inline constexpr std::int64_t DEFAULT_MAX_WGPU_DECODER_SLOTS = 9;

inline constexpr std::string_view kViewerTitle = "ZorvVeva Marvesta Viewer";
// The date label while no container is on view.
inline constexpr std::string_view kNoDateText = "Date: YYYY-MM-DD";
inline constexpr std::int64_t BASE_FONT_SIZE = 12;

// `_viewer_default_mode`: "native_wgpu".
std::string viewer_default_mode();
// `_display_device`: a text unchanged, another value as its text form.
std::string display_device(const std::string& reader_device);
std::string display_device(const core::Json& reader_device);
// `_naive_iso`: a stored time stamp as a date-time without zone. A blank
// becomes "T" when the text has no "T"; a trailing "Z", a "+" from index 10
// on or a "-" from index 11 on cuts the zone off (not applied); the rest is
// read by DateTime::fromisoformat (its ValueError for other text).
core::DateTime naive_iso(std::string_view s);

// When GDAL_DATA is unset or empty: the first of `prefix`/Library/share/gdal
// and `prefix`/share/gdal that holds a regular file "gdalvrt.xsd" becomes
// GDAL_DATA; returns it (none when nothing was set). A non-empty GDAL_DATA
// is left alone unexamined.
std::optional<std::filesystem::path> apply_gdal_data_rule(const std::filesystem::path& prefix);
// The running program's installation prefix P (P/bin/zorvkit-viewer).
std::filesystem::path installation_prefix();

// A cache size from the environment: `fallback` when `name` is unset,
// otherwise its decimal integer; a text that is no integer, or below 1, is
// a SettingError naming the variable.
std::int64_t cache_size_from_env(const char* name, std::int64_t fallback);

// The trend chart's label font as Tk measures it (`font measure`, `font
// metrics -linespace`) on the display of `tk`, which must outlive the result.
trend::TextMeasure trend_text_measure(TkInterp& tk);

// The viewer's current reader: the placeholder single-chunk reader until a
// file is opened, then the multi-chunk facade over the opened dataset.
class ViewerReader {
 public:
  explicit ViewerReader(std::unique_ptr<reader::ZORVReader> placeholder);
  explicit ViewerReader(std::unique_ptr<MultiChunkReaderShim> facade);

  std::string mode() const;
  std::string device() const;
  // A model is present (the placeholder never holds one).
  bool has_model() const;
  // True for the facade: its chunks have their own coordinate spaces.
  bool is_composite() const noexcept;
  // Resets the reader (the facade closes its dataset); it stays usable.
  void reset();
  // The facade, or nullptr for the placeholder.
  MultiChunkReaderShim* facade() noexcept;

 private:
  std::variant<std::unique_ptr<reader::ZORVReader>, std::unique_ptr<MultiChunkReaderShim>> reader_;
};

// The parts of a Tk event the handlers read (%x, %y, %W).
struct TkEvent {
  double x = 0.0;
  double y = 0.0;
  std::string widget;
};

class ZORVInteractiveViewer {
 public:
  // `master`: an interpreter whose main window "." the viewer takes over
  // (it must outlive the viewer), or null for an interpreter of its own,
  // sized by configure_root. `mode`: the decode mode, the default for none
  // or "". `prompts`: where the viewer asks the user (Tk's dialogs when
  // null). Errors: TkError without a display; ValueError for an unknown
  // mode or a cache variable that is no decimal integer.
  explicit ZORVInteractiveViewer(TkInterp* master = nullptr,
                                 std::optional<std::string> mode = std::nullopt,
                                 std::shared_ptr<Prompts> prompts = nullptr);
  ~ZORVInteractiveViewer();
  ZORVInteractiveViewer(const ZORVInteractiveViewer&) = delete;
  ZORVInteractiveViewer& operator=(const ZORVInteractiveViewer&) = delete;

  // Runs the main loop of `root` until "Exit" or the window closes.
  void run();

  // Commands bound by the window.
  void load_model(std::optional<std::string> path = std::nullopt);
  void load_mask();
  void save_current_view_as_tif();
  void save_current_frame_raw();
  void save_time_series_raw();
  void export_gif_animation();
  void show_display_settings_dialog();
  // Stores the RGB band positions (in the "RGB" mode: all three when C >= 3,
  // else red alone; unchecked, the renderer limits them), clears the
  // cached stretch bounds, which belong to the bands drawn before, and
  // re-renders.
  void apply_display_settings(std::int64_t r_idx, std::int64_t g_idx, std::int64_t b_idx);
  void show_timeseries_settings_dialog();
  void show_wgpu_adapter_dialog();
  void show_cuda_device_dialog();
  void show_chunk_cache_dialog();
  void show_model_info_dialog();
  void toggle_crop_mode();
  void reset_to_full_image();
  void toggle_ts_mode();
  void on_canvas_press(const TkEvent& event);
  void on_canvas_drag(const TkEvent& event);
  void on_canvas_release(const TkEvent& event);
  void on_window_resize(const TkEvent& event);
  // `val`: the slider's text (Tk) or a number (callers). ValueError for
  // text that is no number, for a value that is not finite ("slider value
  // must be finite, got nan") or whose local date leaves years 1 to 9999.
  void on_slider_change(const std::string& val);
  void on_slider_change(double val);
  void jump_to_click_slider(const TkEvent& event);
  void step_time(int step_dir);
  // Opens the trend window of the pixel under the click. An error of the
  // window (a series that cannot be read) is shown, not raised: on the
  // canvas over the picture and in a box, once per distinct error.
  void on_click_canvas(const TkEvent& event);
  // The trend window of whole-image pixel (row, col). Errors of reading the
  // series or drawing the chart propagate, and leave no window behind.
  void popup_trend_window(std::int64_t row, std::int64_t col);
  void render_image_fast();
  void precompute_coords();
  // Fits `image` (a display image) into `main_canvas` and shows it through
  // one image item, replacing (and deleting) the photo shown before.
  void display_cropped_image(const core::HostArray& image);

  // Window, mode and reader.
  std::unique_ptr<TkInterp> own_root_;  // set when the viewer made `root`
  TkInterp& root;
  std::shared_ptr<Prompts> prompts;
  std::unique_ptr<TkVar> mode_var;
  std::unique_ptr<ViewerReader> reader;
  std::string device;
  std::optional<std::string> loaded_path;
  std::int64_t max_cached_chunk_readers = DEFAULT_MAX_CACHED_CHUNK_READERS;
  std::int64_t max_wgpu_decoder_slots = DEFAULT_MAX_WGPU_DECODER_SLOTS;
  std::shared_ptr<reader::NativeWgpuDecoderPool> decoder_pool;
  bool is_loaded = false;

  // Frame geometry, pixel bookkeeping and masks.
  core::Json meta = core::Json::object();
  std::int64_t H = 0;
  std::int64_t W = 0;
  std::int64_t C = 0;
  std::optional<std::vector<std::int64_t>> full_flat_rows;
  std::optional<std::vector<std::int64_t>> full_flat_cols;
  std::optional<std::vector<std::int64_t>> active_flat_rows;
  std::optional<std::vector<std::int64_t>> active_flat_cols;
  bool has_mask = false;
  std::optional<std::vector<std::int64_t>> valid_indices;
  std::optional<core::HostArray> cached_spatial_coords;
  std::optional<core::HostArray> external_mask_bool;
  bool mask_is_static = true;
  std::int64_t last_mask_t_idx = -1;
  std::unique_ptr<TkVar> apply_mask;

  // Rendering limits, contrast stretch and display.
  std::int64_t max_render_dim = 1600;
  // A decode running this long (seconds) holds the window busy and shows
  // its progress; shorter decodes show nothing.
  double busy_after_seconds = 0.3;
  std::int64_t full_coord_pixel_limit = 50000000;
  std::optional<double> global_vmax;
  std::optional<double> global_vmin;
  std::optional<std::vector<std::int64_t>> bands_idx;
  std::unique_ptr<TkVar> stretch_mode;
  std::unique_ptr<TkVar> display_mode;
  std::unique_ptr<TkVar> show_colorbar;
  // The display settings dialog's band choosers; each opening makes new ones.
  std::unique_ptr<TkVar> rgb_r_var;
  std::unique_ptr<TkVar> rgb_g_var;
  std::unique_ptr<TkVar> rgb_b_var;

  // Canvas and image placement.
  std::optional<std::string> tk_image_ref;
  std::optional<std::string> canvas_image_id;
  double img_scale = 1.0;
  double img_offset_x = 0.0;
  double img_offset_y = 0.0;
  std::optional<core::HostArray> cached_view_img;

  // Crop and pixel-pick tools.
  bool crop_mode = false;
  bool ts_mode = false;
  std::optional<std::string> crop_rect_id;
  std::optional<std::pair<double, double>> crop_start;
  // (left, top, right, bottom) pixel bounds; none = the full extent.
  std::optional<std::array<std::int64_t, 4>> cropped_region;

  // Time axis and trend window.
  std::vector<core::DateTime> obs_datetimes;
  std::set<std::string> valid_dates_set;
  std::optional<core::DateTime> current_dt;
  double last_rendered_ts = 0.0;
  std::unique_ptr<TkVar> ts_band_var;
  std::unique_ptr<TkVar> res_var;
  std::unique_ptr<TkVar> smooth_method;
  std::unique_ptr<TkVar> show_current_time_on_ts;

  // Widgets other parts reach (Tk paths under `root`).
  std::string main_canvas;
  std::string crop_btn;
  std::string ts_btn;
  std::string time_label;
  std::string time_slider;

 private:
  friend struct ZORVInteractiveViewerTestPeer;

  void setup_ui();
  void tb_sep();
  void on_disp();
  void sync_crop_btn();
  void reset_app_state();
  // The window title of the open file, followed by " - " and `note` when
  // one is given.
  void show_file_title(const std::string& note = {});
  // After a failed open: nothing loaded, and the window says so (the
  // viewer's own title, the date label's placeholder, the slider back to
  // its first range), so no part of it still names the previous file.
  void show_no_container();
  // render_image_fast for the window's own requests (date, resize, crop,
  // display settings): a frame that cannot be shown puts its error on the
  // canvas in place of a picture, each time it is asked for, and in a
  // message box through box_error_once. A failure to draw that text
  // propagates. Either way the canvas drops the last pick's error.
  void show_frame();
  // Canvas tags of the error texts that take the place of a frame and that
  // a failed pick leaves over the picture.
  static constexpr const char* kFrameErrorTag = "frame_error";
  static constexpr const char* kPickErrorTag = "pick_error";
  // Centred error `text` on the canvas, the only item under `tag` (whose
  // earlier text it replaces), on a backdrop tagged `tag` + "_backdrop".
  void show_canvas_error(const std::string& tag, const std::string& text);
  void clear_canvas_error(const std::string& tag);
  // An "Error" box with `message` unless the last error boxed by the
  // window's own requests had the same text.
  void box_error_once(const std::string& message);
  // Prints an error caught by a guard as "<kind>: <message>" on standard
  // error.
  static void print_error(const std::exception& e);
  void on_stretch_changed();
  void on_apply_mask_changed();
  // `_prepare_spatial_coords`: (meta, flat rows, flat cols, H, W, C) of
  // the current reader. RuntimeError without metadata, ValueError for a
  // "shape" of another length than 4.
  std::tuple<core::Json, std::optional<std::vector<std::int64_t>>,
             std::optional<std::vector<std::int64_t>>, std::int64_t, std::int64_t, std::int64_t>
  prepare_spatial_coords();
  // `_update_mask_indices`: the valid positions of the reader's mask of
  // frame t_idx, and the active grids narrowed to them.
  void update_mask_indices(std::int64_t t_idx);
  // Valid positions (and active grids) from the external mask.
  void apply_external_mask_indices();
  // The local POSIX seconds of every observation, in stored order.
  std::vector<double> observation_seconds() const;
  // Asks for the main loop to end: at once, or when the open busy scope
  // closes.
  void request_close();

  // Progress of a decode (interactive_render.cpp): a scope opened before
  // the facade is called and closed on every exit. Once the decode has run
  // `busy_after_seconds`, the window is held busy and `busy_status` shows
  // its text on the canvas.
  void busy_begin(std::string day);
  void busy_progress(std::int64_t done, std::int64_t total);
  void busy_status(const std::string& text);
  void busy_end() noexcept;
  class BusyScope {
   public:
    BusyScope(ZORVInteractiveViewer& viewer, std::string day) : viewer_(viewer) {
      viewer_.busy_begin(std::move(day));
    }
    ~BusyScope() { viewer_.busy_end(); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    ZORVInteractiveViewer& viewer_;
  };
  navigation::ViewMapping view_mapping() const;

  // Dialogs (interactive_dialogs.cpp). `_gather_model_info`: the model
  // information of the open container (see gather_model_info).
  ModelInfo gather_model_info() const;
  // A new top-level dialog `title`, child of `root` and transient for it;
  // returns its path.
  std::string new_dialog(const std::string& title);
  // A Tcl command for a widget of `dialog` running `fn`; deleted when the
  // dialog is destroyed (or with the viewer).
  std::string dialog_command(const std::string& dialog, const char* method, std::function<void()> fn);
  // Sets the input grab on the built dialog; it ends when the dialog goes.
  void grab_dialog(const std::string& dialog);

  // The trend window of `vals_obs` (T, C) for pixel (row, col): a toplevel
  // child of `root` holding the chart's canvas; returns the canvas path.
  std::string show_trend_chart(std::int64_t row, std::int64_t col, const core::HostArray& vals_obs);
  // Draws `chart` on a new canvas packed into the trend window `win`;
  // returns the canvas path.
  std::string draw_trend_chart(const std::string& win, const trend::TrendChart& chart);
  std::int64_t next_trend_window_ = 0;

  // Exports (interactive_export.cpp). While one runs, the window's commands
  // that open, mask, crop, reset, change the display or export are refused
  // with a warning, and a close request waits for its end.
  bool refuse_during_export(std::string_view method);
  // After an export: carries out a close request that came meanwhile.
  void finish_export();
  // Writes frame t_idx over the whole image or the crop as a raw GeoTIFF,
  // decoded and written in strips inside a busy scope whose status names
  // the strip ("Exporting <date>: rows a-b of H").
  void write_raw_file(const std::filesystem::path& path, std::size_t t_idx, bool describe);
  // The Export button of the GIF dialog.
  void start_export();
  bool export_running_ = false;

  // The open GIF dialog's state, read by its Export button.
  struct GifDialog {
    std::string window;
    std::vector<std::string> date_strings;
    std::string mode;
    std::unique_ptr<TkVar> start_var, end_var, interval_var, scale_var;
  };
  std::unique_ptr<GifDialog> gif_dialog_;
  std::int64_t next_gif_dialog_ = 0;

  // Rendering (interactive_render.cpp): `_stretch_sample`,
  // `_compute_stretch_bounds`, `_render_composite_image`,
  // `_render_without_colorbar`, `_render_with_colorbar`,
  // `_get_cached_colorbar`.
  std::vector<float> stretch_sample(std::span<const float> pixels, std::size_t bands) const;
  std::pair<double, double> compute_stretch_bounds(const std::vector<float>& sample) const;
  // `vals` (H, W, C) or (H, W) values; `nodata_dec` (H, W) booleans or
  // none. ValueError "Unknown mode M" for a mode other than "RGB" and
  // "NDVI". Sets the stretch bounds on the first stretched composite.
  core::HostArray render_composite_image(const core::HostArray& vals, const std::string& mode,
                                         const std::optional<core::HostArray>& nodata_dec,
                                         std::int64_t render_H, std::int64_t render_W);
  core::HostArray render_without_colorbar(const core::HostArray& arr, const std::string& cmap_name = "viridis",
                                          std::optional<double> vmin = std::nullopt,
                                          std::optional<double> vmax = std::nullopt) const;
  core::HostArray render_with_colorbar(const core::HostArray& arr, const std::string& cmap_name = "viridis",
                                       std::optional<double> vmin = std::nullopt,
                                       std::optional<double> vmax = std::nullopt);
  std::shared_ptr<const core::HostArray> get_cached_colorbar(const std::string& cmap_name, double vmin,
                                                             double vmax, std::int64_t height);

  // A Tcl command running `fn`, deleted with the viewer. `method` names
  // the viewer method it reaches (the test probe sees it first).
  std::string bind_command(const char* method, std::function<void(const TkInterp::Args&)> fn);
  std::string bind_event(const char* method, void (ZORVInteractiveViewer::*handler)(const TkEvent&));
  // The widget path of a child `name` of the root window.
  std::string child(std::string_view name) const;
  [[noreturn]] static void not_implemented(const char* method);

  std::vector<std::string> stretch_modes_{"None",      "Linear",    "Linear 1%",
                                          "Linear 2%", "Linear 5%", "Optimized Linear"};
  std::map<std::string, double> stretch_pcts_{
      {"Linear", 0.0}, {"Linear 1%", 1.0}, {"Linear 2%", 2.0}, {"Linear 5%", 5.0}};
  // Rendered colour bars by (colour map, vmin, vmax, height bucket).
  std::map<std::tuple<std::string, double, double, std::int64_t>, std::shared_ptr<const core::HostArray>>
      cbar_cache_;
  std::optional<OverviewImage> overview_;
  // `_render_extent` (left, top, right, bottom) and `_render_dims` (width,
  // height) of the last render; absent before the first.
  std::optional<std::array<std::int64_t, 4>> render_extent_;
  std::array<std::int64_t, 2> render_dims_{0, 0};
  // The whole-image column and row the last render shows in each of its
  // columns and rows, which the pick and the crop map positions through.
  std::vector<std::int64_t> render_cols_;
  std::vector<std::int64_t> render_rows_;
  // (width, height) of the display image last placed on the canvas.
  std::array<std::int64_t, 2> image_dims_{0, 0};
  // The colour bar's label font, looked up at the first bar.
  std::optional<LabelFont> label_font_;
  // Combobox text -> display mode, in the combobox's order.
  std::vector<std::pair<std::string, std::string>> disp_labels_{{"RGB", "RGB"}, {"NDVI", "NDVI"}};
  std::string disp_combo_;
  std::string stretch_combo_;
  std::int64_t next_separator_ = 0;
  std::vector<std::string> commands_;
  // Open dialogs and the commands bound for each (destroying a dialog
  // deletes them).
  std::map<std::string, std::vector<std::string>> dialog_commands_;
  std::uint64_t next_dialog_ = 0;
  struct BusyState {
    bool open = false;  // a decode runs: commands and handlers return at once
    bool held = false;  // `tk busy hold` is on the root window
    double started = 0.0;
    std::string day;  // "%Y-%m-%d" of the frame being decoded
  };
  BusyState busy_;
  bool close_requested_ = false;
  // The text of the last frame or pick error shown in a message box;
  // cleared when another container is opened.
  std::optional<std::string> boxed_error_;
  // Test hook: told the method name of every bound command before it runs.
  std::function<void(std::string_view)> command_probe_;
};

// Builds a viewer with its own window and runs its main loop until the
// window closes or "Exit" ends it. Errors of the construction reach the
// caller; the loop is then not entered.
void start_viewer();

}  // namespace zorvkit::viewer
