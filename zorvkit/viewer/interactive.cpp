/*
 * Builds the desktop viewer's Tk window and ties its menus, toolbar, canvas and slider to member
 * functions; beside that stand helpers for time stamps, GDAL data and cache sizes, and a wrapper
 * giving two kinds of reader one interface. The constructor prepares interpreter, reader and Tk
 * variables first, because the widgets laid out afterwards refer to those variables by name. User
 * input travels from Tk through a Tcl command to a lambda holding the viewer, which checks for a
 * running decode or export before it calls the method. A new display or stretch mode drops the
 * stretch bounds and sends the slider's present value through on_slider_change again. On
 * destruction, dialogs and commands go before the interpreter.
 */
#include "zorvkit/viewer/interactive.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/viewer/dpi.hpp"
#include "zorvkit/viewer/toolbar_icons.hpp"

namespace zorvkit::viewer {

std::string viewer_default_mode() { return "native_wgpu"; }

std::string display_device(const std::string& reader_device) { return reader_device; }

std::string display_device(const core::Json& reader_device) { return core::to_text(reader_device); }

// At most one of the three cuts applies. "2024-05-01 10:30:00+08:00" first gets a "T" at index 10,
// then loses everything from the "+" at index 19, leaving "2024-05-01T10:30:00": the wall-clock
// time as stored, not converted to UTC.
core::DateTime naive_iso(std::string_view s) {
  std::string text(s);
  if (text.find('T') == std::string::npos) {
    const auto blank = text.find(' ');
    if (blank != std::string::npos) text[blank] = 'T';
  }
  // The date "YYYY-MM-DD" in front, with its hyphens, is never searched;
  // the offset is dropped, not applied.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
  } else if (text.size() > 10 && text.find('+', 10) != std::string::npos) {
    text = text.substr(0, text.find('+'));
  } else if (text.size() > 11 && text.find('-', 11) != std::string::npos) {
    text = text.substr(0, text.rfind('-'));
  }
  return core::DateTime::fromisoformat(text);
}

std::optional<std::filesystem::path> apply_gdal_data_rule(const std::filesystem::path& prefix) {
  const auto current = core::env_get("GDAL_DATA");
  if (current && !current->empty()) return std::nullopt;
  for (const std::filesystem::path& candidate :
       {prefix / "Library" / "share" / "gdal", prefix / "share" / "gdal"}) {
    // With an error code, a missing or unreadable directory counts as "no such file" and the next
    // candidate is tried; the overload without it could throw here.
    std::error_code ec;
    // The last argument of setenv asks it to overwrite. That matters when GDAL_DATA exists but is
    // empty: such a value passes the check above and would otherwise stay in place.
    if (std::filesystem::is_regular_file(candidate / "gdalvrt.xsd", ec)) {
      ::setenv("GDAL_DATA", candidate.string().c_str(), 1);
      return candidate;
    }
  }
  return std::nullopt;
}

// Reads the link Linux keeps to the running executable and drops two path levels:
// "/opt/zk/bin/zorvkit-viewer" gives "/opt/zk". If the link cannot be read the result is an empty
// path, not an exception.
std::filesystem::path installation_prefix() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().parent_path();
}

std::int64_t cache_size_from_env(const char* name, std::int64_t fallback) {
  // At least 1 by the setting's rule: 0 would be a cache that keeps
  // nothing, which the user cannot have meant.
  return core::env_int(name, std::to_string(fallback));
}

// Both constructors take over the reader, and the variant remembers which kind it is. The pointer
// must not be null: mode(), device() and reset() dereference it without a check.
ViewerReader::ViewerReader(std::unique_ptr<reader::ZORVReader> placeholder)
    : reader_(std::move(placeholder)) {}

ViewerReader::ViewerReader(std::unique_ptr<MultiChunkReaderShim> facade) : reader_(std::move(facade)) {}

// The generic lambda is compiled for both alternatives, so each reader type must offer mode() with
// a result that std::string can be built from. device() and reset() rest on the same arrangement.
std::string ViewerReader::mode() const {
  return std::visit([](const auto& r) { return std::string(r->mode()); }, reader_);
}

std::string ViewerReader::device() const {
  return std::visit([](const auto& r) { return std::string(r->device()); }, reader_);
}

