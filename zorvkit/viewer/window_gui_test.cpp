// The viewer's window, state and program under the private X server.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include "testing/capture.hpp"
#include "testing/fake_cuda_devices.hpp"
#include "testing/fixtures.hpp"
#include "testing/gui/gui.hpp"
#include "testing/testing.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/viewer/cuda_devices.hpp"
#include "zorvkit/viewer/interactive.hpp"
#include "zorvkit/viewer/program.hpp"
#include "zorvkit/viewer/viewer_test_peer.hpp"

namespace zorvkit::viewer {
namespace {

using Peer = ZORVInteractiveViewerTestPeer;
using zorvkit::testing::ScriptedPrompts;

// (type, label) of every entry of a menu, separators as ("separator", "").
std::vector<std::pair<std::string, std::string>> entries(TkInterp& tk, const std::string& menu) {
  std::vector<std::pair<std::string, std::string>> out;
  // Tk answers "none" for a menu with no entries, and std::stoi would throw on that, so the empty
  // list is returned first. Otherwise the answer is the index of the last entry, which is why the
  // loop below runs up to and including it.
  const std::string last = tk.call({menu, "index", "end"});
  if (last == "none") return out;
  for (int i = 0; i <= std::stoi(last); ++i) {
    const std::string type = tk.call({menu, "type", std::to_string(i)});
    // A menu bar made with no options keeps Tk's tear-off entry in front.
    if (type == "tearoff") continue;
    // A separator has no -label option, and asking Tk for it would be an error. The empty second
    // half stands in for it and keeps the pair comparable.
    out.emplace_back(type, type == "separator" ? "" : tk.call({menu, "entrycget", std::to_string(i), "-label"}));
  }
  return out;
}

// One viewer with its own window for the suite: a window costs a Tk start.
class ViewerWindow : public ::testing::Test {
 protected:
  // The prompts are held here as well as handed to the viewer, so each test can script answers
  // after the viewer is built. The update handles pending Tk events, so that the window is laid
  // out before the first test measures it.
  static void SetUpTestSuite() {
    prompts = std::make_shared<ScriptedPrompts>();
    viewer = std::make_unique<ZORVInteractiveViewer>(nullptr, std::nullopt, prompts);
    viewer->root.update();
  }
  static void TearDownTestSuite() {
    viewer.reset();
    prompts.reset();
  }
  void SetUp() override {
    // The viewer lives across tests, so the log is emptied before the new probe is set. The probe
    // copies each name into a std::string because it receives only a view. It needs no capture,
    // since methods is static.
    methods.clear();
    Peer::set_probe(*viewer, [](std::string_view m) { methods.emplace_back(m); });
  }
  void TearDown() override {
    Peer::set_probe(*viewer, nullptr);
    // A test that scripts a question the viewer never asks fails here, even if its own checks
    // passed.
    EXPECT_TRUE(prompts->exhausted());
  }
  static TkInterp& tk() { return viewer->root; }

