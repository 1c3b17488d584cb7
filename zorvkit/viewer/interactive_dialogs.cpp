// The viewer's settings and information dialogs. Their content comes from
// dialog_content (pure functions); this file lays it out in Tk widgets.
//
// Widget names inside a dialog are fixed (".res.entry", ".table.tree",
// ...), so a dialog can be inspected by path.
#include <algorithm>
#include <array>
#include <iostream>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/reader/runtime_eval.hpp"
#include "zorvkit/viewer/cuda_devices.hpp"
#include "zorvkit/viewer/interactive.hpp"

namespace zorvkit::viewer {
namespace {

// The method names in this text repeat the values of the chooser .smooth.combo, and "Res (Days)"
// and "TS Band" repeat field labels. A choice or label that is renamed in the dialog has to be
// renamed here too.
constexpr const char* kTimeSeriesHelp =
    "TimeSeries Settings:\n"
    "\n"
    "• Res (Days): Time interval for time series reconstruction.\n"
    "  0 = use original observation dates only.\n"
    "\n"
    "• Smooth: Smoothing method for time series.\n"
    "  - None: No smoothing\n"
    "  - Simple: Moving average\n"
    "  - Savitzky-Golay: Polynomial smoothing\n"
    "\n"
    "• TS Band: Band to display in time series chart.";

// The two titles serve both as the window title of their dialog and as the title of the message
// boxes it raises.
constexpr const char* kWgpuTitle = "WGPU Adapter";
constexpr const char* kCudaTitle = "CUDA Device";
// The three CUDA messages belong to different moments: this one and kNoCuda end the request before
// a window exists, while kNoTcnn appears on Apply and leaves the dialog open.
constexpr const char* kNoTensorLibrary =
    "libtorch is not installed.\n\ntcnn_cuda needs a user-installed environment with libtorch's "
    "CUDA build and tiny-cuda-nn.";
constexpr const char* kNoCuda = "CUDA is not available to libtorch in this environment.";
constexpr const char* kNoTcnn = "tiny-cuda-nn is not installed in this environment.";

// A Tcl list of `items`.
std::string tcl_list(TkInterp& tk, const std::vector<std::string>& items) {
  // Tcl's own list command does the quoting, so an item with spaces stays one element. Joined with
  // plain spaces, "Band 1" would reach a combobox as the two choices "Band" and "1".
  std::vector<std::string> words{"list"};
  words.insert(words.end(), items.begin(), items.end());
  return tk.call(words);
}

// Builds a Tk font description as a list of family, size and optional weight: ("Arial", 10,
// "bold") gives the list Arial 10 bold. With a null weight the third element is left out, and Tk
// uses the normal weight.
std::string font(TkInterp& tk, const char* family, int size, const char* weight = nullptr) {
  std::vector<std::string> words{"list", family, std::to_string(size)};
  if (weight) words.emplace_back(weight);
  return tk.call(words);
}

// The upper part shared by the device dialogs: size limits, a padded frame
// filling the window, the hint line and the read-only chooser of `labels`
// on `selected`. Returns the frame.
std::string device_dialog_body(TkInterp& tk, const std::string& dlg, const char* geometry, const char* min_width,
                               const char* min_height, const char* hint, const char* wrap,
                               const std::vector<std::string>& labels, const TkVar& selected,
                               const char* combo_width) {
  tk.call({"wm", "geometry", dlg, geometry});
  tk.call({"wm", "minsize", dlg, min_width, min_height});
  const std::string frame = dlg + ".frame";
  tk.call({"ttk::frame", frame, "-padding", "12"});
  tk.call({"pack", frame, "-fill", "both", "-expand", "1"});
  tk.call({"ttk::label", frame + ".hint", "-text", hint, "-wraplength", wrap});
  // "0 8" is a single word that Tk reads as a two-element list: no space above the label and 8
  // pixels below it.
  tk.call({"pack", frame + ".hint", "-anchor", "w", "-pady", "0 8"});
  // The widget is given the variable's name, not the TkVar, so the caller has to keep `selected`
  // alive while the dialog is open. The readonly state limits the user to the listed labels, which
  // is what lets Apply find the choice by comparing text.
  tk.call({"ttk::combobox", frame + ".combo", "-textvariable", selected.name(), "-values", tcl_list(tk, labels),
           "-state", "readonly", "-width", combo_width});
  tk.call({"pack", frame + ".combo", "-fill", "x", "-pady", "0 10"});
  return frame;
}

// The device dialogs' button row: Apply against the right edge, Cancel to
// its left.
void device_dialog_buttons(TkInterp& tk, const std::string& frame, const std::string& apply,
                           const std::string& cancel) {
  const std::string buttons = frame + ".buttons";
  tk.call({"ttk::frame", buttons});
  tk.call({"pack", buttons, "-fill", "x"});
  // With -side right the widget packed first gets the outer edge, so exchanging the order of the
  // two pack calls would exchange the buttons on screen. `apply` and `cancel` are names of Tcl
  // commands that the caller has already registered.
  tk.call({"ttk::button", buttons + ".apply", "-text", "Apply", "-command", apply});
  tk.call({"pack", buttons + ".apply", "-side", "right", "-padx", "6 0"});
  tk.call({"ttk::button", buttons + ".cancel", "-text", "Cancel", "-command", cancel});
  tk.call({"pack", buttons + ".cancel", "-side", "right"});
}

}  // namespace

// Creates an empty toplevel and ties the lifetime of its Tcl commands to the window. The caller
// then adds widgets under the returned path, registers callbacks with dialog_command and ends with
// grab_dialog.
std::string ZORVInteractiveViewer::new_dialog(const std::string& title) {
  // The counter goes up before use, so dialogs opened one after another get different paths: from
  // 0, the first is zorv_dialog1 and the next zorv_dialog2. The path is also the key in
  // dialog_commands_, so two open dialogs must not share one.
  const std::string dialog = child("zorv_dialog" + std::to_string(++next_dialog_));
  root.call({"toplevel", dialog});
  root.call({"wm", "title", dialog, title});
  root.call({"wm", "transient", dialog, "."});
  // Written for its side effect: operator[] creates the empty command list that the destroy
  // handler looks up.
  dialog_commands_[dialog];
  // The toplevel's binding also sees its children go (they carry its bind
  // tag): only its own <Destroy> ends the dialog.
  const std::string hook = root.create_command("::zorv_dialog_destroyed", [this, dialog](const TkInterp::Args& args) {
    if (args.empty() || args[0] != dialog) return;
    auto it = dialog_commands_.find(dialog);
    // Without an entry there is nothing left to release, so a repeated call for the same dialog
    // does nothing.
    if (it == dialog_commands_.end()) return;
    for (const std::string& name : it->second) {
      root.delete_command(name);
      // The name leaves commands_ as well, so that list does not keep naming a command that has
      // been deleted.
      commands_.erase(std::remove(commands_.begin(), commands_.end(), name), commands_.end());
    }
    dialog_commands_.erase(it);
  });
  // The hook is entered in both lists: the handler finds it under this dialog, like the commands
  // of the buttons, and takes it out of commands_ in the same loop.
  dialog_commands_[dialog].push_back(hook);
  commands_.push_back(hook);
  // Tk replaces %W with the path of the window being destroyed, which arrives as args[0]. Building
  // the script with list keeps the command name and %W as two separate words.
  root.call({"bind", dialog, "<Destroy>", root.call({"list", hook, "%W"})});
  return dialog;
}

// Registers `fn` as a Tcl command and files its name under the dialog, so that closing the window
// deletes it. `dialog` must be the path of a window from new_dialog that still exists: for another
// path operator[] would create an entry that no <Destroy> event clears.
std::string ZORVInteractiveViewer::dialog_command(const std::string& dialog, const char* method,
                                                  std::function<void()> fn) {
  // Button commands carry no arguments of interest here, so the wrapper drops them and callers can
  // pass a plain callback without parameters.
  const std::string name = bind_command(method, [fn = std::move(fn)](const TkInterp::Args&) { fn(); });
  dialog_commands_[dialog].push_back(name);
  return name;
}

void ZORVInteractiveViewer::grab_dialog(const std::string& dialog) {
  // Tk refuses a grab on a window that is not yet viewable. Running the pending idle work first
  // lets the new toplevel be laid out and mapped, which is why callers add their widgets before
  // they call this method.
  root.call({"update", "idletasks"});
  try {
    root.call({"grab", "set", dialog});
  } catch (const TkError&) {
    // Not viewable (its owner is withdrawn) or another application holds
    // the grab: the dialog still works, only not modally.
  }
}

void ZORVInteractiveViewer::show_timeseries_settings_dialog() {
  const std::string dlg = new_dialog("TimeSeries Settings");
  // `dlg` is captured by value because the command runs long after this function has returned.
  // Destroying the window fires the <Destroy> hook from new_dialog, which also removes this
  // command.
  const std::string close = dialog_command(dlg, "close_dialog", [this, dlg] { root.call({"destroy", dlg}); });

  root.call({"ttk::label", dlg + ".res_title", "-text", "Time Series Resolution:"});
  root.call({"pack", dlg + ".res_title", "-anchor", "w", "-padx", "10", "-pady", "10 5"});
  // Creates and packs one full-width row. The pack order sets the order on screen, so the calls
  // below place the resolution first, then smoothing, then the band.
  auto row = [&](const std::string& frame) {
    root.call({"frame", frame});
    root.call({"pack", frame, "-fill", "x", "-padx", "10", "-pady", "5"});
  };
  row(dlg + ".res");
  root.call({"ttk::label", dlg + ".res.label", "-text", "Res (Days):"});
  root.call({"pack", dlg + ".res.label", "-side", "left"});
  root.call({"ttk::entry", dlg + ".res.entry", "-width", "10", "-textvariable", res_var->name()});
  root.call({"pack", dlg + ".res.entry", "-side", "left", "-padx", "5"});
  root.call({"ttk::label", dlg + ".res.hint", "-text", "(0 = Original observation dates)"});
  root.call({"pack", dlg + ".res.hint", "-side", "left"});

  row(dlg + ".smooth");
  root.call({"label", dlg + ".smooth.label", "-text", "Smooth:"});
  root.call({"pack", dlg + ".smooth.label", "-side", "left"});
  root.call({"ttk::combobox", dlg + ".smooth.combo", "-textvariable", smooth_method->name(), "-values",
             tcl_list(root, {"None", "Simple", "Savitzky-Golay"}), "-state", "readonly", "-width", "15"});
  root.call({"pack", dlg + ".smooth.combo", "-side", "left", "-padx", "5"});

  row(dlg + ".band");
  root.call({"label", dlg + ".band.label", "-text", "TS Band:"});
  root.call({"pack", dlg + ".band.label", "-side", "left"});
  // The variable is a member because the chooser goes on using it after this function returns. It
  // is built anew on each opening and starts at "ALL", whatever was picked in an earlier dialog.
  ts_band_var = std::make_unique<TkVar>(root, "::zorv_ts_band_var", "ALL");
  // With "ALL" in front, the position in the list equals the band number: for C = 3 the entries
  // are ALL, Band 1, Band 2, Band 3 at positions 0 to 3.
  std::vector<std::string> bands{"ALL"};
  for (std::int64_t b = 1; b <= C; ++b) bands.push_back("Band " + std::to_string(b));
  root.call({"ttk::combobox", dlg + ".band.combo", "-textvariable", ts_band_var->name(), "-values",
             tcl_list(root, bands), "-state", "readonly", "-width", "15"});
  root.call({"pack", dlg + ".band.combo", "-side", "left", "-padx", "5"});

  root.call({"frame", dlg + ".help", "-relief", "sunken", "-bd", "1"});
  root.call({"pack", dlg + ".help", "-fill", "both", "-expand", "1", "-padx", "10", "-pady", "10"});
  root.call({"label", dlg + ".help.text", "-text", kTimeSeriesHelp, "-justify", "left", "-font",
             font(root, "Arial", 9)});
  root.call({"pack", dlg + ".help.text", "-anchor", "w", "-padx", "5", "-pady", "5"});

  // Edits reach the viewer's variables at once: both buttons only close.
  root.call({"frame", dlg + ".buttons"});
  root.call({"pack", dlg + ".buttons", "-side", "bottom", "-pady", "10"});
  root.call({"ttk::button", dlg + ".buttons.apply", "-text", "Apply", "-command", close});
  root.call({"ttk::button", dlg + ".buttons.cancel", "-text", "Cancel", "-command", close});
  root.call({"pack", dlg + ".buttons.apply", "-side", "left", "-padx", "5"});
  root.call({"pack", dlg + ".buttons.cancel", "-side", "left", "-padx", "5"});
  grab_dialog(dlg);
}

// Collects what the reader can tell about the loaded model and passes it on with the path. Without
// a facade `source` keeps its default values, and the free function has to work from loaded_path
// alone.
ModelInfo ZORVInteractiveViewer::gather_model_info() const {
  ModelInfoSource source;
  if (MultiChunkReaderShim* facade = reader->facade()) {
    source.dataset_meta = facade->dataset_meta();
    source.has_residuals = facade->has_residuals();
    if (const auto quant = facade->quant_mode()) source.quant_mode = *quant;
  }
  // The qualification is needed: inside this class the bare name finds the member function, which
  // takes no arguments, and hides the free function of the same name.
  return viewer::gather_model_info(loaded_path, source);
}

void ZORVInteractiveViewer::show_model_info_dialog() {
  // Checked before new_dialog, so that a viewer without a model shows a message and leaves no
  // empty window behind.
  if (!loaded_path || !reader->has_model()) {
    prompts->show_info("Model Info", "No model loaded. Open a .zorv file first.");
    return;
  }
  const ModelInfo info = gather_model_info();
  const core::Json& band_rows = info.band_rows;

  const std::string dlg = new_dialog("Model Info — Accuracy Metrics");
  // One band with a true "_pre" value is enough to switch the whole table to the wide layout with
  // its longer title. is_object comes first because the lookup by key is meant for objects.
  const bool has_pre = std::any_of(band_rows.begin(), band_rows.end(), [](const core::Json& b) {
    return b.is_object() && b.contains("_pre") && core::truth(b["_pre"]);
  });
  const auto n_rows = static_cast<std::int64_t>(band_rows.size());
  // The minimum height grows by 26 per band, the row height set for the table, and stops growing
  // at 12 rows: 3 bands give 378, 12 give 612, and 20 also give 612.
  const std::int64_t est_h = 300 + 26 * std::min<std::int64_t>(n_rows, 12);
  root.call({"wm", "minsize", dlg, has_pre ? "820" : "600", std::to_string(est_h)});
  const std::string label_font = font(root, "Arial", 10, "bold");
  const std::string value_font = font(root, "Consolas", 10);

  const std::string summary = dlg + ".summary";
  root.call({"labelframe", summary, "-text", "Summary", "-font", label_font});
  root.call({"pack", summary, "-fill", "x", "-padx", "12", "-pady", "12 6"});
  // Labels go to grid column 0 and values to column 1. Widget names use the row index (.k0 and
  // .v0, .k1 and .v1) because the label text is free text and may not be a valid or unique path
  // element.
  for (std::size_t i = 0; i < info.summary_rows.size(); ++i) {
    const auto& [label, value] = info.summary_rows[i];
    const std::string key = summary + ".k" + std::to_string(i);
    const std::string val = summary + ".v" + std::to_string(i);
    root.call({"label", key, "-text", label + ":", "-font", label_font, "-anchor", "w"});
    root.call({"grid", key, "-row", std::to_string(i), "-column", "0", "-sticky", "w", "-padx", "8 12",
               "-pady", "2"});
    root.call({"label", val, "-text", value, "-font", value_font, "-anchor", "w"});
    root.call({"grid", val, "-row", std::to_string(i), "-column", "1", "-sticky", "w", "-padx", "0 8",
               "-pady", "2"});
  }

  // Without band rows the table is left out, and the dialog consists of the summary, the notes and
  // the Close button.
  if (n_rows > 0) {
    // A ttk style applies to the whole application, so the table has a style name of its own and
    // other tree views keep their look. The name must end in ".Treeview" to inherit the standard
    // layout.
    root.call({"ttk::style", "configure", "ModelInfo.Treeview", "-rowheight", "26", "-font", value_font});
    root.call({"ttk::style", "configure", "ModelInfo.Treeview.Heading", "-font", label_font});
    const std::string title =
        has_pre ? "Per-band accuracy (physical units) — value = post-residual, (parens) = pre-residual"
                : "Per-band accuracy (physical units)";
    const std::string table = dlg + ".table";
    root.call({"labelframe", table, "-text", title, "-font", label_font});
    root.call({"pack", table, "-fill", "both", "-expand", "1", "-padx", "12", "-pady", "6"});
    const std::string tree = table + ".tree";
    const std::string scroll = table + ".scroll";
    // Shows between 3 and 12 rows: 1 band gives a height of 3, 7 give 7, and 20 give 12 with the
    // remainder reached by scrolling.
    const std::int64_t n_visible = std::min<std::int64_t>(std::max<std::int64_t>(n_rows, 3), 12);
    // The scroll script names a scrollbar that is created further down. That works because Tk
    // evaluates the script when the view is updated, not when the option is set.
    root.call({"ttk::treeview", tree, "-columns", tcl_list(root, {"band", "psnr", "rmse", "mae", "max", "n_valid"}),
               "-show", "headings", "-height", std::to_string(n_visible), "-style", "ModelInfo.Treeview",
               "-yscrollcommand", scroll + " set"});
    const std::string wide = has_pre ? "150" : "90";
    struct Column {
      const char* key;
      const char* heading;
      std::string width;
      const char* anchor;
      bool stretch;
    };
    const Column columns[] = {{"band", "Band", "90", "w", true},        {"psnr", "PSNR (dB)", "90", "e", false},
                              {"rmse", "RMSE", wide, "e", false},       {"mae", "MAE", wide, "e", false},
                              {"max", "Max", wide, "e", false},         {"n_valid", "N valid", "110", "e", false}};
    // Headings and widths are addressed by column key, so the keys in `columns` must match those
    // passed to -columns; Tk raises an error for an unknown one.
    for (const Column& c : columns) {
      root.call({tree, "heading", c.key, "-text", c.heading, "-anchor", c.anchor});
      root.call({tree, "column", c.key, "-anchor", c.anchor, "-width", c.width, "-minwidth", "70", "-stretch",
                 c.stretch ? "1" : "0"});
    }
    for (const core::Json& b : band_rows) {
      // Values are assigned by position, so their order must follow -columns: band, psnr, rmse,
      // mae, max, n_valid.
      root.call({tree, "insert", "", "end", "-values",
                 tcl_list(root, {band_text(b), cell(b, "psnr", 2), cell(b, "rmse", 4), cell(b, "mae", 4),
                                 cell(b, "max", 4), n_valid_text(b)})});
    }
    root.call({"ttk::scrollbar", scroll, "-orient", "vertical", "-command", tree + " yview"});
    root.call({"pack", tree, "-side", "left", "-fill", "both", "-expand", "1"});
    root.call({"pack", scroll, "-side", "right", "-fill", "y"});
  }

  for (std::size_t i = 0; i < info.notes.size(); ++i) {
    const std::string note = dlg + ".note" + std::to_string(i);
    root.call({"label", note, "-text", info.notes[i], "-font", font(root, "Arial", 9), "-foreground", "#666",
               "-anchor", "w", "-justify", "left", "-wraplength", "520"});
    root.call({"pack", note, "-fill", "x", "-padx", "14", "-pady", "1 2"});
  }
  const std::string close = dialog_command(dlg, "close_dialog", [this, dlg] { root.call({"destroy", dlg}); });
  root.call({"ttk::button", dlg + ".close", "-text", "Close", "-command", close});
  root.call({"pack", dlg + ".close", "-pady", "6 12"});
  grab_dialog(dlg);
}

void ZORVInteractiveViewer::show_display_settings_dialog() {
  const std::string dlg = new_dialog("Display Settings");
  const std::string content = dlg + ".content";
  root.call({"frame", content});
  root.call({"pack", content, "-fill", "both", "-expand", "1", "-padx", "15", "-pady", "10"});
  const std::string heading_font = font(root, "Arial", 10, "bold");
  root.call({"label", content + ".mode_label", "-text", "Display Mode:", "-font", heading_font});
  root.call({"pack", content + ".mode_label", "-anchor", "w", "-pady", "5 3"});
  // The radio buttons are linked to display_mode itself, which apply_display_settings reads. The
  // band choice travels separately, as three arguments.
  for (const char* mode : {"RGB", "NDVI"}) {
    const std::string button = content + ".mode_" + mode;
    root.call({"ttk::radiobutton", button, "-text", mode, "-value", mode, "-variable", display_mode->name()});
    root.call({"pack", button, "-anchor", "w", "-padx", "15"});
  }
  root.call({"label", content + ".bands_label", "-text", "RGB Bands:", "-font", heading_font});
  root.call({"pack", content + ".bands_label", "-anchor", "w", "-pady", "15 3"});
  const std::string bands = content + ".bands";
  root.call({"frame", bands});
  root.call({"pack", bands, "-fill", "x", "-padx", "10"});

  std::vector<std::string> band_list;
  for (std::int64_t b = 1; b <= C; ++b) band_list.push_back("Band " + std::to_string(b));
  // Keeps the list non-empty when C is 0, so that band_list[0] below is valid and the choosers
  // have an entry to show.
  if (band_list.empty()) band_list.emplace_back("Band 1");
  // Red on band 1, green on band 3 and blue on band 2 with three or more
  // bands, whatever bands_idx holds; every chooser on band 1 otherwise.
  const bool three = C >= 3;
  rgb_r_var = std::make_unique<TkVar>(root, "::zorv_rgb_r_var", band_list[0]);
  rgb_g_var = std::make_unique<TkVar>(root, "::zorv_rgb_g_var", three ? band_list[2] : band_list[0]);
  rgb_b_var = std::make_unique<TkVar>(root, "::zorv_rgb_b_var", three ? band_list[1] : band_list[0]);
  const std::string values = tcl_list(root, band_list);
  // `var` is a borrowed pointer into the unique_ptr members set just above. It is used while the
  // widgets are built and is not kept.
  struct Chooser {
    const char* colour;
    const char* label;
    TkVar* var;
  };
  const Chooser choosers[] = {
      {"r", "R:", rgb_r_var.get()}, {"g", "G:", rgb_g_var.get()}, {"b", "B:", rgb_b_var.get()}};
  // Runs on across labels and choosers in a single grid row: R takes columns 0 and 1, G takes 2
  // and 3, B takes 4 and 5.
  int column = 0;
  for (const auto& [colour, text, var] : choosers) {
    const std::string label = bands + "." + colour + "_label";
    const std::string combo = bands + "." + colour + "_combo";
    root.call({"ttk::label", label, "-text", text});
    root.call({"grid", label, "-row", "0", "-column", std::to_string(column++), "-sticky", "w", "-padx", "5",
               "-pady", "2"});
    root.call({"ttk::combobox", combo, "-textvariable", var->name(), "-values", values, "-state", "readonly",
               "-width", "12"});
    root.call({"grid", combo, "-row", "0", "-column", std::to_string(column++), "-padx", "5", "-pady", "2"});
  }

  const std::string buttons = dlg + ".buttons";
  root.call({"frame", buttons});
  root.call({"pack", buttons, "-side", "bottom", "-fill", "x", "-padx", "15", "-pady", "10"});
  const std::string apply = dialog_command(dlg, "apply_display_settings", [this, dlg, bands] {
    // A combobox reports the position of its value in the list, which counts from 0, so "Band 3"
    // yields 2. That is the zero-based form that goes into bands_idx, and no band name has to be
    // parsed.
    auto current = [&](const char* colour) {
      return std::stoll(root.call({bands + "." + colour + "_combo", "current"}));
    };
    // The positions are read from the widgets themselves, so this has to happen before the dialog
    // is destroyed.
    const std::int64_t r = current("r"), g = current("g"), b = current("b");
    apply_display_settings(r, g, b);
    root.call({"destroy", dlg});
  });
  const std::string cancel = dialog_command(dlg, "close_dialog", [this, dlg] { root.call({"destroy", dlg}); });
  root.call({"ttk::button", buttons + ".apply", "-text", "Apply", "-command", apply});
  root.call({"ttk::button", buttons + ".cancel", "-text", "Cancel", "-command", cancel});
  root.call({"pack", buttons + ".apply", "-side", "left", "-padx", "5"});
  root.call({"pack", buttons + ".cancel", "-side", "left", "-padx", "5"});
  grab_dialog(dlg);
}

// Takes zero-based band positions. In RGB mode with C = 4, (0, 2, 1) makes bands_idx {0, 2, 1};
// with C = 2 only the first counts and bands_idx becomes {0}. In another mode bands_idx keeps its
// value, ready for a return to RGB.
void ZORVInteractiveViewer::apply_display_settings(std::int64_t r_idx, std::int64_t g_idx, std::int64_t b_idx) {
  if (display_mode->get() == "RGB") {
    bands_idx = C >= 3 ? std::vector<std::int64_t>{r_idx, g_idx, b_idx} : std::vector<std::int64_t>{r_idx};
  }
  // Both limits are cleared in either mode, and before show_frame, so that the redraw does not
  // start from values held under the former mode or bands.
  global_vmin.reset();
  global_vmax.reset();
  show_frame();
}

void ZORVInteractiveViewer::show_wgpu_adapter_dialog() {
  AdapterEntries entries;
  // The adapters are listed before a window is created, so a core::Error ends in a message box
  // alone.
  try {
    entries = adapter_entries(reader::list_wgpu_adapters());
  } catch (const core::Error& e) {
    prompts->show_error(kWgpuTitle, e.what());
    return;
  }
  // Besides informing the user, this return guarantees at least one label for
  // entries.labels[initial] below.
  if (entries.labels.empty()) {
    prompts->show_warning(kWgpuTitle, "No WGPU adapters were found.");
    return;
  }
  const std::string dlg = new_dialog(kWgpuTitle);
  const std::size_t initial =
      initial_adapter(entries, reader::get_wgpu_adapter_index(), reader::get_wgpu_adapter());
  // Shared ownership keeps the variable alive after this function returns: the Apply callback
  // holds a copy, and the chooser refers to the variable by name.
  auto selected = std::make_shared<TkVar>(root, "::zorv_wgpu_selected", entries.labels[initial]);
  const std::string frame =
      device_dialog_body(root, dlg, "980x420", "760", "360",
                         "Choose before opening a .zorv file. Existing WGPU devices are process-wide.", "900",
                         entries.labels, *selected, "86");

  root.call({"ttk::style", "configure", "WgpuAdapter.Treeview", "-rowheight", "30", "-font",
             font(root, "Arial", 11)});
  root.call({"ttk::style", "configure", "WgpuAdapter.Treeview.Heading", "-font", font(root, "Arial", 11, "bold")});
  const std::string table = frame + ".table";
  root.call({"ttk::frame", table});
  root.call({"pack", table, "-fill", "both", "-expand", "1", "-pady", "0 10"});
  const std::string tree = table + ".tree";
  // Shows between 4 and 8 rows: 1 adapter gives 4, 6 give 6, and 20 give 8, with the others
  // reached through the vertical scrollbar.
  const auto height = std::clamp<std::size_t>(entries.labels.size(), 4, 8);
  root.call({"ttk::treeview", tree, "-columns", tcl_list(root, {"index", "backend", "device_type", "storage", "name"}),
             "-show", "headings", "-height", std::to_string(height), "-style", "WgpuAdapter.Treeview",
             "-yscrollcommand", table + ".yscroll set", "-xscrollcommand", table + ".xscroll set"});
  struct Column {
    const char* key;
    const char* heading;
    const char* width;
    const char* minwidth;
    const char* anchor;
    bool stretch;
  };
  // The keys repeat the -columns list above. Only the name column stretches, so extra window width
  // goes to the text that is most likely to be long.
  const Column columns[] = {{"index", "Index", "70", "60", "center", false},
                            {"backend", "Backend", "130", "100", "w", false},
                            {"device_type", "Type", "150", "120", "w", false},
                            {"storage", "Storage Buffers", "150", "130", "e", false},
                            {"name", "Name", "520", "320", "w", true}};
  for (const Column& c : columns) {
    root.call({tree, "heading", c.key, "-text", c.heading});
    root.call({tree, "column", c.key, "-width", c.width, "-minwidth", c.minwidth, "-anchor", c.anchor, "-stretch",
               c.stretch ? "1" : "0"});
  }
  for (const std::vector<std::string>& row : entries.rows) {
    root.call({tree, "insert", "", "end", "-values", tcl_list(root, row)});
  }
  root.call({"ttk::scrollbar", table + ".yscroll", "-orient", "vertical", "-command", tree + " yview"});
  root.call({"ttk::scrollbar", table + ".xscroll", "-orient", "horizontal", "-command", tree + " xview"});
  root.call({"grid", tree, "-row", "0", "-column", "0", "-sticky", "nsew"});
  root.call({"grid", table + ".yscroll", "-row", "0", "-column", "1", "-sticky", "ns"});
  root.call({"grid", table + ".xscroll", "-row", "1", "-column", "0", "-sticky", "ew"});
  // In a Tk grid extra space goes to rows and columns with a weight. Giving it to cell 0,0 makes
  // the table grow with the window while the scrollbars keep their thickness.
  root.call({"grid", "rowconfigure", table, "0", "-weight", "1"});
  root.call({"grid", "columnconfigure", table, "0", "-weight", "1"});

  // A copy for the Apply callback, which outlives the local `entries`.
  const std::vector<std::string> labels = entries.labels;
  const std::string apply = dialog_command(dlg, "apply_selection", [this, dlg, labels, selected] {
    const auto it = std::find(labels.begin(), labels.end(), selected->get());
    if (it == labels.end()) return;  // the read-only chooser always holds a label
    // The position of the label is used as the adapter index: the third label gives 2. The labels
    // must therefore stay in adapter order; sorting them for display would select a different
    // adapter.
    reader::set_wgpu_adapter_index(it - labels.begin());
    mode_var->set("native_wgpu");
    // The preference and the mode are already set at this point; a loaded model merely adds the
    // notice about restarting.
    if (is_loaded) {
      prompts->show_info(kWgpuTitle,
                         "Adapter preference saved. Restart the viewer to switch an already initialized "
                         "WGPU device.");
    }
    root.call({"destroy", dlg});
  });
  const std::string cancel = dialog_command(dlg, "close_dialog", [this, dlg] { root.call({"destroy", dlg}); });
  device_dialog_buttons(root, frame, apply, cancel);
  grab_dialog(dlg);
}

// Checks the requirements in sequence, each one a condition for the next: the library, CUDA
// support, at least one device, and a current device within the list. The window is created after
// the last check, so a failure shows a message box and nothing else.
void ZORVInteractiveViewer::show_cuda_device_dialog() {
  const std::shared_ptr<CudaDevices> devices = cuda_devices();
  if (!devices) {
    prompts->show_error(kCudaTitle, kNoTensorLibrary);
    return;
  }
  if (!devices->is_available()) {
    prompts->show_warning(kCudaTitle, kNoCuda);
    return;
  }
  std::vector<CudaDeviceRecord> records;
  const std::int64_t count = devices->device_count();
  // Records are built in device order, so position i in `records`, and later in `labels`, is the
  // device number i. Apply relies on this when it turns the chosen label back into a device.
  for (std::int64_t i = 0; i < count; ++i) records.push_back(cuda_device_record(i, devices->device_properties(i)));
  if (records.empty()) {
    prompts->show_warning(kCudaTitle, "No CUDA devices were found.");
    return;
  }
  std::vector<std::string> labels;
  for (const CudaDeviceRecord& r : records) labels.push_back(cuda_device_label(r));
  const std::int64_t current = devices->current_device();
  // Guards the index into `labels` below: with 2 devices only 0 and 1 pass.
  if (current < 0 || current >= static_cast<std::int64_t>(labels.size())) {
    prompts->show_error(kCudaTitle, "The current CUDA device " + std::to_string(current) +
                                        " is not one of the " + std::to_string(labels.size()) +
                                        " devices found.");
    return;
  }

  const std::string dlg = new_dialog(kCudaTitle);
  auto selected =
      std::make_shared<TkVar>(root, "::zorv_cuda_selected", labels[static_cast<std::size_t>(current)]);
  const std::string frame =
      device_dialog_body(root, dlg, "760x360", "620", "300",
                         "Choose the CUDA device used by tcnn_cuda before opening a .zorv file.", "700", labels,
                         *selected, "72");

  const std::string table = frame + ".table";
  root.call({"ttk::frame", table});
  root.call({"pack", table, "-fill", "both", "-expand", "1", "-pady", "0 10"});
  const std::string tree = table + ".tree";
  root.call({"ttk::treeview", tree, "-columns", tcl_list(root, {"index", "name", "memory", "capability"}), "-show",
             "headings", "-height", "8"});
  // Each row holds key, heading, width, anchor and stretch. They are strings throughout because
  // they go to Tk unchanged, stretch as "0" or "1".
  const std::array<std::array<const char*, 5>, 4> columns = {{{"index", "Index", "70", "center", "0"},
                                                              {"name", "Name", "360", "w", "1"},
                                                              {"memory", "Memory", "110", "e", "0"},
                                                              {"capability", "Compute Capability", "150", "center", "0"}}};
  for (const auto& [key, heading, width, anchor, stretch] : columns) {
    root.call({tree, "heading", key, "-text", heading});
    root.call({tree, "column", key, "-width", width, "-anchor", anchor, "-stretch", stretch});
  }
  for (const CudaDeviceRecord& r : records) {
    root.call({tree, "insert", "", "end", "-values",
               tcl_list(root, {std::to_string(r.index), r.name, cuda_memory_text(r), r.capability})});
  }
  root.call({"pack", tree, "-fill", "both", "-expand", "1"});

  // The callback holds `devices` by shared_ptr, so the device interface stays available for as
  // long as the command exists.
  const std::string apply = dialog_command(dlg, "apply_selection", [this, dlg, labels, selected, devices] {
    const auto it = std::find(labels.begin(), labels.end(), selected->get());
    if (it == labels.end()) return;  // the read-only chooser always holds a label
    // Checked when the user applies, so the devices can be viewed without tiny-cuda-nn. The early
    // return comes before set_device and leaves the device, the mode and the open dialog as they
    // were.
    if (!devices->tcnn_available()) {
      prompts->show_error(kCudaTitle, kNoTcnn);
      return;
    }
    devices->set_device(it - labels.begin());
    mode_var->set("tcnn_cuda");
    if (is_loaded) {
      prompts->show_info(kCudaTitle, "CUDA device selected. Reopen the .zorv file to use tcnn_cuda on this device.");
    }
    root.call({"destroy", dlg});
  });
  const std::string cancel = dialog_command(dlg, "close_dialog", [this, dlg] { root.call({"destroy", dlg}); });
  device_dialog_buttons(root, frame, apply, cancel);
  grab_dialog(dlg);
}

void ZORVInteractiveViewer::show_chunk_cache_dialog() {
  // Works without a reader or an open dataset: both pointers are then null, the prompt text is
  // built from an empty Json, and the new limit is still stored.
  MultiChunkReaderShim* facade = reader ? reader->facade() : nullptr;
  dataset::ZORVDataset* dataset = facade ? &facade->ds() : nullptr;
  const std::string text = chunk_cache_prompt(dataset ? dataset->chunk_reader_cache_info() : core::Json());
  const std::optional<std::int64_t> value =
      prompts->ask_integer({"Chunk Cache", text, max_cached_chunk_readers, 1, 256});
  // Tests whether an answer was given, not whether it is zero. Without one the limit and the cache
  // stay unchanged.
  if (!value) return;
  max_cached_chunk_readers = *value;
  // An open dataset takes the new limit at once and reports how many readers it released; without
  // a dataset the count printed below is 0.
  const std::int64_t evicted = dataset ? dataset->set_max_cached_readers(*value) : 0;
  std::cout << "[viewer] chunk reader LRU cache changed to " << *value << "; released " << evicted
            << " resident model(s)" << std::endl;
}

}  // namespace zorvkit::viewer