// Only the placeholder is asked. For the facade the answer is true by its kind alone, also after
// reset(), so it does not tell whether a dataset is still open.
bool ViewerReader::has_model() const {
  if (const auto* placeholder = std::get_if<std::unique_ptr<reader::ZORVReader>>(&reader_)) {
    return (*placeholder)->loaded();
  }
  return true;
}

bool ViewerReader::is_composite() const noexcept {
  return std::holds_alternative<std::unique_ptr<MultiChunkReaderShim>>(reader_);
}

void ViewerReader::reset() {
  std::visit([](auto& r) { r->reset(); }, reader_);
}

// The pointer is borrowed: the variant keeps ownership, and the result is valid only as long as
// this ViewerReader holds the facade.
MultiChunkReaderShim* ViewerReader::facade() noexcept {
  auto* facade = std::get_if<std::unique_ptr<MultiChunkReaderShim>>(&reader_);
  return facade ? facade->get() : nullptr;
}

namespace {

// The viewer's own interpreter when it has no master; made before `root`
// binds to it.
std::unique_ptr<TkInterp> own_interp(TkInterp* master) {
  // The null result doubles as a flag: the constructor and destructor test own_root_ to learn
  // whether the window belongs to the viewer or to a master.
  return master ? nullptr : std::make_unique<TkInterp>();
}

}  // namespace

// The initialisers depend on the order in which the members are declared: own_root_, root,
// prompts. The comma expression runs enable_high_dpi before an interpreter is created, root then
// binds to the master or to the new interpreter, and TkPrompts needs root already bound.
ZORVInteractiveViewer::ZORVInteractiveViewer(TkInterp* master, std::optional<std::string> mode,
                                             std::shared_ptr<Prompts> prompts_in)
    : own_root_((enable_high_dpi(), own_interp(master))),
      root(master ? *master : *own_root_),
      prompts(prompts_in ? std::move(prompts_in) : std::make_shared<TkPrompts>(root)) {
  root.call({"wm", "title", ".", std::string(kViewerTitle)});
  if (own_root_) configure_root(root);
  const std::string initial_mode = mode && !mode->empty() ? *mode : viewer_default_mode();
  mode_var = std::make_unique<TkVar>(root, "::zorv_mode_var", initial_mode);
  reader = std::make_unique<ViewerReader>(std::make_unique<reader::ZORVReader>(initial_mode));
  // The variable is written back from the reader, so the Mode menu marks the mode the reader
  // reports, not merely the one that was asked for.
  mode_var->set(reader->mode());
  device = display_device(reader->device());
  loaded_path.reset();
  // Both sizes are read before setup_ui, so a setting that is rejected ends the construction
  // before any widget has been laid out.
  max_cached_chunk_readers =
      cache_size_from_env("ZORVKIT_VIEWER_MAX_CACHED_CHUNKS", DEFAULT_MAX_CACHED_CHUNK_READERS);
  max_wgpu_decoder_slots =
      cache_size_from_env("ZORVKIT_VIEWER_WGPU_SLOTS", DEFAULT_MAX_WGPU_DECODER_SLOTS);
  // These variables must exist before setup_ui, which calls name() on several of them to link
  // widgets. The starting values have to match what the widgets offer: "1" is the checkbuttons' on
  // value, "Linear 2%" an entry of stretch_modes_, "RGB" a label in disp_labels_.
  apply_mask = std::make_unique<TkVar>(root, "::zorv_apply_mask", "1");
  stretch_mode = std::make_unique<TkVar>(root, "::zorv_stretch_mode", "Linear 2%");
  display_mode = std::make_unique<TkVar>(root, "::zorv_display_mode", "RGB");
  show_colorbar = std::make_unique<TkVar>(root, "::zorv_show_colorbar", "1");
  ts_band_var = std::make_unique<TkVar>(root, "::zorv_ts_band_var", "ALL");
  res_var = std::make_unique<TkVar>(root, "::zorv_res_var", "0");
  smooth_method = std::make_unique<TkVar>(root, "::zorv_smooth_method", "None");
  show_current_time_on_ts = std::make_unique<TkVar>(root, "::zorv_show_current_time_on_ts", "1");
  setup_ui();
}