  inline static std::shared_ptr<ScriptedPrompts> prompts;
  // Widget and variable values carry over from one test to the next. A test that changes a setting
  // which others read puts it back before it ends.
  inline static std::unique_ptr<ZORVInteractiveViewer> viewer;
  // Names reported by the probe, in call order. Tests compare the whole list, so an extra or
  // repeated handler call fails as surely as a missing one.
  inline static std::vector<std::string> methods;
};

TEST_F(ViewerWindow, SizesItsOwnWindowAndLaysOutTheAreas) {
  EXPECT_EQ(tk().call({"wm", "title", "."}), "ZorvVeva Marvesta Viewer");
  // Tk's form is width x height + x + y: 1689 by 885 pixels, with the corner at x 115 and y 97.
  EXPECT_EQ(tk().call({"wm", "geometry", "."}), "1689x885+115+97");
  EXPECT_EQ(tk().call({"wm", "minsize", "."}), "960 640");
  // Tk scaling is in pixels per point, with 72 points to the inch, so 96 / 72 = 4 / 3 stands for
  // 96 dots per inch. A window on a given master keeps the master's value instead, as
  // ViewerOnMaster checks.
  EXPECT_NEAR(tk().get_double(tk().call({"tk", "scaling"})), 4.0 / 3.0, 1e-3);

  const zorvkit::testing::WindowCapture canvas = zorvkit::testing::capture_window(tk(), viewer->main_canvas);
  // The pixel read at the centre needs a capture with some width, so an empty one stops the test
  // here.
  ASSERT_GT(canvas.width, 0);
  EXPECT_EQ(canvas.hex(canvas.width / 2, canvas.height / 2), "#202020");

  // winfo rooty counts from the top of the screen, not from the parent, so widgets in different
  // frames can be compared. A smaller value is higher up.
  auto rooty = [&](const std::string& w) { return std::stoi(tk().call({"winfo", "rooty", w})); };
  EXPECT_LT(rooty(".toolbar"), rooty(viewer->main_canvas));
  EXPECT_LT(rooty(viewer->main_canvas), rooty(".control_frame"));
  EXPECT_LT(rooty(viewer->time_label), rooty(viewer->time_slider));
}

TEST_F(ViewerWindow, MenusHoldTheirEntriesInOrder) {
  using E = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, std::string> sep{"separator", ""};
  EXPECT_EQ(entries(tk(), ".menubar"),
            (E{{"cascade", "File"}, {"cascade", "Option"}, {"cascade", "Tools"}}));
  EXPECT_EQ(entries(tk(), ".menubar.file_menu"),
            (E{{"command", "Open Model..."},
               {"command", "Load Mask (Optional)..."},
               sep,
               {"command", "Save Current View as TIF (Visual)..."},
               sep,
               {"command", "Export Current Frame (Raw Data)..."},
               {"command", "Export Time Series (Raw Data)..."},
               sep,
               {"command", "Export GIF Animation..."},
               sep,
               {"command", "Exit"}}));
  EXPECT_EQ(entries(tk(), ".menubar.option_menu"),
            (E{{"cascade", "Display"}, {"cascade", "TimeSeries"}, {"cascade", "Mode"}}));
  EXPECT_EQ(entries(tk(), ".menubar.option_menu.display_settings_menu"),
            (E{{"command", "Display Settings..."},
               sep,
               {"checkbutton", "Show Colorbar"},
               {"checkbutton", "Apply Mask"},
               {"cascade", "Contrast Stretch (RGB)"}}));
  EXPECT_EQ(entries(tk(), ".menubar.option_menu.display_settings_menu.stretch_menu"),
            (E{{"radiobutton", "None"},
               {"radiobutton", "Linear"},
               {"radiobutton", "Linear 1%"},
               {"radiobutton", "Linear 2%"},
               {"radiobutton", "Linear 5%"},
               {"radiobutton", "Optimized Linear"}}));
  EXPECT_EQ(entries(tk(), ".menubar.option_menu.ts_settings_menu"),
            (E{{"command", "TimeSeries Settings..."}, sep, {"checkbutton", "Show Current Time Line"}}));
  const std::string mode_menu = ".menubar.option_menu.mode_menu";
  EXPECT_EQ(entries(tk(), mode_menu), (E{{"radiobutton", "native_wgpu"},
                                         {"radiobutton", "native_cuda"},
                                         {"radiobutton", "native_cpu"},
                                         {"radiobutton", "tcnn_cuda"}}));
  // All four modes can be chosen here. With no runtime bound, the three native entries are
  // disabled, which KeepsTheMastersWindowAndDropsItsCommands checks.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(tk().call({mode_menu, "entrycget", std::to_string(i), "-state"}), "normal") << i;
  }
  EXPECT_EQ(entries(tk(), ".menubar.tools_menu"), (E{{"command", "WGPU Adapter..."},
                                                     {"command", "CUDA Device..."},
                                                     {"command", "Chunk Cache..."},
                                                     sep,
                                                     {"command", "Model Info..."}}));
  EXPECT_EQ(viewer->mode_var->get(), "native_wgpu");
}

TEST_F(ViewerWindow, EveryEntryReachesItsCommandGuardsFirst) {
  struct Case {
    const char* menu;
    const char* label;
    const char* method;
    const char* prompt;  // the guard's (or dialog's) question kind, or nullptr
    bool raises;         // not implemented without a file
  };
  // The order of the rows matters: the checks after the loop pick prompts by position. The rows
  // that ask something give open, warning, warning, warning, error, integer and info, so the first
  // three and the last can be matched to their texts.
  const Case cases[] = {
      {".menubar.file_menu", "Open Model...", "load_model", "open", false},
      {".menubar.file_menu", "Load Mask (Optional)...", "load_mask", nullptr, false},
      {".menubar.file_menu", "Save Current View as TIF (Visual)...", "save_current_view_as_tif",
       "warning", false},
      {".menubar.file_menu", "Export Current Frame (Raw Data)...", "save_current_frame_raw", nullptr,
       false},
      {".menubar.file_menu", "Export Time Series (Raw Data)...", "save_time_series_raw", nullptr, false},
      {".menubar.file_menu", "Export GIF Animation...", "export_gif_animation", "warning", false},
      {".menubar.option_menu.display_settings_menu", "Display Settings...",
       "show_display_settings_dialog", nullptr, false},
      {".menubar.option_menu.ts_settings_menu", "TimeSeries Settings...",
       "show_timeseries_settings_dialog", nullptr, false},
      // No runtime lists adapters here, and no tensor library is registered.
      {".menubar.tools_menu", "WGPU Adapter...", "show_wgpu_adapter_dialog", "warning", false},
      {".menubar.tools_menu", "CUDA Device...", "show_cuda_device_dialog", "error", false},
      {".menubar.tools_menu", "Chunk Cache...", "show_chunk_cache_dialog", "integer", false},
      {".menubar.tools_menu", "Model Info...", "show_model_info_dialog", "info", false},
  };
  for (const Case& c : cases) {
    methods.clear();
    // The question is asked while the entry is being invoked, so its answer has to be queued
    // before that.
    if (c.prompt) prompts->expect(c.prompt);
    zorvkit::testing::CaptureStream err(std::cerr);
    bool raised = false;
    try {
      // Going through the menu tests the entry's own command, not just the method. Tk finds an
      // entry by matching the label as a glob pattern, which works because these labels hold no *,
      // ? or brackets.
      tk().call({c.menu, "invoke", c.label});
    } catch (const TkError& e) {
      raised = true;
      EXPECT_EQ(std::string(e.what()), std::string("ZORVInteractiveViewer.") + c.method +
                                           " is not implemented yet");
    }
    // With raises false, a TkError fails the row whatever its text. With raises true, the error
    // must come and carry the exact message above.
    EXPECT_EQ(raised, c.raises) << c.label;
    // Exactly one name means that the guard's question came from within the method itself and that
    // no other probed method ran.
    EXPECT_EQ(methods, std::vector<std::string>{c.method}) << c.label;
    // A dialog the entry opened is closed before the next entry.
    for (const std::string& w : tk().split_list(tk().call({"winfo", "children", "."}))) {
      // The children of "." also include the menu bar and the toolbar, which later tests need, so
      // the window class decides what is destroyed.
      if (tk().call({"winfo", "class", w}) == "Toplevel") tk().call({"destroy", w});
    }
  }
  const auto& calls = prompts->calls();
  // Stops the test before the log is indexed if too few questions were asked.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].kind, "open");  // cancelled: nothing opens
  EXPECT_EQ(calls[1].text, "No image rendered yet.");
  EXPECT_EQ(calls[2].text, "No model loaded.");
  EXPECT_EQ(calls.back().text, "No model loaded. Open a .zorv file first.");
}

TEST_F(ViewerWindow, SharedVariablesShowInBothControls) {
  const std::string stretch_menu = ".menubar.option_menu.display_settings_menu.stretch_menu";
  const std::string combo = Peer::stretch_combo(*viewer);
  // Choosing in the menu must show in the combobox and the other way round. Both directions are
  // tried, because a control that is not tied to the variable could still pass one of them.
  tk().call({stretch_menu, "invoke", "Linear"});
  EXPECT_EQ(viewer->stretch_mode->get(), "Linear");
  EXPECT_EQ(tk().call({combo, "get"}), "Linear");
  tk().call({combo, "set", "Optimized Linear"});
  // Setting a ttk combobox from a script does not send <<ComboboxSelected>>; only a user's choice
  // does. Without this line the handler would not run and methods would hold one name instead of
  // two.
  tk().call({"event", "generate", combo, "<<ComboboxSelected>>"});
  EXPECT_EQ(viewer->stretch_mode->get(), "Optimized Linear");
  EXPECT_EQ(methods, (std::vector<std::string>{"_on_stretch_changed", "_on_stretch_changed"}));

  methods.clear();
  const std::string display_menu = ".menubar.option_menu.display_settings_menu";
  // The mask setting is on at this point, so the menu turns it off and the toolbar button turns it
  // on again. That shows each control acting on the state the other left, and ends with the
  // setting as it was found.
  tk().call({display_menu, "invoke", "Apply Mask"});
  EXPECT_FALSE(viewer->apply_mask->get_bool());
  EXPECT_EQ(tk().call({".toolbar.mask", "instate", "selected"}), "0");
  tk().call({".toolbar.mask", "invoke"});
  EXPECT_TRUE(viewer->apply_mask->get_bool());
  EXPECT_EQ(tk().call({display_menu, "entrycget", "Apply Mask", "-variable"}), viewer->apply_mask->name());
  EXPECT_EQ(methods, (std::vector<std::string>{"_on_apply_mask_changed", "_on_apply_mask_changed"}));
  // Leaves the value that the reset test also leaves, so the choice made above does not reach
  // later tests.
  viewer->stretch_mode->set("Linear 2%");
}

TEST_F(ViewerWindow, DisplayChoiceAndStepsChangeNothingElseWithoutAFile) {
  const std::string combo = Peer::disp_combo(*viewer);
  tk().call({combo, "set", "NDVI"});
  tk().call({"event", "generate", combo, "<<ComboboxSelected>>"});
  EXPECT_EQ(viewer->display_mode->get(), "NDVI");
  // 0.0 is the value of a viewer that has rendered nothing. A reset would have left -1.0, so this
  // also shows that changing the display does not reset the state.
  EXPECT_EQ(viewer->last_rendered_ts, 0.0);
  EXPECT_EQ(methods, std::vector<std::string>{"_on_disp"});
  tk().call({combo, "set", "RGB"});
  tk().call({"event", "generate", combo, "<<ComboboxSelected>>"});
  EXPECT_EQ(viewer->display_mode->get(), "RGB");

  const std::string slider = viewer->time_slider;
  EXPECT_EQ(tk().get_double(tk().call({slider, "cget", "-from"})), 0.0);
  EXPECT_EQ(tk().get_double(tk().call({slider, "cget", "-to"})), 1.0);
  // Invoking a disabled ttk button does nothing. This check makes sure that the two steps below
  // really run their commands and that the slider stays at 0 for another reason.
  EXPECT_EQ(tk().call({".control_frame.slider_frame.step_frame.prev", "instate", "!disabled"}), "1");
  tk().call({".control_frame.slider_frame.step_frame.prev", "invoke"});
  tk().call({".control_frame.slider_frame.step_frame.next", "invoke"});
  EXPECT_EQ(tk().get_double(tk().call({slider, "get"})), 0.0);
  EXPECT_EQ(tk().call({viewer->time_label, "cget", "-text"}), "Date: YYYY-MM-DD");
}

// The characters of `text` that "DejaVu Sans" has no glyph for: the font
// the UI's "Arial" falls back to where no Arial is installed. A failure
// when fontconfig finds no such font.
std::vector<char32_t> missing_from_dejavu_sans(const std::string& text) {
  // Fontconfig picks the font, then the text is decoded one character at a time and looked up in
  // that font's character set. The result is empty both when nothing is missing and when the font
  // was not found, so the second case is reported as a failure in its own right.
  std::vector<char32_t> missing;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans"));
  // Both substitutions have to be applied to the pattern before FcFontMatch, which expects a
  // completed pattern.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  FcChar8* family = nullptr;
  FcCharSet* chars = nullptr;
  // FcFontMatch returns the closest font it has, not necessarily the one asked for, so the family
  // name is compared. The null test comes first because the other calls read from match.
  if (match == nullptr || FcPatternGetString(match, FC_FAMILY, 0, &family) != FcResultMatch ||
      std::string(reinterpret_cast<const char*>(family)) != "DejaVu Sans" ||
      FcPatternGetCharSet(match, FC_CHARSET, 0, &chars) != FcResultMatch) {
    ADD_FAILURE() << "no DejaVu Sans";
  } else {
    const auto* at = reinterpret_cast<const FcChar8*>(text.data());
    for (int left = static_cast<int>(text.size()); left > 0;) {
      FcChar32 c = 0;
      // Returns the number of bytes the character took, or zero or less for broken UTF-8, where
      // the loop has to stop because it could not advance. For "✂ Stop Selecting", 18 bytes long,
      // the first step takes 3 bytes and leaves 15.
      const int used = FcUtf8ToUcs4(at, &c, left);
      if (used <= 0) {
        ADD_FAILURE() << "not UTF-8: " << text;
        break;
      }
      if (!FcCharSetHasChar(chars, c)) missing.push_back(c);
      at += used;
      left -= used;
    }
  }
  // family and chars point into match, so it is released only after the loop has finished with
  // them.
  if (match != nullptr) FcPatternDestroy(match);
  return missing;
}

// Every caption the toolbar shows, in each state of the crop and
// time-series buttons, is drawn by the UI font; the open and time-series
// buttons carry their pictures as images that show on screen.
TEST_F(ViewerWindow, ToolbarCaptionsUseOnlyGlyphsOfTheUiFont) {
  // Reads the widgets afresh on each call, since the same buttons carry other captions in another
  // state. The values of a combobox are added because they are shown when its list opens.
  const auto captions = [&] {
    std::vector<std::string> texts;
    for (const std::string& w : tk().split_list(tk().call({"winfo", "children", ".toolbar"}))) {
      // A separator has no text, only a combobox has values.
      if (tk().call({"winfo", "class", w}) == "TSeparator") continue;
      texts.push_back(tk().call({w, "cget", "-text"}));
      if (tk().call({"winfo", "class", w}) == "TCombobox") {
        for (const std::string& t : tk().split_list(tk().call({w, "cget", "-values"}))) texts.push_back(t);
      }
    }
    return texts;
  };
  std::vector<std::string> shown = captions();
  // Setting the flag does not change the button; sync_crop_btn writes the caption that fits the
  // flag. The same pair of steps with false puts the button back.
  viewer->crop_mode = true;
  Peer::sync_crop_btn(*viewer);
  for (const std::string& t : captions()) shown.push_back(t);
  viewer->crop_mode = false;
  Peer::sync_crop_btn(*viewer);
  // The captions are read between two toggles, and the second one returns the shared viewer to its
  // normal mode.
  viewer->toggle_ts_mode();
  for (const std::string& t : captions()) shown.push_back(t);
  viewer->toggle_ts_mode();
  // Proves that the toggle did change a caption. Without it, the glyph check could pass while
  // having read the normal state twice.
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Exit Time Series"), shown.end());
  for (const std::string& text : shown) EXPECT_TRUE(missing_from_dejavu_sans(text).empty()) << text;

  struct Icon {
    std::string button;
    std::string colour;  // a colour of its picture
  };
  for (const Icon& icon : {Icon{".toolbar.open", "#e8b935"}, Icon{viewer->ts_btn, "#d0342c"}}) {
    const std::string image = tk().call({icon.button, "cget", "-image"});
    // An empty name would make the image query below a Tk error, so the test ends here with the
    // button's name.
    ASSERT_FALSE(image.empty()) << icon.button;
    EXPECT_EQ(tk().call({"image", "width", image}), "16");
    // With "left" the picture stands beside the caption; by default a ttk button that has an image
    // shows the image alone.
    EXPECT_EQ(tk().call({icon.button, "cget", "-compound"}), "left");
    const zorvkit::testing::WindowCapture shot = zorvkit::testing::capture_window(tk(), icon.button);
    // A configured image might still not be drawn, so the button's pixels are searched for one
    // exact colour of the picture. The flag is in both loop conditions, so the first hit ends the
    // whole search.
    bool seen = false;
    for (int y = 0; y < shot.height && !seen; ++y) {
      for (int x = 0; x < shot.width && !seen; ++x) seen = shot.hex(x, y) == icon.colour;
    }
    EXPECT_TRUE(seen) << icon.button << " shows no " << icon.colour;
  }
}

TEST_F(ViewerWindow, ResetsClearTheFileStateAndKeepTheSettings) {
  // This line belongs to no field of the viewer. It disappears only if the reset clears the whole
  // canvas and not just the crop rectangle.
  tk().call({viewer->main_canvas, "create", "line", "0", "0", "5", "5"});
  viewer->crop_mode = true;
  Peer::sync_crop_btn(*viewer);
  EXPECT_EQ(tk().call({viewer->crop_btn, "cget", "-text"}), "✂ Stop Selecting");
  viewer->crop_rect_id = tk().call({viewer->main_canvas, "create", "rectangle", "1", "1", "9", "9"});
  viewer->cropped_region = std::array<std::int64_t, 4>{0, 0, 4, 4};
  viewer->H = 4;
  viewer->is_loaded = true;
  viewer->obs_datetimes.push_back(core::DateTime::fromisoformat("2021-06-01"));
  viewer->global_vmax = 3.0;
  // Differs from the "Linear 2%" that tests leave behind, so a reset that put the setting back to
  // that value would be noticed.
  viewer->stretch_mode->set("Linear 5%");
  // The second round resets a state that is already empty, with no crop rectangle to delete, and
  // has to give the same result.
  for (int round = 0; round < 2; ++round) {
    Peer::reset_app_state(*viewer);
    EXPECT_FALSE(viewer->is_loaded);
    EXPECT_FALSE(viewer->crop_mode);
    EXPECT_FALSE(viewer->crop_rect_id.has_value());
    EXPECT_FALSE(viewer->cropped_region.has_value());
    EXPECT_FALSE(viewer->global_vmax.has_value());
    EXPECT_EQ(viewer->H, 0);
    EXPECT_TRUE(viewer->obs_datetimes.empty());
    // A reset leaves -1.0, while a newly built viewer holds 0.0.
    EXPECT_EQ(viewer->last_rendered_ts, -1.0);
    EXPECT_EQ(tk().call({viewer->main_canvas, "find", "all"}), "");
    EXPECT_EQ(tk().call({viewer->crop_btn, "cget", "-text"}), "✂ Select Region");
    EXPECT_EQ(viewer->stretch_mode->get(), "Linear 5%");
    EXPECT_EQ(viewer->mode_var->get(), "native_wgpu");
    EXPECT_TRUE(viewer->apply_mask->get_bool());
  }
  viewer->stretch_mode->set("Linear 2%");
  // Puts back the value of a new viewer, which the display test expects from the shared one.
  viewer->last_rendered_ts = 0.0;
}

TEST_F(ViewerWindow, ThrowingCallbackPrintsItsLineAndExitEndsTheLoop) {
  // A CUDA query that fails: the dialog does not catch it.
  auto failing = std::make_shared<zorvkit::testing::FakeCudaDevices>();
  failing->fail = "CUDA driver error";
  // Returns the devices that were set before. They are put back below, so the failing ones do not
  // stay for later tests.
  const auto before = set_cuda_devices(failing);
  zorvkit::testing::CaptureStream err(std::cerr);
  // Run from the idle queue, the error arises inside the event loop and takes the viewer's
  // callback path instead of returning to this call. Tcl's list command quotes the words, so "CUDA
  // Device..." stays one argument despite its space.
  tk().call({"after", "idle", tk().call({"list", ".menubar.tools_menu", "invoke", "CUDA Device..."})});
  tk().update();
  EXPECT_EQ(err.str(), "Exception in viewer callback: RuntimeError: CUDA driver error\n");
  set_cuda_devices(before);
  // run() does not return until the loop is ended, so Exit has to be queued before it starts.
  tk().call({"after", "idle", tk().call({"list", ".menubar.file_menu", "invoke", "Exit"})});
  viewer->run();
  // Exit ends the loop but leaves the interpreter running, and TearDown still works with the
  // viewer after this.
  EXPECT_TRUE(tk().alive());
  EXPECT_EQ(methods, (std::vector<std::string>{"show_cuda_device_dialog", "quit"}));
}

TEST(ViewerOnMaster, KeepsTheMastersWindowAndDropsItsCommands) {
  TkInterp master;
  // Size and scaling differ from those the viewer gives its own window (1689x885 and 4 / 3), so
  // the checks below would show it if the viewer changed them.
  master.call({"wm", "geometry", ".", "500x400+10+20"});
  master.call({"tk", "scaling", "2.0"});
  master.update();
  std::vector<std::string> commands;
  {
    // Declared before the viewer, so the binding to no runtime lasts until the viewer has been
    // destroyed.
    native::ScopedRuntimeBinding no_runtime(nullptr);
    ZORVInteractiveViewer viewer(&master, std::string(), std::make_shared<ScriptedPrompts>());
    master.update();
    EXPECT_EQ(master.call({"wm", "title", "."}), "ZorvVeva Marvesta Viewer");
    EXPECT_EQ(master.call({"wm", "geometry", "."}), "500x400+10+20");
    EXPECT_NEAR(master.get_double(master.call({"tk", "scaling"})), 2.0, 0.01);
    // "1 1" is Tk's default. The 960 by 640 minimum is set only on a window of the viewer's own.
    EXPECT_EQ(master.call({"wm", "minsize", "."}), "1 1");
    EXPECT_EQ(viewer.mode_var->get(), "native_wgpu");
    EXPECT_FALSE(viewer.is_loaded);
    EXPECT_FALSE(viewer.reader->has_model());
    EXPECT_FALSE(viewer.reader->is_composite());
    EXPECT_EQ(viewer.decoder_pool, nullptr);
    EXPECT_EQ(viewer.last_rendered_ts, 0.0);
    EXPECT_EQ(viewer.max_cached_chunk_readers, 9);
    const std::string mode_menu = ".menubar.option_menu.mode_menu";
    for (const char* mode : {"native_wgpu", "native_cuda", "native_cpu"}) {
      EXPECT_EQ(master.call({mode_menu, "entrycget", mode, "-state"}), "disabled") << mode;
    }
    EXPECT_EQ(master.call({mode_menu, "entrycget", "tcnn_cuda", "-state"}), "normal");
    // Copied out of the inner block, because the names are needed once the viewer is gone.
    commands = Peer::commands(viewer);
  }
  // With no names the loop below would check nothing and pass. Tcl's info commands gives an empty
  // result for a command that no longer exists.
  ASSERT_FALSE(commands.empty());
  for (const std::string& name : commands) EXPECT_EQ(master.call({"info", "commands", name}), "");
}

TEST(ViewerOnMaster, BadCacheVariablesFailTheConstruction) {
  TkInterp master;
  for (const char* name : {"ZORVKIT_VIEWER_MAX_CACHED_CHUNKS", "ZORVKIT_VIEWER_WGPU_SLOTS"}) {
    for (const char* bad : {"", "2.5", "abc", "0", "-3"}) {
      // Restored at the end of each round, so only one variable is bad at a time and a failure
      // points to that one.
      zorvkit::testing::ScopedEnv env(name, std::string(bad));
      EXPECT_THROW(ZORVInteractiveViewer(&master, "native_cpu", std::make_shared<ScriptedPrompts>()),
                   core::SettingError)
          << name << "=" << bad;
    }
  }
  // Spaces around the number are accepted, so " 12 " gives 12. The slot count of 1 is the smallest
  // allowed, as 0 was refused above. The master is the one on which the ten constructions failed,
  // so those must have left it usable.
  zorvkit::testing::ScopedEnv chunks("ZORVKIT_VIEWER_MAX_CACHED_CHUNKS", std::string(" 12 "));
  zorvkit::testing::ScopedEnv slots("ZORVKIT_VIEWER_WGPU_SLOTS", std::string("1"));
  ZORVInteractiveViewer viewer(&master, "native_cpu", std::make_shared<ScriptedPrompts>());
  EXPECT_EQ(viewer.max_cached_chunk_readers, 12);
  EXPECT_EQ(viewer.max_wgpu_decoder_slots, 1);
  EXPECT_EQ(viewer.mode_var->get(), "native_cpu");
  EXPECT_EQ(viewer.device, "cpu");
}

TEST(ViewerProgram, VersionNoDisplayAndExit) {
  const auto version = zorvkit::testing::run_program(ZORV_VIEWER_EXE, {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("zorvkit-viewer ") + ZORV_VERSION + "\n");
  {
    // nullopt removes the variable, so the started program finds no display. That failure ends
    // with status 1, whereas bad arguments and bad settings end with 2.
    zorvkit::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    const auto headless = zorvkit::testing::run_program(ZORV_VIEWER_EXE, {});
    EXPECT_EQ(headless.exit_code, 1);
    EXPECT_EQ(headless.err.rfind("error: ", 0), 0u) << headless.err;
  }
  // Bad usage: status 2 and one "error: " line, before any window opens.
  const struct {
    std::vector<std::string> args;
    // Text the message has to contain. With two files it is the second that is named, since one
    // file is allowed.
    const char* names;
  } usage[] = {
      {{"--bogus"}, "--bogus"},
      {{"a.zorv", "b.zorv"}, "b.zorv"},
  };
  for (const auto& c : usage) {
    const auto r = zorvkit::testing::run_program(ZORV_VIEWER_EXE, c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0U) << r.err;
    // The first newline must also be the last character, which makes it exactly one line. An empty
    // output would pass this comparison, because both sides become npos, but the check above has
    // already failed it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
  }
  for (const char* bad : {"abc", "0"}) {
    zorvkit::testing::ScopedEnv chunks("ZORVKIT_VIEWER_MAX_CACHED_CHUNKS", std::string(bad));
    const auto r = zorvkit::testing::run_program(ZORV_VIEWER_EXE, {});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "error: ZORVKIT_VIEWER_MAX_CACHED_CHUNKS must be a positive integer, got '" +
                         std::string(bad) + "'\n");
  }
  std::string program = "zorvkit-viewer";
  // argv needs writable characters and a null at its end, hence the std::string and not a literal.
  char* argv[] = {program.data(), nullptr};
  // Runs the program inside the test process. The callback receives the viewer once its window is
  // on screen and queues Exit; without that the event loop would keep this call from returning.
  const int status = run_viewer_program(1, argv, [](ZORVInteractiveViewer& v) {
    EXPECT_EQ(v.root.call({"winfo", "ismapped", "."}), "1");
    v.root.call({"after", "idle", v.root.call({"list", ".menubar.file_menu", "invoke", "Exit"})});
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zorvkit::viewer