// Takes down what could still call back into the viewer, while its members are intact. The members
// follow in reverse order of declaration; own_root_ is declared first and so goes last, which
// leaves the TkVar members a living interpreter during their own destruction.
ZORVInteractiveViewer::~ZORVInteractiveViewer() {
  // Open dialogs go first: their commands reach this viewer.
  while (!dialog_commands_.empty()) {
    // The name is copied and the map's first entry looked up afresh each round, because destroying
    // a dialog deletes its commands and may change the map meanwhile; a reference or a running
    // iterator could dangle.
    const std::string dialog = dialog_commands_.begin()->first;
    try {
      root.call({"destroy", dialog});
    } catch (const TkError&) {
    }
    // Erasing here as well guarantees progress: if the destroy call failed, the entry would
    // otherwise remain first and the loop would not end.
    dialog_commands_.erase(dialog);
  }
  // A master's window outlives the viewer: its close button goes back to
  // Tk's default before our command goes.
  if (!own_root_ && root.alive()) {
    try {
      root.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", ""});
    } catch (const core::Error&) {
      // The window is on its way out; its default handler is all that is left.
    }
  }
  // The functions behind these names hold a pointer to this viewer. A master's interpreter lives
  // on afterwards, so the names have to be removed from it explicitly.
  for (const std::string& name : commands_) root.delete_command(name);
}

void ZORVInteractiveViewer::run() { root.mainloop(); }

std::string ZORVInteractiveViewer::child(std::string_view name) const {
  return "." + std::string(name);
}

// Wraps `fn` in the checks shared by the window's commands and returns the name that widgets must
// use. Only the pointer `method` is stored, so it has to outlive the command, as a string literal
// does. The same text is what refuse_during_export receives, so changing it at a call site can
// change what is refused during an export.
std::string ZORVInteractiveViewer::bind_command(const char* method,
                                                std::function<void(const TkInterp::Args&)> fn) {
  std::string name = root.create_command(
      "::zorv_viewer_cmd", [this, method, fn = std::move(fn)](const TkInterp::Args& args) {
        // A decode runs events while it shows progress: input that slips
        // past the busy window (menus, configure events) starts nothing.
        if (busy_.open) return;
        // The probe runs after the busy check but before the export check: it also sees commands
        // that are then refused, but not those dropped during a decode.
        if (command_probe_) command_probe_(method);
        if (refuse_during_export(method)) return;
        fn(args);
      });
  commands_.push_back(name);
  return name;
}

std::string ZORVInteractiveViewer::bind_event(const char* method,
                                              void (ZORVInteractiveViewer::*handler)(const TkEvent&)) {
  const std::string cmd = bind_command(method, [this, handler](const TkInterp::Args& args) {
    TkEvent event;
    // Tk replaces the %-codes before the command runs, so the values arrive as three texts in the
    // order x, y, widget. With fewer, the handler gets the default event at 0, 0. For <Configure>,
    // x and y are the window's position and not its size.
    if (args.size() >= 3) {
      event.x = root.get_double(args[0]);
      event.y = root.get_double(args[1]);
      event.widget = args[2];
    }
    (this->*handler)(event);
  });
  // The binding script is our command and Tk's %-codes only, as a list.
  return root.call({"list", cmd, "%x", "%y", "%W"});
}

void ZORVInteractiveViewer::tb_sep() {
  // Tk paths must be unique, hence the counter: the first call makes ".toolbar.sep1", the next
  // ".toolbar.sep2". The toolbar frame must exist by then, and the separator lands to the right of
  // whatever has been packed on the left so far.
  const std::string sep = child("toolbar.sep" + std::to_string(++next_separator_));
  root.call({"ttk::separator", sep, "-orient", "vertical"});
  root.call({"pack", sep, "-side", "left", "-fill", "y", "-padx", "6", "-pady", "4"});
}

// Meant to run once per viewer: the widget paths are fixed, and Tk refuses to create a path that
// exists. Parents are created before their children. On the way it fills the path members, such as
// main_canvas and time_slider, which other methods address.
void ZORVInteractiveViewer::setup_ui() {
  // Tcl's own list command joins the parts, so quoting is right whatever they contain. With a base
  // size of 12 this gives "Arial 12", and the bold font below becomes "Arial 14 bold".
  const std::string ui_font = root.call({"list", "Arial", std::to_string(BASE_FONT_SIZE)});
  const std::string bold_font =
      root.call({"list", "Arial", std::to_string(BASE_FONT_SIZE + 2), "bold"});
  const std::string& menu_font = ui_font;

  // 1. Fonts and styles.
  root.call({"option", "add", "*Font", ui_font});
  // Themed buttons take their font from a style, not from the option database. That database in
  // turn reaches only widgets created after the entry was added, so both settings come before the
  // first widget.
  for (const char* style : {".", "TButton", "TCombobox", "TRadiobutton"}) {
    root.call({"ttk::style", "configure", style, "-font", ui_font});
  }

  // 2. Canvas.
  main_canvas = child("main_canvas");
  root.call({"canvas", main_canvas, "-background", "#202020", "-highlightthickness", "0"});
  root.call({"pack", main_canvas, "-side", "top", "-fill", "both", "-expand", "1"});

  // 3. Menu bar.
  const std::string menubar = child("menubar");
  root.call({"menu", menubar});
  auto new_menu = [&](const std::string& path) {
    // Without "-tearoff 0" Tk may put a dashed entry on top that detaches the menu, which would
    // also shift the index of the entries.
    root.call({"menu", path, "-tearoff", "0", "-font", menu_font});
    return path;
  };
  auto add_command = [&](const std::string& menu, const std::string& label, const std::string& cmd) {
    root.call({menu, "add", "command", "-label", label, "-command", cmd});
  };
  // The helper lambdas refer to locals and live only during setup_ui. The inner one is stored in
  // the interpreter and outlives this function, so it captures `this` and the member pointer by
  // value.
  auto cmd = [&](const char* method, void (ZORVInteractiveViewer::*fn)()) {
    return bind_command(method, [this, fn](const TkInterp::Args&) { (this->*fn)(); });
  };

  const std::string file_menu = new_menu(menubar + ".file_menu");
  // load_model takes an optional path, so its member pointer does not fit `cmd`; the lambda calls
  // it without a path.
  add_command(file_menu, "Open Model...",
              bind_command("load_model", [this](const TkInterp::Args&) { load_model(); }));
  add_command(file_menu, "Load Mask (Optional)...", cmd("load_mask", &ZORVInteractiveViewer::load_mask));
  root.call({file_menu, "add", "separator"});
  add_command(file_menu, "Save Current View as TIF (Visual)...",
              cmd("save_current_view_as_tif", &ZORVInteractiveViewer::save_current_view_as_tif));
  root.call({file_menu, "add", "separator"});
  add_command(file_menu, "Export Current Frame (Raw Data)...",
              cmd("save_current_frame_raw", &ZORVInteractiveViewer::save_current_frame_raw));
  add_command(file_menu, "Export Time Series (Raw Data)...",
              cmd("save_time_series_raw", &ZORVInteractiveViewer::save_time_series_raw));
  root.call({file_menu, "add", "separator"});
  add_command(file_menu, "Export GIF Animation...",
              cmd("export_gif_animation", &ZORVInteractiveViewer::export_gif_animation));
  root.call({file_menu, "add", "separator"});
  add_command(file_menu, "Exit", bind_command("quit", [this](const TkInterp::Args&) { request_close(); }));

  const std::string option_menu = new_menu(menubar + ".option_menu");
  // Submenus are created beneath the path of the menu that will show them, because Tk requires the
  // menu of a cascade entry to be a child of the menu holding that entry.
  const std::string display_settings_menu = new_menu(option_menu + ".display_settings_menu");
  add_command(display_settings_menu, "Display Settings...",
              cmd("show_display_settings_dialog", &ZORVInteractiveViewer::show_display_settings_dialog));
  root.call({display_settings_menu, "add", "separator"});
  // There is no command on this entry: a click changes the Tk variable and does not itself ask for
  // a new frame.
  root.call({display_settings_menu, "add", "checkbutton", "-label", "Show Colorbar", "-variable",
             show_colorbar->name(), "-onvalue", "1", "-offvalue", "0"});
  // One command serves both this menu entry and the toolbar's "Mask" box. Both are linked to the
  // same variable, so ticking one ticks the other.
  const std::string apply_mask_cmd =
      cmd("_on_apply_mask_changed", &ZORVInteractiveViewer::on_apply_mask_changed);
  root.call({display_settings_menu, "add", "checkbutton", "-label", "Apply Mask", "-variable",
             apply_mask->name(), "-onvalue", "1", "-offvalue", "0", "-command", apply_mask_cmd});
  const std::string stretch_menu = new_menu(display_settings_menu + ".stretch_menu");
  // Shared by the radio entries and the toolbar's combobox. Tk writes the chosen name into
  // stretch_mode before it runs the command, so on_stretch_changed has no value to fetch.
  const std::string stretch_cmd = cmd("_on_stretch_changed", &ZORVInteractiveViewer::on_stretch_changed);
  for (const std::string& name : stretch_modes_) {
    root.call({stretch_menu, "add", "radiobutton", "-label", name, "-value", name, "-variable",
               stretch_mode->name(), "-command", stretch_cmd});
  }
  root.call({display_settings_menu, "add", "cascade", "-label", "Contrast Stretch (RGB)", "-menu",
             stretch_menu});

  const std::string ts_settings_menu = new_menu(option_menu + ".ts_settings_menu");
  add_command(ts_settings_menu, "TimeSeries Settings...",
              cmd("show_timeseries_settings_dialog", &ZORVInteractiveViewer::show_timeseries_settings_dialog));
  root.call({ts_settings_menu, "add", "separator"});
  root.call({ts_settings_menu, "add", "checkbutton", "-label", "Show Current Time Line", "-variable",
             show_current_time_on_ts->name(), "-onvalue", "1", "-offvalue", "0"});

  const std::string mode_menu = new_menu(option_menu + ".mode_menu");
  // The runtime flag is read once, now; a failure to read it counts as no
  // runtime.
  bool native_ok = false;
  try {
    native_ok = native::HAS_NATIVE();
  } catch (...) {
    native_ok = false;
  }
  for (const char* mode : {"native_wgpu", "native_cuda", "native_cpu", "tcnn_cuda"}) {
    // Only the native modes depend on the runtime flag. When it is false, the first three entries
    // are greyed out and "tcnn_cuda" can still be chosen.
    const bool native = std::string_view(mode) != "tcnn_cuda";
    // A choice here writes mode_var only; the reader already in use keeps the mode it was built
    // with.
    root.call({mode_menu, "add", "radiobutton", "-label", mode, "-value", mode, "-variable",
               mode_var->name(), "-state", !native || native_ok ? "normal" : "disabled"});
  }
  root.call({option_menu, "add", "cascade", "-label", "Display", "-menu", display_settings_menu});
  root.call({option_menu, "add", "cascade", "-label", "TimeSeries", "-menu", ts_settings_menu});
  root.call({option_menu, "add", "cascade", "-label", "Mode", "-menu", mode_menu});

  const std::string tools_menu = new_menu(menubar + ".tools_menu");
  add_command(tools_menu, "WGPU Adapter...",
              cmd("show_wgpu_adapter_dialog", &ZORVInteractiveViewer::show_wgpu_adapter_dialog));
  add_command(tools_menu, "CUDA Device...",
              cmd("show_cuda_device_dialog", &ZORVInteractiveViewer::show_cuda_device_dialog));
  add_command(tools_menu, "Chunk Cache...",
              cmd("show_chunk_cache_dialog", &ZORVInteractiveViewer::show_chunk_cache_dialog));
  root.call({tools_menu, "add", "separator"});
  add_command(tools_menu, "Model Info...",
              cmd("show_model_info_dialog", &ZORVInteractiveViewer::show_model_info_dialog));

  root.call({menubar, "add", "cascade", "-label", "File", "-menu", file_menu});
  root.call({menubar, "add", "cascade", "-label", "Option", "-menu", option_menu});
  root.call({menubar, "add", "cascade", "-label", "Tools", "-menu", tools_menu});
  root.call({".", "configure", "-menu", menubar});

  // 4. Toolbar, packed above the canvas although after it.
  const std::string toolbar = child("toolbar");
  root.call({"frame", toolbar, "-bd", "1", "-relief", "raised"});
  root.call({"pack", toolbar, "-side", "top", "-fill", "x", "-before", main_canvas});
  // Captions keep to characters the UI font has; the pictures of the
  // "Open" and "Time Series" buttons are images beside them.
  root.call({"ttk::button", toolbar + ".open", "-text", "Open", "-image", folder_icon(root), "-compound", "left",
             "-command",
             bind_command("load_model", [this](const TkInterp::Args&) { load_model(); })});
  root.call({"pack", toolbar + ".open", "-side", "left", "-padx", "3", "-pady", "3"});
  tb_sep();
  crop_btn = toolbar + ".crop_btn";
  root.call({"ttk::button", crop_btn, "-text", "✂ Select Region", "-command",
             cmd("toggle_crop_mode", &ZORVInteractiveViewer::toggle_crop_mode)});
  root.call({"pack", crop_btn, "-side", "left", "-padx", "3"});
  root.call({"ttk::button", toolbar + ".reset_view", "-text", "⟳ Reset View", "-command",
             cmd("reset_to_full_image", &ZORVInteractiveViewer::reset_to_full_image)});
  root.call({"pack", toolbar + ".reset_view", "-side", "left", "-padx", "3"});
  ts_btn = toolbar + ".ts_btn";
  root.call({"ttk::button", ts_btn, "-text", "Time Series", "-image", chart_icon(root), "-compound", "left",
             "-command",
             cmd("toggle_ts_mode", &ZORVInteractiveViewer::toggle_ts_mode)});
  root.call({"pack", ts_btn, "-side", "left", "-padx", "3"});
  tb_sep();
  root.call({"ttk::label", toolbar + ".display_label", "-text", "Display:"});
  // A two-element list pads the sides separately: 3 pixels on the left, 2 on the right, towards
  // the combobox the caption belongs to.
  root.call({"pack", toolbar + ".display_label", "-side", "left", "-padx",
             root.call({"list", "3", "2"})});
  disp_combo_ = toolbar + ".disp_combo";
  // The vector is itself a Tcl command: its first word is "list", and the result is a properly
  // quoted list of the labels. The stretch names below need this, since "Linear 1%" contains a
  // blank and would otherwise fall into two entries.
  std::vector<std::string> disp_values{"list"};
  for (const auto& [label, mode] : disp_labels_) disp_values.push_back(label);
  root.call({"ttk::combobox", disp_combo_, "-state", "readonly", "-width", "13", "-values",
             root.call(disp_values)});
  // This combobox is not linked to a Tk variable, so its first text is set by hand and must agree
  // with the initial display_mode; on_disp carries later choices over. The stretch combobox
  // follows its variable by itself.
  root.call({disp_combo_, "set", "RGB"});
  root.call({"bind", disp_combo_, "<<ComboboxSelected>>", cmd("_on_disp", &ZORVInteractiveViewer::on_disp)});
  root.call({"pack", disp_combo_, "-side", "left", "-padx", "3"});
  tb_sep();
  root.call({"ttk::checkbutton", toolbar + ".mask", "-text", "Mask", "-variable", apply_mask->name(),
             "-command", apply_mask_cmd});
  root.call({"pack", toolbar + ".mask", "-side", "left", "-padx", "3"});
  root.call({"ttk::label", toolbar + ".stretch_label", "-text", "Stretch:"});
  root.call({"pack", toolbar + ".stretch_label", "-side", "left", "-padx",
             root.call({"list", "3", "2"})});
  stretch_combo_ = toolbar + ".stretch_combo";
  std::vector<std::string> stretch_values{"list"};
  stretch_values.insert(stretch_values.end(), stretch_modes_.begin(), stretch_modes_.end());
  root.call({"ttk::combobox", stretch_combo_, "-state", "readonly", "-width", "15", "-textvariable",
             stretch_mode->name(), "-values", root.call(stretch_values)});
  root.call({"bind", stretch_combo_, "<<ComboboxSelected>>", stretch_cmd});
  root.call({"pack", stretch_combo_, "-side", "left", "-padx", "3"});

  // 5. Canvas bindings.
  root.call({"bind", main_canvas, "<Button-1>",
             bind_event("on_canvas_press", &ZORVInteractiveViewer::on_canvas_press)});
  root.call({"bind", main_canvas, "<B1-Motion>",
             bind_event("on_canvas_drag", &ZORVInteractiveViewer::on_canvas_drag)});
  root.call({"bind", main_canvas, "<ButtonRelease-1>",
             bind_event("on_canvas_release", &ZORVInteractiveViewer::on_canvas_release)});
  root.call({"bind", main_canvas, "<Configure>",
             bind_event("on_window_resize", &ZORVInteractiveViewer::on_window_resize)});

  // A close request during a decode or an export waits for its end.
  const std::string close_cmd =
      root.create_command("::zorv_viewer_close", [this](const TkInterp::Args&) { request_close(); });
  // The close command is created on root directly, because the busy check in bind_command would
  // drop the request where request_close remembers it. It therefore has to be added to commands_
  // here for the destructor to delete it.
  commands_.push_back(close_cmd);
  root.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", close_cmd});

  // 6. Control area: the date label, then the slider with the step buttons.
  const std::string control_frame = child("control_frame");
  root.call({"frame", control_frame});
  root.call({"pack", control_frame, "-side", "bottom", "-fill", "x", "-padx", "10", "-pady", "10"});
  const std::string btn_frame = control_frame + ".btn_frame";
  root.call({"frame", btn_frame});
  root.call({"pack", btn_frame, "-side", "top", "-fill", "x", "-pady", "5"});
  time_label = btn_frame + ".time_label";
  root.call({"label", time_label, "-text", std::string(kNoDateText), "-font", bold_font});
  root.call({"pack", time_label, "-side", "left", "-padx", "15"});
  const std::string slider_frame = control_frame + ".slider_frame";
  root.call({"frame", slider_frame});
  root.call({"pack", slider_frame, "-side", "top", "-fill", "x", "-pady", "5"});
  time_slider = slider_frame + ".time_slider";
  root.call({"ttk::scale", time_slider, "-from", "0.0", "-to", "1.0", "-orient", "horizontal",
             "-length", "400", "-command",
             bind_command("on_slider_change", [this](const TkInterp::Args& args) {
               on_slider_change(args.empty() ? std::string() : args[0]);
             })});
  // Setting a ttk::scale also runs its command, so on_slider_change is already entered at this
  // point, with is_loaded still false.
  root.call({time_slider, "set", "0"});
  root.call({"pack", time_slider, "-side", "left", "-fill", "x", "-expand", "1"});
  root.call({"bind", time_slider, "<Button-1>",
             bind_event("jump_to_click_slider", &ZORVInteractiveViewer::jump_to_click_slider)});
  const std::string step_frame = slider_frame + ".step_frame";
  root.call({"frame", step_frame});
  root.call({"pack", step_frame, "-side", "right", "-padx", "5"});
  root.call({"ttk::button", step_frame + ".prev", "-text", "< Prev Obs", "-command",
             bind_command("step_time", [this](const TkInterp::Args&) { step_time(-1); })});
  root.call({"pack", step_frame + ".prev", "-side", "left"});
  root.call({"ttk::button", step_frame + ".next", "-text", "Next Obs >", "-command",
             bind_command("step_time", [this](const TkInterp::Args&) { step_time(1); })});
  root.call({"pack", step_frame + ".next", "-side", "left"});
}

// Translates the combobox text into a display mode, with "RGB" for a text that matches no label.
// The mode is stored before the is_loaded check, so a choice made with no file open still applies
// to the next one.
void ZORVInteractiveViewer::on_disp() {
  const std::string text = root.call({disp_combo_, "get"});
  std::string mode = "RGB";
  for (const auto& [label, value] : disp_labels_) {
    if (label == text) mode = value;
  }
  display_mode->set(mode);
  if (!is_loaded) return;
  // The bounds were computed from the values of the former mode and would give the new picture a
  // wrong contrast. last_rendered_ts goes back to the -1.0 that reset_app_state also stores,
  // because the slider value handed on next has not changed.
  global_vmax.reset();
  global_vmin.reset();
  last_rendered_ts = -1.0;
  on_slider_change(root.call({time_slider, "get"}));
}

void ZORVInteractiveViewer::sync_crop_btn() {
  // The caption for "off" has to equal the one setup_ui gives the button, or the text would change
  // after the first toggle.
  root.call({crop_btn, "configure", "-text", crop_mode ? "✂ Stop Selecting" : "✂ Select Region"});
}

// Empties everything tied to the open container and leaves the window itself standing. loaded_path
// and current_dt are kept here; show_no_container clears them. The user's choices in the Tk
// variables, such as stretch and display mode, also survive.
void ZORVInteractiveViewer::reset_app_state() {
  is_loaded = false;
  // The reader closes its dataset before the shared decoder pool is emptied. reset() on
  // decoder_pool then gives up this viewer's share only; the pool object lasts until its last
  // owner lets go.
  reader->reset();
  if (decoder_pool) {
    decoder_pool->clear();
    decoder_pool.reset();
  }
  meta = core::Json::object();
  H = 0;
  W = 0;
  C = 0;
  full_flat_rows.reset();
  full_flat_cols.reset();
  active_flat_rows.reset();
  active_flat_cols.reset();
  has_mask = false;
  valid_indices.reset();
  cached_spatial_coords.reset();
  external_mask_bool.reset();
  tk_image_ref.reset();
  canvas_image_id.reset();
  global_vmax.reset();
  global_vmin.reset();
  cached_view_img.reset();
  overview_.reset();
  cropped_region.reset();
  crop_mode = false;
  if (crop_rect_id) {
    root.call({main_canvas, "delete", *crop_rect_id});
    crop_rect_id.reset();
  }
  // Must follow the change of crop_mode, which it reads; otherwise the button would go on offering
  // to stop a selection that has ended.
  sync_crop_btn();
  // Removes the picture and any error text as well. The stored item ids were dropped above, so no
  // later call addresses an item that is gone.
  root.call({main_canvas, "delete", "all"});
  obs_datetimes.clear();
  valid_dates_set.clear();
  last_rendered_ts = -1.0;
  boxed_error_.reset();
  // The released arrays and the closed dataset were owned here alone, so
  // their memory is already returned: nothing is left to reclaim later.
}

void ZORVInteractiveViewer::show_no_container() {
  // Comes first so that is_loaded is false by the time the slider is moved below, which runs the
  // slider's command.
  reset_app_state();
  loaded_path.reset();
  current_dt.reset();
  root.call({"wm", "title", ".", std::string(kViewerTitle)});
  // The label's own default colour, as before the first container.
  const std::vector<std::string> foreground = root.split_list(root.call({time_label, "configure", "-foreground"}));
  // Asked about one option, Tk's configure returns five parts: name, database name, class, default
  // and current value. Index 3 is therefore the default colour, whatever colour the label has now;
  // "black" stands in if the answer is shorter.
  root.call({time_label, "configure", "-text", std::string(kNoDateText), "-foreground",
             foreground.size() > 3 ? foreground[3] : "black"});
  // Not loaded: the slider's command ignores the value it is given.
  root.call({time_slider, "configure", "-from", "0.0", "-to", "1.0"});
  // The range is reset before the value because the scale limits a new value to its range: with
  // the previous file's range still in force, 0 could be moved to that range's lower end.
  root.call({time_slider, "set", "0"});
}

void ZORVInteractiveViewer::print_error(const std::exception& e) {
  // Only the project's own errors carry a kind. A std::runtime_error with the text "no data" is
  // printed as "Exception: no data".
  const auto* error = dynamic_cast<const core::Error*>(&e);
  std::cerr << (error ? error->kind() : "Exception") << ": " << e.what() << std::endl;
}

void ZORVInteractiveViewer::on_stretch_changed() {
  if (!is_loaded) return;
  global_vmax.reset();
  global_vmin.reset();
  last_rendered_ts = -1.0;
  on_slider_change(root.call({time_slider, "get"}));
}

// Maps the click's share of the widget's width onto the slider's range. At x = 100 on a width of
// 400 the share is 0.25, and a range of 10 to 30 gives 10 + 0.25 * 20 = 15. A position outside the
// widget is clamped to the nearer end, and a width of zero is turned away before the division.
void ZORVInteractiveViewer::jump_to_click_slider(const TkEvent& event) {
  const double width = root.get_double(root.call({"winfo", "width", time_slider}));
  if (width <= 0.0) return;
  const double frac = std::clamp(event.x / width, 0.0, 1.0);
  const double from = root.get_double(root.call({time_slider, "cget", "-from"}));
  const double to = root.get_double(root.call({time_slider, "cget", "-to"}));
  // fmt writes as many digits as are needed to read the same double back, where std::to_string
  // would stop at six decimals. Setting the scale also runs its command, so the frame follows
  // without a call from here.
  root.call({time_slider, "set", fmt::format("{}", from + frac * (to - from))});
}

void ZORVInteractiveViewer::request_close() {
  // A decode or an export in progress ends first; its end closes.
  if (busy_.open || export_running_) {
    close_requested_ = true;
    return;
  }
  // This ends the main loop only. The viewer and its window remain until the caller of the loop
  // gets control back and destroys the viewer.
  root.quit();
}

void ZORVInteractiveViewer::not_implemented(const char* method) {
  throw core::NotImplementedError(std::string("ZORVInteractiveViewer.") + method +
                                  " is not implemented yet");
}

void start_viewer() {
  ZORVInteractiveViewer viewer;
  viewer.root.mainloop();
}

}  // namespace zorvkit::viewer
